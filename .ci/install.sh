#!/usr/bin/env bash
# CI for the install: the library, header, CMake package and pkg-config file
# installed to a temporary prefix, then found from there by a CMake consumer
# and by a pkg-config consumer, both run with the installed library.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SIFT_BUILD_DIR:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix" "$prefix.cmake"' EXIT
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build"
cmake --build "$build" -j --target siftdll
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'siftdll.pc' -print -quit)")/..

echo "== install: CMake consumer"
cmake -S tests/install -B "$prefix.cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix.cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix.cmake/consumer"

echo "== install: pkg-config consumer"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
grep -q "$prefix" "$PKG_CONFIG_PATH/siftdll.pc" && { echo "siftdll.pc names the prefix instead of its own folder"; exit 1; }
# shellcheck disable=SC2046
cc -o "$prefix/consumer-pc" tests/install/consumer.c $(pkg-config --cflags --libs siftdll)
LD_LIBRARY_PATH="$libdir" "$prefix/consumer-pc"
# The installed tree still works after it is moved.
mv "$prefix" "$prefix.moved" && mkdir "$prefix"
trap 'rm -rf "$prefix" "$prefix.cmake" "$prefix.moved"' EXIT
moved_libdir=${libdir/#$prefix/$prefix.moved}
PKG_CONFIG_PATH="$moved_libdir/pkgconfig" pkg-config --cflags siftdll | grep -q "$prefix.moved" \
  || { echo "siftdll.pc does not follow its tree when moved"; exit 1; }
echo "install: ok"
