#!/usr/bin/env bash
# Runs the contract's agreement check and the substitute device service's and speaker-setup tool's
# tests of a MinGW build directory under Wine, in a fresh Windows 7 prefix of their own (in the
# prefix cache, tools/wine/cache.sh): the service is
# registered (tools/wine/register-service.sh), its client test run, then it is unregistered and
# must no longer be found; the tool's test starts the tool and reads the endpoint back. With the
# service registered, the real Tavrin.dll also runs tools/wine/planted-tool.scn where the system
# directory has no tool and a program of its name waits in a folder on PATH: it must never run.
#
#   tools/wine/service-tests.sh <build-dir>        e.g. build/mingw-x86
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/cache.sh
. "$here/cache.sh"
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_build_args 1 1 "" -- "$@"
wine_need_built tavrin_contract_check.exe tavrin_device_service.exe tavrin_device_service_ps.dll tavrin_service_test.exe \
  QVSETSPK.EXE tavrin_tool_test.exe tavrin-sim.exe Tavrin.dll
# A test that hangs (an event never delivered, a server that never answers) fails instead.
readonly test_timeout_seconds=300

wine_script_prefix service win7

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

# The module starts the speaker-setup tool by its path in the system directory and never has it
# searched for. Here the system directory has none, and a copy planted in a folder on PATH would
# set the endpoint and leave its record if anything started it: Wine's shell, handed a bare name,
# would find it there. A card change must start nothing (the shell's result is no start) and leave
# the endpoint as it was (the scenario's checks).
planted="$prefix/drive_c/planted"
mkdir -p "$planted"
cp "$bin/QVSETSPK.EXE" "$planted/"
rm -f "$prefix/drive_c/windows/system32/QVSETSPK.EXE" "$prefix/drive_c/windows/syswow64/QVSETSPK.EXE"
set +e
trace=$(cd "$bin" && WINEPATH='C:\planted' TAVRIN_TOOL_RECORD='C:\planted\started.log' \
  timeout "$test_timeout_seconds" wine tavrin-sim.exe --trace "$(winepath -w "$here/planted-tool.scn")" 2>&1)
result=$?
set -e
trace=$(printf '%s\n' "$trace" | tr -d '\r')
# A program the shell started is a process of this prefix until it ends; its record is complete then.
planted_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    { tr '\0' '\n' < "$dir/cmdline" | head -n 1 | grep -qi 'QVSETSPK\.EXE$'; } 2> /dev/null || continue
    { tr '\0' '\n' < "$dir/environ" | grep -qxF "WINEPREFIX=$prefix"; } 2> /dev/null || continue
    echo "${dir#/proc/}"
  done
}
for _ in $(seq 1 "$((test_timeout_seconds * 10))"); do
  [ -z "$(planted_pids)" ] && break
  sleep 0.1
done
started=$(printf '%s\n' "$trace" | sed -n 's/.*\] launch open .*: \([0-9]*\)$/\1/p' | awk '$1 > 32')
if [ "$result" -ne 0 ] || ! printf '%s\n' "$trace" | grep -q '^PASS ' || [ -n "$started" ] ||
   [ -e "$planted/started.log" ]; then
  printf '%s\n' "$trace"
  [ -e "$planted/started.log" ] && { echo "the planted tool's record:"; cat "$planted/started.log"; }
  echo "FAIL: the speaker-setup tool from PATH: tavrin-sim ended with $result${started:+, a launch started a program}"
  status=1
else
  echo "ok: the speaker-setup tool is not looked for on PATH"
fi
rm -rf "$planted"
"$here/register-service.sh" --unregister "$prefix"
# Unregistered, the service cannot be created: the client says so with its own exit code 2. A
# server still running would answer from its registered class object, so none may be left.
wineserver -k 2> /dev/null || true
wineserver -w
run "device service, unregistered" 2 quiet tavrin_service_test.exe
wineserver -k 2> /dev/null || true
exit "$status"
