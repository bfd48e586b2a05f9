#!/usr/bin/env bash
# The module's cost in calls, never in time. On Windows every device service call is a round trip
# to the card maker's process (about a millisecond under Wine, several for a new instance), so the
# module's speed is its number of those calls. This benchmark builds the simulated machine's
# tavrin-bench, which runs seven operations one after another on machines of D card devices
# (1, 2, 4), E render endpoints (1, 4, 8; endpoint k belongs to device k mod D) with P text
# properties each (2, 10; the one carrying the device's ids last), on both paths: Windows XP (the
# legacy path, which never looks at endpoints, so its rows are the same for every E and P and are
# printed once per D) and Windows 7 (the endpoint path). Every card starts on 5.1 with headphone
# detection on and one FEATURE_SYNC entry, and Windows agrees with it. The operations:
#   InitDLL; jack in and jack out (device 0); mode change (device 0 to Entertainment); user layout
#   change (device 0 to 7.1: on the endpoint path the tool is started for device 0's endpoints,
#   and each start's change is pulled); Windows change (device 0's configuration to 4, or its
#   endpoint 0 to two channels: the card follows, and on the endpoint path the push then brings
#   device 0's other endpoints into line); ReleaseDLL.
# Columns: device service round trips, endpoint service calls, registry calls, then the floor of
# each of the first two and the ratio to it, and the bound every ratio keeps (1.5).
#
# A round trip is counted as COM makes one: each method call of the device service; the first
# QueryInterface of an interface on a proxy (a proxy answers one it holds, and IUnknown, itself);
# the final Release of a proxy (it hands the references back); each new instance. AddRef and the
# other Releases stay in the caller's process.
#
# The floor is a formula in D, E and P alone, for the work the change itself makes necessary: the
# module's run gives only the counts. tools/bench/bench.cpp (FloorOf) gives each operation's
# formula with its derivation. A ratio below 1 means the floor is not the fewest, and fails the
# benchmark as wrong. CTest runs the benchmark (`bench`) and, on a copy of the module whose push
# starts every tool twice, checks that it fails (`bench_catches_planted_waste`).
#
# It also prints the sizes of Tavrin.dll as built and of its separate debug file, for each MinGW
# build that exists. The last two lines read "worst ratio R at OPERATION (PATH) D=.. E=.. P=.."
# for round trips and "worst endpoint ratio R at ..." for endpoint service calls.
# Exit status: 0 when every ratio keeps its bound, 1 when one does not, 2 when the benchmark could
# not measure (an operation did not end as measured, or the floor was beaten).
#
#   tools/bench.sh          TAVRIN_JOBS=<n> sets the build parallelism (default: every core)
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
jobs="${TAVRIN_JOBS:-$(nproc)}"

cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs" --target tavrin-bench >/dev/null

for preset in mingw-x64 mingw-x86; do
  dll="build/$preset/bin/Tavrin.dll"
  if [ -f "$dll" ] && [ -f "$dll.debug" ]; then
    printf '%s: Tavrin.dll %d bytes as built, Tavrin.dll.debug %d bytes\n' "$preset" \
      "$(stat -c %s "$dll")" "$(stat -c %s "$dll.debug")"
  fi
done

exec build/linux/tools/bench/tavrin-bench
