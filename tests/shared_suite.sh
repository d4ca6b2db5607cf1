#!/usr/bin/env bash
# Runs a shared suite (all its cases in one process). GoogleTest exits 0 when every case skipped,
# so this says so in a line ctest counts as skipped; under CI (CI=true), where the models and
# tools are built and installed, such a run fails instead.
set -u
out=$(mktemp) || exit 1
"$@" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}
if [ "$rc" -eq 0 ] && grep -q '^\[==========\] Running 0 tests' "$out"; then
  echo "the suite's filter matched no case"
  rc=1
fi
if [ "$rc" -eq 0 ] && grep -q '^\[  PASSED  \] 0 tests\.' "$out" && grep -q '^\[  SKIPPED \]' "$out"; then
  if [ "${CI:-}" = "true" ]; then
    echo "every case of the suite skipped, which a CI run does not accept"
    rc=1
  else
    echo "kolv-suite: every case skipped"
  fi
fi
rm -f "$out"
exit "$rc"
