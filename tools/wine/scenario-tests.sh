#!/usr/bin/env bash
# The scenario files on the real Tavrin.dll under Wine, judged as on the simulated machine: every
# shipped file and every good file of the format's own set passes or is skipped for a listed
# reason, every file under failing/ fails its checks or is skipped, and every file under refused/
# is refused (exit 2, with the line at fault named). Exits 1 when any of that does not hold.
#
#   tools/wine/scenario-tests.sh x64|x86
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_arch_args 1 1 "" -- "$@"
cd "$root"
status=0

report=$(mktemp "${TMPDIR:-/tmp}/tavrin-junit.XXXXXX")
trap 'rm -f "$report"' EXIT
# The JUnit report of a run: one test case per file, and `what` (failure, error, skipped) for
# exactly those of them that must have it.
check_report() {
  local what=$1 expected=$2 cases
  shift 2
  cases=$(grep -c '^  <testcase ' "$report" || true)
  if [ "$cases" -ne $# ] || [ "$(grep -c "^    <$what " "$report" || true)" -ne "$expected" ]; then
    echo "FAIL: the JUnit report has $cases test cases for $# files, or not $expected with $what"
    status=1
  fi
}

echo "== shipped and good format scenarios: each passes or is skipped"
if ! "$here/run-scenarios.sh" "$1" --junit "$report" scenarios/*.scn tests/format_scenarios/*.scn; then
  echo "FAIL: a scenario failed on the real DLL"
  status=1
fi
check_report failure 0 scenarios/*.scn tests/format_scenarios/*.scn

echo "== format scenarios that must fail their checks"
set +e
output=$("$here/run-scenarios.sh" "$1" tests/format_scenarios/failing/*.scn)
result=$?
set -e
printf '%s\n' "$output" | grep -E '^(PASS|FAIL|SKIP) ' || true
if printf '%s\n' "$output" | grep -q '^PASS ' || { [ "$result" -ne 1 ] && printf '%s\n' "$output" | grep -q '^FAIL '; }; then
  echo "FAIL: a file that must fail passed, or the run ended with $result"
  status=1
fi

echo "== format scenarios that must be refused"
# Each is named with the line at fault, and none runs.
set +e
messages=$("$here/run-scenarios.sh" "$1" --junit "$report" tests/format_scenarios/refused/*.scn 2>&1 > /dev/null)
result=$?
set -e
if [ "$result" -ne 2 ]; then
  echo "FAIL: the files that must be refused ended with $result"
  status=1
fi
for file in tests/format_scenarios/refused/*.scn; do
  if ! printf '%s\n' "$messages" | grep -q "^$file:[0-9]*: "; then
    echo "FAIL: $file was not refused"
    status=1
  fi
done
refused=(tests/format_scenarios/refused/*.scn)
check_report 'error type="refused"' "${#refused[@]}" "${refused[@]}"
[ "$status" -eq 0 ] && echo "ok: the scenarios on the real DLL ($1)"
exit "$status"
