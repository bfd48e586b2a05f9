# shellcheck shell=bash disable=SC2154
# What tools/wine/capture-tests.sh, capture-roundtrip.sh and record-tests.sh share (sourced, after env.sh's
# wine_arch_args): the programs of both machines, built when missing; a work folder with a prefix
# and a HOME of its own, removed at the end; and the runs of the Windows runner in that prefix.
sim="$root/build/linux/tools/tavrin-sim/tavrin-sim"
if [ ! -f "$bin/tavrin-sim.exe" ] || [ ! -f "$bin/tavrin_device_service.exe" ]; then
  (cd "$root" && cmake --preset "$preset" > /dev/null && cmake --build --preset "$preset" -j4 > /dev/null)
fi
if [ ! -x "$sim" ]; then
  (cd "$root" && cmake --preset linux > /dev/null && cmake --build --preset linux -j4 --target tavrin-sim > /dev/null)
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-capture.XXXXXX")
prefix="$work/prefix"
trap 'WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true; rm -rf "$work"' EXIT
home="$work/home"
mkdir -p "$home"
{
  printf 'pcm.!default { type null }\n'
  for n in $(seq 1 15); do printf 'pcm.tavrin%d { type null }\n' "$n"; done
} > "$home/.asoundrc"

# A fresh prefix of the version, with the substitute device service registered when asked.
fresh_prefix() {  # <version> [registered]
  WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
  "$here/prefix.sh" "$prefix" "$home" "$1" > /dev/null
  [ "${2:-}" != registered ] || "$here/register-service.sh" "$prefix" "$bin" > /dev/null
}
# tavrin-sim.exe in the prefix; its standard error in $work/stderr.
wine_sim() {
  (
    wine_env "$prefix" "$home"
    cd "$bin" && timeout 120 wine tavrin-sim.exe "$@" 2> "$work/stderr"
  )
}
# The prefix's Windows version for a file, as the runner reads the file.
version_of() { wine_prefix_version "$("$sim" --needs "$1")"; }
windows_path() { echo "Z:${1//\//\\}"; }
