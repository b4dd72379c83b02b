#!/usr/bin/env bash
# run-shell-example.sh LINES EXPECTED KIVDIAG-DIR: runs the README's kivdiag lines with bash (-e,
# pipefail) in a new temporary folder, with the kivdiag of KIVDIAG-DIR first on PATH, and fails
# unless they succeed and print (standard output and error together) exactly EXPECTED. HOME is
# an empty folder, so that the lines' own PATH entry for a prefix in HOME finds no other kivdiag.
set -uo pipefail
lines=$1 expected=$2 tooldir=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/home" "$work/run" && cd "$work/run" || exit 1
HOME=$work/home PATH="$tooldir:$PATH" "$here/run-and-compare.sh" "$expected" \
  bash -c 'bash -e -o pipefail "$1" 2>&1' run-shell-example "$lines"
