#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest, gtest_discover_tests and try_run: the emulator of
# the cross build (cmake/toolchain-i686-mingw.cmake). Usage: run-under-wine.sh WINE PROGRAM ARGS...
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
# error; any other status is the program's and is passed on as it is.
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
if [ "$listing" = 1 ]; then
  listed=$(mktemp) || exit 1
  trap 'rm -f "$listed"' EXIT
fi

runs=3
for run in $(seq 1 "$runs"); do
  if [ "$listing" = 1 ]; then
    "$wine" "$@" >"$listed"
  else
    "$wine" "$@"
  fi
  status=$?
  # 139 = 128 + SIGSEGV: the shell's status for a process ended by that signal.
  [ "$status" = 139 ] && [ "$run" -lt "$runs" ] || break
  echo "run-under-wine: Wine died of SIGSEGV (status 139) running $1;" \
    "running it again ($((run + 1)) of $runs)" >&2
done
[ "$listing" = 1 ] && cat "$listed"
exit "$status"
