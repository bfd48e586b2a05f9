#!/usr/bin/env bash
# Builds the release package of a MinGW build directory (cmake/packaging.cmake) with `cpack -G ZIP`
# and checks what it holds: exactly the files listed below, the DLL and the programs as built
# (the DLL the one tools/wine/check-dll.sh checked), the DLL's debug file beside it, the runner of
# the package's bitness (a support engineer copies it from there, docs/capture.md), and a
# registration script that works from the package (it writes the service's registration for a
# Windows machine from the identifiers the package carries).
#
#   tools/check-package.sh <build-dir>        e.g. build/mingw-x86
set -euo pipefail

[ $# -eq 1 ] || { echo "usage: $0 <build-dir>" >&2; exit 2; }
build=$(cd "$1" && pwd)
[ -f "$build/CPackConfig.cmake" ] || { echo "FAIL: $build is no configured mingw build" >&2; exit 1; }
version=$(sed -n 's/^#define TAVRIN_VERSION_TEXT "\([0-9.]*\)".*/\1/p' "$(dirname "${BASH_SOURCE[0]}")/../resources/version.h")
[ -n "$version" ] || { echo "FAIL: no TAVRIN_VERSION_TEXT in resources/version.h" >&2; exit 1; }
# A program's machine, from its PE header (8664 for x86_64, 14c for i686).
pe_machine() {
  local at
  at=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  od -An -tx2 -j$((at + 4)) -N2 "$1" | tr -d ' '
}
# The DLL's machine: x86_64 packages are win64, i686 ones win32.
case "$(pe_machine "$build/bin/Tavrin.dll")" in
  8664) system=win64 ;;
  *) system=win32 ;;
esac
name="Tavrin-$version-$system"

rm -rf "$build/package"
(cd "$build" && cpack -G ZIP > /dev/null)
zip="$build/package/$name.zip"
[ -f "$zip" ] || { echo "FAIL: cpack made no $zip:" $(ls "$build/package") >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && cmake -E tar xf "$zip")

expected="README.md
bin/QVSETSPK.EXE
bin/Tavrin.dll
bin/Tavrin.dll.debug
bin/tavrin_device_service.exe
bin/tavrin_device_service_ps.dll
bin/tavrin_example_host.exe
bin/tavrin-sim.exe
contract/device_service.idl
docs/capture.md
docs/hosting.md
docs/scenario-format.md
docs/wine.md
examples/example_host.c
include/tavrin.h
tools/device-service/proxy_dll.c
tools/device-service/service_control.idl
tools/wine/register-service.sh"
status=0
held=$(cd "$work/$name" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if [ "$held" != "$(printf '%s\n' "$expected" | LC_ALL=C sort)" ]; then
  echo "FAIL: $name.zip does not hold what a release holds:"
  diff <(printf '%s\n' "$expected" | LC_ALL=C sort) <(printf '%s\n' "$held") | sed -n 's/^</  missing:/p; s/^>/  extra:  /p'
  status=1
fi
for file in Tavrin.dll Tavrin.dll.debug tavrin_example_host.exe tavrin_device_service.exe tavrin_device_service_ps.dll \
            QVSETSPK.EXE tavrin-sim.exe; do
  [ -f "$work/$name/bin/$file" ] && ! cmp -s "$build/bin/$file" "$work/$name/bin/$file" &&
    { echo "FAIL: bin/$file differs from the one built"; status=1; }
done
# The support engineer takes the runner from the package for a host of the package's bitness.
if [ -f "$work/$name/bin/tavrin-sim.exe" ] &&
   [ "$(pe_machine "$work/$name/bin/tavrin-sim.exe")" != "$(pe_machine "$build/bin/Tavrin.dll")" ]; then
  echo "FAIL: bin/tavrin-sim.exe is not of the package's bitness"
  status=1
fi
if ! "$work/$name/tools/wine/register-service.sh" --reg-file "$work/service.reg" 'C:\Tavrin' > /dev/null ||
   ! grep -q 'C:\\\\Tavrin\\\\tavrin_device_service.exe' "$work/service.reg" ||
   [ "$(grep -c 'ProxyStubClsid32' "$work/service.reg")" -lt 2 ]; then
  echo "FAIL: the package's register-service.sh does not write the registration"
  status=1
fi
[ "$status" -eq 0 ] && echo "ok: $name.zip ($(du -k "$zip" | cut -f1) KB): $(printf '%s\n' "$expected" | wc -l) files"
exit "$status"
