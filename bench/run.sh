#!/usr/bin/env bash
# The whole benchmark suite in one command, on a fresh Debian 12 machine:
# installs the peers, builds the project (Release, with the benchmarks) into
# its own build directory, makes the corpora, and runs siftbench (the library
# against RE2, Hyperscan, PCRE2 and Oniguruma in one process), the REEXEC
# allocation check, the microbenchmarks and the whole-process comparison.
# Tables go to the terminal; the same figures go to CSV/JSON files in
# $BUILD_DIR/results.
#
# Usage: bench/run.sh [siftbench options]   e.g. bench/run.sh --workload W3 --mode line
#   BUILD_DIR (default build-bench), CORPUS_DIR (default BUILD_DIR/corpus),
#   SKIP_MICRO=1, SKIP_PROCS=1 to leave parts out.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD_DIR:-$ROOT/build-bench}
CORPUS=${CORPUS_DIR:-$BUILD/corpus}
OUT=$BUILD/results

bash "$ROOT/bench/install-peers.sh"
cmake -S "$ROOT" -B "$BUILD" -DSIFTDLL_BUILD_BENCH=ON -DSIFTDLL_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j8 --target siftbench siftbench-micro siftbench-alloc sift
mkdir -p "$OUT"

echo "== corpora"
bash "$ROOT/bench/make-corpus.sh" "$CORPUS" | tee "$OUT/corpus.txt"

echo "== the library against the peer engines, in one process"
"$BUILD/bench/siftbench" --corpus-dir "$CORPUS" --csv "$OUT/peers.csv" "$@" | tee "$OUT/peers.txt"

echo "== allocations inside REEXEC"
"$BUILD/bench/siftbench-alloc" "$CORPUS/ja.sjis" "$CORPUS/en.ascii" | tee "$OUT/alloc.txt" | tail -1 || true

if [ -z "${SKIP_MICRO:-}" ]; then
  echo "== microbenchmarks"
  "$BUILD/bench/siftbench-micro" --benchmark_min_time=0.2 --benchmark_out="$OUT/micro.json" \
    --benchmark_out_format=json | tee "$OUT/micro.txt"
fi

if [ -z "${SKIP_PROCS:-}" ]; then
  bash "$ROOT/bench/procs.sh" "$BUILD" "$CORPUS" "$OUT/procs.csv" | tee "$OUT/procs.txt"
fi
echo "results in $OUT"
