# Runs tavrin-sim and checks what a scenario file's author may rely on: the exit code, the closing
# "N passed, M failed" line, PASS or FAIL for the file, and, for a refused or failing file, that
# the output names the file and the line numbers its first comment lines announce
# ("... line 8." or "... lines 11 and 14 ...").
#   cmake -DSIM=<tavrin-sim> -DFILES=<file>[|<file>...] -DEXPECT=<0|1|2> [-DSUMMARY=<last line>]
#         [-DARGS=<option>] [-DMARK=PASS|FAIL] [-DCHECK_LINES=ON] -P check_run.cmake
string(REPLACE "|" ";" files "${FILES}")
execute_process(COMMAND ${SIM} ${ARGS} ${files}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(all "${out}\n${err}")
set(problems "")

if(NOT "${rc}" STREQUAL "${EXPECT}")
  string(APPEND problems "exit code ${rc}, expected ${EXPECT}\n")
endif()

# A file that cannot be parsed is refused with a message that says what was expected.
if(EXPECT EQUAL 2 AND CHECK_LINES AND NOT all MATCHES "expected")
  string(APPEND problems "the message does not say what was expected\n")
endif()

if(DEFINED SUMMARY)
  string(STRIP "${out}" trimmed)
  string(REGEX MATCH "[^\n]*$" last_line "${trimmed}")
  if(NOT last_line STREQUAL SUMMARY)
    string(APPEND problems "last line \"${last_line}\", expected \"${SUMMARY}\"\n")
  endif()
endif()

foreach(file ${files})
  get_filename_component(base "${file}" NAME)
  get_filename_component(stem "${file}" NAME_WE)
  if(DEFINED MARK)
    string(FIND "${all}" "${MARK} " at_mark)
    string(FIND "${all}" "${stem}" at_stem)
    if(at_mark EQUAL -1 OR at_stem EQUAL -1)
      string(APPEND problems "no ${MARK} line for ${stem}\n")
    endif()
  endif()
  if(CHECK_LINES)
    string(FIND "${all}" "${stem}" at_name)
    if(at_name EQUAL -1)
      string(APPEND problems "the output does not name ${base}\n")
    endif()
    file(STRINGS "${file}" header LIMIT_COUNT 2)
    string(REPLACE ";" " " header "${header}")
    string(REGEX MATCH "lines? [0-9][0-9, and]*" announced "${header}")
    string(REGEX MATCHALL "[0-9]+" numbers "${announced}")
    if(NOT numbers)
      string(APPEND problems "${base} announces no line in its first comment lines\n")
    endif()
    foreach(number ${numbers})
      if(NOT all MATCHES "(^|[^0-9])${number}([^0-9]|$)")
        string(APPEND problems "the output does not give line ${number} of ${base}\n")
      endif()
    endforeach()
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "${problems}--- tavrin-sim printed:\n${out}\n--- on stderr:\n${err}")
endif()
