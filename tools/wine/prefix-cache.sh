#!/usr/bin/env bash
# The prefix cache of the Wine scripts (tools/wine/cache.sh): where it is, what it holds, and its
# removal.
#
#   tools/wine/prefix-cache.sh [list]     the folder, each prefix in it and the room all of them take
#   tools/wine/prefix-cache.sh clean      removes every prefix, once no run uses the cache
#
# The folder is $TAVRIN_WINE_CACHE, by default ${XDG_CACHE_HOME:-$HOME/.cache}/tavrin/wine. A
# prefix made for another Wine, or by scripts that have changed since, is never used again; clean
# removes those with the rest, and the next run makes what it needs.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/cache.sh
. "$here/cache.sh"

case "${1:-list}" in
  list)
    [ $# -le 1 ] || { sed -n '5,6p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2; exit 2; }
    echo "prefix cache: $wine_cache"
    for entry in "$wine_cache"/*/; do
      entry=${entry%/}
      [ -f "$entry/.ready" ] && echo "  $(basename "$entry")"
    done
    in_use=$(find "$wine_cache/runs" -mindepth 1 -maxdepth 1 | wc -l)
    [ "$in_use" -eq 0 ] || echo "  runs/: $in_use prefixes of runs now working"
    # Hard links are counted once, so this is the room the cache takes on disk.
    echo "room taken: $(du -sh "$wine_cache" | cut -f1)"
    ;;
  clean)
    [ $# -eq 1 ] || { sed -n '5,6p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2; exit 2; }
    exec 8> "$wine_cache/.lock"
    if ! flock -xn 8; then
      echo "waiting for the runs that use $wine_cache to end"
      flock -x 8
    fi
    room=$(du -sh "$wine_cache" | cut -f1)
    for prefix in "$wine_cache/runs"/*; do
      [ -e "$prefix" ] && WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
    done
    find "$wine_cache" -mindepth 1 -maxdepth 1 ! -name .lock -exec rm -rf {} +
    echo "removed every prefix of $wine_cache ($room)"
    ;;
  *)
    sed -n '5,6p' "${BASH_SOURCE[0]}" | sed 's/^# *//' >&2
    exit 2
    ;;
esac
