# The Wine prefixes of the test scripts, kept in one cache folder outside the build tree (sourced by
# the scripts of tools/wine/, which set `here` to this folder first).
#
# The folder is $TAVRIN_WINE_CACHE, by default ${XDG_CACHE_HOME:-$HOME/.cache}/tavrin/wine, and
# tools/wine/prefix-cache.sh lists or removes what it holds. In it:
#   boot-KEY/             a prefix booted once (wineboot), with the null graphics driver;
#   VERSION-KEY/          that prefix set to one Windows version;
#   ENTRY-KEY/            what a script prepares on top of them (run-scenarios.sh: the substitute
#                         service registered, a service pack);
#   runs/                 the prefixes a run works in, each a copy of an entry, removed after it.
# KEY says what makes a prefix differ: Wine's version and the scripts that made it (and, for an
# entry, whatever its maker names), so a prefix is reused only where it would be made the same.
# Copies share the files Wine never writes (its programs and libraries) by hard links.
#
# Several runs may use the cache at once, from several worktrees: each entry is made under a lock
# of its own, in a folder of its own that becomes the entry by a rename once it is whole, and is
# never written again; every run holds the cache's shared lock while it works, which `prefix-cache.sh
# clean` waits for.

wine_cache=${TAVRIN_WINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tavrin/wine}
mkdir -p "$wine_cache/runs"
wine_cache=$(cd "$wine_cache" && pwd)

# Holds the cache's shared lock until the script ends (file descriptor 8). The copies left by a run
# that was killed before it could remove them (their names end in the run's process id) go.
wine_cache_hold() {
  exec 8> "$wine_cache/.lock"
  flock -s 8
  local prefix pid
  for prefix in "$wine_cache/runs/"*-*; do
    pid=${prefix##*-}
    [ -e "$prefix" ] && [[ $pid =~ ^[0-9]+$ ]] && [ ! -d "/proc/$pid" ] || continue
    WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
    rm -rf "$prefix"
  done
}

# Hashes of what makes prefixes differ: Wine's version and the files named.
wine_cache_key() {  # [file...]
  { wine --version 2> /dev/null || echo "no wine"; cat "$here/prefix.sh" "$here/cache.sh" "$@"; } | sha256sum |
    cut -c1-12
}

# A copy of a prefix. Every file Wine may rewrite in place gets a copy of its own; the rest are hard
# links to the original (or copies, where the two folders lie on different file systems).
wine_cache_copy() {  # <from> <to>
  rm -rf "$2"
  if ! cp -al "$1" "$2" 2> /dev/null; then
    rm -rf "$2"
    cp -a "$1" "$2"
    return 0
  fi
  find "$2" -type f -links +1 \( -name '*.reg' -o -name '*.ini' -o -name '*.log' -o -name '*.inf' -o -name '*.pnf' \
    -o -name '*.txt' -o -name '*.dat' \) -exec sh -c 'for f; do cp -p "$f" "$f.own" && mv -f "$f.own" "$f"; done' _ {} +
}

# Makes the entry NAME once, with MAKER <folder> [arguments...], and prints its path. Waits while
# another run makes it; a maker that fails leaves no entry.
wine_cache_entry() {  # <name> <maker> [arguments...]
  local name=$1 maker=$2 entry="$wine_cache/$1"
  shift 2
  if [ ! -f "$entry/.ready" ]; then
    (
      exec 7> "$wine_cache/$name.lock"
      flock -x 7
      [ -f "$entry/.ready" ] && exit 0
      local making="$wine_cache/$name.making"
      rm -rf "$making" "$entry"
      "$maker" "$making" "$@" >&2 || { rm -rf "$making"; exit 1; }
      touch "$making/.ready"
      mv "$making" "$entry"
    ) || return 1
  fi
  echo "$entry"
}

# A folder for one prefix of this run, below the cache's runs/, removed by wine_cache_forget_runs.
wine_cache_run_prefix() {  # <name>
  echo "$wine_cache/runs/$1-$$"
}
wine_cache_forget_runs() {
  local prefix
  for prefix in "$wine_cache/runs/"*-"$$"; do
    [ -e "$prefix" ] || continue
    WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
    rm -rf "$prefix"
  done
}

# The booted prefix, and one per Windows version; made by tools/wine/prefix.sh's boot.
wine_cache_boot_maker() {  # <folder>
  "$here/prefix.sh" --boot "$1" "$wine_cache/home"
}
wine_cache_version_maker() {  # <folder> <version>
  wine_cache_copy "$(wine_cache_entry "boot-$(wine_cache_key)" wine_cache_boot_maker)" "$1"
  HOME="$wine_cache/home" WINEPREFIX="$1" WINEDEBUG=-all wine reg add 'HKCU\Software\Wine' /v Version /d "$2" /f \
    > /dev/null 2>&1 || { echo "FAIL: could not set the version $2 in $1" >&2; return 1; }
  WINEPREFIX="$1" wineserver -w
}
wine_cache_version() {  # <version>
  wine_cache_entry "$1-$(wine_cache_key)" wine_cache_version_maker "$1"
}
