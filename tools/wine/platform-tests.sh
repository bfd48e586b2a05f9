#!/usr/bin/env bash
# Runs the platform tests of a MinGW build directory (tests/platform/: the registry, events and
# waits, message queues and the dialog, COM's depth and the device service's apartment rule, the
# same tests the simulated platform passes on Linux) under Wine, in a fresh Windows 7 prefix of
# their own (in the prefix cache) with the substitute device service registered. A test of
# something in which Wine is known to differ from Windows is reported skipped, with the reason
# (docs/wine.md lists them). Builds nothing; extra arguments go to the test program (e.g.
# --gtest_filter=Registry.*).
#
#   tools/wine/platform-tests.sh <build-dir> [test program arguments...]      e.g. build/mingw-x86
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tools/wine/cache.sh
. "$here/cache.sh"
# shellcheck source=tools/wine/env.sh
. "$here/env.sh"
wine_build_args 1 - "[test program arguments...]" -- "$@"
shift
wine_need_built tavrin_platform_tests.exe tavrin_device_service.exe tavrin_device_service_ps.dll
# A test that hangs (a call that never comes back, a message never delivered) fails instead.
readonly test_timeout_seconds=300

wine_script_prefix platform win7
"$here/register-service.sh" "$prefix" "$bin"

set +e
(cd "$bin" && timeout "$test_timeout_seconds" wine tavrin_platform_tests.exe "$@")
status=$?
set -e
wineserver -k 2> /dev/null || true
if [ "$status" -ne 0 ]; then
  echo "FAIL: the platform tests under Wine ended with $status"
else
  echo "ok: the platform tests under Wine"
fi
exit "$status"
