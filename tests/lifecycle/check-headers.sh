#!/usr/bin/env bash
# Compiles the public headers as a strict host does, included with -I (not -isystem, which would
# hide their warnings): the C++ headers under g++ and clang++ with every warning an error, the C
# header also as C99 under gcc and clang. Usage: check-headers.sh INCLUDE-DIR...
set -uo pipefail
includes=()
for dir in "$@"; do includes+=("-I$dir"); done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/host.cpp" <<'CPP'
#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivdiagnostics/kivdiagnostics.h"
#include "kivdiagnostics/Version.h"
#include "kivlogger/KivLogControl.h"
#include "kivlogger/kivlogger.h"
int main() {
  const KIVDiagnostics::Record record(KIVDiagnostics::Warning, "value", KIVDiagnostics::List,
                                      "task", "cred");
  return record.format == 1u && KIVDIAGNOSTICS_VERSION_MAJOR >= 0 ? 0 : 1;
}
CPP
cat >"$work/host.c" <<'C'
#include "kivdiagnostics/kivdiagnostics.h"
#include "kivdiagnostics/Version.h"
int main(void) {
  kivdiagnostics_record record = {0, 0, 0u, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  return record.format == 0u && KIVDIAGNOSTICS_VERSION_MAJOR >= 0 ? 0 : 1;
}
C
cxxflags=(-std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wold-style-cast -Wnon-virtual-dtor -Wzero-as-null-pointer-constant -Werror -fsyntax-only)
cflags=(-std=c99 -Wall -Wextra -pedantic -Wshadow -Wconversion -Wstrict-prototypes -Werror
  -fsyntax-only)
status=0
# compile COMPILER SOURCE WHAT FLAG...: compiles SOURCE, says WHAT compiled, or fails the check.
compile() {
  local compiler=$1 source=$2 what=$3
  shift 3
  command -v "$compiler" >/dev/null || { echo "missing $compiler"; status=1; return; }
  if "$compiler" "$@" "${includes[@]}" "$source"; then
    echo "$compiler: $what with every warning an error"
  else
    status=1
  fi
}
for compiler in g++ clang++; do
  compile "$compiler" "$work/host.cpp" "the C++ and C headers compile" "${cxxflags[@]}"
done
for compiler in gcc clang; do
  compile "$compiler" "$work/host.c" "the C header compiles as C99" "${cflags[@]}"
done
exit $status
