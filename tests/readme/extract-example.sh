#!/usr/bin/env bash
# Prints the fenced block that follows the line "<!-- KIND: NAME -->" in a Markdown file, without
# its fences and without the indentation of its fence (a block inside a list item is indented);
# fails when there is none. KIND is "example" (a program or shell lines) or "output" (what the
# example prints).
#   extract-example.sh README.md example first.c > first.c
set -euo pipefail
if [ "$#" -ne 3 ]; then
  echo "usage: $0 FILE KIND NAME" >&2
  exit 2
fi
awk -v marker="<!-- $2: $3 -->" '
  function trimmed(line) { sub(/^[ ]+/, "", line); return line }
  found == 0 && trimmed($0) == marker { found = 1; next }
  found == 1 {
    if (trimmed($0) !~ /^```/) exit 1
    match($0, /^[ ]*/); indent = RLENGTH; found = 2; next
  }
  found == 2 {
    if (trimmed($0) == "```") { found = 3; exit }
    print substr($0, 1, indent) ~ /^[ ]*$/ ? substr($0, indent + 1) : $0
  }
  END { exit found == 3 ? 0 : 1 }
' "$1" || { echo "$1: no fenced block after <!-- $2: $3 -->" >&2; exit 1; }
