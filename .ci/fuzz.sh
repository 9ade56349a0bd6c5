#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer, the library instrumented too) and runs each on
# its seed corpus for a bounded time, side by side. Any crash,
# sanitizer report, leak, disagreement with the reference model or timeout
# fails the script; the input that caused it is left in the artifacts folder.
#   FUZZ_SECONDS   time per target (default 120)
#   FUZZ_BUILD_DIR build folder (default build-fuzz/clang)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-120}
build=${FUZZ_BUILD_DIR:-build-fuzz/clang}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
targets=(call_sequence compile diff sift)

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIFTDLL_BUILD_FUZZ=ON \
  -DSIFTDLL_BUILD_TESTS=OFF -DSIFTDLL_BUILD_TOOLS=OFF -DSIFTDLL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]/%/_fuzzer}"

work="$build/fuzz-work"
pids=()
for t in "${targets[@]}"; do
  rm -rf "${work:?}/$t" "$work/artifacts/$t"
  mkdir -p "$work/$t" "$work/artifacts/$t"
  # The seeds are read from the repository; new inputs go to the work folder.
  ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${t}_fuzzer" "$work/$t" "fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2560 -max_len=8192 -len_control=0 \
    -artifact_prefix="$work/artifacts/$t/" -print_final_stats=1 >"$work/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=0; else status=$?; fi
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$t.log" | grep -o '[0-9]*$' || true)
  cov=$(grep -o 'cov: [0-9]*' "$work/$t.log" | tail -1 || true)
  echo "fuzz $t: exit $status, ${execs:-?} executions, $cov"
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "---- $t: finding (inputs in $work/artifacts/$t/)"
    grep -E -A30 'FINDING|ERROR: |runtime error|SUMMARY' "$work/$t.log" | head -80 || tail -40 "$work/$t.log"
  fi
done
exit "$failed"
