#!/usr/bin/env bash
# CI for the Python binding: `mypy --strict` over the package, the pytest
# suite against a fresh build of libsift.so twice (with the C module that
# makes the lines, and on the pure-Python path under SIFTDLL_PURE=1), then
# `pip install ./python` into a new venv (with the module, and without a
# compiler) and the README's example run with the installed package, finding
# the library in each of the three ways it looks for it. Runs from the
# repository root; takes well under a minute after the library has compiled.
set -euo pipefail
cd "$(dirname "$0")/.."
export DEBIAN_FRONTEND=noninteractive PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1

need=()
for pkg in python3 python3-pytest python3-venv python3-mypy; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  apt-get update -q
  apt-get install -y -q "${need[@]}"
fi

# Debian's python3-pytest serves the system interpreter; a python3 earlier on
# PATH (pyenv, conda) may not see it.
py=${PYTHON:-python3}
if ! "$py" -c 'import pytest, venv' >/dev/null 2>&1; then
  py=/usr/bin/python3
fi
echo "python: $py ($("$py" --version 2>&1))"

# The C module needs the interpreter's headers; Debian's come with python3-dev.
has_headers() {
  "$1" -c 'import os, sys, sysconfig; sys.exit(not os.path.isfile(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'
}
if ! has_headers "$py"; then
  apt-get update -q
  apt-get install -y -q python3-dev
  has_headers "$py" || { echo "no Python.h for $py even after installing python3-dev" >&2; exit 1; }
fi

build=build-ci-python
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DSIFTDLL_BUILD_TESTS=OFF -DSIFTDLL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target libsift >/dev/null
lib=$(readlink -f "$build/libsift.so")

echo "-- mypy --strict"
# Debian's mypy runs under the system interpreter.
(cd python && /usr/bin/python3 -m mypy --strict --no-incremental siftdll bench_lines.py)

echo "-- pytest, lines made by the C module"
SIFT_LIBRARY="$lib" SIFTDLL_REQUIRE_ACCELERATOR=1 "$py" -m pytest -q -p no:cacheprovider tests/python

echo "-- pytest, the pure-Python path"
SIFT_LIBRARY="$lib" SIFTDLL_PURE=1 "$py" -m pytest -q -p no:cacheprovider tests/python

echo "-- pip install ./python into a fresh venv"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$py" -m venv "$work/venv"
vpy="$work/venv/bin/python3"

echo "-- pip install ./python without a C compiler: the pure-Python package"
CC=/nonexistent/cc "$work/venv/bin/pip" wheel --quiet --no-index --no-deps -w "$work/pure" ./python
ls "$work/pure" | grep -q -- '-py3-none-any\.whl$' || { ls "$work/pure"; exit 1; }
CC=/nonexistent/cc "$work/venv/bin/pip" install --quiet --no-index ./python
SIFT_LIBRARY="$lib" "$vpy" -c 'import siftdll; assert not siftdll.ACCELERATED
assert list(siftdll.compile("b").lines(b"ab\nc\n")) == [(1, b"ab", 1)]'
"$work/venv/bin/pip" uninstall --quiet -y siftdll

echo "-- pip install ./python with the C module"
"$work/venv/bin/pip" wheel --quiet --no-index --no-deps -w "$work/native" ./python
tag=$("$vpy" -c 'import sys, sysconfig; v = "%d%d" % sys.version_info[:2]; print(f"cp{v}-cp{v}{sys.abiflags}-" + sysconfig.get_platform().replace("-", "_").replace(".", "_"))')
ls "$work/native" | grep -q -- "-$tag\.whl\$" || { echo "no wheel tagged $tag:"; ls "$work/native"; exit 1; }
"$work/venv/bin/pip" install --quiet --no-index ./python

# The README's example: its python blocks, or the binding's own section
# until that is pasted into the README.
example="$work/example.py"
awk '/^```python/{f=1;next} /^```/{f=0} f' README.md > "$example"
if [ ! -s "$example" ]; then
  awk '/^```python/{f=1;next} /^```/{f=0} f' python/README-section.md > "$example"
fi

# Run from outside the source tree, so that only the installed package can be imported.
cd "$work"
"$vpy" -c 'import siftdll, sys; assert sys.prefix in siftdll.__file__, siftdll.__file__; assert siftdll.ACCELERATED'

echo "-- the README example, library through SIFT_LIBRARY"
SIFT_LIBRARY="$lib" "$vpy" "$example"

echo "-- the library on the loader path"
LD_LIBRARY_PATH="$(dirname "$lib")" "$vpy" -c 'import siftdll; print(siftdll.library_path()); assert siftdll.compile("b+").match("ab") == 1'

echo "-- the library next to the installed package"
pkgdir=$("$vpy" -c 'import os, siftdll; print(os.path.dirname(siftdll.__file__))')
cp "$lib" "$pkgdir/libsift.so"
"$vpy" -c 'import os, siftdll
path = siftdll.library_path()
print(path)
assert os.path.dirname(path) == os.path.dirname(siftdll.__file__), path
assert siftdll.compile("b+").match("ab") == 1'
echo "-- python binding: all checks passed"
