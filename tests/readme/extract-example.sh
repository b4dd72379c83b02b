#!/usr/bin/env bash
# Prints the fenced block that follows the line "<!-- KIND: NAME -->" in a Markdown file, without
# its fences; fails when there is none. KIND is "example" (a program or shell lines) or "output"
# (what the example prints).
#   extract-example.sh README.md example first.c > first.c
set -euo pipefail
if [ "$#" -ne 3 ]; then
  echo "usage: $0 FILE KIND NAME" >&2
  exit 2
fi
awk -v marker="<!-- $2: $3 -->" '
  found == 0 && $0 == marker { found = 1; next }
  found == 1 { if ($0 ~ /^```/) { found = 2; next } else { exit 1 } }
  found == 2 { if ($0 ~ /^```$/) { found = 3; exit } print }
  END { exit found == 3 ? 0 : 1 }
' "$1" || { echo "$1: no fenced block after <!-- $2: $3 -->" >&2; exit 1; }
