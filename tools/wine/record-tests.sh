#!/usr/bin/env bash
# Tests of tavrin-sim --record on the real Windows build under Wine. In a Windows XP prefix with the
# substitute device service, the runner (tavrin-sim.exe, the real Tavrin.dll loaded by it) plays
# tools/wine/record-drive.scn: headphones in and out through the service's control interface, then
# Windows' DirectSound value set to quad. Meanwhile a second tavrin-sim.exe, in a process of its
# own, records the machine through the same interfaces any other program has.
#  1. The recording holds each change as a command, the module's answers as checks, and passes on
#     the simulated machine (build/linux/tools/tavrin-sim/tavrin-sim); the drive's checks of the
#     card's counts show that the recording selected, paused and wrote nothing there.
#  2. Recorded again with a fault planted at the module's imports (every layout it writes into its
#     memory changed), the recording fails on the simulated machine, first on the check of the
#     memory the module wrote when the headphones went in.
#
#   tools/wine/record-tests.sh x64|x86        TAVRIN_RECORD_KEEP=<dir> keeps the recordings there
#
# Prints `N passed, M failed`; exits 1 when any failed.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_arch_args 1 1 "" -- "$@"
# shellcheck source=tools/wine/capture-common.sh
. "$here/capture-common.sh"
drive="$here/record-drive.scn"

passed=0 failed=0
fail() { echo "FAIL $1: $2"; failed=$((failed + 1)); }

# Plays the drive in the prefix, up to the line before `until` (all of it when empty), and records
# it for `seconds` from another process into `out`; extra arguments go to the driving runner. The
# drive must pass.
record() {  # <out.scn> <marker> <seconds> <until> [runner option]
  local out=$1 marker=$2 seconds=$3 until=$4 drive_status=0 tries=0
  shift 4
  sed "s/\"started\" dword 1/\"$marker\" dword 1/; ${until:+/^$until/,\$d}" "$drive" > "$work/drive-$marker.scn"
  (
    wine_env "$prefix" "$home"
    cd "$bin" && timeout 120 wine tavrin-sim.exe "$@" "$(windows_path "$work/drive-$marker.scn")"
  ) > "$work/drive-$marker.out" 2>&1 &
  local driver=$!
  # The recording starts once the module runs on the machine the drive set up.
  until (wine_env "$prefix" "$home"; wine reg query 'HKCU\Software\Tavrin record tests' /v "$marker") > /dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -lt 200 ] && kill -0 "$driver" 2> /dev/null || break
    sleep 0.1
  done
  (
    wine_env "$prefix" "$home"
    cd "$bin" && timeout 60 wine tavrin-sim.exe --record "$seconds" "$(windows_path "$out")"
  ) > "$work/record-$marker.out" 2>&1 || echo "  the recording ended with $?: $(tr -d '\r' < "$work/record-$marker.out")"
  wait "$driver" || drive_status=$?
  return "$drive_status"
}

fresh_prefix winxp registered

# 1. The recorded road passes on the simulated machine.
recorded="$work/road.scn"
# The recording listens from the drive's marker to just after its last change's answer.
if ! record "$recorded" road 9 ""; then
  fail "the drive" "$(tr -d '\r' < "$work/drive-road.out" | grep -v '^ALSA lib' | tail -n 5)"
elif ! grep -q '^# The recording only read and listened' "$recorded"; then
  fail "the recording" "no read-only header"
else
  missing=""
  for line in 'card 0 jack in' 'card 0 jack out' \
              'registry set hklm ".*\\Speaker Configuration" "Speaker Configuration" dword 3' \
              'expect card 0 layout headphones' 'expect card 0 layout quad' \
              'expect registry hklm ".*\\Speaker Configuration" "Speaker Configuration" dword 1' \
              'expect registry hkcu "Software\\Quivel Tech\\RaDazazi\\Card-1-0-0-5-000000311\\Gaming" .* layout 5.1'; do
    grep -q "^$line" "$recorded" || missing="$missing
  $line"
  done
  if [ -n "$missing" ]; then
    fail "the recording" "it lacks:$missing"
  elif ! "$sim" "$recorded" > "$work/road.sim" 2>&1; then
    fail "the recording" "it does not pass on the simulated machine: $(cat "$work/road.sim")"
  else
    echo "PASS the recorded road passes on the simulated machine"
    passed=$((passed + 1))
  fi
fi

# 2. A fault planted in the module's memory writes: the recording fails there on replay.
planted="$work/planted.scn"
# Headphones in is enough to show it: the drive ends before they go out.
if ! record "$planted" planted 5 "card 0 jack out" --plant-memory-write-fault; then
  fail "the drive with the planted fault" "$(tr -d '\r' < "$work/drive-planted.out" | grep -v '^ALSA lib' | tail -n 5)"
else
  set +e
  "$sim" "$planted" > "$work/planted.sim" 2>&1
  result=$?
  set -e
  first=$(sed -n 's/^  line \([0-9]*\): .*/\1/p' "$work/planted.sim" | head -n 1)
  want=$(grep -n '^expect registry hkcu ".*\\Gaming" ' "$planted" | head -n 1 | cut -d: -f1)
  if [ "$result" -ne 1 ] || [ -z "$want" ] || [ "$first" != "$want" ]; then
    fail "the planted fault" "expected a failure first on line ${want:-?} (the memory written at jack in), got exit $result: $(cat "$work/planted.sim")"
  else
    echo "PASS the recording of a planted fault fails first on line $want, the memory written at jack in"
    passed=$((passed + 1))
  fi
fi

if [ -n "${TAVRIN_RECORD_KEEP:-}" ]; then
  mkdir -p "$TAVRIN_RECORD_KEEP" && cp "$work"/road.scn "$work"/planted.scn "$TAVRIN_RECORD_KEEP"/ 2> /dev/null || true
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
