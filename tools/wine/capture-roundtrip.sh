#!/usr/bin/env bash
# The capture's round trip: for each file whose set-up the Windows machine can make and the capture
# can read back, the set-up is made in a Wine prefix and captured (tavrin-sim.exe --capture-set-up,
# which also fails when the capture changed anything); then the file's lines from its first `start`
# on run on the simulated machine after the captured set-up in place of the file's own. The result
# (the exit status and every failed check as written) must equal the file's own run there.
#
#   tools/wine/capture-roundtrip.sh x64|x86 FILE...
#
# The capture reads the machine as the runner's Windows machine shows it to the module: Wine's
# registry and SetupAPI, the substitute device service, and the stand-ins that serve the file's
# Windows version, render endpoints and DirectSound devices where Wine cannot be made to give them.
# Skipped, with the reason: files whose set-up holds what no reader of a machine can see (`fails`
# lines, a `tool` result, devices without their service, a kept control unlike a fresh one) or what
# the capture leaves out as the module never reads it (interfaces of other classes, other registry
# values). Prints `N passed, M failed, K skipped`.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_arch_args 2 - "FILE..." -- "$@"
shift
# shellcheck source=tools/wine/capture-common.sh
. "$here/capture-common.sh"

# The prefix version for a file's `windows` line (Windows XP without one); the runner's machine
# answers the version query with the file's service pack where the prefix gives another.
skip_reason() {
  local setup=$1
  if grep -Eq '(^|[[:space:]])fails([[:space:]]|$)|^[[:space:]]*tool[[:space:]]' "$setup"; then
    echo "a failure or a tool result: nothing a reader of the machine can see"
  elif grep -Eq '^[[:space:]]*device-service[[:space:]]+absent' "$setup"; then
    echo "devices without their service, which no reader can list"
  elif grep -Eq '^[[:space:]]*interface[[:space:]]' "$setup"; then
    echo "a device interface of a class the module does not read, which the capture leaves out"
  elif grep -q 'no-feature-list-on-control' "$setup"; then
    echo "a kept control that differs from a fresh one, which no reader can tell"
  elif grep -E '^[[:space:]]*registry[[:space:]]' "$setup" | grep -Eiv 'Quivel Tech\\RaDazazi|\\DirectSound\\|[{]HW[}]|[{]DS[}]|[{]S[CT][0-9]*[}]' |
    grep -q .; then
    echo "registry values the module does not read, which the capture leaves out"
  fi
}
# A file's checks as they ended on the simulated machine: the exit status and every failed check.
outcome() {
  set +e
  "$sim" "$1" > "$work/sim.out" 2>&1
  echo "exit $?"
  set -e
  sed -n 's/^ *line [0-9]*: /  /p; s/^ *actual: /  actual: /p' "$work/sim.out"
}

passed=0 failed=0 skipped=0
for file in "$@"; do
  setup="$work/setup.scn"
  awk '/^[[:space:]]*start([[:space:]]|#|$)/ { exit } { print }' "$file" > "$setup"
  reason=$(skip_reason "$setup")
  if [ -n "$reason" ]; then
    echo "SKIP $file: $reason"
    skipped=$((skipped + 1))
    continue
  fi
  fresh_prefix "$(version_of "$setup")" registered
  absolute="$(cd "$(dirname "$file")" && pwd)/$(basename "$file")"
  captured="$work/captured.scn"
  set +e
  wine_sim --capture-set-up "$(windows_path "$absolute")" "$(windows_path "$captured")" > /dev/null
  result=$?
  set -e
  if [ "$result" -ne 0 ]; then
    echo "FAIL $file: the capture failed or changed the machine (exit $result)"
    grep -v '^ALSA lib' "$work/stderr" | tr -d '\r' | sed 's/^/  /'
    failed=$((failed + 1))
    continue
  fi
  # The file's names first (its lines after start may use them), then the captured set-up, then the
  # file from its first start on.
  replay="$work/replay.scn"
  {
    grep -E '^[[:space:]]*let[[:space:]]' "$setup" || true
    cat "$captured"
    awk 'found || /^[[:space:]]*start([[:space:]]|#|$)/ { found = 1; print }' "$file"
  } > "$replay"
  if [ "$(outcome "$file")" = "$(outcome "$replay")" ]; then
    echo "PASS $file"
    passed=$((passed + 1))
  else
    echo "FAIL $file: after the captured set-up the file ends otherwise"
    diff <(outcome "$file") <(outcome "$replay") | sed 's/^/  /' || true
    failed=$((failed + 1))
  fi
done

echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
