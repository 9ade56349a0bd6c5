#!/usr/bin/env bash
# CI for the Python binding: `mypy --strict` over the package, the pytest
# suite against a fresh build of libsift.so, then `pip install ./python` into
# a new venv and the README's example run with the installed package, finding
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

build=build-ci-python
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8
cmake -S . -B "$build" -DSIFTDLL_BUILD_TESTS=OFF -DSIFTDLL_BUILD_TOOLS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target libsift >/dev/null
lib=$(readlink -f "$build/libsift.so")

echo "-- mypy --strict"
# Debian's mypy runs under the system interpreter.
(cd python && /usr/bin/python3 -m mypy --strict --no-incremental siftdll bench_lines.py)

echo "-- pytest"
SIFT_LIBRARY="$lib" "$py" -m pytest -q -p no:cacheprovider tests/python

echo "-- pip install ./python into a fresh venv"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$py" -m venv "$work/venv"
"$work/venv/bin/pip" install --quiet ./python
vpy="$work/venv/bin/python3"

# The README's example: its python blocks, or the binding's own section
# until that is pasted into the README.
example="$work/example.py"
awk '/^```python/{f=1;next} /^```/{f=0} f' README.md > "$example"
if [ ! -s "$example" ]; then
  awk '/^```python/{f=1;next} /^```/{f=0} f' python/README-section.md > "$example"
fi

# Run from outside the source tree, so that only the installed package can be imported.
cd "$work"
"$vpy" -c 'import siftdll, sys; assert sys.prefix in siftdll.__file__, siftdll.__file__'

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
