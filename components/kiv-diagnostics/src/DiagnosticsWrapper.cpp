// The exported functions: each forwards to the process-wide engine and holds no logic of its own.
#include "kivdiagnostics/DiagnosticsWrapper.h"

#include "DiagnosticsImpl.h"

namespace KIVDiagnostics {
namespace {

DiagnosticsImpl& Engine() {
  // Created by the first call on any thread (a function-local static is initialised once, and
  // concurrent first callers wait for it); never destroyed, so the worker thread may outlive
  // static destruction at process exit without touching a dead engine.
  static DiagnosticsImpl* const instance = new DiagnosticsImpl();
  return *instance;
}

}  // namespace

Diagnostics& GetDiagnostics() { return Engine(); }

void DiagnosticsWrapper::AddRecord(RecordType type, SectionID section, const std::string& name,
                                   const std::string& value, unsigned int format,
                                   const std::string& task, const std::string& cred) {
  GetDiagnostics().AddRecord(type, section, name, value, format, task, cred);
}

std::vector<std::shared_ptr<std::map<std::string, std::shared_ptr<Record>>>>
DiagnosticsWrapper::GetDiagnosticsData() {
  return GetDiagnostics().GetDiagnosticsData();
}

std::string DiagnosticsWrapper::GetDiagnosticsHTML(DiagnosticsType type) {
  return GetDiagnostics().GetDiagnosticsHTML(type);
}

void DiagnosticsWrapper::Initialise() { GetDiagnostics().Initialise(); }

void DiagnosticsWrapper::Reset() { GetDiagnostics().Reset(); }

bool WaitForPendingRecords(unsigned int timeoutMs) {
  return Engine().WaitForPendingRecords(timeoutMs);
}

}  // namespace KIVDiagnostics
