#!/usr/bin/env bash
# The real Tavrin.dll's operations timed under Wine, with the substitute device service and
# speaker-setup tool, each against its floor in time from the same run.
#
#   tools/wine/bench.sh x64|x86
#
# 1. What one call costs: tavrin_com_costs, in a fresh Windows 7 prefix of its own, times each kind
#    of device service call from a single-threaded apartment (a new instance, a method call, a first
#    and a cached QueryInterface, a final and another Release, an Advise of a sink and its
#    Unadvise, in which the service gives its proxy of the sink back) and each call of Wine's endpoint
#    service; the table is printed as measured.
# 2. The operations: on the endpoint path (Windows 7) at D1 E1, D2 E4, D4 E8 (two texts per
#    endpoint) and D1 E8 P10, the machines tools/bench.sh counts on (every card on 5.1, headphone
#    detection on, one FEATURE_SYNC entry, endpoint k on device k mod D, the text with the device's
#    ids last), the seven operations of tools/bench.sh one after another, each checked to have done
#    what it is timed for, are run as a scenario file on the real DLL (tools/wine/run-scenarios.sh
#    --time). The module's time of an operation runs from the line's start (or from the machine's
#    delivery of what a tool changed in Windows) to the last moment the machine saw the module busy
#    before it came to rest; the speaker-setup tools' own processes are timed apart.
# 3. Each operation's floor in time: the round trips of its floor (tools/bench.sh's, printed by
#    tavrin-bench --floors) times the measured method call, plus its endpoint calls times the
#    measured endpoint call. The ratio is the module's time over that floor.
# It prints; it does not judge the time (machines are noisy). Exit status 0 when everything was
# measured, 1 when an operation did not end as measured or a part could not be run, 2 on usage.
# TAVRIN_JOBS sets the build parallelism and how many files run at once (default 4).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_arch_args 1 1 "" -- "$@"
jobs="${TAVRIN_JOBS:-4}"

cd "$root"
cmake --preset linux > /dev/null
cmake --build --preset linux -j "$jobs" --target tavrin-bench > /dev/null
cmake --preset "$preset" > /dev/null
cmake --build --preset "$preset" -j "$jobs" > /dev/null
floors="$root/build/linux/tools/bench/tavrin-bench"

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-wine-bench.XXXXXX")
prefix="$build/wine/bench-costs-$$"
cleanup() {
  WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
  rm -rf "$work" "$prefix" "$prefix.home"
}
trap cleanup EXIT

# ---- 1. what one call costs
"$here/host-prefix.sh" "$prefix" win7 "$bin" > /dev/null
if ! HOME="$prefix.home" WINEPREFIX="$prefix" WINEDEBUG=-all wine "$bin/tavrin_com_costs.exe" --rounds 100 \
    > "$work/costs.raw" 2> "$work/costs.err"; then
  tr -d '\r' < "$work/costs.raw"
  echo "FAIL: the calls' costs could not be measured"
  exit 1
fi
tr -d '\r' < "$work/costs.raw" > "$work/costs"
WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
rm -rf "$prefix" "$prefix.home"
echo "== $arch: what one call costs under Wine (microseconds)"
grep -v '^cost ' "$work/costs"
cost() { awk -v name="$1" '$1 == "cost" && $2 == name { print $4 }' "$work/costs"; }
trip=$(cost method_call)
visit=$(cost endpoint_call)

# ---- 2. the operations, one scenario file per machine
hex() { printf '%x' "$1"; }
write_file() {
  local devices=$1 endpoints=$2 properties=$3 file=$4 d k p id subsystem
  {
    echo "windows 7 sp 1"
    for ((d = 0; d < devices; ++d)); do
      echo "device \"Bench-Out-D$d-5-$(hex $((0x61 + 0x11 * d)))-$(hex $((0x371 + 0x101 * d)))0\" current 5.1 sync 1"
    done
    for ((k = 0; k < endpoints; ++k)); do
      d=$((k % devices))
      id=$(printf '%04X' $((0x61 + 0x11 * d)))
      subsystem=$(printf '%08X' $((0x371 + 0x101 * d)))
      printf 'endpoint "{0.0.0.00000000}.{bench-%d}" channels 6 speakers 0x3F' "$k"
      for ((p = 0; p + 1 < properties; ++p)); do
        printf ' prop "Speakers, Bench Audio, output %s"' "$(printf "\\x$(printf '%x' $((0x41 + p)))")"
      done
      printf ' prop "HDAUDIO\\FUNC_01&VEN_7A31&DEV_%s&SUBSYS_%s&REV_1005"\n' "$id" "$subsystem"
    done
    cat <<'LINES'
start
expect card 0 layout 5.1
card 0 jack in
expect card 0 layout headphones
card 0 jack out
expect card 0 layout 5.1
card 0 mode entertainment
expect card 0 layout 5.1
card 0 layout 7.1
expect card 0 layout 7.1
LINES
    for ((k = 0; k < endpoints; k += devices)); do echo "expect endpoint $k channels 8"; done
    echo "endpoint-change 0 channels 2 speakers 0x3"
    echo "expect card 0 layout stereo"
    for ((k = 0; k < endpoints; k += devices)); do echo "expect endpoint $k channels 2"; done
    echo "stop"
    echo "expect leaks none"
  } > "$file"
}
shapes=("1 1 2" "2 4 2" "4 8 2" "1 8 10")
files=()
for shape in "${shapes[@]}"; do
  read -r devices endpoints properties <<< "$shape"
  file="$work/bench-d$devices-e$endpoints-p$properties.scn"
  write_file "$devices" "$endpoints" "$properties" "$file"
  files+=("$file")
done
status=0
TAVRIN_JOBS="$jobs" "$here/run-scenarios.sh" "$arch" --time "${files[@]}" > "$work/times" 2>&1 || status=1

# ---- 3. each operation against its floor
operation_of() {
  case "$1" in
    start) echo "InitDLL" ;;
    "card 0 jack in") echo "jack in" ;;
    "card 0 jack out") echo "jack out" ;;
    "card 0 mode entertainment") echo "mode change" ;;
    "card 0 layout 7.1") echo "user layout change" ;;
    endpoint-change*) echo "Windows change" ;;
    stop) echo "ReleaseDLL" ;;
  esac
}
echo
echo "== $arch: each operation of the real DLL under Wine against its floor in time"
echo "   (floor: round trips x ${trip} us, plus endpoint calls x ${visit} us, as measured above)"
printf '%-19s %2s %2s %2s %10s %10s %6s %6s %9s %6s\n' operation D E P "module ms" "tools ms" trips calls \
  "floor ms" ratio
for index in "${!shapes[@]}"; do
  read -r devices endpoints properties <<< "${shapes[$index]}"
  file="${files[$index]}"
  "$floors" --floors "$devices" "$endpoints" "$properties" > "$work/floors"
  if ! grep -q "^PASS $file" "$work/times"; then
    echo "FAIL: D=$devices E=$endpoints P=$properties did not run as measured:"
    sed -n "/ $(basename "$file")/,/^\(PASS\|FAIL\|SKIP\) /p" "$work/times" | grep -v '^time ' || true
    grep -A20 "^FAIL $file" "$work/times" || true
    status=1
    continue
  fi
  # The file's time lines come before its PASS line, after the previous file's.
  awk -v file="$file" '/^time /{ lines = lines $0 "\n" } /^(PASS|FAIL|SKIP) /{ if ($2 == file) { printf "%s", lines; exit } lines = "" }' \
    "$work/times" > "$work/lines"
  while IFS= read -r line; do
    text=${line#time * }
    text=${text%%: module *}
    operation=$(operation_of "$text")
    [ -n "$operation" ] || continue
    module=$(sed 's/.*: module \([0-9.]*\) ms, tools \([0-9.]*\) ms (\([0-9]*\))$/\1/' <<< "$line")
    tools=$(sed 's/.*: module \([0-9.]*\) ms, tools \([0-9.]*\) ms (\([0-9]*\))$/\2 (\3)/' <<< "$line")
    read -r trips calls < <(awk -F '\t' -v op="$operation" '$1 == op { print $2, $3 }' "$work/floors")
    awk -v op="$operation" -v d="$devices" -v e="$endpoints" -v p="$properties" -v module="$module" \
      -v tools="$tools" -v trips="$trips" -v calls="$calls" -v trip="$trip" -v visit="$visit" 'BEGIN {
        floor = (trips * trip + calls * visit) / 1000
        printf "%-19s %2d %2d %2d %10.1f %10s %6d %6d %9.1f %6.2f\n", op, d, e, p, module, tools, trips, calls, floor,
          (floor > 0 ? module / floor : 0)
      }'
  done < "$work/lines"
done
exit "$status"
