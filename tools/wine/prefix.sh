#!/usr/bin/env bash
# Makes a fresh Wine prefix for the Windows test programs: the given Windows version, the null
# graphics driver (no display needed: without it, and without a display, Tavrin.dll cannot make its
# window and does nothing) and, through the ALSA configuration in the HOME the caller passes,
# ALSA's null device, which gives Wine one render endpoint and one DirectSound device.
#
#   tools/wine/prefix.sh <prefix-dir> <home-dir> <version>     (winxp, win7, win2k, win10, ...)
#
# Whatever is in <prefix-dir> is removed first. <home-dir> is the HOME Wine runs with; its
# .asoundrc is written only if it has none, so a private HOME is the usual choice. The prefix is a
# copy of one booted once and kept in the prefix cache (tools/wine/cache.sh), so it takes a moment
# and, below the cache's folder, little room.
#
#   tools/wine/prefix.sh --boot <prefix-dir> <home-dir>        boots a prefix (what the cache keeps)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
usage() {
  echo "usage: $0 <prefix-dir> <home-dir> <winxp|win7|...>   or   $0 --boot <prefix-dir> <home-dir>" >&2
  exit 2
}
[ $# -eq 3 ] || usage
if [ "$1" = --boot ]; then
  prefix=$2 home=$3 version=""
else
  prefix=$1 home=$2 version=$3
  case "$version" in
    win95|win98|winme|nt40|win2k|winxp|win2003|vista|win7|win8|win10) ;;
    *) echo "unknown Windows version '$version'" >&2; exit 2 ;;
  esac
fi

mkdir -p "$home"
if [ ! -e "$home/.asoundrc" ]; then
  printf 'pcm.!default { type null }\n' > "$home/.asoundrc"
fi

if [ -n "$version" ]; then
  # shellcheck source=tools/wine/cache.sh
  . "$here/cache.sh"
  wine_cache_hold
  cached=$(wine_cache_version "$version") || { echo "FAIL: no $version prefix in $wine_cache" >&2; exit 1; }
  wine_cache_copy "$cached" "$prefix"
  rm -f "$prefix/.ready"
  exit 0
fi

rm -rf "$prefix"
mkdir -p "$prefix"
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_env "$prefix" "$home"

# Wine's own remarks while it sets a prefix up (a missing 32-bit loader, the update notice) are
# kept out of the way and shown only when a step fails.
log="$prefix.log"
run() {
  if ! "$@" >> "$log" 2>&1; then
    echo "FAIL: $* (prefix $prefix)" >&2
    cat "$log" >&2
    exit 1
  fi
}
: > "$log"
# A first boot of a prefix now and then fails to load kernel32 on a loaded machine (seen in CI's
# runs, never twice in a row): the prefix is made again from nothing, up to three times.
for attempt in 1 2 3; do
  if wineboot -i >> "$log" 2>&1; then break; fi
  if [ "$attempt" = 3 ]; then
    echo "FAIL: wineboot -i, three times (prefix $prefix)" >&2
    cat "$log" >&2
    exit 1
  fi
  wineserver -k >> "$log" 2>&1 || true
  rm -rf "$prefix"
  mkdir -p "$prefix"
done
run wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
# A program that crashes ends, with Wine's backtrace of the crash on its standard error: Wine's
# crash handler would otherwise wait for a click on its dialog, which nobody sees on the null
# display, and hold the crashed program (and whoever waits for it) for good.
run wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f
# The registry reaches the prefix's files when its server ends.
run wineserver -w
rm -f "$log"
