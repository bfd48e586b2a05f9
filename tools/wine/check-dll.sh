#!/usr/bin/env bash
# Shows what Tavrin.dll in a MinGW build directory exports and imports and how big it is, and fails
# unless it exports exactly InitDLL and ReleaseDLL by their undecorated names, imports nothing but
# system DLLs (the compiler's runtime must be linked in, since a host has no such DLLs to offer), is
# at most 64 KB, and has its debug information in Tavrin.dll.debug beside it, named by its
# .gnu_debuglink section.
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
readonly max_dll_bytes=$((64 * 1024))
debug_file="$dll.debug"
# What the module and the C runtime it is built against may import, lower case.
readonly system_dlls="kernel32.dll user32.dll advapi32.dll ole32.dll oleaut32.dll shell32.dll setupapi.dll dsound.dll msvcrt.dll"

headers=$("$objdump" -p "$dll")
sections=$("$objdump" -h "$dll")
dll_bytes=$(stat -c %s "$dll")
format=$(printf '%s\n' "$headers" | sed -n 's/.*file format \(.*\)$/\1/p' | head -n 1)
exports=$(printf '%s\n' "$headers" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ' | sed 's/ $//')
imports=$(printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' | tr '[:upper:]' '[:lower:]' | sort -u)

echo "== $dll ($format)"
echo "exports: $exports"
echo "imports:"
printf '%s\n' "$headers" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*/  /p'
echo "size: $dll_bytes bytes (at most $max_dll_bytes)"
echo "sections:"
printf '%s\n' "$sections" | awk '$1 ~ /^[0-9]+$/ { print $2, $3 }' | while read -r name size; do
  printf '  %-16s %8d\n' "$name" "$((16#$size))"
done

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
if [ "$dll_bytes" -gt "$max_dll_bytes" ]; then
  echo "FAIL: $dll_bytes bytes, over the bound of $max_dll_bytes"
  status=1
fi
if printf '%s\n' "$sections" | grep -q '[[:space:]]\.debug_'; then
  echo "FAIL: debug information inside the DLL; it belongs in $(basename "$debug_file")"
  status=1
fi
if [ ! -s "$debug_file" ]; then
  echo "FAIL: no debug file $debug_file"
  status=1
elif ! "$objdump" -h "$debug_file" | grep -q '[[:space:]]\.debug_info'; then
  echo "FAIL: $debug_file holds no debug information"
  status=1
fi
# The section holds the file's name, a NUL and a checksum; objdump's text column shows the NUL as '.'.
link_text=$("$objdump" -s -j .gnu_debuglink "$dll" 2>/dev/null | sed -n 's/^ [0-9a-f]* .\{35\}  //p' | tr -d '\n')
case "$link_text" in
  "$(basename "$debug_file")."*) ;;
  *)
    echo "FAIL: the DLL does not name $(basename "$debug_file") as its debug file (.gnu_debuglink: '$link_text')"
    status=1
    ;;
esac
[ "$status" -eq 0 ] && echo "ok: exports, imports, size and debug file"
exit "$status"
