#!/usr/bin/env bash
# Installs the build into a temporary prefix, then builds and runs against it as hosts do, with
# no LD_LIBRARY_PATH: the C++ and the C consumer through find_package, both again through
# pkg-config with a run path to the prefix's library folder only, Python's ctypes loading the
# installed library by its full path, and the installed kivdiag. The installed libraries must
# find each other by their own run path.
set -euo pipefail
# The fourth argument holds the build's compiler flags (a sanitizer build's consumer needs the
# same runtime as the libraries it links); then the C compiler, the project's version, the
# ctypes check and the packages' version, which kivdiag --version gives (1.1.0~dev on the way
# to 1.1.0; the project's version when not given).
build=$1 src=$2 cxx=$3 cxxflags=${4:-} cc=${5:-cc} version=${6:-} ctypes_check=${7:-}
package_version=${8:-$version}
unset LD_LIBRARY_PATH
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "$*" >&2; exit 1; }

header=$(find "$prefix" -path '*/kivdiagnostics/Version.h' | head -n 1)
[ -n "$header" ] || fail "no kivdiagnostics/Version.h installed"
if [ -n "$version" ]; then
  grep -q "^#define KIVDIAGNOSTICS_VERSION_STRING \"$version\"$" "$header" ||
    fail "the installed Version.h does not say $version"
fi

cmake -S "$src" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cxxflags" \
      -DCMAKE_EXE_LINKER_FLAGS="$cxxflags" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
"$work/cmake-build/consumer"
"$work/cmake-build/c_consumer"

pcdir=$(dirname "$(find "$prefix" -name kivdiagnostics.pc | head -n 1)")
libdir=$(dirname "$pcdir")
if [ -n "$version" ]; then
  got=$(PKG_CONFIG_PATH="$pcdir" pkg-config --modversion kivdiagnostics)
  [ "$got" = "$version" ] || fail "kivdiagnostics.pc says $got, not $version"
fi
flags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs kivdiagnostics)
# shellcheck disable=SC2086
"$cxx" -std=c++17 $cxxflags "$src/main.cpp" -o "$work/consumer-pc" $flags -pthread \
  "-Wl,-rpath,$libdir"
"$work/consumer-pc"
# The C host names the library it links and nothing else: libkivlogger is found through
# libkivdiagnostics' own run path.
cflags=$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags kivdiagnostics)
# shellcheck disable=SC2086
"$cc" -std=c99 -Wall -Wextra -pedantic -Werror $cxxflags "$src/main.c" -o "$work/c-consumer-pc" \
  $cflags "-L$libdir" -lkivdiagnostics "-Wl,-rpath,$libdir"
"$work/c-consumer-pc"

# Python's interpreter carries no sanitizer runtime, so only a plain build is loaded into it.
if [ -n "$ctypes_check" ] && [[ "$cxxflags" != *-fsanitize* ]] && command -v python3 >/dev/null; then
  python3 "$ctypes_check" "$libdir/libkivdiagnostics.so.${version%%.*}" "$version"
fi

# A build with kivdiag installs it to bin/, where it finds the libraries without help.
if [ -e "$build/tools/kivdiag/kivdiag" ]; then
  got=$("$prefix/bin/kivdiag" --version)
  [ -z "$package_version" ] || [ "$got" = "kivdiag $package_version" ] ||
    fail "kivdiag --version says: $got"
  "$prefix/bin/kivdiag" -o "$work/page.html" 2>/dev/null
  grep -q '<!DOCTYPE html>' "$work/page.html"
fi
echo "consumers built and run from $(basename "$prefix") with no LD_LIBRARY_PATH"
