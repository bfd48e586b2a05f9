#!/usr/bin/env bash
# Tests of tavrin-sim --capture on the real Windows build under Wine:
#  - for each file given, its set-up is made in a prefix and captured (tavrin-sim.exe
#    --capture-set-up), which must change nothing: the registry where the module and Windows keep
#    the values it reads, and each card device's layout and counts, are compared before and after;
#  - the captured file must be one the simulated machine reads;
#  - a plain --capture of a prefix without the device service says so in a `device-service absent`
#    line and still writes the rest.
#
#   tools/wine/capture-tests.sh x64|x86 [FILE...]     (default: a file of each path)
#
# Prints `N passed, M failed, K skipped`; exits 1 when any failed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_arch_args 1 - "[FILE...]" -- "$@"
shift
[ $# -gt 0 ] || set -- tests/format_scenarios/worked_legacy_xp.scn tests/format_scenarios/worked_endpoint_7.scn \
  scenarios/typical-road-xp.scn
# shellcheck source=tools/wine/capture-common.sh
. "$here/capture-common.sh"

passed=0 failed=0 skipped=0
fail() { echo "FAIL $1: $2"; [ ! -s "$work/stderr" ] || grep -v '^ALSA lib' "$work/stderr" | sed 's/^/  /'; failed=$((failed + 1)); }

for file in "$@"; do
  absolute="$(cd "$(dirname "$file")" && pwd)/$(basename "$file")"
  captured="$work/$(basename "$file")"
  fresh_prefix "$(version_of "$file")" registered
  set +e
  wine_sim --capture-set-up "$(windows_path "$absolute")" "$(windows_path "$captured")" > /dev/null
  result=$?
  set -e
  case "$result" in
    0) ;;
    3) echo "SKIP $file: $(grep -v '^ALSA lib' "$work/stderr" | tr -d '\r' | sed 's/.*cannot make its set-up: //')"
       skipped=$((skipped + 1)); continue ;;
    *) fail "$file" "the capture failed or changed the machine (exit $result)"; continue ;;
  esac
  grep -q '^# The capture only read' "$captured" || { fail "$file" "no read-only header"; continue; }
  # The capture read back on the simulated machine, as a set-up of its own.
  if ! "$sim" "$captured" > "$work/sim.out" 2>&1; then
    fail "$file" "the simulated machine does not take the capture: $(tail -n 3 "$work/sim.out")"
    continue
  fi
  echo "PASS $file"
  passed=$((passed + 1))
done

# Without the device service: it says so, and writes the rest.
fresh_prefix win7
captured="$work/no-service.scn"
if wine_sim --capture "$(windows_path "$captured")" > /dev/null && grep -qx 'device-service absent' "$captured" &&
  grep -q '^windows 7' "$captured" && "$sim" "$captured" > /dev/null 2>&1; then
  echo "PASS capture without a device service"
  passed=$((passed + 1))
else
  fail "capture without a device service" "$(cat "$captured" 2> /dev/null | head -n 20)"
fi

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
