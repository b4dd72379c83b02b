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
exit "$failed"
