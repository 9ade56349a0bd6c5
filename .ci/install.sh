#!/usr/bin/env bash
# CI for the install: both libraries, headers, CMake package and pkg-config
# files installed to a temporary prefix, then found from there by a CMake
# consumer and by pkg-config consumers (the README's example of the set face
# among them), all run with the installed libraries.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${SIFT_BUILD_DIR:-build}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix" "$prefix.cmake"' EXIT
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build"
cmake --build "$build" -j --target siftdll libsift
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'siftdll.pc' -print -quit)")/..

echo "== install: CMake consumer"
cmake -S tests/install -B "$prefix.cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$prefix.cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$prefix.cmake/consumer"
LD_LIBRARY_PATH="$libdir" "$prefix.cmake/sift_consumer" >/dev/null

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
echo "== install: the README's example of the set face, with pkg-config and the moved tree"
# shellcheck disable=SC2046
cc -o "$prefix.moved/sift-example" examples/sift_example.c \
  $(PKG_CONFIG_PATH="$moved_libdir/pkgconfig" pkg-config --cflags --libs sift)
LD_LIBRARY_PATH="$moved_libdir" "$prefix.moved/sift-example"
echo "install: ok"
