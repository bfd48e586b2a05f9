# What both MinGW-w64 toolchain files share; TAVRIN_MINGW_TRIPLE names the target.
#
# The win32 thread model is preferred where the distribution offers a choice: its runtime needs no
# threading library of its own, so nothing but system DLLs ends up imported.
find_program(CMAKE_CXX_COMPILER NAMES ${TAVRIN_MINGW_TRIPLE}-g++-win32 ${TAVRIN_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${TAVRIN_MINGW_TRIPLE}-gcc-win32 ${TAVRIN_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TAVRIN_MINGW_TRIPLE}-windres REQUIRED)
find_program(TAVRIN_OBJDUMP NAMES ${TAVRIN_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
