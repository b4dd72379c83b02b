#!/usr/bin/env bash
# Fails when a shared library exports a symbol beyond its public interface.
set -euo pipefail
diag=$1 logger=$2
status=0
check() {
  local lib=$1 allowed=$2
  local extra
  extra=$(nm -D --defined-only "$lib" | awk '{print $3}' | c++filt | grep -v -E "$allowed" || true)
  if [ -n "$extra" ]; then
    echo "$lib exports more than its interface:"; echo "$extra"; status=1
  fi
  echo "$lib: $(nm -D --defined-only "$lib" | wc -l) exported symbols"
}
check "$diag" '^KIVDiagnostics::(DiagnosticsWrapper::(AddRecord|GetDiagnosticsData|GetDiagnosticsHTML|Initialise|Reset)\(|WaitForPendingRecords\()'
check "$logger" '^(KIVLog|KIVLog_[A-Za-z]+|KIVLogger_replacePIIData\(.*)$'
readelf -d "$diag" | grep -q 'SONAME.*libkivdiagnostics\.so\.[0-9]' || { echo "no versioned SONAME"; status=1; }
readelf -d "$diag" | grep -q 'NEEDED.*libkivlogger' || { echo "kivdiagnostics does not link kivlogger dynamically"; status=1; }
if readelf -d "$diag" | grep -q SYMBOLIC; then echo "kivdiagnostics is linked -Bsymbolic"; status=1; fi
exit $status
