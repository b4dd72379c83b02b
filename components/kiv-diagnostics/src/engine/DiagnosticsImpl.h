#ifndef KIVDIAGNOSTICS_DIAGNOSTICSIMPL_H
#define KIVDIAGNOSTICS_DIAGNOSTICSIMPL_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Diagnostics.h"
#include "kiv/ThreadPool.h"
#include "store/DiagnosticsData.h"

namespace KIVDiagnostics {

// The engine: owns the store and a one-thread pool. AddRecord hands each record to the pool's
// worker as an AddRecordTask and never waits for the store; the readers and Reset run on the
// caller's thread. Until Initialise completes every operation does nothing.
class DiagnosticsImpl final : public Diagnostics {
 public:
  DiagnosticsImpl() = default;

  // Logs "Initialising.", starts the pool, then creates the store. Later calls return at once;
  // concurrent first calls are serialised, so a host still gets one pool and one store.
  void Initialise() override;
  void Reset() override;
  // Queues the record on the pool's normal queue without waiting, then logs the masked name.
  void AddRecord(RecordType type, SectionID section, const std::string& name,
                 const std::string& value, unsigned int format, const std::string& task,
                 const std::string& cred) override;
  std::string GetDiagnosticsHTML(DiagnosticsType type) override;
  std::vector<std::shared_ptr<SectionMap>> GetDiagnosticsData() override;

  // Waits until every task queued before the call has run, or timeoutMs passed. True when they
  // have (or nothing can be queued yet).
  bool WaitForPendingRecords(unsigned int timeoutMs);

  // In the child of a fork: keeps the engine that an earlier fork left behind reachable.
  void SetLeftBehind(DiagnosticsImpl* engine) { leftBehindBefore = engine; }

 private:
  // Written only by Initialise, under initMutex, before initialised is published (release);
  // read by the other operations after they saw initialised set (acquire).
  std::shared_ptr<DiagnosticsData> diagnosticsData;
  std::shared_ptr<kiv::ThreadPool> threadPool;
  std::atomic<bool> initialised{false};
  std::mutex initMutex;  // serialises Initialise only; no other operation takes it
  DiagnosticsImpl* leftBehindBefore = nullptr;  // see SetLeftBehind; never followed
};

}  // namespace KIVDiagnostics

#endif  // KIVDIAGNOSTICS_DIAGNOSTICSIMPL_H
