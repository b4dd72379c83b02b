#!/usr/bin/env bash
# Checks that scripts/package refuses, before it builds anything and leaving its output folder
# as it was, a folder that already holds files (without --clean) and a machine that lacks one of
# its tools. Prints one line per check; exits non-zero when one failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# expect_refusal WHAT COMMAND...: the command exits with 1 and its output matches every extended
# regular expression of the array "says".
expect_refusal() {
  local what=$1 status pattern ok
  shift
  "$@" >"$work/out" 2>&1
  status=$?
  ok=0
  [ "$status" = 1 ] || ok=1
  for pattern in "${says[@]}"; do grep -q -E -- "$pattern" "$work/out" || ok=1; done
  if [ "$ok" = 0 ]; then
    echo "ok      $what"
  else
    echo "FAILED  $what (status $status):"
    sed 's/^/        /' "$work/out"
    failed=1
  fi
}

# A folder holding an earlier run's file: refused, and the file is still there, unchanged.
mkdir -p "$work/dist"
echo "an earlier package" >"$work/dist/libkivdiagnostics1_0.9.0_amd64.deb"
says=('already holds files' 'libkivdiagnostics1_0\.9\.0_amd64\.deb' '--clean')
expect_refusal "a dist folder that holds files is refused without --clean" \
  "$root/scripts/package" -o "$work/dist"
if [ "$(ls "$work/dist")" != libkivdiagnostics1_0.9.0_amd64.deb ] ||
  [ "$(cat "$work/dist/libkivdiagnostics1_0.9.0_amd64.deb")" != "an earlier package" ]; then
  echo "FAILED  the refused dist folder was changed: $(ls -A "$work/dist")"
  failed=1
else
  echo "ok      and left as it was"
fi

# A PATH without help2man (and so without the manual page): refused before any build, naming
# the Debian package to install, and no output folder made.
mkdir -p "$work/bin"
for dir in ${PATH//:/ }; do
  for tool in "$dir"/*; do
    name=$(basename "$tool")
    [ "$name" = help2man ] && continue
    [ -e "$work/bin/$name" ] || ln -s "$tool" "$work/bin/$name" 2>/dev/null
  done
done
says=('missing tools, nothing was built' 'help2man \(for help2man\)' 'apt-get install help2man')
expect_refusal "a missing tool is named with its Debian package, before anything is built" \
  env PATH="$work/bin" "$root/scripts/package" -o "$work/new-dist"
if [ -e "$work/new-dist" ]; then
  echo "FAILED  the refused run made its output folder"
  failed=1
else
  echo "ok      and no output folder was made"
fi

# A version that the changelog does not agree with (README.md, "Versioning"): refused before any
# build. Each case runs scripts/package from a copy of the tree's scripts with its own
# CMakeLists.txt and CHANGELOG.md.
# version_case NAME LABEL CHANGELOG-TEXT: a tree in $work/NAME whose CMakeLists.txt has the
# project's number and the label LABEL, and whose changelog is the text.
number=$(sed -n 's/^project(kivdiagnostics VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
version_case() {
  mkdir -p "$work/$1/scripts"
  cp "$root/scripts/package" "$root/scripts/lib.sh" "$work/$1/scripts/"
  sed "s/^set(KIV_VERSION_LABEL .*)\$/set(KIV_VERSION_LABEL $2)/" "$root/CMakeLists.txt" \
    >"$work/$1/CMakeLists.txt"
  printf '# Changelog\n\n%s\n' "$3" >"$work/$1/CHANGELOG.md"
}
version_case unreleased-release '""' $'## [Unreleased]\n\n- a change'
says=("no section \"## \\[$number\\] - YYYY-MM-DD\"" 'Unreleased')
expect_refusal "a release whose changes still stand under \"Unreleased\" only is refused" \
  "$work/unreleased-release/scripts/package" -o "$work/unreleased-release/dist"
version_case left-behind '""' $'## [Unreleased]\n\n- a change\n\n## ['"$number"$'] - 2027-01-04\n\n- another'
says=('still has changes under "Unreleased"')
expect_refusal "a release that leaves changes under \"Unreleased\" is refused" \
  "$work/left-behind/scripts/package" -o "$work/left-behind/dist"
version_case released-dev dev $'## [Unreleased]\n\n## ['"$number"$'] - 2027-01-04\n\n- a change'
says=("has a section of $number" "$number~dev")
expect_refusal "a tree on its way to a number that is already released is refused" \
  "$work/released-dev/scripts/package" -o "$work/released-dev/dist"
for case in unreleased-release left-behind released-dev; do
  if [ -e "$work/$case/dist" ] || [ -e "$work/$case/build" ]; then
    echo "FAILED  the refused run of $case made its output or build folder"
    failed=1
  fi
done
exit "$failed"
