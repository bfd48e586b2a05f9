#!/usr/bin/env bash
# Runs the example host (tools/example-host/) of a MinGW build directory under Wine, in a prefix
# made by tools/wine/host-prefix.sh, as docs/hosting.md tells a host developer to:
#  1. with the devices of a description given to the substitute service, the host starts the
#     module, which makes its hidden window, runs its message loop for 2 s, stops and unloads it;
#  2. with a description the service cannot read, the host prints the service's reason, its line
#     named, and ends with 6;
#  3. without the null graphics driver and with no display, the module can make no window: the
#     host says so and ends with 5.
#
#   tools/wine/example-host.sh <build-dir>        e.g. build/mingw-x86
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <build-dir>" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
bin="$build/bin"
[ -f "$bin/tavrin_example_host.exe" ] || { echo "FAIL: no $bin/tavrin_example_host.exe (build the mingw preset first)" >&2; exit 1; }
# A host that hangs fails instead of stalling the run.
readonly host_timeout_seconds=120

# shellcheck source=tools/wine/cache.sh
. "$here/cache.sh"
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_cache_hold
prefix=$(wine_cache_run_prefix example-host)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-example-host.XXXXXX")
trap 'wine_cache_forget_runs; rm -rf "$work" "$prefix.home"' EXIT
"$here/host-prefix.sh" "$prefix" win7 "$bin" > "$work/prefix.out"
wine_env "$prefix" "$prefix.home"
printf 'device "Speakers-7A31-0-2d4-5-00000031A" current 5.1\n' > "$work/devices.txt"
printf 'device "Speakers-7A31-0-2d4-5-00000031A"\ndevice "Line" layouts stereo nonsense\n' > "$work/bad.txt"

status=0
run() {  # <name> <expected exit code> <text the output must hold> [host arguments...]
  local name=$1 expected=$2 says=$3 result
  shift 3
  set +e
  (cd "$work" && timeout "$host_timeout_seconds" wine "$bin/tavrin_example_host.exe" "$@") > "$work/out" 2>&1
  result=$?
  set -e
  tr -d '\r' < "$work/out" > "$work/said"
  if [ "$result" -ne "$expected" ] || ! grep -qF -- "$says" "$work/said"; then
    echo "FAIL: $name: ended with $result (expected $expected), saying:"
    sed 's/^/    /' "$work/said"
    status=1
  else
    echo "ok: $name"
  fi
}

run "the example host runs the module" 0 "Tavrin stopped and unloaded" --seconds 2 --devices devices.txt
run "a description the service cannot read is explained" 6 \
  'bad.txt: line 2: expected a layout' --seconds 1 --devices bad.txt
wine reg delete 'HKCU\Software\Wine\Drivers' /v Graphics /f > /dev/null 2>&1
wineserver -k 2> /dev/null || true
wineserver -w
run "no display and no null graphics driver: the host says why nothing happens" 5 "made no window" --seconds 1
exit "$status"
