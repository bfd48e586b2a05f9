# The release package of a Windows build: `cmake --install` lays it out, `cpack -G ZIP` (from the
# build folder) zips it into package/Tavrin-<version>-win64.zip or -win32.zip.
# tools/check-package.sh builds it and checks what it holds.
#
#   bin/       Tavrin.dll and Tavrin.dll.debug (which the DLL names, so a debugger finds it beside
#              it), the example host, the substitute device service with its proxy/stub DLL, and
#              QVSETSPK.EXE, the substitute speaker-setup tool
#   include/   tavrin.h, the two exports
#   examples/  the example host's source
#   tools/wine/register-service.sh, with the files it reads the service's identifiers from
#              (contract/device_service.idl, tools/device-service/service_control.idl and proxy_dll.c)
#   README.md and docs/

# The version is the one the DLL's version information carries (resources/version.h).
file(STRINGS ${CMAKE_SOURCE_DIR}/resources/version.h tavrin_version_line REGEX "^#define TAVRIN_VERSION_TEXT ")
string(REGEX REPLACE "^#define TAVRIN_VERSION_TEXT \"([0-9.]+)\".*" "\\1" TAVRIN_PACKAGE_VERSION "${tavrin_version_line}")
if(NOT TAVRIN_PACKAGE_VERSION MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "no TAVRIN_VERSION_TEXT in resources/version.h")
endif()

install(TARGETS tavrin_dll RUNTIME DESTINATION bin)
install(FILES $<TARGET_FILE:tavrin_dll>.debug DESTINATION bin)
install(TARGETS tavrin_example_host tavrin_device_service tavrin_device_service_ps tavrin_qvsetspk RUNTIME DESTINATION bin)
# The runner of this bitness, which a support engineer copies to a customer's machine to capture and
# record it (docs/capture.md).
install(TARGETS tavrin-sim RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/include/tavrin.h DESTINATION include)
install(FILES ${CMAKE_SOURCE_DIR}/tools/example-host/example_host.c DESTINATION examples)
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/wine/register-service.sh DESTINATION tools/wine)
install(FILES ${CMAKE_SOURCE_DIR}/contract/device_service.idl DESTINATION contract)
install(FILES ${CMAKE_SOURCE_DIR}/tools/device-service/service_control.idl
              ${CMAKE_SOURCE_DIR}/tools/device-service/proxy_dll.c DESTINATION tools/device-service)
# As in the repository, so the README's links hold.
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/docs/capture.md ${CMAKE_SOURCE_DIR}/docs/hosting.md ${CMAKE_SOURCE_DIR}/docs/scenario-format.md
              ${CMAKE_SOURCE_DIR}/docs/wine.md
        DESTINATION docs)

set(CPACK_PACKAGE_NAME Tavrin)
set(CPACK_PACKAGE_VENDOR Tavrin)
set(CPACK_PACKAGE_VERSION ${TAVRIN_PACKAGE_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Tavrin: keeps the speaker layout of Windows and of the sound card in agreement")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# No Windows installer is asked for; the source package is the repository itself.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
