#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest, gtest_discover_tests and try_run: the emulator of
# the cross builds (cmake/KivMingwToolchain.cmake), WINE being Wine's 32-bit or 64-bit loader.
# Usage: run-under-wine.sh WINE PROGRAM ARGS...
#
# Wine 8's 32-bit loader has a race at process exit: the Unix thread that started the process runs
# exit() while the program's own thread is still in its last server call; a signal that reaches
# that thread then finds the C library's thread data gone, and the whole Wine process dies of
# SIGSEGV after the program has finished (a few runs in a thousand on a loaded machine, always
# after the program's last line). A fault in the program itself does not look like that: Wine
# turns it into an exception and the program exits with a status of its own (an access violation
# ends it with 5, a stack overflow with 253); only a program that wrecks its own stack pointer
# takes Wine down with it, and such a program fails the same way when it runs again. So a run
# that Wine's process ends with SIGSEGV is run again, at most twice, and says so on standard
# error. Wine also ends a process whose connection to its server breaks, with "wine client
# error:" on standard error and status 1 (seen once in a few thousand runs on a loaded machine,
# before the program printed anything); that message is Wine's own, never a test's, so such a run
# is run again too. Any other status is the program's and is passed on as it is.
#
# A test list (--gtest_list_tests) is kept back until its run has ended, so that a run that was
# started again cannot list the tests twice.
set -u
if [ "$#" -lt 2 ]; then
  echo "usage: $0 WINE PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
wine=$1
shift

listing=0
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && listing=1
done
errors=$(mktemp) || exit 1
listed=
if [ "$listing" = 1 ]; then
  listed=$(mktemp) || exit 1
fi
trap 'rm -f "$errors" ${listed:+"$listed"}' EXIT

runs=3
for run in $(seq 1 "$runs"); do
  # Standard error goes on to ours as it comes, and into a file to look for Wine's own message.
  if [ "$listing" = 1 ]; then exec 3>"$listed"; else exec 3>&1; fi
  "$wine" "$@" 2>&1 >&3 3>&- | tee "$errors" >&2
  status=${PIPESTATUS[0]}
  exec 3>&-
  [ "$run" -lt "$runs" ] || break
  # 139 = 128 + SIGSEGV: the shell's status for a process ended by that signal.
  if [ "$status" = 139 ]; then
    why="Wine died of SIGSEGV (status 139)"
  elif [ "$status" != 0 ] && grep -q '^wine client error:' "$errors"; then
    why="Wine lost its server connection (status $status)"
  else
    break
  fi
  echo "run-under-wine: $why running $1; running it again ($((run + 1)) of $runs)" >&2
done
[ "$listing" = 1 ] && cat "$listed"
exit "$status"
