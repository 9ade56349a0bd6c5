#!/usr/bin/env bash
# CI for sift: builds the ja_JP.SJIS locale that the grep agreement test
# needs, runs the sift tests with that test required, and checks that the
# README's run command works on a clean clone and prints readable UTF-8.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive

jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

echo "== sift: the ja_JP.SJIS locale"
if ! locale -a 2>/dev/null | grep -qix 'ja_JP\.sjis'; then
  if [ ! -f /usr/share/i18n/locales/ja_JP ] || ! command -v localedef >/dev/null; then
    apt-get update -q
    apt-get install -y -q locales
  fi
  # localedef warns that SHIFT_JIS is not ASCII-compatible and exits 1; the
  # locale is built all the same, which the check below makes sure of.
  localedef -f SHIFT_JIS -i ja_JP ja_JP.SJIS || true
  locale -a | grep -qix 'ja_JP\.sjis' || { echo "sift: could not build the ja_JP.SJIS locale" >&2; exit 1; }
fi

echo "== sift: end-to-end tests"
build=${SIFT_BUILD_DIR:-build}
if [ ! -x "$build/tests/sift/sift_e2e_test" ]; then
  cmake -S . -B "$build"
fi
cmake --build "$build" -j"$jobs" --target sift sift_e2e_test
SIFT_REQUIRE_SJIS_LOCALE=1 ctest --test-dir "$build" -L sift --output-on-failure -j"$jobs"

echo "== sift: the README's run command on a clean clone"
cmd=$(grep -m1 -E '^    cmake -S \. -B build .*--target sift' tools/sift/README-section.md | sed 's/^    //')
[ -n "$cmd" ] || { echo "sift: no run command in tools/sift/README-section.md" >&2; exit 1; }
if [ -f README.md ] && ! grep -qF -- "$cmd" README.md; then
  echo "sift: warning: README.md does not hold the run command of tools/sift/README-section.md" >&2
fi
clone=$(mktemp -d)
trap 'rm -rf "$clone"' EXIT
git clone -q . "$clone/repo"
out=$(cd "$clone/repo" && env -u LANG -u LC_ALL -u LC_CTYPE bash -c "$cmd" 2>&1 | tail -n 20)
echo "$out"
for want in '海辺の町' 'ERROR データベース接続に失敗しました' 'examples/server.log:1:ユーザー' 'examples/products.txt:3:ｺｰﾋｰ'; do
  grep -qF -- "$want" <<<"$out" || { echo "sift: the run command did not print: $want" >&2; exit 1; }
done
echo "== sift: all checks passed"
