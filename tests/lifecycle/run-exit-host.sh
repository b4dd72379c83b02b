#!/usr/bin/env bash
# Runs ExitHost RUNS times; every run must read a whole page at exit and end with status 0.
set -uo pipefail
host=$1 library=$2 runs=${3:-50}
failed=0
for ((i = 1; i <= runs; ++i)); do
  output=$(timeout 120 "$host" "$library" 2>&1)
  status=$?
  if [ "$status" != 0 ] || ! grep -q '^page read at exit$' <<<"$output"; then
    echo "run $i: status $status"
    echo "$output" | tail -n 30
    failed=$((failed + 1))
  fi
done
echo "$runs runs, $failed failed"
[ "$failed" = 0 ]
