#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and
# fuzzes each target for a bounded time, starting from its corpus in tests/fuzz/corpus/<target>/.
# What a run finds stays under build/fuzz/runs/<target>/: corpus/ (new inputs), artifacts/ (the
# input that broke it) and log.
#
#   tools/fuzz.sh [SECONDS [TARGET...]]     SECONDS per target (default 50); every target when none named
#   TAVRIN_JOBS=<n>                         targets fuzzed at once, and build parallelism (default: every core)
#
# Exit 1 when a target crashed, hung, ran out of memory, tripped a sanitizer or broke one of its
# own checks; the script then prints the report, the input it saved and the command that reruns it.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
seconds="${1:-50}"
[ $# -gt 0 ] && shift
jobs="${TAVRIN_JOBS:-$(nproc)}"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"

bin=build/fuzz/fuzzers
runs=build/fuzz/runs
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

fuzz_one() {
  local target="$1" dir="$runs/$1"
  rm -rf "$dir/artifacts"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  # New inputs go into the first corpus folder; the repository's corpus is only read.
  "$bin/${target}_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/" "$dir/corpus" "tests/fuzz/corpus/$target" >"$dir/log" 2>&1
}

echo "fuzzing ${targets[*]}: ${seconds}s each, $jobs at a time"
declare -A pids=()
for target in "${targets[@]}"; do
  if [ ! -x "$bin/${target}_fuzzer" ]; then
    echo "FAIL: no fuzz target $target" >&2
    exit 2
  fi
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$target" &
  pids[$target]=$!
done

status=0
for target in "${targets[@]}"; do
  dir="$runs/$target"
  if wait "${pids[$target]}"; then
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
    coverage=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n 1 || true)
    echo "ok    $target: ${executed:-?} inputs, ${coverage:-cov: ?}"
  else
    status=1
    artifact=$(ls -t "$dir/artifacts/"* 2>/dev/null | head -n 1 || true)
    echo "FAIL  $target"
    # The report from its first line: a sanitizer's, libFuzzer's own (timeout, out of memory) or a
    # check of the target's ("==== fuzz check failed").
    sed -n '/^==== fuzz check failed\|^==[0-9]*==\(ERROR\|WARNING\)\|^[^ ]*runtime error/,$p' "$dir/log" | head -n 60
    echo "input: ${artifact:-(none saved)}"
    echo "rerun: $bin/${target}_fuzzer ${artifact:-<input>}"
  fi
done
exit "$status"
