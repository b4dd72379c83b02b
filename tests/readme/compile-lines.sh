#!/usr/bin/env bash
# compile-lines.sh BUILD EXAMPLES CXX CC: installs BUILD into $HOME/kiv of a temporary HOME, runs
# the README's compile lines for such a prefix (first.cpp's and first.c's) and its
# CMakeLists.txt with find_package, and checks that each program so built prints what the README
# says, with no LD_LIBRARY_PATH.
set -euo pipefail
build=$1 examples=$2 cxx=$3 cc=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
mkdir -p "$HOME" "$work/lines" "$work/cmake"
unset LD_LIBRARY_PATH
cmake --install "$build" --prefix "$HOME/kiv" >/dev/null

# The README's g++ and cc are whatever the build used.
mkdir -p "$work/bin"
ln -s "$(command -v "$cxx")" "$work/bin/g++"
ln -s "$(command -v "$cc")" "$work/bin/cc"
cp "$examples/first.cpp" "$examples/first.c" "$work/lines/"
(cd "$work/lines" && PATH="$work/bin:$PATH" bash -e -o pipefail "$examples/compile-from-a-prefix.sh")
cmp "$examples/first.cpp.expected" <("$work/lines/first") ||
  { echo "the first program built by the README's compile lines printed otherwise"; exit 1; }
echo "compile lines: the program prints what the README says"
(cd "$work/lines" && PATH="$work/bin:$PATH" bash -e -o pipefail "$examples/compile-c-from-a-prefix.sh")
cmp "$examples/first.c.expected" <("$work/lines/first-c") ||
  { echo "first.c built by the README's compile line for a prefix printed otherwise"; exit 1; }
echo "compile line of first.c: the program prints what the README says"

cp "$examples/first.cpp" "$examples/CMakeLists.txt" "$work/cmake/"
(cd "$work/cmake" && cmake -S . -B build -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_PREFIX_PATH="$HOME/kiv" >/dev/null && cmake --build build >/dev/null)
cmp "$examples/first.cpp.expected" <("$work/cmake/build/first") ||
  { echo "the first program built with the README's CMakeLists.txt printed otherwise"; exit 1; }
echo "find_package: the program prints what the README says"
