#!/usr/bin/env bash
# changelog.sh CHANGELOG.md SOURCE VERSION MAINTAINER OUTPUT: writes CHANGELOG.md to OUTPUT as a
# Debian changelog (the form of /usr/share/doc/<package>/changelog.gz in a native package), one
# entry per version, newest first. "## [x.y.z] - YYYY-MM-DD" becomes the entry of x.y.z dated
# that day; "## [Unreleased]" becomes the entry of VERSION (a "~" version such as 1.1.0~dev),
# dated by SOURCE_DATE_EPOCH when it is set and otherwise now, and is left out when VERSION has
# no "~" (a release: its entries stand under its number then). Every list item and paragraph is
# one "  * " item wrapped under 80 columns; "### Added" and the like become "  [ Added ]".
set -euo pipefail
if [ "$#" -ne 5 ]; then
  echo "usage: $0 CHANGELOG.md SOURCE VERSION MAINTAINER OUTPUT" >&2
  exit 2
fi
changelog=$1 source=$2 version=$3 maintainer=$4
exec >"$5"

# The sections' items, one a line: "VERSION<TAB>DATE" to start an entry, "HEAD<TAB>title",
# "ITEM<TAB>text" (a list item or a paragraph, its lines joined). Text before the first section
# (the changelog's own introduction) is left out.
items() {
  awk '
    function flush() { if (text != "") print "ITEM\t" text; text = "" }
    /^## \[/ {
      flush()
      v = $0; sub(/^## \[/, "", v); d = v; sub(/\].*/, "", v)
      if (d ~ /\] - [0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]/) sub(/.*\] - /, "", d)
      else d = ""
      print "VERSION\t" v "\t" d; inside = 1; next
    }
    !inside { next }
    /^### / { flush(); h = $0; sub(/^### /, "", h); print "HEAD\t" h; next }
    /^[[:space:]]*$/ { flush(); next }
    /^- / { flush(); text = substr($0, 3); next }
    { line = $0; sub(/^[[:space:]]+/, "", line); text = (text == "" ? line : text " " line) }
    END { flush() }
  ' "$changelog"
}

# Ends the entry that is open, if any.
trailer() { [ -n "${1:-}" ] && printf '\n -- %s  %s\n\n' "$maintainer" "$1"; return 0; }

open_date='' skipping=0 written=0
while IFS=$'\t' read -r kind a b; do
  case $kind in
    VERSION)
      trailer "$open_date"
      open_date='' skipping=0
      if [ "$a" = Unreleased ]; then
        case $version in *~*) ;; *) skipping=1; continue ;; esac
        entry=$version
        open_date=$(date -u -R ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"})
      else
        [ -n "$b" ] || { echo "$changelog: the section of $a has no date" >&2; exit 1; }
        entry=$a
        open_date=$(date -u -R -d "$b")
      fi
      printf '%s (%s) unstable; urgency=medium\n' "$source" "$entry"
      written=1 first_line=1
      ;;
    HEAD)
      [ "$skipping" = 1 ] && continue
      printf '\n  [ %s ]\n' "$a"
      first_line=0
      ;;
    ITEM)
      [ "$skipping" = 1 ] && continue
      [ "$first_line" = 1 ] && echo
      first_line=0
      # Markdown's backticks and links mean nothing in a Debian changelog.
      text=$(sed -e 's/`//g' -e 's/\[\([^]]*\)\]([^)]*)/\1/g' <<<"$a")
      fold -s -w 74 <<<"$text" | sed -e 's/ *$//' -e '1s/^/  * /' -e '2,$s/^/    /'
      ;;
  esac
done < <(items)
trailer "$open_date"
[ "$written" = 1 ] || { echo "$changelog: no version section" >&2; exit 1; }
