#!/usr/bin/env bash
# Runs the smoke host of a MinGW build directory under Wine, once per Windows version, each in a
# fresh prefix of its own (tools/wine/prefix.sh, in the prefix cache). Builds nothing.
#
#   tools/wine/smoke.sh <build-dir> [winxp] [win7]      (both versions when none is named)
#
# The host checks what only a plain host shows: the exports and resources of Tavrin.dll, and two
# cycles of loading, starting, stopping and unloading it; what the module does while it runs is
# the scenario files' to check (tools/wine/scenario-tests.sh). The host's exit code and its FAIL
# line say what went wrong (tools/win/smoke_host.cpp).
#
# On win7 two runs follow in the same prefix with the substitute device service registered, as a
# card's machine has it: the host must pass there too, and, pointed at a module without the
# exports (the service's proxy DLL), must fail saying what it found, not what it wanted.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <build-dir> [winxp] [win7]" >&2
  exit 2
fi
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "$1" && pwd)
shift
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(winxp win7)

host="$build/bin/tavrin_smoke_host.exe"
planted=tavrin_device_service_ps.dll
for file in "$host" "$build/bin/Tavrin.dll" "$build/bin/tavrin_device_service.exe" "$build/bin/$planted"; do
  if [ ! -f "$file" ]; then
    echo "FAIL: no $file (build the mingw preset first)" >&2
    exit 1
  fi
done
# A start-up or teardown that hangs fails the run instead of stalling it.
readonly host_timeout_seconds=300
# shellcheck source=tools/wine/cache.sh
. "$here/cache.sh"
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_cache_hold
trap wine_cache_forget_runs EXIT

# The version the host must see in each prefix: "Windows <major>.<minor>" on its first line.
declare -A reported=([winxp]="Windows 5.1" [win7]="Windows 6.1")

# Runs the host in the prefix with the arguments given; its output goes to standard output and to
# <output>, its exit code is the function's.
run_host() {  # <prefix> <output> [module]
  local prefix=$1 output=$2 result
  shift 2
  set +e
  (
    wine_env "$prefix" "$build/wine/home"
    cd "$build/bin"
    timeout "$host_timeout_seconds" wine "$host" "$@"
  ) | tee "$output"
  result=${PIPESTATUS[0]}
  set -e
  return "$result"
}

status=0
for version in "${versions[@]}"; do
  prefix=$(wine_cache_run_prefix "smoke-$version")
  output="$build/wine/$version.out"
  echo "== Wine $version: $host"
  "$here/prefix.sh" "$prefix" "$build/wine/home" "$version"
  result=0
  run_host "$prefix" "$output" || result=$?
  if [ "$result" -ne 0 ]; then
    echo "FAIL: Wine $version: the smoke host ended with $result"
    status=1
  elif ! head -n 1 "$output" | grep -q "^${reported[$version]} "; then
    echo "FAIL: Wine $version: the host did not see ${reported[$version]}"
    status=1
  else
    echo "ok: Wine $version"
  fi
  if [ "$version" = "${versions[0]}" ]; then
    # A program that crashes in a prefix ends, with Wine's backtrace of the crash, instead of
    # waiting for a click on a crash dialog nobody sees (tools/wine/prefix.sh): rundll32 handing
    # kernel32's RaiseException its own arguments crashes. The bound only keeps a failure short.
    set +e
    crash=$(wine_env "$prefix" "$build/wine/home" && timeout 60 wine rundll32.exe kernel32.dll,RaiseException 2>&1)
    result=$?
    set -e
    if [ "$result" -eq 124 ] || ! printf '%s\n' "$crash" | grep -q '^Backtrace:'; then
      printf '%s\n' "$crash" | head -n 5
      echo "FAIL: Wine $version: a program that crashed was not ended with its backtrace (it ended with $result)"
      status=1
    else
      echo "ok: Wine $version: a program that crashes ends, with its backtrace"
    fi
  fi
  if [ "$version" = win7 ]; then
    echo "== Wine $version, the device service registered"
    (wine_env "$prefix" "$build/wine/home" && "$here/register-service.sh" "$prefix" "$build/bin" > /dev/null)
    result=0
    run_host "$prefix" "$output" || result=$?
    if [ "$result" -ne 0 ]; then
      echo "FAIL: Wine $version, the device service registered: the smoke host ended with $result"
      status=1
    else
      echo "ok: Wine $version, the device service registered"
    fi
    # A failing check names what it wanted and what it found instead.
    result=0
    run_host "$prefix" "$output" "$planted" > /dev/null || result=$?
    wanted="FAIL: InitDLL and ReleaseDLL exported by name: neither is"
    # (A Windows program's lines end in CR LF.)
    if [ "$result" -ne 4 ] || ! tr -d '\r' < "$output" | grep -qxF "$wanted"; then
      cat "$output"
      echo "FAIL: Wine $version: the host on $planted ended with $result, without the line '$wanted'"
      status=1
    else
      echo "ok: Wine $version: a module without the exports is told apart, by what it lacks"
    fi
  fi
  WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
done
exit "$status"
