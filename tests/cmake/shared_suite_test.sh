#!/usr/bin/env bash
# tests/shared_suite.sh against GoogleTest summaries: only a clean run with every case skipped
# is marked skipped, and under CI that run fails.
set -u
wrapper="$(dirname "$0")/../shared_suite.sh"
fails=0
check() { # name, CI value, program exit code, summary, expected exit code, expected marker (0/1)
  local out rc marked=0
  out=$(CI="$2" "$wrapper" bash -c 'printf "%b" "$1"; exit "$2"' _ "$4" "$3")
  rc=$?
  grep -q '^kolv-suite: every case skipped$' <<<"$out" && marked=1
  if [ "$rc" -ne "$5" ] || [ "$marked" -ne "$6" ]; then
    echo "FAIL $1: exit $rc marker $marked"; fails=1
  fi
}
all_skipped='[  PASSED  ] 0 tests.\n[  SKIPPED ] 2 tests, listed below:\n[  SKIPPED ] S.a\n[  SKIPPED ] S.b\n'
check "all skipped" "" 0 "$all_skipped" 0 1
check "all skipped under CI" true 0 "$all_skipped" 1 0
check "skipped and failed" "" 1 "$all_skipped[  FAILED  ] 1 test, listed below:\n" 1 0
check "some passed" true 0 '[  PASSED  ] 1 test.\n[  SKIPPED ] 1 test, listed below:\n' 0 0
check "none skipped" "" 0 '[  PASSED  ] 0 tests.\n' 0 0
check "no case matched" "" 0 '[==========] Running 0 tests from 0 test suites.\n[  PASSED  ] 0 tests.\n' 1 0
exit $fails
