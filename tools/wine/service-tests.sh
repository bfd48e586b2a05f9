#!/usr/bin/env bash
# Runs the contract's agreement check and the substitute device service's and speaker-setup tool's
# tests of a MinGW build directory under Wine, in a fresh Windows 7 prefix of their own
# (<build-dir>/wine/service): the service is
# registered (tools/wine/register-service.sh), its client test run, then it is unregistered and
# must no longer be found; the tool's test starts the tool and reads the endpoint back.
#
#   tools/wine/service-tests.sh <build-dir>        e.g. build/mingw-x86
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
bin="$build/bin"
for file in tavrin_contract_check.exe tavrin_device_service.exe tavrin_device_service_ps.dll tavrin_service_test.exe QVSETSPK.EXE \
            tavrin_tool_test.exe; do
  [ -f "$bin/$file" ] || { echo "FAIL: no $bin/$file (build the mingw preset first)" >&2; exit 1; }
done
# A test that hangs (an event never delivered, a server that never answers) fails instead.
readonly test_timeout_seconds=300

prefix="$build/wine/service"
home="$build/wine/home"
"$here/prefix.sh" "$prefix" "$home" win7
export HOME="$home" WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
unset DISPLAY WAYLAND_DISPLAY
# One server for the prefix through every step, so each program starts quickly.
wineserver -p60

status=0
run() {  # <name> <expected exit code> show|quiet <program> [args...]
  local name=$1 expected=$2 show=$3
  shift 3
  set +e
  if [ "$show" = show ]; then
    (cd "$bin" && timeout "$test_timeout_seconds" wine "$@")
  else
    (cd "$bin" && timeout "$test_timeout_seconds" wine "$@") > /dev/null
  fi
  local result=$?
  set -e
  if [ "$result" -ne "$expected" ]; then
    echo "FAIL: $name ended with $result, expected $expected"
    status=1
  else
    echo "ok: $name"
  fi
}

run "contract: declarations agree with the IDL" 0 show tavrin_contract_check.exe
"$here/register-service.sh" "$prefix" "$bin"
run "device service, across processes" 0 show tavrin_service_test.exe
run "speaker-setup tool" 0 show tavrin_tool_test.exe "$(winepath -w "$bin/QVSETSPK.EXE")"
"$here/register-service.sh" --unregister "$prefix"
# Unregistered, the service cannot be created: the client says so with its own exit code 2. A
# server still running would answer from its registered class object, so none may be left.
wineserver -k 2> /dev/null || true
wineserver -w
run "device service, unregistered" 2 quiet tavrin_service_test.exe
wineserver -k 2> /dev/null || true
exit "$status"
