#!/usr/bin/env bash
# Runs the smoke host of a MinGW build directory under Wine, once per Windows version, each in a
# fresh prefix of its own (tools/wine/prefix.sh, in the prefix cache). Builds nothing.
#
#   tools/wine/smoke.sh <build-dir> [winxp] [win7]      (both versions when none is named)
#
# With no device service present the module must start and stop cleanly: on winxp the legacy path
# (DirectSound priming, the registry watcher as the one thread InitDLL adds, stopped by ReleaseDLL),
# on win7 the endpoint path (the endpoint enumerator, its notification client registered and then
# unregistered, no thread of the module). The host's exit code says what went wrong
# (tools/win/smoke_host.cpp).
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
for file in "$host" "$build/bin/Tavrin.dll"; do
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

status=0
for version in "${versions[@]}"; do
  prefix=$(wine_cache_run_prefix "smoke-$version")
  home="$build/wine/home"
  output="$build/wine/$version.out"
  echo "== Wine $version: $host"
  "$here/prefix.sh" "$prefix" "$home" "$version"
  set +e
  (
    wine_env "$prefix" "$home"
    cd "$build/bin"
    timeout "$host_timeout_seconds" wine "$host"
  ) | tee "$output"
  result=${PIPESTATUS[0]}
  set -e
  WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
  if [ "$result" -ne 0 ]; then
    echo "FAIL: Wine $version: the smoke host ended with $result"
    status=1
  elif ! head -n 1 "$output" | grep -q "^${reported[$version]} "; then
    echo "FAIL: Wine $version: the host did not see ${reported[$version]}"
    status=1
  else
    echo "ok: Wine $version"
  fi
done
exit "$status"
