#!/usr/bin/env bash
# Fails when a shared library exports a symbol beyond its public interface.
set -euo pipefail
diag=$1 logger=$2 major=${3:-[0-9]+}
status=0
check() {
  local lib=$1 allowed=$2 wanted=$3
  local extra count
  extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | grep -v -E "$allowed" || true)
  if [ -n "$extra" ]; then
    echo "$lib exports more than its interface:"; echo "$extra"; status=1
  fi
  count=$(nm -D --defined-only "$lib" | wc -l)
  echo "$lib: $count exported symbols"
  [ "$count" -ge "$wanted" ] || { echo "$lib: expected at least $wanted"; status=1; }
}
check "$diag" '^(KIVDiagnostics::(DiagnosticsWrapper::(AddRecord|GetDiagnosticsData|GetDiagnosticsHTML|Initialise|Reset)(\[abi:cxx11\])?\(|WaitForPendingRecords\()|kivdiagnostics_(initialise|add_record|get_html|get_data|reset|wait_for_pending_records|free|version)$)' 14
# Each function of the two public headers, not only nothing beyond them.
diag_exports=$(nm -D --defined-only "$diag" | awk '{print $3}' | c++filt | sed 's/\[abi:[^]]*\]//g')
for name in KIVDiagnostics::DiagnosticsWrapper::AddRecord KIVDiagnostics::DiagnosticsWrapper::GetDiagnosticsData \
  KIVDiagnostics::DiagnosticsWrapper::GetDiagnosticsHTML KIVDiagnostics::DiagnosticsWrapper::Initialise \
  KIVDiagnostics::DiagnosticsWrapper::Reset KIVDiagnostics::WaitForPendingRecords; do
  grep -q -F "$name(" <<<"$diag_exports" || { echo "$diag does not export $name"; status=1; }
done
for name in initialise add_record get_html get_data reset wait_for_pending_records free version; do
  grep -q -x "kivdiagnostics_$name" <<<"$diag_exports" ||
    { echo "$diag does not export kivdiagnostics_$name"; status=1; }
done
check "$logger" '^(KIVLog|KIVLog_[A-Za-z]+|KIVLogger_replacePIIData\(.*)$' 3
# The SONAME carries the project's major version, for both libraries.
readelf -d "$diag" | grep -q -E "SONAME.*\[libkivdiagnostics\.so\.$major\]" ||
  { echo "no SONAME libkivdiagnostics.so.$major"; status=1; }
readelf -d "$logger" | grep -q -E "SONAME.*\[libkivlogger\.so\.$major\]" ||
  { echo "no SONAME libkivlogger.so.$major"; status=1; }
readelf -d "$diag" | grep -q 'NEEDED.*libkivlogger' || { echo "kivdiagnostics does not link kivlogger dynamically"; status=1; }
if readelf -d "$diag" | grep -q SYMBOLIC; then echo "kivdiagnostics is linked -Bsymbolic"; status=1; fi
# Both stay loaded once loaded: a host's dlclose must not unmap the worker's code.
for lib in "$diag" "$logger"; do
  readelf -d "$lib" | grep -q 'FLAGS_1.*NODELETE' || { echo "$lib is not linked -z nodelete"; status=1; }
done
# No function-local static with a guard in either library: a fork while another thread holds a
# guard leaves it held for good in the child. And nothing of kivdiagnostics is destroyed at exit
# (the logger registers one exit handler, the flush of its buffered lines, on purpose).
for lib in "$diag" "$logger"; do
  if nm -D -u "$lib" | grep -q -w '__cxa_guard_acquire'; then
    echo "$lib has a function-local static with a guard"; status=1
  fi
done
if nm -D -u "$diag" | grep -q -w -E '__cxa_atexit|atexit'; then
  echo "$diag registers something to destroy or run at exit"; status=1
fi
exit $status
