# The layers check judged on a small tree: it must fail, name each include the tree's rules refuse
# and the folder they do not list, and name nothing else.
#   cmake -DCHECK=<check_layers.cmake> -DHERE=<this folder> -P run.cmake
execute_process(
  COMMAND "${CMAKE_COMMAND}" -DROOT=${HERE}/tree -DRULES=${HERE}/rules.txt -P "${CHECK}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(result EQUAL 0)
  message(FATAL_ERROR "the check passed a tree that breaks its rules:\n${output}")
endif()
set(expected
  "low/bad.cpp: includes high/high.h, and low/ may not include it"
  "low/bad.cpp: includes <windows.h>, and low/ may include no such header"
  "high/high.cpp: includes low/sub/inner.h, and high/ may not include it"
  "stray/stray.cpp: its folder stray/ has no line in the layers file"
  "4 line(s) above break the layers")
foreach(line IN LISTS expected)
  string(FIND "${output}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing from the check's report: '${line}'\nreport:\n${output}")
  endif()
endforeach()
