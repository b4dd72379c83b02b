// The exported functions: each forwards to the process-wide engine and holds no logic of its own.
#include "kivdiagnostics/DiagnosticsWrapper.h"

#include <atomic>

#include "engine/DiagnosticsImpl.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace KIVDiagnostics {
namespace {

// The engine in use: created by the first call on any thread and never destroyed, so the worker
// thread may outlive static destruction at process exit without touching a dead engine.
std::atomic<DiagnosticsImpl*> current{nullptr};

#if !defined(_WIN32)
// In the child of a fork the engine's worker thread is missing, and its locks may be held by
// threads the child does not have. The child therefore leaves that engine behind untouched and
// starts from a new one, not initialised, that the first call creates. Engines left behind stay
// reachable through this chain (they are never destroyed, like the engine itself).
DiagnosticsImpl* leftBehind = nullptr;

void LeaveEngineBehindInChild() {
  // The child has one thread, the one that forked, and it is outside every engine call here.
  DiagnosticsImpl* engine = current.exchange(nullptr);
  if (engine != nullptr) {
    engine->SetLeftBehind(leftBehind);
    leftBehind = engine;
  }
}

// Registered when the library is loaded, before any thread can call it. Registering on the first
// call would run inside that call's static guard: a fork from another thread between the
// registration and the guard's release gave the child a guard held for good by a thread it does
// not have. The library stays loaded once it is (linked -z nodelete), so the handler never
// outlives its code.
[[maybe_unused]] const int forkHandlerRegistered =
    pthread_atfork(nullptr, nullptr, &LeaveEngineBehindInChild);
#else
// The worker runs the library's code for the rest of the process, so the library pins itself
// the first time it starts an engine: a host's FreeLibrary then leaves it loaded and initialised,
// and a later LoadLibrary finds the same one. Failing to pin changes nothing else.
void PinLibrary() {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&PinLibrary), &self);
}
#endif

DiagnosticsImpl& Engine() {
  DiagnosticsImpl* engine = current.load(std::memory_order_acquire);
  if (engine != nullptr) return *engine;
#if defined(_WIN32)
  PinLibrary();
#endif
  // Concurrent first callers may each make one; the first to publish wins, the others delete
  // theirs (a new engine has no thread and no store yet). A failed allocation leaves the
  // exported call, and the next call tries again.
  auto* fresh = new DiagnosticsImpl();
  if (current.compare_exchange_strong(engine, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *engine;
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
