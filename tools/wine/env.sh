# The environment every Wine run of the project's programs has, sourced by the Wine scripts:
#   wine_env <prefix> <home>
# exports the prefix, the home (Wine keeps its user files there, and ALSA its .asoundrc), no debug
# channels, no runtime or browser engine downloads (the test programs need neither), and no
# display: the programs show no window anyone looks at.
wine_env() {
  export HOME="$2" WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml="
  unset DISPLAY WAYLAND_DISPLAY
}

# Prints each usage line after the script's name and its first word, and exits 2.
wine_usage() {  # <first word> <usage>...
  local first=$1 line lead=usage:
  shift
  for line in "$@"; do
    echo "$lead $0 $first${line:+ $line}" >&2
    lead="      "
  done
  exit 2
}

# The start of a script that takes the Windows architecture first:
#   wine_arch_args MIN MAX "USAGE" ["USAGE"...] -- "$@"
# checks that at least MIN and at most MAX words follow (MAX - for any number) and that the first is
# x64 or x86, else prints each usage line after the script's name and exits 2; then sets `root` (the
# repository), `arch`, `preset` (mingw-<arch>), `build` and `bin`. The caller shifts the
# architecture away itself.
# shellcheck disable=SC2034  # the variables it sets are the caller's
wine_arch_args() {
  local min=$1 max=$2 usages=()
  shift 2
  while [ "$1" != -- ]; do usages+=("$1"); shift; done
  shift
  if [ $# -lt "$min" ] || { [ "$max" != - ] && [ $# -gt "$max" ]; } || { [ "${1:-}" != x64 ] && [ "${1:-}" != x86 ]; }; then
    wine_usage "x64|x86" "${usages[@]}"
  fi
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  arch=$1
  preset="mingw-$arch"
  build="$root/build/$preset"
  bin="$build/bin"
}

# The same for a script that takes a MinGW build folder first: sets `build` (made absolute) and
# `bin`.
# shellcheck disable=SC2034  # the variables it sets are the caller's
wine_build_args() {  # MIN MAX "USAGE"... -- "$@"
  local min=$1 max=$2 usages=()
  shift 2
  while [ "$1" != -- ]; do usages+=("$1"); shift; done
  shift
  if [ $# -lt "$min" ] || { [ "$max" != - ] && [ $# -gt "$max" ]; }; then
    wine_usage "<build-dir>" "${usages[@]}"
  fi
  build=$(cd "$1" && pwd)
  bin="$build/bin"
}

# The prefix's Windows version for what a file needs of it, one line of `tavrin-sim --needs` such as
# `windows xp service-pack 3` or `windows version 2.6.0 service-pack 0`: Windows named by its word;
# XP for any other.
wine_prefix_version() {  # <needs line>
  local word
  read -r _ word _ <<< "$1"
  case "$word" in
    95) echo win95 ;; 98) echo win98 ;; me) echo winme ;; nt4) echo nt40 ;; 2000) echo win2k ;;
    2003) echo win2003 ;; vista) echo vista ;; 7) echo win7 ;; 8) echo win8 ;; 10) echo win10 ;;
    *) echo winxp ;;
  esac
}

# Fails (exit 1) naming the first of the files that the build's bin folder lacks.
wine_need_built() {  # <file>...
  local file
  for file in "$@"; do
    [ -f "$bin/$file" ] || { echo "FAIL: no $bin/$file (build the mingw preset first)" >&2; exit 1; }
  done
}

# A run prefix of the prefix cache (tools/wine/cache.sh, sourced first), held for the whole script
# and forgotten at its end: <name>'s prefix made for <version>, with the HOME below the build
# folder, the Wine environment exported for it, and one server kept up through every step, so that
# each program starts quickly. Sets `prefix` and `home`.
wine_script_prefix() {  # <name> <version>
  wine_cache_hold
  trap wine_cache_forget_runs EXIT
  prefix=$(wine_cache_run_prefix "$1")
  home="$build/wine/home"
  "$(dirname "${BASH_SOURCE[0]}")/prefix.sh" "$prefix" "$home" "$2"
  wine_env "$prefix" "$home"
  wineserver -p60
}
