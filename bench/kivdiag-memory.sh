#!/usr/bin/env bash
# Peak memory of kivdiag on a large input: a scripted measurement, not a test (it judges nothing).
#
#   bench/kivdiag-memory.sh KIVDIAG [RECORDS]
#
# Writes RECORDS (default 2000000) records of the shape of the sample's into a temporary folder,
# then runs KIVDIAG on them for the page and for --data, and
# prints the peak resident set size of each run (GNU time's "Maximum resident set size") beside
# the input's size. The figures are in bench/README.md.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
. "$root/scripts/lib.sh"
kiv_ensure_packages time python3

kivdiag=${1:?usage: bench/kivdiag-memory.sh KIVDIAG [RECORDS]}
records=${2:-2000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$records" >"$work/in.jsonl" <<'EOF'
import sys
n = int(sys.argv[1])
out = sys.stdout
for i in range(n):
    out.write('{"type":%d,"section":%d,"name":"record-%d","value":"https://host-%d.example.com/'
              'service/path?query=%d;second item %d","format":3,"task":"task-%d"}\n'
              % (i % 3, i % 12, i, i, i, i, i))
EOF
input_mb=$(( $(stat -c %s "$work/in.jsonl") / 1000000 ))
echo "input: $records records, $input_mb MB"

measure() {  # measure LABEL ARGS...
  local label=$1
  shift
  /usr/bin/time -f '%M' -o "$work/peak" "$kivdiag" "$@" "$work/in.jsonl" 2>/dev/null >/dev/null
  local kb
  kb=$(tail -n 1 "$work/peak")
  awk -v label="$label" -v kb="$kb" -v mb="$input_mb" \
    'BEGIN { printf "%-18s peak %5d MB (%.1f times the input)\n", label, kb / 1000, kb / 1000 / mb }'
}
measure "page, 1 thread" -o "$work/out.html"
measure "--data, 1 thread" --data -o "$work/out.json"
