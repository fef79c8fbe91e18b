#!/usr/bin/env bash
# The tests' main ends with 0 when every test passed, 77 (CTest: skipped) when a test skipped and
# none failed, and 1 when one failed, whatever else skipped.
#
#   status_test.sh PROBE
set -uo pipefail
probe="$1"
failed=0
while IFS='|' read -r filter want; do
  "$probe" --gtest_filter="$filter" >/dev/null 2>&1
  got=$?
  if [ "$got" != "$want" ]; then
    echo "FAIL: --gtest_filter=$filter ended with $got, want $want"
    failed=1
  fi
done <<'CASES'
Probe.Passes|0
Probe.Passes:Probe.Skips|77
Probe.Skips|77
Probe.Skips:Probe.Fails|1
Probe.Passes:Probe.Fails|1
CASES
[ "$failed" = 0 ] && echo "the tests' main reports passed, skipped and failed runs apart"
exit $failed
