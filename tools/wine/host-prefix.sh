#!/usr/bin/env bash
# Makes a Wine prefix in which a host of Tavrin.dll works with no sound card and no display: the
# given Windows version (default win7), the null graphics driver (without it, and without a display,
# the module cannot make its hidden window and does nothing, silently), ALSA's null device (one
# render endpoint and one DirectSound device, through the ALSA configuration of the HOME it makes
# beside the prefix), the substitute device service registered and QVSETSPK.EXE in the system
# directories. Prints what it made and the command line that runs a program in it.
#
#   tools/wine/host-prefix.sh <prefix-dir> [winxp|win7|...] [<bin-dir>]
#
# <bin-dir> holds the service, its proxy DLL and the tool (default build/mingw-x64/bin; the
# mingw-x86 build's for 32-bit hosts). Whatever is in <prefix-dir> is removed first; the HOME is
# <prefix-dir>.home.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
if [ $# -lt 1 ] || [ $# -gt 3 ] || [ "${1:0:1}" = - ]; then
  sed -n '9p' "${BASH_SOURCE[0]}" | sed 's/^# *\(.*\)/usage: \1/' >&2
  exit 2
fi
mkdir -p "$1"
prefix=$(cd "$1" && pwd)
version=${2:-win7}
bin=${3:-$root/build/mingw-x64/bin}
for file in tavrin_device_service.exe tavrin_device_service_ps.dll QVSETSPK.EXE; do
  [ -f "$bin/$file" ] || { echo "FAIL: no $bin/$file (build the mingw preset first)" >&2; exit 1; }
done
bin=$(cd "$bin" && pwd)
home="$prefix.home"

"$here/prefix.sh" "$prefix" "$home" "$version"
"$here/register-service.sh" "$prefix" "$bin"
# The module starts the tool by name from the system directory; a 32-bit module's is syswow64.
for system in system32 syswow64; do
  [ -d "$prefix/drive_c/windows/$system" ] && cp "$bin/QVSETSPK.EXE" "$prefix/drive_c/windows/$system/"
done
WINEPREFIX="$prefix" wineserver -w

cat <<DONE
prefix ready: $prefix ($version, null graphics driver, ALSA's null device through $home/.asoundrc,
  the substitute device service registered as listed above, QVSETSPK.EXE in the system directories)
run a host in it, for instance the example host for 5 s:
  HOME=$home WINEPREFIX=$prefix WINEDEBUG=-all wine $bin/tavrin_example_host.exe --seconds 5
remove it with: rm -rf $prefix $home
DONE
