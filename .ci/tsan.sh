#!/usr/bin/env bash
# Runs the threaded code under ThreadSanitizer (clang): one set shared by
# threads with scratches of their own, sift's searches on several threads
# (trees, large files split into pieces, many patterns), and sift by hand
# on a large generated file and a tree with -j8 in each output mode. Any
# report fails the step (halt_on_error). Where ThreadSanitizer cannot start
# (some kernels map memory where it wants its shadow), it says why and
# passes; it then retries without address-space randomisation first.
#   TSAN_BUILD_DIR build folder (default build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${TSAN_BUILD_DIR:-build-tsan}
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

if ! command -v clang++ >/dev/null; then
  echo "tsan: no clang++; skipped"
  exit 0
fi

# Whether a program built with -fsanitize=thread starts here, and how.
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf '#include <thread>\nint main() { std::thread t([] {}); t.join(); }\n' >"$probe/p.cpp"
if ! clang++ -fsanitize=thread "$probe/p.cpp" -o "$probe/p" 2>"$probe/log"; then
  echo "tsan: clang++ cannot build with -fsanitize=thread; skipped"
  sed 's/^/  /' "$probe/log" | head -5
  exit 0
fi
run=()
if ! "$probe/p" >"$probe/log" 2>&1; then
  if setarch "$(uname -m)" -R "$probe/p" >/dev/null 2>&1; then
    run=(setarch "$(uname -m)" -R)
    echo "tsan: ThreadSanitizer starts only without address-space randomisation here; running under setarch -R"
  else
    echo "tsan: ThreadSanitizer cannot start on this machine; skipped"
    sed 's/^/  /' "$probe/log" | head -5
    exit 0
  fi
fi

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSIFTDLL_SANITIZE=thread \
  -DSIFTDLL_WERROR=ON -DSIFTDLL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target sift_lib_tests sift_e2e_test sift unit_tests

export TSAN_OPTIONS="halt_on_error=1:abort_on_error=0:exitcode=66:second_deadlock_stack=1"
"${run[@]}" "$build/tests/lib/sift_lib_tests" --gtest_brief=1 --gtest_filter='Threads.*:Stream.*:Chains.*'
"${run[@]}" "$build/tests/unit/unit_tests" --gtest_brief=1 --gtest_filter='*Thread*'
"${run[@]}" "$build/tests/sift/sift_e2e_test" --gtest_brief=1 \
  --gtest_filter='SiftGrepAgreement.Trees:SiftPieces.*:SiftWhich.*:SiftEarlyExit.*'
# SiftThreads.OutputEqualsOneThread takes over six minutes under
# ThreadSanitizer; the searches below run the same paths on less data.

# A file large enough to be split into pieces on eight threads, and a tree
# of small files, each searched in every output mode that runs on threads.
data="$build/tsan-data"
if [ ! -f "$data/big" ]; then
  mkdir -p "$data/tree"
  awk 'BEGIN { srand(7); for (i = 0; i < 400000; i++) {
         line = ""; n = int(rand() * 12);
         for (j = 0; j < n; j++) line = line sprintf("w%d ", int(rand() * 3000));
         print i % 97 == 0 ? line "needle " i : line } }' >"$data/big"
  awk -v dir="$data/tree" '{ f = sprintf("%s/d%02d/f%04d", dir, int(NR / 400) % 50, int(NR / 40));
         if (!(f in made)) { made[f] = 1; system("mkdir -p " dir sprintf("/d%02d", int(NR / 400) % 50)) }
         print >> f; if (NR % 40 == 0) close(f) }' <(head -n 80000 "$data/big")
  awk 'NR % 5 == 0 { print "w" NR }' <(seq 3000) >"$data/patterns"
fi
sift=("${run[@]}" "$build/tools/sift/sift" --encoding=raw -j8)
for mode in -c -n -o -l --count-per-pattern; do
  for target in "$data/big" "$data/tree"; do
    for patterns in "-e needle" "-f $data/patterns"; do
      status=0
      # shellcheck disable=SC2086
      "${sift[@]}" -r $mode $patterns "$target" >/dev/null || status=$?
      # 0 and 1 are sift's answers (lines selected or not); a report exits 66.
      if [ "$status" -gt 1 ]; then
        echo "tsan: sift -j8 -r $mode $patterns $target exited $status"
        exit 1
      fi
    done
  done
done
# The pieces of a split file finish in a different order in each run: the
# output of eight threads is compared with that of one over a few runs.
"$build/tools/sift/sift" --encoding=raw -j1 -n needle "$data/big" >"$data/one"
for round in 1 2 3 4 5; do
  "${sift[@]}" -n needle "$data/big" >"$data/eight"
  cmp -s "$data/one" "$data/eight" || { echo "tsan: -j8 -n differs from -j1 (round $round)"; exit 1; }
done
echo "tsan: no race reported"
