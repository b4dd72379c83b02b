#!/usr/bin/env bash
# run-and-compare.sh EXPECTED COMMAND [ARGUMENTS...]: runs the command and fails unless it exits
# with 0 and its standard output is byte for byte the contents of EXPECTED; shows the difference.
set -uo pipefail
expected=$1
shift
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
"$@" >"$actual"
status=$?
if [ "$status" != 0 ]; then
  echo "$* exited with status $status after printing:"
  cat "$actual"
  exit 1
fi
if ! cmp -s "$expected" "$actual"; then
  echo "$* printed other than the README says (- README, + printed):"
  diff -u "$expected" "$actual" | tail -n +3
  exit 1
fi
echo "printed what the README says:"
cat "$actual"
