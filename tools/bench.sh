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
# Columns: device service round trips (method and QueryInterface calls on its objects, and each new
# instance; AddRef and Release stay in the caller's process), endpoint service calls, registry
# calls, the floor of device service round trips, their ratio, and its bound: 1.5 for the six
# operations that push or pull, 2 for ReleaseDLL.
#
# The floor is the fewest device service round trips that give the same selections, registry
# writes, memories, feature writes, pauses and tool starts. It keeps the module's way of deciding
# (which devices a step looks at, the gate asked first for a device it mirrors, what it must read
# to decide) and nothing it keeps between operations but what the device table holds (controls,
# event sources, names, variant flags); within one operation it reads each value once. Counted so:
#   - start-up: one instance; GetDevice for each device and the one past the last; per device its
#     descriptor, three controls, three event sources, three Advise, mode, detection setting and
#     jack state (13), and on the endpoint path the variant flags (the item count and six items);
#   - a jack event: each device's detection setting and jack state (2); a mode event: those and
#     each device's mode (3); the device the headphone rule acts on: its mode and current layout (3);
#   - a push: for each device it mirrors (one with a registry path, or one with an endpoint) the
#     gate (QueryInterface for the feature list, two entries, one value: 4) and the current layout
#     (2); one push per card event, and one more per selection made while the device's layout
#     source was not paused (it comes back as a layout event);
#   - a pull, one per endpoint change notified: one instance, and for each device it mirrors the
#     device and its layout control (2), the gate (4) and the current layout (2);
#   - a legacy Windows change: each post reads each device's gate (4), and the device whose value
#     Windows changed its current layout (2); posts of the module's own writes count the same;
#   - what was done, as the machine recorded it: each selection the item count, the items up to the
#     one chosen and SelectItem; each PauseEvents with its ResumeEvents (2); each SetFeatureValue;
#   - ReleaseDLL: one Unadvise per event source (3 per device).
# A ratio below 1 means the floor above is not the fewest, and fails the benchmark as wrong.
#
# It also prints the sizes of Tavrin.dll as built and of its separate debug file, for each MinGW
# build that exists. The last line reads "worst ratio R at OPERATION (PATH) D=.. E=.. P=..".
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
