#!/usr/bin/env bash
# Checks scripts/test-format in temporary git repositories: it names a file whose changed lines
# clang-format would change (committed on a branch, uncommitted, new and untracked, or, with
# nothing else to compare with, in the last commit), and passes over lines nobody changed,
# removed lines, a renamed file's old lines, ignored files and files that are not C or C++.
# Prints one line per check; exits non-zero when one failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
repo=$work/repo

git_in() {
  git -C "$repo" -c user.name=check -c user.email=check@example.invalid -c commit.gpgsign=false \
    "$@" >/dev/null
}
commit() { git_in add -A && git_in commit -q -m "$1"; }

# expect WHAT STATUS: scripts/test-format on the repository exits with STATUS, its output names
# every file of the array "named" and none of "not_named".
expect() {
  local what=$1 want=$2 status file ok=0
  "$root/scripts/test-format" -C "$repo" >"$work/out" 2>&1
  status=$?
  [ "$status" = "$want" ] || ok=1
  for file in "${named[@]}"; do grep -q -F -- "test-format: $file: " "$work/out" || ok=1; done
  for file in "${not_named[@]}"; do grep -q -F -- "$file" "$work/out" && ok=1; done
  if [ "$ok" = 0 ]; then
    echo "ok      $what"
  else
    echo "FAILED  $what (status $status, expected $want):"
    sed 's/^/        /' "$work/out"
    failed=1
  fi
}

good='int kept = 1;'
bad='int  badly =2;'

# main: one file clang-format leaves alone and one it would change, as older code may be.
mkdir -p "$repo"
git_in init -q -b main
cp "$root/.clang-format" "$repo/"
printf '%s\n' "$good" >"$repo/clean.cpp"
printf '%s\n' "$good" "$bad" "$good" >"$repo/old.h"
commit "main"

git_in checkout -q -b work
printf '%s\n' "$good" "int added = 2;" >"$repo/clean.cpp"
printf '%s\n' "$good" "$bad" "$good" "int also = 3;" >"$repo/old.h"
commit "formatted lines, beside an unformatted one nobody changed"
named=() not_named=(clean.cpp old.h)
expect "a branch's formatted lines pass; an old unformatted line is not the branch's" 0

printf '%s\n' "$good" "int added = 2;" "$bad" >"$repo/clean.cpp"
commit "an unformatted line"
named=(clean.cpp) not_named=(old.h)
expect "an unformatted line committed on the branch is named" 1

printf '%s\n' "$good" "int added = 2;" >"$repo/clean.cpp"
commit "the line formatted"
printf '%s\n' "$good" "$bad" >"$repo/uncommitted.c"
printf 'new.hpp\n' >"$repo/.gitignore"
printf '%s\n' "$bad" >"$repo/new.hpp"
printf '%s\n' "$bad" >"$repo/notes.txt"
named=(uncommitted.c) not_named=(new.hpp notes.txt clean.cpp old.h)
expect "a new untracked file is named; an ignored one and a text file are not" 1

rm "$repo/uncommitted.c"
printf '%s\n' "$good" >"$repo/old.h"
named=() not_named=(old.h)
expect "lines only removed leave nothing to check" 0
printf '%s\n' "$good" "$bad" "$good" "int  also =3;" >"$repo/old.h"
named=(old.h) not_named=()
expect "an uncommitted unformatted line is named" 1

git_in checkout -q old.h
git_in mv old.h moved.h
printf '%s\n' "$good" "$bad" "$good" "int also = 3;" "int moved = 4;" >"$repo/moved.h"
commit "renamed, one line added"
named=() not_named=(moved.h old.h)
expect "a renamed file: only its changed line is checked" 0

# On main with nothing that differs from it, as in a fresh clone: the last commit is checked.
git_in checkout -q main
git_in merge -q --ff-only work
named=() not_named=(moved.h)
expect "nothing differs from main: the last commit's formatted lines pass" 0
printf '%s\n' "$good" "int added = 2;" "$bad" >"$repo/clean.cpp"
commit "an unformatted line on main"
named=(clean.cpp) not_named=()
expect "nothing differs from main: the last commit's unformatted line is named" 1

exit "$failed"
