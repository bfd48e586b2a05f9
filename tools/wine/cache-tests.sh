#!/usr/bin/env bash
# Tests of the prefix cache (tools/wine/cache.sh, tools/wine/prefix-cache.sh) that need no Wine
# prefix: makers that stand in for a boot, in a cache folder of the test's own.
#  1. Several runs asking at once for one entry get the same entry, made once; a maker that fails
#     leaves nothing, and the next run makes the entry.
#  2. A copy shares the files Wine never writes with its original and has its own of those Wine
#     rewrites in place, so a run's changes never reach the cached prefix; a run's copies go when
#     it ends, or at the next run when it was killed.
#  3. `prefix-cache.sh clean` waits for a run that holds the cache, then removes every entry.
#
#   tools/wine/cache-tests.sh
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-cache-tests.XXXXXX")
trap 'rm -rf "$work"' EXIT
export TAVRIN_WINE_CACHE="$work/cache"
# shellcheck source=tools/wine/cache.sh
. "$here/cache.sh"

status=0
check() {  # <what> <command...>
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAIL: $what"; status=1; fi
}

# A prefix as a boot leaves one: programs Wine never writes, and a registry file it rewrites.
counting_maker() {  # <folder> <count file>
  echo made >> "$2"
  mkdir -p "$1/drive_c/windows/system32"
  echo program > "$1/drive_c/windows/system32/kernel32.dll"
  echo registry > "$1/system.reg"
}
failing_maker() { mkdir -p "$1"; return 1; }

# 1.
for n in 1 2 3 4 5 6; do
  (wine_cache_entry shared counting_maker "$work/made" > "$work/path.$n") &
done
wait
check "six runs at once: the entry made once" [ "$(wc -l < "$work/made")" -eq 1 ]
check "six runs at once: all six given the entry" [ "$(cat "$work/path."* | sort -u)" = "$wine_cache/shared" ]
check "the entry is whole" eval '[ -f "$wine_cache/shared/.ready" ] && [ -f "$wine_cache/shared/system.reg" ]'
check "a maker that fails leaves no entry" eval '! wine_cache_entry broken failing_maker > /dev/null && [ ! -e "$wine_cache/broken" ] && [ ! -e "$wine_cache/broken.making" ]'
check "the next run makes it" eval 'wine_cache_entry broken counting_maker "$work/made" > /dev/null && [ -f "$wine_cache/broken/.ready" ]'

# 2.
copy="$(wine_cache_run_prefix copy)"
wine_cache_copy "$wine_cache/shared" "$copy"
inode() { stat -c %i "$1"; }
check "a copy shares the programs" \
  [ "$(inode "$copy/drive_c/windows/system32/kernel32.dll")" = "$(inode "$wine_cache/shared/drive_c/windows/system32/kernel32.dll")" ]
echo changed >> "$copy/system.reg"
check "a run's registry change stays in its copy" [ "$(cat "$wine_cache/shared/system.reg")" = registry ]
wine_cache_forget_runs
check "a run's copies go when it ends" [ ! -e "$copy" ]
true &
gone=$!
wait "$gone"
mkdir -p "$wine_cache/runs/killed-$gone" "$wine_cache/runs/alive-$$"
wine_cache_hold
check "the copies of a run that was killed go at the next run" [ ! -e "$wine_cache/runs/killed-$gone" ]
check "those of a run still working stay" [ -d "$wine_cache/runs/alive-$$" ]
wine_cache_forget_runs
exec 8>&-

# 3. A run holds the cache until it is told to let go.
mkfifo "$work/let-go"
(
  wine_cache_hold
  echo holding > "$work/held"
  read -r _ < "$work/let-go"
) &
holder=$!
while [ ! -s "$work/held" ]; do sleep 0.05; done
"$here/prefix-cache.sh" clean > "$work/clean.out" &
cleaner=$!
while ! grep -q '^waiting' "$work/clean.out" 2> /dev/null; do sleep 0.05; done
check "clean waits for the run that holds the cache" [ -f "$wine_cache/shared/.ready" ]
echo go > "$work/let-go"
wait "$holder"
wait "$cleaner"
check "then removes every entry" eval '[ -z "$(find "$wine_cache" -mindepth 1 -maxdepth 1 ! -name .lock)" ]'
exit "$status"
