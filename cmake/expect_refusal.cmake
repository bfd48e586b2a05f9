# For the tests of the tree checks: runs a check on a tree made to break its rules, and fails unless
# the check fails and its report holds every expected line.
#   expect_refusal(<check script> <tree> "<-Dname=value>..." <expected line>...)
function(expect_refusal check tree definitions)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DROOT=${tree} ${definitions} -P "${check}"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(result EQUAL 0)
    message(FATAL_ERROR "the check passed a tree that breaks its rules:\n${output}")
  endif()
  foreach(line IN LISTS ARGN)
    string(FIND "${output}" "${line}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "missing from the check's report: '${line}'\nreport:\n${output}")
    endif()
  endforeach()
endfunction()
