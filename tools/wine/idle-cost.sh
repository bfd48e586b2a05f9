#!/usr/bin/env bash
# The idle cost of the real Tavrin.dll under Wine: a started module with two card devices, left
# alone, should wake no thread at all. For each Windows version (winxp: the legacy path, with its
# registry watcher; win7: the endpoint path) a fresh prefix of its own is made
# (in the prefix cache, tools/wine/cache.sh), with the substitute device service registered, and the host
# tools/idle-cost/idle_host.cpp runs twice in it: once as a baseline without the module, once with
# the module started. Each run settles, then the wake-ups of every thread concerned are counted over
# the window: the context switches (voluntary and involuntary) the kernel counts for each thread in
# /proc/<pid>/task/<tid>/status, at the window's start and end. A thread that sleeps in its wait
# counts none; each wake-up counts at least one. The Wine server is awake dozens of times a second
# for Wine's own processes, and on a busy machine the kernel preempts it now and then while it
# works: those involuntary switches are the machine's load, not wake-ups, so only its voluntary
# ones (each the end of a wake-up) are counted. Every other thread's switches all count: one that
# spins instead of waiting shows only involuntary ones.
#
#   tools/wine/idle-cost.sh x64|x86 [winxp] [win7]       (both versions when none is named)
#
# Builds what is missing (the mingw-x64 or mingw-x86 preset). TAVRIN_IDLE_SECONDS sets the window
# (default 20). For each version it prints the wake-ups of each group of threads in the window (and
# per second), in the baseline, with the module, and what the module adds:
#   host thread              the thread that called InitDLL and pumps its messages (and how often
#                            its message wait ended, as the host itself counts it)
#   module threads           the threads started inside Tavrin.dll (the legacy path's watcher)
#   other host threads       Wine's and COM's threads in the host process
#   device service           every thread of the substitute device service's process
#   wineserver               the prefix's Wine server
# The verdict is "idle" when the module's own threads and the host's message loop woke not once and
# no other group woke more often than without the module, and, on the legacy path, the card still
# followed a change Windows stored after the window (the module was watching all along); the exit
# code is then 0, else 1 (2 for a run that could not be measured). A thread asleep in its wait
# counts no switch at all, however busy the machine, so the counts are exact, not samples.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_arch_args 1 - "[winxp] [win7]" -- "$@"
shift
versions=("$@")
[ ${#versions[@]} -gt 0 ] || versions=(winxp win7)
for version in "${versions[@]}"; do
  case "$version" in
    winxp|win7) ;;
    *) echo "unknown Windows version '$version' (winxp or win7)" >&2; exit 2 ;;
  esac
done
build="$root/build/$preset"
bin="$build/bin"
seconds="${TAVRIN_IDLE_SECONDS:-20}"
jobs="${TAVRIN_JOBS:-4}"
# A run that has not begun its window by then has failed to start or to settle.
readonly start_bound_seconds=180
readonly host=tavrin_idle_host.exe
readonly service=tavrin_device_service.exe

if [ ! -f "$bin/$host" ] || [ ! -f "$bin/Tavrin.dll" ] || [ ! -f "$bin/$service" ]; then
  (cd "$root" && cmake --preset "$preset" > /dev/null && cmake --build --preset "$preset" -j "$jobs" --target tavrin_idle_host)
fi

# The pids of the Wine processes of this prefix that run the program named (its Windows path is
# their first argument).
pids_of() {  # <program.exe>
  local dir first
  for dir in /proc/[0-9]*; do
    first=$( { tr '\0' '\n' < "$dir/cmdline" | head -n 1; } 2> /dev/null) || continue
    [ "${first##*\\}" = "$1" ] || continue
    { tr '\0' '\n' < "$dir/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; } 2> /dev/null || continue
    echo "${dir#/proc/}"
  done
}
# The server's process is named after the program that runs it: wineserver, or on Debian
# wineserver64 (or wineserver32) behind the wineserver script.
is_wineserver() {  # <pid>
  case "$(cat "/proc/$1/comm" 2> /dev/null)" in
    wineserver | wineserver32 | wineserver64) return 0 ;;
    *) return 1 ;;
  esac
}
wineserver_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    is_wineserver "${dir#/proc/}" || continue
    { tr '\0' '\n' < "$dir/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX"; } 2> /dev/null || continue
    echo "${dir#/proc/}"
  done
}

# One line per thread of the processes named: "<group> <tid> <context switches>" (the server's
# voluntary ones only, as said above). The host's pid
# comes first; the rest are the service's and the server's, found once before the window, so that
# a sample only reads the threads' counts.
sample() {  # <host pid> <other pid>...
  local pid task group switches counted
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do
      if [ "$pid" = "$1" ]; then
        case "$(cat "$task/comm" 2> /dev/null)" in
          tavrin-host) group=host ;;
          tavrin-module) group=module ;;
          *) group=other ;;
        esac
      elif is_wineserver "$pid"; then
        group=wineserver
      else
        group=service
      fi
      counted='^(non)?voluntary_ctxt_switches:'
      [ "$group" != wineserver ] || counted='^voluntary_ctxt_switches:'
      switches=$(awk -v counted="$counted" '$0 ~ counted { n += $2 } END { print n + 0 }' "$task/status" 2> /dev/null) ||
        continue
      echo "$group ${task##*/} $switches"
    done
  done
}

# "<group> <wake-ups>" for each group, from two samples: each thread's switches since the first
# (all of them for a thread that was not there yet).
wakeups() {  # <begin sample file> <end sample file>
  awk 'NR == FNR { begin[$2] = $3; next }
       { counts[$1] += $3 - ($2 in begin ? begin[$2] : 0); threads[$1]++ }
       END { for (g in counts) print g, counts[g], threads[g] }' "$1" "$2"
}

# Runs the host once and writes "<group> <wake-ups> <threads>" lines and "loop <K>" to <out>.
measure() {  # <out> [--without-module]
  local out=$1 log pid begin_at end_at result
  shift
  log="$out.log"
  (cd "$bin" && exec wine "$host" "$@" --seconds "$seconds") > "$log" 2>&1 &
  local runner=$!
  # The host says when it has settled, finds nothing to do for a few seconds (time enough to find
  # the processes to count), and says when its window begins.
  await() {  # <line>
    for ((waited = 0; waited < start_bound_seconds * 20; waited++)); do
      grep -q "^$1" "$log" && return 0
      kill -0 "$runner" 2> /dev/null || break
      sleep 0.05
    done
    wait "$runner" || true
    echo "FAIL: the host did not say '$1' ($WINEPREFIX):" >&2
    cat "$log" >&2
    return 2
  }
  # A run whose threads are not all found would count nothing for those missed, and look idle.
  unmeasured() {  # <what>
    echo "FAIL: $1 ($WINEPREFIX): its wake-ups would go unmeasured" >&2
    kill "$runner" 2> /dev/null || true
    wait "$runner" || true
    return 2
  }
  await settled || return 2
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    pid=$(pids_of "$host" | head -n 1)
    [ -z "$pid" ] || break
    sleep 0.1
  done
  [ -n "$pid" ] || { unmeasured "no process of $host was found"; return 2; }
  local server
  server=$(wineserver_pids)
  [ -n "$server" ] || { unmeasured "no Wine server was found"; return 2; }
  local processes=("$pid" $(pids_of "$service") $server)
  await measure-begin || return 2
  local before_begin after_end
  before_begin=$(date +%s.%N)
  sample "${processes[@]}" > "$out.begin"
  begin_at=$(date +%s.%N)
  sleep "$seconds"
  end_at=$(date +%s.%N)
  sample "${processes[@]}" > "$out.end"
  after_end=$(date +%s.%N)
  # The names the host gave its own thread and the module's must be the ones Linux shows.
  local named
  named=$(sed -n 's/.*threads of the module: \([0-9]*\).*/\1/p' "$log")
  grep -q '^host ' "$out.begin" || { unmeasured "the host thread is not named tavrin-host"; return 2; }
  [ "$(grep -c '^module ' "$out.begin")" = "${named:-none}" ] ||
    { unmeasured "not each of the module's ${named:-?} threads is named tavrin-module"; return 2; }
  set +e
  wait "$runner"
  result=$?
  set -e
  if [ "$result" -ne 0 ]; then
    echo "FAIL: the host ended with $result ($WINEPREFIX):" >&2
    cat "$log" >&2
    return 2
  fi
  {
    wakeups "$out.begin" "$out.end"
    sed -n 's/^measure-end host-wakeups=\([0-9]*\) seconds=\([0-9]*\)/loop \1\nloop-seconds \2/p' "$log"
    echo "window $(awk -v a="$begin_at" -v b="$end_at" 'BEGIN { printf "%.3f", b - a }')"
    # How long the samples took: a thread's count is read somewhere within them, so a window is
    # known only to within this much.
    echo "sampling $(awk -v a="$before_begin" -v b="$begin_at" -v c="$end_at" -v d="$after_end" \
      'BEGIN { printf "%.3f", (b - a) + (d - c) }')"
  } > "$out"
}

value() { awk -v key="$2" '$1 == key { print $2; found = 1 } END { if (!found) print 0 }' "$1"; }

# shellcheck source=tools/wine/cache.sh
. "$here/cache.sh"
wine_cache_hold
trap wine_cache_forget_runs EXIT
status=0
declare -A path_of=([winxp]="legacy path" [win7]="endpoint path")
for version in "${versions[@]}"; do
  prefix=$(wine_cache_run_prefix "idle-$version")
  "$here/prefix.sh" "$prefix" "$build/wine/home" "$version"
  wine_env "$prefix" "$build/wine/home"
  # One server for both runs, so that it is the same server that is counted.
  wineserver -p60
  "$here/register-service.sh" "$prefix" "$bin"
  results="$build/wine/idle-$version"
  if ! measure "$results.baseline" --without-module || ! measure "$results.module"; then
    wineserver -k 2> /dev/null || true
    exit 2
  fi
  wineserver -k 2> /dev/null || true

  window=$(value "$results.module" window)
  echo "== Wine $version (${path_of[$version]}), $preset: wake-ups in ${window} s (per second)"
  printf '%-20s %16s %16s %16s\n' group baseline module "the module adds"
  verdict=idle
  for group in host module other service wineserver; do
    base=$(value "$results.baseline" "$group")
    with=$(value "$results.module" "$group")
    added=$((with - base))
    case "$group" in
      host) label="host thread" ;;
      module) label="module threads" ;;
      other) label="other host threads" ;;
      service) label="device service" ;;
      wineserver) label="wineserver" ;;
    esac
    if [ "$group" = module ]; then
      [ "$with" -eq 0 ] || verdict="not idle"
    elif [ "$group" = wineserver ]; then
      # The server keeps waking for Wine's own processes whatever the module does: its rate with
      # the module is judged against the baseline's, each over its own window, and may differ by
      # what the uncertainty of the two windows (the time their samples took) makes at that rate.
      if ! awk -v b="$base" -v w="$with" -v bw="$(value "$results.baseline" window)" -v ww="$window" \
        -v bs="$(value "$results.baseline" sampling)" -v ws="$(value "$results.module" sampling)" \
        'BEGIN { rate = b / bw; exit !((w / ww - rate) * ww <= rate * (bs + ws) + 1) }'; then
        verdict="not idle"
      fi
    elif [ "$added" -gt 0 ]; then
      verdict="not idle"
    fi
    awk -v l="$label" -v b="$base" -v w="$with" -v s="$window" -v g="$group" '
      function cell(n) { return sprintf("%d (%.2f)", n, n / s) }
      BEGIN { printf "%-20s %16s %16s %16s\n", l, g == "module" ? "-" : cell(b), cell(w), cell(w - b) }'
  done
  loop=$(value "$results.module" loop)
  threads=$(awk '$1 == "module" { print $3 }' "$results.module")
  echo "the module's threads: ${threads:-0}; the host's message wait ended for input ${loop} times in" \
    "$(value "$results.module" loop-seconds) s with the module ($(value "$results.baseline" loop) without)"
  if [ "$version" = winxp ] && [ "${threads:-0}" -eq 0 ]; then
    echo "FAIL: no thread of the module was counted on the legacy path, whose watcher runs: unmeasured" >&2
    exit 2
  fi
  [ "$loop" -eq 0 ] || verdict="not idle"
  if [ "$version" = winxp ] && ! grep -q '^watching: yes' "$results.module.log"; then verdict="not idle"; fi
  echo "verdict: $verdict (0 wake-ups per second wanted)"
  [ "$verdict" = idle ] || status=1
done
exit "$status"
