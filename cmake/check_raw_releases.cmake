# Holds the tree to its owners: a COM reference, a registry key, a kernel handle, a COM task
# allocation, a PROPVARIANT and a SetupAPI list are released only by their owner (platform/owners.h),
# never by a raw call, so that every way out of a scope releases them once.
#   cmake -DROOT=<tree> -P check_raw_releases.cmake
# Prints one line per raw release found and fails if there is any.
#
# Not held to it:
# - platform/owners.h, where the owners make the calls;
# - platform/decl/, which declares the calls, and platform/sim/, which implements them;
# - tests/, where the calls are the subject (the platform tests check what CloseHandle or
#   RegCloseKey answer) or release the test's own objects by count.
# Left for now: none. A program not yet on the owners (tools/win/support/ holds the Windows
# programs' shared machinery) would be listed here until it is:
set(temporary)
cmake_minimum_required(VERSION 3.20)

if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=<tree> -P check_raw_releases.cmake")
endif()
get_filename_component(ROOT "${ROOT}" ABSOLUTE)

set(call_pattern "(^|[^A-Za-z0-9_:])(CloseHandle|RegCloseKey|CoTaskMemFree|PropVariantClear|SetupDiDestroyDeviceInfoList)[ \t]*\\(")
set(release_pattern "(->|\\.)[ \t]*Release[ \t]*\\([ \t]*\\)")

set(found "")
set(checked 0)
file(GLOB top LIST_DIRECTORIES true RELATIVE "${ROOT}" "${ROOT}/*")
foreach(entry IN LISTS top)
  if(NOT IS_DIRECTORY "${ROOT}/${entry}" OR entry MATCHES "^(\\.|build)" OR entry STREQUAL "tests")
    continue()
  endif()
  file(GLOB_RECURSE sources RELATIVE "${ROOT}"
    "${ROOT}/${entry}/*.h" "${ROOT}/${entry}/*.hpp" "${ROOT}/${entry}/*.c" "${ROOT}/${entry}/*.cc"
    "${ROOT}/${entry}/*.cpp")
  foreach(source IN LISTS sources)
    if(source STREQUAL "platform/owners.h" OR source MATCHES "^platform/(decl|sim)/" OR source IN_LIST temporary)
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${ROOT}/${source}" lines REGEX "(CloseHandle|RegCloseKey|CoTaskMemFree|PropVariantClear|SetupDiDestroyDeviceInfoList|Release)")
    foreach(line IN LISTS lines)
      # What a comment says is not a call.
      string(REGEX REPLACE "//.*" "" code "${line}")
      if(code MATCHES "${call_pattern}" OR code MATCHES "${release_pattern}")
        # A semicolon would split the report's list.
        string(REPLACE ";" "" code "${code}")
        string(REPLACE "\\" "" code "${code}")
        string(STRIP "${code}" code)
        list(APPEND found "${source}: releases by hand: ${code}")
      endif()
    endforeach()
  endforeach()
endforeach()

list(LENGTH found count)
foreach(line IN LISTS found)
  message("${line}")
endforeach()
if(count GREATER 0)
  message(FATAL_ERROR "${count} raw release(s) above: hold the resource in its owner (platform/owners.h)")
endif()
message("${checked} files release through their owners")
