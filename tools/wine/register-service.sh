#!/usr/bin/env bash
# Registers the substitute device service in a Wine prefix, or writes the registration as a .reg
# file for a Windows test machine. On Windows the file registers per user (HKCU\Software\Classes),
# which needs no rights. Wine 8 does not look there when it activates a class or looks up an
# interface's proxy, so in a prefix the same keys go to HKLM\Software\Classes (a prefix's user may
# write there), in the registry view of the programs' bitness: Debian's `wine` runs its own tools
# (reg.exe) as 32-bit programs when Wine's 32-bit part is installed, so the view is always named.
# What is registered (and listed on standard output): the service's class with its LocalServer32,
# the proxy/stub DLL's class with its InprocServer32, and every interface of the contract and of the
# test control interface with that proxy/stub class. The identifiers are read from the IDL files and
# the proxy DLL's source, so they are written nowhere else.
#
#   tools/wine/register-service.sh <prefix-dir> <bin-dir>               register in the prefix
#   tools/wine/register-service.sh --unregister <prefix-dir>            remove it again
#   tools/wine/register-service.sh --reg-file <out.reg> <windows-dir>   for a Windows machine, whose
#       <windows-dir> (e.g. 'C:\Tavrin') holds tavrin_device_service.exe and tavrin_device_service_ps.dll;
#       import it there with `reg import out.reg` (and remove it with the file --unreg-file writes)
#   tools/wine/register-service.sh --unreg-file <out.reg>
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
classes='HKEY_CURRENT_USER\Software\Classes'
readonly prefix_classes='HKEY_LOCAL_MACHINE\Software\Classes'

usage() {
  sed -n '12,17p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

# "uuid NAME" for each interface of an IDL file, and for its coclass.
interfaces() {
  awk '
    match($0, /uuid\([0-9A-Fa-f-]+\)/) { id = substr($0, RSTART + 5, RLENGTH - 6); next }
    id != "" && $1 == "interface" { print toupper(id), $2; id = "" }
    id != "" && $1 == "coclass" { id = "" }
  ' "$@"
}
service_clsid() {
  awk 'match($0, /uuid\([0-9A-Fa-f-]+\)/) { id = substr($0, RSTART + 5, RLENGTH - 6) }
       $1 == "coclass" && $2 == "DeviceService" { print toupper(id) }' "$root/contract/device_service.idl"
}
# From `#define PROXY_CLSID_IS {0xC980D9BE, 0x6F67, 0x4687, {0xB6, 0xCC, ...}}`.
proxy_clsid() {
  sed -n 's/^#define PROXY_CLSID_IS //p' "$root/tools/device-service/proxy_dll.c" | tr -d '{} ' | tr ',' '\n' |
    sed 's/^0x//' | awk '{ p[NR] = toupper($0) } END {
      printf "%s-%s-%s-%s%s-%s%s%s%s%s%s\n", p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10], p[11] }'
}

# A .reg path value: every backslash doubled.
reg_text() { printf '%s' "$1" | sed 's/\\/\\\\/g'; }

write_registration() {  # <windows-dir>
  local dir=${1%\\}
  local service proxy
  service=$(service_clsid)
  proxy=$(proxy_clsid)
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[%s\\CLSID\\{%s}]\r\n@="Substitute device service"\r\n\r\n' "$classes" "$service"
  printf '[%s\\CLSID\\{%s}\\LocalServer32]\r\n@="%s"\r\n\r\n' "$classes" "$service" "$(reg_text "$dir\\tavrin_device_service.exe")"
  printf '[%s\\CLSID\\{%s}]\r\n@="Device service proxy/stub"\r\n\r\n' "$classes" "$proxy"
  printf '[%s\\CLSID\\{%s}\\InprocServer32]\r\n@="%s"\r\n"ThreadingModel"="Both"\r\n\r\n' "$classes" "$proxy" \
    "$(reg_text "$dir\\tavrin_device_service_ps.dll")"
  interfaces "$root/contract/device_service.idl" "$root/tools/device-service/service_control.idl" |
    while read -r iid name; do
      printf '[%s\\Interface\\{%s}]\r\n@="%s"\r\n\r\n' "$classes" "$iid" "$name"
      printf '[%s\\Interface\\{%s}\\ProxyStubClsid32]\r\n@="{%s}"\r\n\r\n' "$classes" "$iid" "$proxy"
    done
}

write_unregistration() {
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[-%s\\CLSID\\{%s}]\r\n\r\n[-%s\\CLSID\\{%s}]\r\n\r\n' "$classes" "$(service_clsid)" "$classes" "$(proxy_clsid)"
  interfaces "$root/contract/device_service.idl" "$root/tools/device-service/service_control.idl" |
    while read -r iid _; do printf '[-%s\\Interface\\{%s}]\r\n\r\n' "$classes" "$iid"; done
}

# What a registration holds, said on standard output: where, the two classes and the interfaces.
say_registration() {  # <where> <windows-dir>
  local dir=${2%\\}
  echo "registered the substitute device service in $1:"
  echo "  CLSID {$(service_clsid)} (DeviceService): LocalServer32 $dir\\tavrin_device_service.exe"
  echo "  CLSID {$(proxy_clsid)} (its proxy/stub): InprocServer32 $dir\\tavrin_device_service_ps.dll"
  interfaces "$root/contract/device_service.idl" "$root/tools/device-service/service_control.idl" |
    while read -r iid name; do echo "  Interface {$iid} ($name): ProxyStubClsid32 {$(proxy_clsid)}"; done
}

# 64 or 32: the bitness of a Windows program, from its PE header's machine field.
pe_bits() {
  local at machine
  at=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  machine=$(od -An -tx2 -j$((at + 4)) -N2 "$1" | tr -d ' ')
  case "$machine" in
    8664) echo 64 ;;
    14c|014c) echo 32 ;;
    *) echo "FAIL: $1 is no x86_64 or i686 program" >&2; exit 1 ;;
  esac
}

import_into() {  # <prefix-dir> <reg-file> <32|64>
  WINEPREFIX="$1" WINEDEBUG=-all wine reg import "$(WINEPREFIX="$1" winepath -w "$2" 2> /dev/null)" "/reg:$3" \
    > /dev/null 2>&1 || {
    echo "FAIL: could not import $2 into the prefix $1" >&2
    exit 1
  }
}

[ $# -ge 1 ] || usage
case "$1" in
  --reg-file)
    [ $# -eq 3 ] || usage
    write_registration "$3" > "$2"
    say_registration "$2 (for reg import; $classes)" "$3" | sed '1s/^registered/wrote the registration of/'
    ;;
  --unreg-file)
    [ $# -eq 2 ] || usage
    write_unregistration > "$2"
    echo "wrote to $2 the removal of the substitute device service's classes and interfaces (for reg import)"
    ;;
  --unregister)
    [ $# -eq 2 ] || usage
    # Wine's reg import ignores a file's [-KEY] deletions: each key is deleted by itself, in both
    # views; a key that is not there is no failure.
    keys=("CLSID\\{$(service_clsid)}" "CLSID\\{$(proxy_clsid)}")
    while read -r iid _; do keys+=("Interface\\{$iid}"); done < <(interfaces "$root/contract/device_service.idl" \
      "$root/tools/device-service/service_control.idl")
    for key in "${keys[@]}"; do
      for view in 64 32; do
        WINEPREFIX="$2" WINEDEBUG=-all wine reg delete "$prefix_classes\\$key" /f "/reg:$view" > /dev/null 2>&1 || true
      done
    done
    echo "removed the substitute device service from $2: ${#keys[@]} keys below $prefix_classes, both views"
    ;;
  -*) usage ;;
  *)
    [ $# -eq 2 ] || usage
    prefix=$1
    bin=$(cd "$2" && pwd)
    for file in tavrin_device_service.exe tavrin_device_service_ps.dll; do
      [ -f "$bin/$file" ] || { echo "FAIL: no $bin/$file (build the mingw preset first)" >&2; exit 1; }
    done
    classes=$prefix_classes
    file=$(mktemp --suffix=.reg)
    windows_bin=$(WINEPREFIX="$prefix" winepath -w "$bin" 2> /dev/null)
    bits=$(pe_bits "$bin/tavrin_device_service.exe")
    write_registration "$windows_bin" > "$file"
    import_into "$prefix" "$file" "$bits"
    rm -f "$file"
    say_registration "the prefix $prefix ($prefix_classes, $bits-bit view)" "$windows_bin"
    ;;
esac
