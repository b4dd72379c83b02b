#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs the C++ and the C consumer
# against it, once through find_package and once through pkg-config.
set -euo pipefail
# The fourth argument holds the build's compiler flags (a sanitizer build's consumer needs the
# same runtime as the libraries it links); the fifth is the C compiler.
build=$1 src=$2 cxx=$3 cxxflags=${4:-} cc=${5:-cc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cxxflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$cxxflags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
LD_LIBRARY_PATH="$prefix/lib:${LD_LIBRARY_PATH:-}" "$work/cmake-build/consumer"
LD_LIBRARY_PATH="$prefix/lib:${LD_LIBRARY_PATH:-}" "$work/cmake-build/c_consumer"

pcdir=$(dirname "$(find "$prefix" -name kivdiagnostics.pc | head -n 1)")
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs kivdiagnostics)
# shellcheck disable=SC2086
"$cxx" -std=c++17 $cxxflags "$src/main.cpp" -o "$work/consumer-pc" $flags -pthread
LD_LIBRARY_PATH="$prefix/lib:${LD_LIBRARY_PATH:-}" "$work/consumer-pc"
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $cxxflags "$src/main.c" -o "$work/c-consumer-pc" \
  $flags
LD_LIBRARY_PATH="$prefix/lib:${LD_LIBRARY_PATH:-}" "$work/c-consumer-pc"

# A build with kivdiag installs it to bin/, where it finds the libraries without help.
if [ -e "$build/tools/kivdiag/kivdiag" ]; then
  "$prefix/bin/kivdiag" --version
  "$prefix/bin/kivdiag" -o "$work/page.html" 2>/dev/null
  grep -q '<!DOCTYPE html>' "$work/page.html"
fi
