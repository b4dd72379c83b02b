#!/usr/bin/env bash
# run-shell-example.sh LINES EXPECTED KIVDIAG-DIR: runs the README's kivdiag lines with bash (-e,
# pipefail) in a new temporary folder, with the kivdiag of KIVDIAG-DIR first on PATH, and fails
# unless they succeed and print (standard output and error together) exactly EXPECTED.
set -uo pipefail
lines=$1 expected=$2 tooldir=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
PATH="$tooldir:$PATH" bash -e -o pipefail "$lines" >"$work/.printed" 2>&1
status=$?
if [ "$status" != 0 ]; then
  echo "the README's kivdiag lines failed with status $status after printing:"
  cat "$work/.printed"
  exit 1
fi
if ! cmp -s "$expected" "$work/.printed"; then
  echo "the README's kivdiag lines printed other than it says (- README, + printed):"
  diff -u "$expected" "$work/.printed" | tail -n +3
  exit 1
fi
echo "printed what the README says; the folder then held: $(ls "$work" | tr '\n' ' ')"
