#!/usr/bin/env bash
# Runs scenario files on the real Tavrin.dll under Wine: tavrin-sim built for Windows, with the
# substitute device service and speaker-setup tool (tools/tavrin-sim/wine_machine.h).
#
#   tools/wine/run-scenarios.sh x64|x86 [--trace] [--time] [--junit FILE] FILE...
#   tools/wine/run-scenarios.sh x64|x86 --soak N [--draw S] FILE...
#
# Runner options before the files are passed on to tavrin-sim as they are (--trace, --soak N,
# --draw S, --deliver R); with --soak each file is soaked on its own.
# Builds what is missing (the mingw-x64 or mingw-x86 preset), then runs each file in a fresh prefix
# of its own, TAVRIN_JOBS files at once (default 4): the Windows version of the file's `windows`
# line (Windows XP without one), the null graphics driver, ALSA's null device, the service
# registered and QVSETSPK.EXE in the system directories. Prints, in the order of the files, what
# tavrin-sim prints for each (its messages on stderr, with the report of a file that stalls: see
# run_bounded), how many were refused (`R refused (not run)`, when any was) and a closing
# `N passed, M failed[, K skipped]`; the exit code is tavrin-sim's (2 when a file could not be read
# or parsed, else 1 when a check failed, else 0).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_arch_args 2 - "[--trace] [--time] [--junit FILE] FILE..." "--soak N [--draw S] FILE..." -- "$@"
shift
options=()
junit=""  # --junit FILE: every file's test case in one JUnit report
while [ $# -gt 0 ]; do
  case "$1" in
    --trace | --time) options+=("$1") ;;
    --soak|--draw|--deliver)
      [ $# -ge 2 ] || { echo "$0: $1 needs a value" >&2; exit 2; }
      options+=("$1" "$2"); shift ;;
    --junit) junit=${2:?--junit needs the name of the file to write}; shift ;;
    --junit=*) junit=${1#--junit=} ;;
    *) break ;;
  esac
  shift
done
[ -z "$junit" ] || junit="$(cd "$(dirname "$junit")" && pwd)/$(basename "$junit")"
jobs="${TAVRIN_JOBS:-4}"
# A file that hangs fails instead of stalling the run (TAVRIN_FILE_TIMEOUT=<s> for a long soak),
# with what it was doing (run_bounded below).
readonly file_timeout_seconds="${TAVRIN_FILE_TIMEOUT:-300}"

if [ ! -f "$bin/tavrin-sim.exe" ] || [ ! -f "$bin/Tavrin.dll" ] || [ ! -f "$bin/tavrin_device_service.exe" ]; then
  (cd "$root" && cmake --preset "$preset" > /dev/null && cmake --build --preset "$preset" -j "$jobs" > /dev/null)
fi

# What a file needs of its prefix is what tavrin-sim reads in it (`tavrin-sim --needs`), one line
# such as `windows xp service-pack 3`, `windows version 2.6.0 service-pack 0` or `refused`.
# The service pack a file named by its Windows word needs when it is not the one Wine gives that
# version (XP 3, 2003 and Vista 2, 7 1, 2000 4, NT 4 6, none for the others); nothing otherwise.
service_pack_of() {  # <needs line>
  local word sp default
  read -r _ word _ sp _ <<< "$1"
  case "$word" in
    xp) default=3 ;; 2003|vista) default=2 ;; 7) default=1 ;; 2000) default=4 ;; nt4) default=6 ;;
    8|10) default=0 ;; *) return 0 ;;
  esac
  [ "${sp:-0}" -ne "$default" ] && echo "${sp:-0}"
  return 0
}

home="$build/wine/home"
# ALSA's null device as the default: Wine's one render endpoint, which the machine sets up as the
# file's endpoint that the speaker-setup tool is run for.
# Written whole under another name and then renamed into place: runs of the same build at once
# share this home, and ALSA in a program of one of them, reading the file while another run
# rewrote it in place, found no default device (Wine's endpoint then failed the file's line).
mkdir -p "$home"
printf 'pcm.!default { type null }\n' > "$home/.asoundrc.$$"
mv -f "$home/.asoundrc.$$" "$home/.asoundrc"
# One prepared prefix per version and service pack, kept in the prefix cache (tools/wine/cache.sh)
# for this build's service; each file runs in a copy of it. Wine gives each version one service
# pack; another is had by leaving the version to the Windows NT keys that Wine wrote for it, with
# the service pack in HKLM\System\CurrentControlSet\Control\Windows, CSDVersion (major in the high
# byte). Copies share the files Wine never writes (its programs and libraries) by hard links.
# shellcheck source=tools/wine/cache.sh
. "$here/cache.sh"
wine_cache_hold
# What the prepared prefixes hold besides Wine's: the registration of the service in $bin.
template_key=$({ wine_cache_key "$here/register-service.sh" "$root/contract/device_service.idl" \
  "$root/tools/device-service/service_control.idl" "$root/tools/device-service/proxy_dll.c"; echo "$bin"; } |
  sha256sum | cut -c1-12)
template_name() { echo "$(wine_prefix_version "$1")$(sp=$(service_pack_of "$1"); echo "${sp:+-sp$sp}")"; }
template_of() { echo "$wine_cache/scenario-$1-$template_key"; }
make_template() { wine_cache_entry "scenario-$1-$template_key" template_maker "$1" > /dev/null; }
template_maker() {  # <folder> <name>
  local template=$1 name=$2 version=${2%-sp*} sp=""
  [ "$name" = "$version" ] || sp=${name##*-sp}
  wine_cache_copy "$(wine_cache_version "$version")" "$template"
  rm -f "$template/.ready"
  if [ -n "$sp" ]; then
    (
      export WINEPREFIX="$template" HOME="$home" WINEDEBUG=-all
      text=""
      [ "$sp" -gt 0 ] && text="Service Pack $sp"
      case "$version" in
        nt40) number=4.0 build=1381 ;; win2k) number=5.0 build=2195 ;; winxp) number=5.1 build=2600 ;;
        win2003) number=5.2 build=3790 ;; vista) number=6.0 build=$((6000 + sp)) ;;
        win7) number=6.1 build=$((7600 + sp)) ;; win8) number=6.2 build=9200 ;; *) number=10.0 build=19043 ;;
      esac
      nt='HKLM\Software\Microsoft\Windows NT\CurrentVersion'
      wine reg delete 'HKCU\Software\Wine' /v Version /f
      wine reg add 'HKLM\System\CurrentControlSet\Control\Windows' /v CSDVersion /t REG_DWORD /d $((sp * 256)) /f
      for view in /reg:64 /reg:32; do  # both views: 64-bit and 32-bit programs read their own
        wine reg add "$nt" /v CurrentVersion /d "$number" /f $view
        wine reg add "$nt" /v CurrentBuildNumber /d "$build" /f $view
        wine reg add "$nt" /v CurrentBuild /d "$build" /f $view
        wine reg add "$nt" /v CSDVersion /d "$text" /f $view
      done
      wineserver -w
    ) > /dev/null 2>&1 || true
  fi
  "$here/register-service.sh" "$template" "$bin" > /dev/null
  WINEPREFIX="$template" wineserver -w
}

# A stalled run is shown where it stalls: the runner, told the time it has (TAVRIN_STALL_SECONDS),
# reports what it was doing and what each thread of the file's programs is doing, and ends, some
# time before its file's time-out; should it not end by then (Wine itself stuck, or the runner's
# report with it), the threads are shown from here, then it is killed. A run that ends in time
# pays nothing for either.
readonly stall_report_margin_seconds=30
# What each thread of this build's programs (then of COM's activation service) in the prefix of the
# environment is doing, as winedbg's backtrace of every thread shows it: bounded to a minute and
# 800 lines.
stall_backtraces() {  # <file>
  echo "$1: still running after ${file_timeout_seconds} s; what each thread of its programs does, as winedbg sees it:"
  timeout 60 winedbg --command "bt all" 2>&1 | tr -d '\r' | awk '
    /^Backtracing for thread/ { keep = /tavrin|QVSETSPK/ ? 1 : /rpcss/ ? 2 : 0 }
    /^0x/ { next }
    keep == 1 { print } keep == 2 { later = later $0 "\n" }
    END { printf "%s", later }' | head -n 800 || true
}
# Names the frames of this build's programs in the backtraces of a stall's report or a crash, which winedbg
# gives as offsets in their images (it reads none of their symbols): each " in MODULE (+0xOFFSET)"
# gets its function, from the DLL's debug information with its source line, from a program's
# symbol table without. Nothing to do (and nothing spent) for a report without backtraces.
name_frames() {  # <file>
  local file=$1 tools image module path base width names
  grep -q '^Backtrac' "$file" || return 0  # a stall's backtraces, or a crash's
  case "$arch" in x64) tools=x86_64-w64-mingw32 ;; *) tools=i686-w64-mingw32 ;; esac
  command -v "$tools-nm" > /dev/null || return 0
  names=$(mktemp "${TMPDIR:-/tmp}/tavrin-frames.XXXXXX")
  for image in tavrin-sim:tavrin-sim.exe tavrin:Tavrin.dll.debug tavrin_device_service:tavrin_device_service.exe \
    qvsetspk:QVSETSPK.EXE; do
    module=${image%%:*} path="$bin/${image#*:}"
    [ -f "$path" ] || continue
    mapfile -t offsets < <(grep -o " in $module (+0x[0-9a-f]*)" "$file" | sed 's/.*(+0x\([0-9a-f]*\))/\1/' | sort -u)
    [ ${#offsets[@]} -gt 0 ] || continue
    base=$("$tools-objdump" -p "$path" | awk '/^ImageBase/ { print $2 }')
    if [ "$module" = tavrin ]; then
      for offset in "${offsets[@]}"; do printf '%x\n' $((0x$base + 0x$offset)); done |
        "$tools-addr2line" -f -C -e "$path" | paste - - |
        paste <(printf "$module %s\n" "${offsets[@]}") - >> "$names"
      continue
    fi
    # The nearest function at or below each frame's address, from the sorted symbols.
    width=$(( ${#base} ))
    { "$tools-nm" -C --defined-only "$path" | awk '$2 ~ /^[Tt]$/ && $3 !~ /^\./'
      for offset in "${offsets[@]}"; do printf "%0${width}x Q %s\n" $((0x$base + 0x$offset)) "$offset"; done
    } | LC_ALL=C sort | awk -v module="$module" '
      $2 == "Q" { printf "%s %s\t%s\t??\n", module, $3, below; next }
      { below = substr($0, index($0, $3)) }' >> "$names"
  done
  awk -F '\t' 'NR == FNR { split($1, key, " "); where = $3 ~ /^\?\?/ ? "" : " [" $3 "]"
                           name[" in " key[1] " (+0x" key[2] ")"] = " in " key[1] " (+0x" key[2] ") " $2 where; next }
    { if (match($0, / in [a-z_-]+ \(\+0x[0-9a-f]+\)/) && (substr($0, RSTART, RLENGTH) in name))
        $0 = substr($0, 1, RSTART - 1) name[substr($0, RSTART, RLENGTH)] substr($0, RSTART + RLENGTH)
      print }' "$names" "$file" > "$names.out" && mv "$names.out" "$file"
  rm -f "$names" "$names.out"
}
# Runs the command for <file> with standard error to <stderr file>, within the file's time-out;
# exit code 124 when it had to be killed, as timeout(1) gives.
run_bounded() {  # <file> <stderr file> <command>...
  local file=$1 errors=$2 runner sleeper ended status
  shift 2
  TAVRIN_STALL_SECONDS=$((file_timeout_seconds > 2 * stall_report_margin_seconds ?
    file_timeout_seconds - stall_report_margin_seconds : file_timeout_seconds / 2)) "$@" 2> "$errors" &
  runner=$!
  sleep "$file_timeout_seconds" > /dev/null &
  sleeper=$!
  wait -n -p ended "$runner" "$sleeper"
  status=$?
  if [ "$ended" = "$runner" ]; then
    kill "$sleeper" 2> /dev/null
    wait "$sleeper" 2> /dev/null
    return "$status"
  fi
  stall_backtraces "$file" >> "$errors"
  kill "$runner" 2> /dev/null
  wait "$runner" 2> /dev/null
  return 124
}

# Runs one file in a copy of its version's prefix (a prefix of its own has a Wine server of its
# own, so files run side by side); leaves tavrin-sim's output and exit code in $work/<n>.
run_one() {
  local file=$1 out=$2 template=$3 absolute prefix windows_path output errors result xml
  local report=()
  [ -z "$junit" ] || report=(--junit "Z:${out//\//\\}.xml")
  absolute="$(cd "$(dirname "$file")" && pwd)/$(basename "$file")"
  prefix=$(wine_cache_run_prefix "scenario-$(basename "$out")")
  # Wine's drive Z: is the root; asking winepath would start a server on the shared template.
  windows_path="Z:${absolute//\//\\}"
  # A substitute service that its prefix's COM could not start (seen now and then with many
  # prefixes booting at once) says nothing of the module: such a run is made once more, in a fresh
  # copy of the prefix. Every other result stands as it is.
  local attempt
  for attempt in 1 2; do
    wine_cache_copy "$template" "$prefix"
    # The tool of this build, in files of the run's own (the template has none to share).
    for system in system32 syswow64; do
      [ -d "$prefix/drive_c/windows/$system" ] && cp "$bin/QVSETSPK.EXE" "$prefix/drive_c/windows/$system/"
    done
    # The output goes to a file, not a pipe: the prefix's server, started by the runner, holds
    # what the runner was given, and lives on with any program of the prefix that outlives the
    # runner (the service, after a runner that crashed or was killed), which a pipe's reader would
    # wait for to the end.
    set +e
    (
      wine_env "$prefix" "$home"
      cd "$bin" && run_bounded "$file" "$out.stderr" wine tavrin-sim.exe "${options[@]}" "${report[@]}" "$windows_path" \
        > "$out.stdout"
    )
    result=$?
    set -e
    output=$(cat "$out.stdout")
    WINEPREFIX="$prefix" wineserver -k 2> /dev/null || true
    rm -rf "$prefix"
    grep -q 'could not carry out this line: creating the device service failed' "$out.stderr" || break
  done
  name_frames "$out.stderr"
  # Files are named as they were given; Wine writes its console with CR LF.
  output=${output//"$windows_path"/$file}
  printf '%s\n' "$output" | tr -d '\r' > "$out.out"
  errors=$(tr -d '\r' < "$out.stderr")
  errors=${errors//"$windows_path"/$file}
  [ -z "$errors" ] || printf '%s\n' "$errors" > "$out.err"
  if [ -f "$out.xml" ]; then
    xml=$(cat "$out.xml")
    printf '%s\n' "${xml//"$windows_path"/$file}" > "$out.xml"
  fi
  echo "$result" > "$out.rc"
}

# Text made safe for an XML attribute.
xml_text() { printf '%s' "$1" | sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g; s/"/\&quot;/g'; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-scenarios.XXXXXX")
trap 'rm -rf "$work"; wine_cache_forget_runs' EXIT
trap 'exit 143' TERM INT
# Runs a command in the background once fewer than $jobs run.
in_turn() {
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  "$@" &
}

# The prefixes first (each with a server of its own, so side by side), then the files. The
# booted prefix they all start from is made once, before them.
wine_cache_version winxp > /dev/null
# Every readable file's needs, asked of tavrin-sim at once in a copy of the XP prefix.
declare -A needs=()
readable=() paths=()
index=0
for file in "$@"; do
  index=$((index + 1))
  if [ -f "$file" ] && [ -r "$file" ]; then
    readable+=("$index")
    absolute="$(cd "$(dirname "$file")" && pwd)/$(basename "$file")"
    paths+=("Z:${absolute//\//\\}")
  fi
done
if [ ${#paths[@]} -gt 0 ]; then
  needs_prefix=$(wine_cache_run_prefix needs)
  wine_cache_copy "$(wine_cache_version winxp)" "$needs_prefix"
  mapfile -t lines < <(
    wine_env "$needs_prefix" "$home"
    cd "$bin" && wine tavrin-sim.exe --needs "${paths[@]}" 2> /dev/null | tr -d '\r' || true
  )
  WINEPREFIX="$needs_prefix" wineserver -k 2> /dev/null || true
  rm -rf "$needs_prefix"
  for at in "${!readable[@]}"; do needs[${readable[$at]}]=${lines[$at]:-refused}; done
fi
versions=$(for index in "${readable[@]}"; do template_name "${needs[$index]}"; done | sort -u)
for version in $versions; do in_turn make_template "$version"; done
wait
for version in $versions; do
  [ -f "$(template_of "$version")/.ready" ] || { echo "the $version prefix could not be made" >&2; exit 2; }
done
index=0
for file in "$@"; do
  index=$((index + 1))
  if [ -f "$file" ] && [ -r "$file" ]; then
    in_turn run_one "$file" "$work/$index" "$(template_of "$(template_name "${needs[$index]}")")"
  fi
done
wait

passed=0 failed=0 skipped=0 refused=0 status=0
index=0
for file in "$@"; do
  index=$((index + 1))
  if [ ! -f "$work/$index.rc" ]; then
    if [ -f "$file" ] && [ -r "$file" ]; then
      reason="$file: its prefix could not be made"
      echo "FAIL $file"
      failed=$((failed + 1))
    else
      reason="$file: cannot be read: $({ LC_ALL=C cat -- "$file" 2>&1 > /dev/null || true; } | sed 's/^cat: .*: //')"
      [ -d "$file" ] && reason="$file: is a directory, not a scenario file"
      echo "REFUSED $file"
      refused=$((refused + 1))
    fi
    echo "$reason" >&2
    printf '  <testcase classname="scenario" name="%s" file="%s">\n    <error type="refused" message="%s"/>\n  </testcase>\n' \
      "$(xml_text "$file")" "$(xml_text "$file")" "$(xml_text "$reason")" > "$work/$index.cases"
    status=2
    continue
  fi
  result=$(cat "$work/$index.rc")
  [ ! -f "$work/$index.xml" ] || sed -n '/^  <testcase/,/^  <\/testcase>/p' "$work/$index.xml" > "$work/$index.cases"
  [ -f "$work/$index.err" ] && cat "$work/$index.err" >&2
  # tavrin-sim's own lines, without its closing count (this script counts every file).
  grep -v -e '^[0-9]* passed, [0-9]* failed' -e '^[0-9]* refused (not run)$' "$work/$index.out" || true
  case "$(grep -E '^(PASS|FAIL|SKIP|REFUSED) ' "$work/$index.out" | head -n 1 | cut -d' ' -f1)" in
    PASS) passed=$((passed + 1)) ;;
    SKIP) skipped=$((skipped + 1)) ;;
    REFUSED) refused=$((refused + 1)) ;;
    *) failed=$((failed + 1)) ;;
  esac
  if [ "$result" -ge 2 ]; then
    status=2
  elif [ "$result" -eq 1 ] && [ "$status" -eq 0 ]; then
    status=1
  fi
done
if [ -n "$junit" ]; then
  index=0
  for file in "$@"; do
    index=$((index + 1))
    cat "$work/$index.cases" 2> /dev/null || true
  done > "$work/cases"
  count() { grep -c "$1" "$work/cases" || true; }
  {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n'
    printf '<testsuite name="tavrin-sim" tests="%s" failures="%s" errors="%s" skipped="%s">\n' \
      "$(count '^  <testcase')" "$(count '^    <failure ')" "$(count '^    <error ')" "$(count '^    <skipped ')"
    cat "$work/cases"
    printf '</testsuite>\n</testsuites>\n'
  } > "$junit"
fi
[ "$refused" -eq 0 ] || echo "$refused refused (not run)"
if [ "$skipped" -gt 0 ]; then
  echo "$passed passed, $failed failed, $skipped skipped"
else
  echo "$passed passed, $failed failed"
fi
exit "$status"
