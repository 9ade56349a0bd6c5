#!/usr/bin/env bash
# Runs the hostile-input test (every compile error path, the table limits,
# the longest patterns) and the replay of the fuzzers' seeds and findings
# under valgrind memcheck: no invalid access and no leaked block, the code
# buffer of a failed compile included.
#   VALGRIND_BUILD_DIR build folder (default build-fuzz/valgrind)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${VALGRIND_BUILD_DIR:-build-fuzz/valgrind}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIFTDLL_BUILD_TOOLS=OFF -DSIFTDLL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target hostile_test fuzz_replay_test diff_test

vg=(valgrind --quiet --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --track-origins=yes --suppressions=.ci/valgrind.supp)
# A failing assertion is the ordinary test run's business (ctest); this step
# fails on what only memcheck sees.
failed=0
memcheck() {
  local status=0
  "${vg[@]}" "$@" >"$build/valgrind.log" 2>&1 || status=$?
  if [ "$status" -eq 99 ]; then
    failed=1
    echo "---- memcheck found errors in: $*"
    grep -E '^==[0-9]+==' "$build/valgrind.log" | head -60
  elif [ "$status" -ne 0 ]; then
    echo "($* exited $status under valgrind: failing tests, see ctest)"
  fi
}
# The tests that scan tens of megabytes or walk every call order are left to
# the ordinary runs; everything else runs here.
memcheck "$build/tests/hostile/hostile_test" \
  --gtest_filter='Hostile.*:-Hostile.Huge*:Hostile.EveryByte*:Hostile.CallOrdersAround*'
memcheck "$build/tests/diff/fuzz_replay_test"
memcheck "$build/tests/diff/diff_test" --gtest_filter='ReferenceModel.*:Differential.Regressions'
[ "$failed" -eq 0 ] && echo "valgrind: no invalid access, no leak"
exit "$failed"
