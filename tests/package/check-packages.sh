#!/usr/bin/env bash
# Checks what scripts/package wrote, as a user of each package would use it, and leaves the
# machine as it was (everything happens in a temporary folder, removed at the end):
#   Debian: the control fields and the file lists; apt-get resolves the dependencies of the three
#     packages on this machine (a simulation, nothing is installed); lintian finds no error and
#     no warning; every package the README names is there; the packages unpacked into a
#     throwaway root, where the README's first programs are built against them (its compile
#     lines, pkg-config, find_package) and run with no LD_LIBRARY_PATH, and kivdiag and its
#     manual page (read by man without a warning) are used from there.
#   Windows, the 32-bit and the 64-bit archive alike: its file list and its binaries'
#     architecture; the archive unpacked, the README's C program built with that architecture's
#     MinGW-w64 against it alone (once with its import library, once with one made from
#     kivdiagnostics.def) and run under Wine (its 64-bit loader for the 64-bit archive) with the
#     DLLs of its bin/, and kivdiag.exe too.
#   The README's size tables: every row against the file it names, as built.
# Usage: tests/package/check-packages.sh DIST-DIR. Prints one line per check; exits non-zero
# when one failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
if [ "$#" -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: $0 DIST-DIR" >&2
  exit 2
fi
dist=$(cd "$1" && pwd)
# Every program here must find its libraries by itself, as it would on a user's machine.
unset LD_LIBRARY_PATH
extract=$root/tests/readme/extract-example.sh

# shellcheck source=scripts/lib.sh
. "$root/scripts/lib.sh"
# The packages carry the packages' version (1.1.0~dev before the release of 1.1.0), the
# libraries' files, the headers and kivdiagnostics_version() the number (README.md, "Versioning").
version=$(kiv_package_version "$root")
number=$(kiv_version "$root")
major=${number%%.*}
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)
runtime=libkivdiagnostics${major}_${version}_${arch}.deb
dev=libkivdiagnostics-dev_${version}_${arch}.deb
tool=kivdiag_${version}_${arch}.deb

work=$(mktemp -d)
wine_prefixes=()
cleanup() {
  local prefix
  for prefix in "${wine_prefixes[@]}"; do
    if [ -d "$prefix" ]; then WINEPREFIX=$prefix wineserver -k 2>/dev/null; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failed=0 checks=0
# check DESCRIPTION COMMAND...: runs the command with its output in a log; on failure shows it.
check() {
  local what=$1 log
  shift
  checks=$((checks + 1))
  log=$work/check-$checks.log
  if "$@" >"$log" 2>&1; then
    echo "ok      $what"
  else
    echo "FAILED  $what"
    sed 's/^/        /' "$log" | tail -n 30
    failed=1
  fi
}

# The file names a .deb holds, one a line, without the leading "." (directories left out).
files_of() { dpkg-deb --contents "$1" | awk '$1 !~ /^d/ { print $6 }' | sed 's/^\.//' | sort; }

# same_lines EXPECTED ACTUAL-COMMAND...: the command prints exactly the lines of EXPECTED.
same_lines() {
  local expected=$1
  shift
  diff -u <(printf '%s\n' "$expected") <("$@")
}

field_is() {  # field_is DEB FIELD VALUE
  local got
  got=$(dpkg-deb --field "$1" "$2")
  [ "$got" = "$3" ] || { echo "$2 of $(basename "$1") is \"$got\", not \"$3\""; return 1; }
}
depends_on() {  # depends_on DEB PATTERN: its Depends holds an entry matching the ERE
  local got
  got=$(dpkg-deb --field "$1" Depends)
  tr ',' '\n' <<<"$got" | sed 's/^ *//' | grep -q -E "^($2)\$" ||
    { echo "Depends of $(basename "$1") is \"$got\": nothing matches $2"; return 1; }
}

echo "--- Debian packages of $version ($arch)"
for deb in "$runtime" "$dev" "$tool"; do
  check "$deb is there and reads as a package" dpkg-deb --info "$dist/$deb"
done
lib=/usr/lib/$multiarch
check "$runtime holds the two shared libraries" same_lines \
  "$(printf '%s\n' "$lib/libkivdiagnostics.so.1" "$lib/libkivdiagnostics.so.$number" \
    "$lib/libkivlogger.so.1" "$lib/libkivlogger.so.$number" \
    /usr/share/doc/libkivdiagnostics$major/changelog.gz \
    /usr/share/doc/libkivdiagnostics$major/copyright | sort)" files_of "$dist/$runtime"
check "$dev holds headers, .so links, CMake package, .pc, README and changelog" same_lines \
  "$(printf '%s\n' /usr/include/kivdiagnostics/DiagnosticsWrapper.h \
    /usr/include/kivdiagnostics/Export.h /usr/include/kivdiagnostics/Version.h \
    /usr/include/kivdiagnostics/kivdiagnostics.h \
    /usr/include/kivlogger/KivLogControl.h /usr/include/kivlogger/kivlogger.h \
    "$lib/cmake/kivdiagnostics/kivdiagnosticsConfig.cmake" \
    "$lib/cmake/kivdiagnostics/kivdiagnosticsConfigVersion.cmake" \
    "$lib/cmake/kivdiagnostics/kivdiagnosticsTargets-release.cmake" \
    "$lib/cmake/kivdiagnostics/kivdiagnosticsTargets.cmake" \
    "$lib/libkivdiagnostics.so" "$lib/libkivlogger.so" "$lib/pkgconfig/kivdiagnostics.pc" \
    /usr/share/doc/libkivdiagnostics-dev/CHANGELOG.md \
    /usr/share/doc/libkivdiagnostics-dev/README.md \
    /usr/share/doc/libkivdiagnostics-dev/changelog.gz \
    /usr/share/doc/libkivdiagnostics-dev/copyright | sort)" \
  files_of "$dist/$dev"
check "$tool holds kivdiag and its manual page" same_lines \
  "$(printf '%s\n' /usr/bin/kivdiag /usr/share/doc/kivdiag/changelog.gz \
    /usr/share/doc/kivdiag/copyright /usr/share/man/man1/kivdiag.1.gz)" files_of "$dist/$tool"
check "the three packages are named and versioned as their files" bash -c "
  $(declare -f field_is)
  field_is '$dist/$runtime' Package libkivdiagnostics$major &&
  field_is '$dist/$dev' Package libkivdiagnostics-dev && field_is '$dist/$tool' Package kivdiag &&
  for d in '$dist/$runtime' '$dist/$dev' '$dist/$tool'; do
    field_is \"\$d\" Version $version && field_is \"\$d\" Architecture $arch || exit 1
  done"
check "their dependencies: dpkg-shlibdeps' system libraries, and one another by version" bash -c "
  $(declare -f depends_on)
  depends_on '$dist/$runtime' 'libc6 \\(>= [0-9.]+\\)' &&
  depends_on '$dist/$runtime' 'libstdc\\+\\+6 \\(>= [0-9.]+\\)' &&
  depends_on '$dist/$dev' 'libkivdiagnostics$major \\(= $version\\)' &&
  depends_on '$dist/$tool' 'libkivdiagnostics$major \\(>= $version\\)' &&
  depends_on '$dist/$tool' 'libc6 \\(>= [0-9.]+\\)'"
shlibs() { dpkg-deb --ctrl-tarfile "$dist/$runtime" | tar -xO ./shlibs; }
check "$runtime's shlibs file: programs linked against it depend on $version or later" \
  same_lines "$(printf '%s\n' "libkivdiagnostics $major libkivdiagnostics$major (>= $version)" \
    "libkivlogger $major libkivdiagnostics$major (>= $version)")" shlibs
if command -v apt-get >/dev/null; then
  check "apt-get can install all three here (simulated: nothing is installed)" bash -c "
    apt-get install --simulate --no-install-recommends '$dist/$runtime' '$dist/$dev' '$dist/$tool' |
      tee /dev/stderr | grep -q '^Inst kivdiag '"
fi

# Debian's own judgement of the three: lintian, failing on any error or warning. What it says
# at its pedantic and informational levels is printed below, not judged.
lintian_clean() {
  lintian --fail-on error,warning "$dist/$runtime" "$dist/$dev" "$dist/$tool" 2>&1 |
    grep -v '^running with root privileges'
  return "${PIPESTATUS[0]}"
}
check "lintian finds no error and no warning in the three packages" lintian_clean
echo "lintian --pedantic --display-info says (not judged):"
lintian --pedantic --display-info "$dist/$runtime" "$dist/$dev" "$dist/$tool" 2>&1 |
  grep -v '^running with root privileges' | sed 's/^/  /'

# Every package or archive the README names is one that scripts/package wrote (a name with
# "<version>" in it is a pattern, not a name).
readme_names_what_was_built() {
  local name status=0
  while IFS= read -r name; do
    [ -f "$dist/$name" ] || { echo "the README names $name, which is not in $dist"; status=1; }
  done < <(grep -o -E '(libkivdiagnostics[0-9]+|libkivdiagnostics-dev|kivdiag)_[^ `/)<>]+\.deb|kivdiagnostics-[^ `/)<>]+-win[0-9]+\.zip' \
    "$root/README.md" | sort -u)
  return "$status"
}
check "every package and archive the README names is one of these" readme_names_what_was_built

# The README's install line names these files.
readme_names_the_packages() {
  local line
  line=$("$root/tests/readme/extract-example.sh" "$root/README.md" example "install the packages") &&
    for deb in "$runtime" "$dev" "$tool"; do
      grep -q -F "./dist/$deb" <<<"$line" || { echo "the README's install line lacks $deb"; return 1; }
    done
}
check "the README's install line names the three files" readme_names_the_packages

# The throwaway root: the packages' files as dpkg would put them (they have no maintainer
# scripts; the runtime package's ldconfig trigger serves the system's library path only).
sysroot=$work/root
for deb in "$runtime" "$dev" "$tool"; do dpkg-deb --extract "$dist/$deb" "$sysroot"; done
usr=$sysroot/usr
readme=$usr/share/doc/libkivdiagnostics-dev/README.md
mkdir -p "$work/examples"
for name in first.cpp first.c; do
  "$extract" "$readme" example "$name" >"$work/examples/$name" &&
    "$extract" "$readme" output "$name" >"$work/examples/$name.expected" ||
    { echo "FAILED  the packaged README has no $name"; failed=1; }
done
"$extract" "$readme" example "compile with the packages" >"$work/examples/compile.sh"
"$extract" "$readme" example "compile first.c with the packages" >"$work/examples/compile-c.sh"
"$extract" "$readme" example CMakeLists.txt >"$work/examples/CMakeLists.txt"

# prints_as_readme EXPECTED PROGRAM...: PROGRAM prints exactly EXPECTED.
prints_as_readme() {
  local expected=$1
  shift
  diff -u "$expected" <("$@")
}
# The README's compile line as it stands, with the root's folders standing in for the system's
# own: the compiler finds the headers and libraries there through CPATH and LIBRARY_PATH, the
# linker and the loader the libraries' dependencies through LD_LIBRARY_PATH.
readme_compile_line() (
  mkdir -p "$work/line" && cp "$work/examples/first.cpp" "$work/examples/first.c" "$work/line/" &&
    cd "$work/line" &&
    export CPATH=$usr/include LIBRARY_PATH=$usr/lib/$multiarch \
      LD_LIBRARY_PATH=$usr/lib/$multiarch &&
    bash -e "$work/examples/compile.sh" &&
    prints_as_readme "$work/examples/first.cpp.expected" ./first &&
    bash -e "$work/examples/compile-c.sh" &&
    prints_as_readme "$work/examples/first.c.expected" ./first-c
)
check "the README's compile lines build its first programs (C++ and C) against the packages" \
  readme_compile_line
pc_flags() { PKG_CONFIG_PATH=$usr/lib/$multiarch/pkgconfig pkg-config --cflags --libs kivdiagnostics; }
c_host() {
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -pedantic -Werror "$work/examples/first.c" -o "$work/first-c" \
    $(pc_flags) -Wl,-rpath,"$usr/lib/$multiarch" &&
    "$work/first-c" >"$work/first-c.out" &&
    diff -u "$work/examples/first.c.expected" "$work/first-c.out"
}
check "a C host (the README's first.c, pkg-config, -Wl,-rpath only) runs against the packages" c_host
# Prints the headers' version and the loaded library's.
cat >"$work/version.c" <<'EOF_C'
#include <stdio.h>

#include "kivdiagnostics/kivdiagnostics.h"

int main(void) {
  printf("%s %s\n", KIVDIAGNOSTICS_VERSION_STRING, kivdiagnostics_version());
  return 0;
}
EOF_C
version_host() {
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Wextra -pedantic -Werror "$work/version.c" -o "$work/version" $(pc_flags) \
    -Wl,-rpath,"$usr/lib/$multiarch" && same_lines "$number $number" "$work/version"
}
check "the packaged headers and library both say $number" version_host
python_host() {
  "$extract" "$readme" example first.py >"$work/first.py" &&
    "$extract" "$readme" output first.py >"$work/first.py.expected" &&
    prints_as_readme "$work/first.py.expected" python3 "$work/first.py" \
      "$usr/lib/$multiarch/libkivdiagnostics.so.1"
}
check "the README's first.py loads the packaged library by its path and prints what it says" python_host
cmake_host() {
  mkdir -p "$work/cmake" && cp "$work/examples/first.cpp" "$work/examples/CMakeLists.txt" "$work/cmake/" &&
    cmake -S "$work/cmake" -B "$work/cmake/build" -DCMAKE_PREFIX_PATH="$usr" &&
    cmake --build "$work/cmake/build" &&
    prints_as_readme "$work/examples/first.cpp.expected" "$work/cmake/build/first"
}
check "the README's CMakeLists.txt finds the packaged CMake package and its program runs" cmake_host
kivdiag_runs() {
  local out
  out=$("$usr/bin/kivdiag" --version) || return 1
  [ "$out" = "kivdiag $version" ] || { echo "kivdiag --version printed \"$out\""; return 1; }
  ldd "$usr/bin/kivdiag" | tee /dev/stderr |
    grep -q "libkivdiagnostics.so.1 => $usr/" || return 1
  (cd "$work" && "$usr/bin/kivdiag" -o sample.html) &&
    grep -q '<!DOCTYPE html>' "$work/sample.html"
}
check "kivdiag runs from the root with the root's libraries and writes the sample's page" kivdiag_runs
manual_page() {
  local page
  page=$(MANPATH=$usr/share/man MANWIDTH=80 MAN_KEEP_FORMATTING= man -P cat kivdiag 2>/dev/null) ||
    { echo "man kivdiag failed"; return 1; }
  grep -q '^NAME' <<<"$page" && grep -q 'kivdiag - ' <<<"$page" && grep -q -- '--timeout-ms' <<<"$page" &&
    grep -q "kivdiagnostics" <<<"$page" || { echo "$page"; return 1; }
}
check "man kivdiag shows the packaged manual page" manual_page
# troff's warnings, which man prints on the terminal at every reading, for a terminal of 80
# columns and for one of 60.
manual_page_warnings() {
  local width warnings status=0
  for width in 80 60; do
    warnings=$(MANWIDTH=$width man --warnings -l "$usr/share/man/man1/kivdiag.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "at $width columns:"; echo "$warnings"; status=1; }
  done
  return "$status"
}
check "man --warnings reads the manual page without a warning" manual_page_warnings

# check_windows_archive NAME TRIPLE LIBGCC-DLL WINE WINEARCH PE-FORMAT EXAMPLE: the checks of
# kivdiagnostics-<version>-NAME.zip, built by the MinGW-w64 compilers of TRIPLE and run by WINE in
# a prefix of its own; EXAMPLE names the README's compile lines for it. The functions that the
# checks run see these locals.
check_windows_archive() {
  local name=$1 triple=$2 libgcc_dll=$3 wine=$4 wine_arch=$5 pe_format=$6 example=$7
  local zip=kivdiagnostics-$version-$name.zip top=kivdiagnostics-$version-$name
  local app=$work/$name sdk=$work/$name/kivdiagnostics-$version-$name dll
  echo "--- Windows archive $zip"
  check "$zip is there and whole" unzip -tq "$dist/$zip"
  check "$zip holds include/, bin/, lib/, the README and the changelog" same_lines \
    "$(printf "$top/%s\n" README.md CHANGELOG.md bin/kivdiagnostics.dll bin/kivlogger.dll \
      bin/libstdc++-6.dll "bin/$libgcc_dll" bin/libwinpthread-1.dll bin/kivdiag.exe \
      lib/libkivdiagnostics.dll.a lib/libkivlogger.dll.a lib/kivdiagnostics.def \
      lib/cmake/kivdiagnostics/kivdiagnosticsConfig.cmake \
      lib/cmake/kivdiagnostics/kivdiagnosticsConfigVersion.cmake \
      lib/cmake/kivdiagnostics/kivdiagnosticsTargets-release.cmake \
      lib/cmake/kivdiagnostics/kivdiagnosticsTargets.cmake lib/pkgconfig/kivdiagnostics.pc \
      include/kivdiagnostics/DiagnosticsWrapper.h include/kivdiagnostics/Export.h \
      include/kivdiagnostics/Version.h \
      include/kivdiagnostics/kivdiagnostics.h include/kivlogger/KivLogControl.h \
      include/kivlogger/kivlogger.h | sort)" zip_files
  mkdir -p "$app" && unzip -q "$dist/$zip" -d "$app"
  "$extract" "$sdk/README.md" example first.c >"$work/$name-first.c"
  "$extract" "$sdk/README.md" output first.c >"$work/$name-first.c.expected"
  check "its DLLs and kivdiag.exe are $pe_format" binaries_are_of_the_architecture
  check "kivdiagnostics.def lists every function of the C header" diff <(c_functions) <(def_names)
  check "kivdiagnostics.dll's version resource says $number and $version" version_resource

  # The hosts are built from the unpacked archive alone, in the folder that holds it, by the
  # README's lines, which put the DLLs of its bin/ beside them.
  "$extract" "$sdk/README.md" example "$example" >"$work/$name-compile.sh"
  check "the README's lines \"$example\" build its first.c from the archive" mingw_host
  check "and with an import library made from kivdiagnostics.def (as MSVC's lib /def does)" def_host
  check "a MinGW-w64 host of the version builds from the archive" mingw_version_host

  export WINEPREFIX=$work/wineprefix-$name WINEARCH=$wine_arch WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  wine_prefixes+=("$WINEPREFIX")
  check "a Wine prefix of its own ($wine_arch, run by $(basename "$wine"))" wine_ready
  check "the C host runs under Wine with the archive's DLLs and prints what the README says" \
    prints_as_readme "$work/$name-first.c.expected" under_wine first.exe
  check "so does the host linked through kivdiagnostics.def" \
    prints_as_readme "$work/$name-first.c.expected" under_wine first-def.exe
  check "the archive's headers and DLL both say $number under Wine" \
    same_lines "$number $number" under_wine version.exe
  check "kivdiag.exe runs from the archive's bin/ under Wine and writes the sample's page" \
    kivdiag_exe
  wineserver -k 2>/dev/null

  echo "what a Windows host ships (README.md, \"Windows hosts\"), in bytes:"
  for dll in kivdiagnostics.dll kivlogger.dll libstdc++-6.dll "$libgcc_dll" libwinpthread-1.dll; do
    [ -f "$sdk/bin/$dll" ] && printf '  %9d %s\n' "$(stat -c %s "$sdk/bin/$dll")" "$dll"
  done
}
zip_files() { unzip -Z1 "$dist/$zip" | grep -v '/$' | sort; }
binaries_are_of_the_architecture() {
  local file
  for file in "$sdk"/bin/*.dll "$sdk"/bin/*.exe; do
    "$triple-objdump" -f "$file" | grep -F "file format" | tee /dev/stderr |
      grep -q -F "file format $pe_format" || return 1
  done
}
def_names() {
  sed -n 's/^[[:space:]]*\(kivdiagnostics_[a-z_]*\)\b.*/\1/p' "$sdk/lib/kivdiagnostics.def" | sort
}
c_functions() {
  grep -o -E '\bkivdiagnostics_[a-z_]+\(' "$sdk/include/kivdiagnostics/kivdiagnostics.h" |
    tr -d '(' | sort -u
}
# The version resource's strings are UTF-16: the file version is the number, the product version
# the packages' version.
version_resource() {
  local strings
  strings=$(strings -e l "$sdk/bin/kivdiagnostics.dll")
  grep -x -F "$number" <<<"$strings" && grep -x -F "$version" <<<"$strings"
}
mingw_host() (
  cd "$app" && cp "$work/$name-first.c" first.c &&
    CFLAGS= bash -e "$work/$name-compile.sh" && ls "$app"/*.dll
)
def_host() {
  "$triple-dlltool" -d "$sdk/lib/kivdiagnostics.def" -D kivdiagnostics.dll \
    -l "$work/$name-from-def.a" &&
    "$triple-gcc-posix" -std=c99 -Wall -Wextra -pedantic -Werror "$work/$name-first.c" \
      -o "$app/first-def.exe" -I "$sdk/include" "$work/$name-from-def.a"
}
mingw_version_host() {
  "$triple-gcc-posix" -std=c99 -Wall -Wextra -pedantic -Werror "$work/version.c" \
    -o "$app/version.exe" -I "$sdk/include" -L "$sdk/lib" -lkivdiagnostics
}
wine_ready() {
  "$wine" wineboot --init && wineserver -w &&
    "$wine" reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
      /v Debugger /t REG_SZ /d "" /f
}
# A console program's text lines end in CR LF on Windows.
under_wine() { (cd "$app" && "$root/cmake/run-under-wine.sh" "$wine" "$@" | tr -d '\r'); }
# (In bin/, where kivdiag.exe finds its DLLs.)
in_bin_under_wine() { (cd "$sdk/bin" && "$root/cmake/run-under-wine.sh" "$wine" "$@"); }
kivdiag_exe() {
  local out
  out=$(in_bin_under_wine kivdiag.exe --version | tr -d '\r') &&
    [ "$out" = "kivdiag $version" ] ||
    { echo "kivdiag.exe --version printed \"${out:-}\""; return 1; }
  in_bin_under_wine kivdiag.exe -o - >"$work/$name-page.html" &&
    grep -q '<!DOCTYPE html>' "$work/$name-page.html"
}
check_windows_archive win32 i686-w64-mingw32 libgcc_s_dw2-1.dll wine win32 pei-i386 \
  "compile with MinGW-w64"
# Debian keeps Wine's 64-bit loader off PATH.
check_windows_archive win64 x86_64-w64-mingw32 libgcc_s_seh-1.dll \
  "$(command -v wine64 || echo /usr/lib/wine/wine64)" win64 pei-x86-64 \
  "compile with MinGW-w64 for 64-bit Windows"

echo "--- the README's file sizes"
# Every table of the README whose header is "| file | bytes |" follows a line
# "<!-- sizes: KIND -->" (blank lines between them aside; both may be indented). Each of its
# rows names a file (the first `name` of its first cell) and gives its size in bytes, with blanks
# between the thousands; a row "| together | N |" gives the sum of the rows above it. KIND says
# which files: "win32" (or any other archive's suffix) those of bin/ in
# kivdiagnostics-<version>-KIND.zip, "win32 static runtime" the DLLs of this tree built here for
# that archive's architecture with KIV_WIN32_STATIC_RUNTIME=ON.
# Prints "KIND<TAB>NAME<TAB>BYTES" per row ("together" as NAME for a sum), and
# "UNMARKED<TAB>LINE" for a size table with no marker before it.
readme_sizes() {
  awk '
    /^ *<!-- sizes: .* -->$/ { kind = $0; sub(/^ *<!-- sizes: /, "", kind); sub(/ -->$/, "", kind); next }
    /^ *\| *file *\| *bytes *\|$/ {
      if (kind == "") print "UNMARKED\t" NR
      table = kind; kind = ""; getline; next
    }
    table != "" && /^ *\|/ {
      split($0, cell, "|"); name = cell[2]; bytes = cell[3]
      if (match(name, /`[^`]+`/)) name = substr(name, RSTART + 1, RLENGTH - 2)
      else { gsub(/^ +| +$/, "", name) }
      gsub(/[^0-9]/, "", bytes)
      print table "\t" name "\t" bytes; next
    }
    { table = ""; if ($0 ~ /[^[:space:]]/) kind = "" }
  ' "$root/README.md"
}
# Sets files to the folder that holds the files of KIND, building or unpacking them first (once:
# a KIND that failed fails again at once).
files_of_kind() {
  local kind=$1 arch toolchain build jobs
  files=$work/sizes/$kind
  [ -d "$files" ] && return 0
  [ -e "$files.failed" ] && return 1
  mkdir -p "$work/sizes" && touch "$files.failed"
  case $kind in
    *" static runtime")
      arch=${kind%% *}
      case $arch in
        win32) toolchain=$root/cmake/toolchain-i686-mingw.cmake ;;
        win64) toolchain=$root/cmake/toolchain-x86_64-mingw.cmake ;;
        *) echo "no toolchain for \"$arch\""; return 1 ;;
      esac
      build=$work/sizes-build/$arch-static
      mkdir -p "$build"
      jobs=$(kiv_jobs)
      [ "$jobs" -gt 6 ] && jobs=6
      cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
        -DKIV_WIN32_STATIC_RUNTIME=ON -DKIV_BUILD_TESTS=OFF -DKIV_BUILD_BENCHMARKS=OFF \
        -DKIV_BUILD_TOOLS=OFF >"$build.log" 2>&1 &&
        cmake --build "$build" -j "$jobs" >>"$build.log" 2>&1 &&
        cmake --install "$build" --strip --component runtime --prefix "$build/installed" \
          >>"$build.log" 2>&1 || { tail -n 20 "$build.log"; return 1; }
      ln -s "$build/installed/bin" "$files"
      ;;
    *)
      [ -f "$dist/kivdiagnostics-$version-$kind.zip" ] ||
        { echo "no kivdiagnostics-$version-$kind.zip in $dist"; return 1; }
      mkdir -p "$work/sizes-unpacked/$kind" &&
        unzip -q "$dist/kivdiagnostics-$version-$kind.zip" -d "$work/sizes-unpacked/$kind" &&
        ln -s "$work/sizes-unpacked/$kind/kivdiagnostics-$version-$kind/bin" "$files" || return 1
      ;;
  esac
  rm -f "$files.failed"
}
readme_sizes_hold() {
  local kind name bytes size sum=0 table='' status=0 rows=0 whole=1
  while IFS=$'\t' read -r kind name bytes; do
    if [ "$kind" = UNMARKED ]; then
      echo "README.md:$name: a size table with no \"<!-- sizes: KIND -->\" line before it"
      status=1; continue
    fi
    [ "$kind" = "$table" ] || { table=$kind sum=0 whole=1; }
    rows=$((rows + 1))
    if [ "$name" = together ]; then
      if [ "$whole" = 0 ]; then
        echo "$kind: the sum is not checked, as a row above could not be"
      elif [ "$bytes" = "$sum" ]; then
        echo "$kind: together $sum bytes, as the README says"
      else
        echo "$kind: the README gives $bytes bytes together; the rows above sum to $sum"; status=1
      fi
      continue
    fi
    files_of_kind "$kind" || { status=1 whole=0; continue; }
    if [ ! -f "$files/$name" ]; then
      echo "$kind: the README gives the size of $name, which is not there"; status=1 whole=0
      continue
    fi
    size=$(stat -L -c %s "$files/$name")
    sum=$((sum + size))
    if [ "$size" = "$bytes" ]; then
      printf '%s: %s is %s bytes, as the README says\n' "$kind" "$name" "$size"
    else
      printf '%s: %s is %s bytes; the README says %s\n' "$kind" "$name" "$size" "$bytes"
      status=1
    fi
  done < <(readme_sizes)
  [ "$rows" -gt 0 ] || { echo "the README has no size table"; status=1; }
  return "$status"
}
failed_before=$failed failed=0
check "every size the README's tables give is the size of the file built" readme_sizes_hold
# The figures, also when they hold (a failed check has shown them already).
[ "$failed" = 1 ] || sed 's/^/  /' "$work/check-$checks.log"
failed=$((failed | failed_before))
echo "package checks: $checks run, $([ "$failed" = 0 ] && echo "all passed" || echo "some FAILED")"
exit "$failed"
