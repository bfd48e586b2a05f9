#!/usr/bin/env bash
# Shows what Tavrin.dll in a MinGW build directory exports and imports, and fails unless it exports
# exactly InitDLL and ReleaseDLL by their undecorated names and imports nothing but system DLLs (the
# compiler's runtime must be linked in, since a host has no such DLLs to offer).
#
#   tools/wine/check-dll.sh <build-dir>        e.g. build/mingw-x64
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 <build-dir>" >&2
  exit 2
fi
dll="$1/bin/Tavrin.dll"
if [ ! -f "$dll" ]; then
  echo "FAIL: no $dll (build the mingw preset first)" >&2
  exit 1
fi
# One objdump reads both PE32 and PE32+.
objdump="${OBJDUMP:-x86_64-w64-mingw32-objdump}"

readonly expected_exports="InitDLL ReleaseDLL"
# What the module and the C runtime it is built against may import, lower case.
readonly system_dlls="kernel32.dll user32.dll advapi32.dll ole32.dll oleaut32.dll shell32.dll setupapi.dll dsound.dll msvcrt.dll"

headers=$("$objdump" -p "$dll")
format=$(printf '%s\n' "$headers" | sed -n 's/.*file format \(.*\)$/\1/p' | head -n 1)
exports=$(printf '%s\n' "$headers" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ' | sed 's/ $//')
imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr '[:upper:]' '[:lower:]' | sort -u)

echo "== $dll ($format)"
echo "exports: $exports"
echo "imports:"
printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*/  /p'

status=0
if [ "$exports" != "$expected_exports" ]; then
  echo "FAIL: exports are '$exports', expected exactly '$expected_exports'"
  status=1
fi
for name in $imports; do
  case " $system_dlls " in
    *" $name "*) ;;
    *)
      case "$name" in
        libstdc++*|libgcc*|libwinpthread*) echo "FAIL: imports $name: the compiler runtime must be linked statically" ;;
        *) echo "FAIL: imports $name, which is not one of the system DLLs the module may use" ;;
      esac
      status=1
      ;;
  esac
done
[ "$status" -eq 0 ] && echo "ok: exports and imports"
exit "$status"
