#!/usr/bin/env bash
# The project's whole test, from a clean tree:
#   1. the logic on the simulated platform with AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. the same tests under ThreadSanitizer (the Tsan* tests race pulls against start-up and teardown);
#      after each of the two, the fault sweep of every shipped scenario (tavrin-sim --sweep), its
#      delivery points included, and long random runs of 2,000 changes on both paths, with card
#      events handled after and inside the module's calls (tavrin-sim --soak, fixed draws);
#   3. every fuzz target over its corpus, then fuzzed for a bounded time (tools/fuzz.sh);
#   4. Tavrin.dll for x86_64 and i686 Windows, with a check of its exports, imports and size, and the
#      release package of each (cpack -G ZIP) with a check of what it holds;
#   5. the benchmark of calls against their floor, with both DLLs' sizes (tools/bench.sh);
#   6. the DLL loaded, run and unloaded by the smoke host under Wine, as Windows XP and Windows 7;
#   7. the substitute device service and speaker-setup tool under Wine, for both architectures;
#   8. the platform tests (tests/platform/, run on the simulated platform in step 1) under Wine, and
#      the example host for host developers (tools/wine/example-host.sh), for both architectures;
#   9. every scenario file on the real DLL under Wine, for both architectures, judged as on the
#      simulated machine (tools/wine/scenario-tests.sh), long random runs of 300 changes on both
#      paths with real threads, the host's handles and private bytes judged too, then each
#      operation of the real DLL timed against its floor in time, with what one call costs measured
#      (tools/wine/bench.sh; printed), and the capture of a machine's set-up, which must change
#      nothing there (tools/wine/capture-tests.sh) and gives the file's own results back
#      (tools/wine/capture-roundtrip.sh), and an incident recorded from another process, which
#      replays on the simulated machine, and fails there where a fault was planted
#      (tools/wine/record-tests.sh);
#  10. the idle cost of the started x86_64 module with two devices under Wine, on both paths: no
#      wake-up in 20 s (tools/wine/idle-cost.sh; about a minute and a half per path).
# Needs cmake, g++, GoogleTest, clang with libFuzzer, MinGW-w64 with its tools (widl), Wine with its
# 32-bit part, and Chromium (.ci/run installs them on Debian 12). The Wine steps take their prefixes from the
# prefix cache (tools/wine/cache.sh, outside the build tree), making what it lacks.
#
#   tools/test-all.sh          TAVRIN_JOBS=<n> sets the build parallelism and how many fuzz targets
#                              run at once (default: every core); TAVRIN_FUZZ_SECONDS=<s> how long
#                              each target is fuzzed (default 50); TAVRIN_WINE_JOBS=<n> how many
#                              scenario files run under Wine at once (default 4)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
# The timeline's test opens the page in headless Chromium; here it may not be skipped.
export TAVRIN_REQUIRE_BROWSER=1
jobs="${TAVRIN_JOBS:-$(nproc)}"

# Each step's heading, and how long the one before it took, on the clock and in processor time (of
# the processes it waited for): CI's time is bounded, and a step far below its share of the cores
# spends its time waiting. Under Wine that share says little: the server and the services a
# prefix starts are nobody's children here, so their time is not counted.
ticks=$(getconf CLK_TCK)
# Of the shell that runs the steps (a subshell of its own for steps run side by side).
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }
step_name="" step_began=$SECONDS step_cpu=$(cpu_ticks $$)
step_done() {
  local shell=$BASHPID
  [ -z "$step_name" ] || printf '==== %ds, %ds of processor time: %s\n' $((SECONDS - step_began)) \
    $((($(cpu_ticks "$shell") - step_cpu) / ticks)) "$step_name"
  step_name=""
}
step() {
  local shell=$BASHPID
  step_done
  step_name=$* step_began=$SECONDS step_cpu=$(cpu_ticks "$shell")
  printf '\n==== %s\n' "$*"
}

# Long random runs of one build's runner: the legacy and the endpoint path, each with card events
# handled after the module's calls and inside them; fixed draws, so a failure is the same on rerun.
soaks() {
  local runner="$1/tools/tavrin-sim/tavrin-sim"
  "$runner" --soak 2000 --draw 22 scenarios/typical-road-xp.scn
  "$runner" --soak 2000 --draw 23 --deliver inside scenarios/per-mode-memory.scn
  "$runner" --soak 2000 --draw 24 scenarios/endpoint-push.scn
  "$runner" --soak 2000 --draw 25 --deliver inside scenarios/endpoint-refused.scn
  # Two that once did not come to rest: pushes nested inside a push, and tools of the mask 0.
  "$runner" --soak 400 --draw 9 --deliver inside scenarios/endpoint-4-endpoints-one-change.scn
  "$runner" --soak 400 --draw 10 scenarios/endpoint-tools-overtaken.scn
}

step "linux: build and test on the simulated platform"
cmake --preset linux
cmake --build --preset linux -j "$jobs"
ctest --preset linux -j "$jobs"
step "linux: the fault sweep of every shipped scenario"
build/linux/tools/tavrin-sim/tavrin-sim --sweep --jobs "$jobs" scenarios/*.scn
step "linux: long random runs"
soaks build/linux

step "linux-tsan: every test under ThreadSanitizer"
cmake --preset linux-tsan
cmake --build --preset linux-tsan -j "$jobs"
ctest --preset linux-tsan -j "$jobs"
step "linux-tsan: the fault sweep of every shipped scenario under ThreadSanitizer"
build/linux-tsan/tools/tavrin-sim/tavrin-sim --sweep --jobs "$jobs" scenarios/*.scn
step "linux-tsan: long random runs under ThreadSanitizer"
soaks build/linux-tsan

step "fuzz: every parser of outside text, over its corpus and then fuzzed"
cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
TAVRIN_JOBS="$jobs" tools/fuzz.sh "${TAVRIN_FUZZ_SECONDS:-50}"

for preset in mingw-x64 mingw-x86; do
  step "$preset: Tavrin.dll and the Windows test programs"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$jobs"
  tools/wine/check-dll.sh "build/$preset"
  step "$preset: the release package (cpack -G ZIP) and what it holds"
  tools/check-package.sh "build/$preset"
done

step "bench: each operation's round trips and endpoint calls against the floor the change gives"
TAVRIN_JOBS="$jobs" tools/bench.sh

step "Wine: the prefix cache, made once and shared by runs at once"
tools/wine/cache-tests.sh
# Each file settles by real signals with a short quiet time, so the files running at once stay
# few enough that a loaded machine does not stretch a wake-up past it.
wine_jobs="${TAVRIN_WINE_JOBS:-4}"
# The Wine steps of one architecture, x64 (x86_64) or x86 (i686), up to its scenario files.
wine_first_steps() {
  local arch=$1 name=$2 build=build/mingw-$1
  step "Wine: the $name DLL as Windows XP and Windows 7"
  tools/wine/smoke.sh "$build" winxp win7
  step "Wine: the $name device service and speaker-setup tool"
  tools/wine/service-tests.sh "$build"
  step "Wine: the $name platform tests"
  tools/wine/platform-tests.sh "$build"
  step "Wine: the $name example host, in a prefix made as docs/hosting.md says"
  tools/wine/example-host.sh "$build"
  step "Wine: every scenario file on the real $name DLL"
  TAVRIN_JOBS="$wine_jobs" tools/wine/scenario-tests.sh "$arch"
}
# The rest of one architecture's Wine steps; TAVRIN_JOBS files at once where a step runs several.
wine_later_steps() {
  local arch=$1 name=$2
  step "Wine: long random runs on the real $arch DLL"
  tools/wine/run-scenarios.sh "$arch" --soak 300 --draw 22 scenarios/typical-road-xp.scn \
    scenarios/endpoint-push.scn
  step "Wine: the real $name DLL's operations timed against their floors (printed, not judged)"
  tools/wine/bench.sh "$arch"
  step "Wine: capturing a machine's set-up changes nothing there, $name"
  tools/wine/capture-tests.sh "$arch"
  # A representative set, one file of each kind the round trip passes (about 2.5 minutes per
  # architecture for all of them on a loaded machine: run them on demand with every file).
  step "Wine: the $name capture's round trip, a file of each kind"
  tools/wine/capture-roundtrip.sh "$arch" scenarios/endpoint-spdif.scn scenarios/endpoint-twin-cards.scn \
    scenarios/mode-memory-names.scn tests/format_scenarios/endpoint_variants.scn \
    tests/format_scenarios/legacy_dsound.scn tests/format_scenarios/legacy_road_xp.scn \
    tests/format_scenarios/version_xp_plain.scn tests/format_scenarios/version_xp_sp1.scn \
    tests/format_scenarios/worked_legacy_2000.scn tests/format_scenarios/gate_a.scn
}
arches=(x64:x86_64)
# Wine runs 32-bit programs only with its 32-bit part (the i386 wine32 package), which a plain
# Debian installation of wine and wine64 lacks; the i686 programs are then built, not run.
if [ -x /usr/lib/wine/wine ] || [ -x /usr/lib/i386-linux-gnu/wine/wine ]; then
  arches+=(x86:i686)
else
  echo "note: no 32-bit Wine here; the i686 DLL and programs were built and checked, not run"
fi
for arch in "${arches[@]}"; do wine_first_steps "${arch%%:*}" "${arch#*:}"; done
# The later steps are mostly one Wine program at a time, each waiting on its prefix's server and
# services: both architectures' run at once (about 85 s less on 2 cores), sharing the files-at-once
# of one, each printed whole.
step "Wine: the later steps of every architecture at once"
later=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-later.XXXXXX")
declare -A later_pid=()
for arch in "${arches[@]}"; do
  (
    step_name=""
    TAVRIN_JOBS=$(((wine_jobs + ${#arches[@]} - 1) / ${#arches[@]})) wine_later_steps "${arch%%:*}" "${arch#*:}"
    step_done
  ) > "$later/${arch%%:*}" 2>&1 &
  later_pid[$arch]=$!
done
later_status=0
for arch in "${arches[@]}"; do
  wait "${later_pid[$arch]}" || later_status=1
  cat "$later/${arch%%:*}"
done
rm -rf "$later"
[ "$later_status" -eq 0 ]
# A recording lasts a set time and must see each change within it: one architecture at a time.
for arch in "${arches[@]}"; do
  step "Wine: an incident recorded on the ${arch#*:} machine replays on the simulated one"
  tools/wine/record-tests.sh "${arch%%:*}"
done

step "Wine: the idle cost of the x86_64 module, as Windows XP and Windows 7"
# Both paths at once, each in a prefix with a server of its own: a run spends its time waiting out
# its windows, and a thread asleep counts no switch however busy the machine, so neither changes
# what the other counts. Each path's report is printed whole, in order.
idle=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-idle.XXXXXX")
declare -A idle_pid=()
for version in winxp win7; do
  TAVRIN_JOBS="$jobs" tools/wine/idle-cost.sh x64 "$version" > "$idle/$version" 2>&1 &
  idle_pid[$version]=$!
done
idle_status=0
for version in winxp win7; do
  wait "${idle_pid[$version]}" || idle_status=1
  cat "$idle/$version"
done
rm -rf "$idle"
[ "$idle_status" -eq 0 ]

step "all tests passed"
echo "==== ${SECONDS}s in all"
