# The timeline page as a browser shows it: tavrin-sim --timeline on shipped files (the legacy
# road, an endpoint push) and a file whose checks fail, opened in headless Chromium (nothing but
# the page, no network, a fresh profile), and the page's structure read back from the DOM the
# browser built: its script ran, each file has its lanes, and the lines carry their marks.
#   cmake -DSIM=<tavrin-sim> -DSOURCE=<repository> -DWORK=<scratch folder> -P check_timeline.cmake
# Without a browser the test is skipped, unless TAVRIN_REQUIRE_BROWSER is set (as in CI).
find_program(BROWSER NAMES chromium chromium-browser)
if(NOT BROWSER)
  if(DEFINED ENV{TAVRIN_REQUIRE_BROWSER})
    message(FATAL_ERROR "no chromium, and TAVRIN_REQUIRE_BROWSER is set")
  endif()
  message("no headless browser here (chromium): skipped")
  return()
endif()

set(road scenarios/typical-road-xp.scn)
set(push scenarios/endpoint-push.scn)
set(failing tests/format_scenarios/failing/wrong_card.scn)
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(page "${WORK}/timeline.html")
execute_process(COMMAND ${SIM} --timeline ${page} ${road} ${push} ${failing} WORKING_DIRECTORY ${SOURCE}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "tavrin-sim ended with ${rc}, expected 1 (one file fails):\n${out}${err}")
endif()

set(flags --headless --disable-gpu --no-first-run --disable-background-networking --disable-component-update
  --disable-sync "--user-data-dir=${WORK}/profile")
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
  list(APPEND flags --no-sandbox)  # Chromium's sandbox refuses to run as root
endif()
execute_process(COMMAND ${BROWSER} ${flags} --dump-dom "file://${page}" TIMEOUT 120
  RESULT_VARIABLE rc OUTPUT_VARIABLE dom ERROR_VARIABLE browser_err)
file(REMOVE_RECURSE "${WORK}/profile")
if(NOT rc EQUAL 0 OR dom STREQUAL "")
  message(FATAL_ERROR "${BROWSER} ended with ${rc}:\n${browser_err}")
endif()
file(WRITE "${WORK}/timeline.dom.html" "${dom}")

set(problems "")
macro(expect what regex)
  if(NOT "${subject}" MATCHES "${regex}")
    string(APPEND problems "${what}\n")
  endif()
endmacro()

set(subject "${dom}")
expect("the page's script did not run" "<body data-ready=\"yes\"")
# The sections, as the browser counted their checks and lanes.
string(REGEX MATCHALL "<section class=\"scenario\" data-file=\"[^\"]*\" data-result=\"[A-Z]*\">" sections "${dom}")
set(expected_sections
  "<section class=\"scenario\" data-file=\"${road}\" data-result=\"PASS\">"
  "<section class=\"scenario\" data-file=\"${push}\" data-result=\"PASS\">"
  "<section class=\"scenario\" data-file=\"${failing}\" data-result=\"FAIL\">")
if(NOT sections STREQUAL expected_sections)
  string(APPEND problems "sections: ${sections}\n")
endif()
string(REGEX MATCHALL "<p class=\"summary\">[^<]*</p>" summaries "${dom}")
list(LENGTH summaries count)
if(NOT count EQUAL 3)
  string(APPEND problems "${count} summaries\n")
else()
  list(GET summaries 0 subject)
  expect("the road's summary" "[1-9][0-9]* checks, 0 failed, [4-9] lanes")
  list(GET summaries 2 subject)
  expect("the failing file's summary" "[1-9][0-9]* checks, 2 failed, ")
endif()

# Each section's own text.
string(FIND "${dom}" "data-file=\"${push}\"" at_push)
string(FIND "${dom}" "data-file=\"${failing}\"" at_failing)
string(SUBSTRING "${dom}" 0 ${at_push} road_text)
math(EXPR push_length "${at_failing} - ${at_push}")
string(SUBSTRING "${dom}" ${at_push} ${push_length} push_text)
string(SUBSTRING "${dom}" ${at_failing} -1 failing_text)

# The legacy road: the card's lane and the DirectSound speaker value's; headphones in at line 33
# selects headphones on the card and writes 1 for Windows; the checks after it hold.
set(subject "${road_text}")
expect("road: no lane for device 0" "<th class=\"lane\" data-lane=\"device-0\"")
expect("road: no lane for the speaker value"
  "<th class=\"lane\" data-lane=\"registry-[0-9]+\" title=\"HKLM[^\"]*DirectSound[\\\\]Speaker Configuration[\\\\]Speaker Configuration\"")
string(REGEX MATCH "<tr data-line=\"33\">[^\n]*</tr>" subject "${road_text}")
expect("road line 33: no jack mark on the card" "<td data-lane=\"device-0\"><span class=\"mark jack\"[^>]*>card 0 jack in</span>")
expect("road line 33: no selection of headphones" "<span class=\"mark select\"[^>]*>select headphones</span>")
expect("road line 33: no pause" "<span class=\"mark pause\"")
expect("road line 33: no registry write of 1" "<td data-lane=\"registry-[0-9]+\"><span class=\"mark write\"[^>]*>set dword 1</span>")
string(REGEX MATCH "<tr data-line=\"34\">[^\n]*</tr>" subject "${road_text}")
expect("road line 34: the card's check did not hold there"
  "<td data-lane=\"device-0\"><span class=\"mark check-pass\"[^>]*>expect card 0 layout headphones</span>")

# The endpoint push: an endpoint's lane, the tool launched in it, the endpoint changed.
set(subject "${push_text}")
expect("push: no lane for endpoint 0" "<th class=\"lane\" data-lane=\"endpoint-0\"")
expect("push: no launch in an endpoint's lane" "<td data-lane=\"endpoint-[0-9]+\">(<span[^>]*>[^<]*</span>)*<span class=\"mark launch\"")
expect("push: no endpoint change" "<span class=\"mark endpoint\"")
expect("push: no start" "<span class=\"mark lifecycle\"[^>]*>start</span>")

# The failing file: its failed checks at their lines (11 and 14), with the value seen.
set(subject "${failing_text}")
expect("failing: line 11 not failed" "<tr data-line=\"11\">[^\n]*<span class=\"mark check-fail\" title=\"actual: stereo\">")
expect("failing: line 14 not failed" "<tr data-line=\"14\">[^\n]*<span class=\"mark check-fail\" title=\"actual: 0\">")

if(problems)
  message(FATAL_ERROR "${problems}--- the page as the browser built it: ${WORK}/timeline.dom.html")
endif()
message("the timeline page has its lanes and marks (${BROWSER})")
