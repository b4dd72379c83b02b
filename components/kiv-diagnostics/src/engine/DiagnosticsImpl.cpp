#include "engine/DiagnosticsImpl.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <utility>

#include "engine/AddRecordTask.h"
#include "kivlogger/kivlogger.h"

namespace KIVDiagnostics {
namespace {

constexpr int kLogLevel = 4;
const char* const kLoggerName = "kiv.diagnostics";
const char* const kPoolName = "kiv-diagnostic";
constexpr std::uint32_t kPoolThreads = 1;
constexpr std::uint32_t kIdleTimeoutSeconds = 60;

// Looked up once, by the first Initialise, under its lock.
void* logger = nullptr;

}  // namespace

void DiagnosticsImpl::Initialise() {
  std::lock_guard<std::mutex> guard(initMutex);
  if (initialised.load(std::memory_order_acquire)) return;
  if (logger == nullptr) logger = KIVLog_getKIVLogger(kLoggerName);
  // Hosts find this line in their logs by file and line, so it stays on line 32; the
  // static_assert on the same line fails the build if an edit above moves it.
  // clang-format off
  KIVLog(logger, kLogLevel, __FILE__, __LINE__, "KIVDiagnostics::DiagnosticsImpl::Initialise", "Initialising."); static_assert(__LINE__ == 32, "the Initialise log line moved");
  // clang-format on
  // The pool comes first, so its thread is running before the first record can arrive.
  threadPool = std::make_shared<kiv::ThreadPool>(kPoolThreads, kPoolThreads, std::string(kPoolName),
                                                 kIdleTimeoutSeconds);
  diagnosticsData = std::make_shared<DiagnosticsData>();
  initialised.store(true, std::memory_order_release);
}

void DiagnosticsImpl::Reset() {
  if (!initialised.load(std::memory_order_acquire)) return;
  diagnosticsData->Reset();
}

void DiagnosticsImpl::AddRecord(RecordType type, SectionID section, const std::string& name,
                                const std::string& value, unsigned int format,
                                const std::string& task, const std::string& cred) {
  if (!initialised.load(std::memory_order_acquire)) return;
  std::shared_ptr<kiv::Task> addTask =
      AddRecordTask::Create(diagnosticsData, type, section, name, value, format, task, cred);
  // Only the masked name is logged, as an argument, never as the format. Masked before queueing:
  // a call that throws has queued nothing. The worker may store the record before the line.
  const std::string maskedName = KIVLogger_replacePIIData(name);
  threadPool->enqueue(std::move(addTask), false, false);
  // clang-format off
  KIVLog(logger, kLogLevel, __FILE__, __LINE__, "KIVDiagnostics::DiagnosticsImpl::AddRecord", "Add record task enqueued: %s", maskedName.c_str()); static_assert(__LINE__ == 57, "the AddRecord log line moved");
  // clang-format on
}

std::string DiagnosticsImpl::GetDiagnosticsHTML(DiagnosticsType /*type*/) {
  std::string result;
  if (initialised.load(std::memory_order_acquire)) result = diagnosticsData->GetHTML();
  return result;
}

std::vector<std::shared_ptr<SectionMap>> DiagnosticsImpl::GetDiagnosticsData() {
  if (!initialised.load(std::memory_order_acquire)) return {};
  return diagnosticsData->GetData();
}

namespace {

// Runs after every task queued before it (the pool has one thread and one FIFO queue for these
// tasks) and signals its waiter. The state is shared, so a waiter that gave up leaves nothing
// dangling for the worker.
struct FlushState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;  // guarded by mutex
};

class FlushTask : public kiv::Task {
 public:
  explicit FlushTask(std::shared_ptr<FlushState> state) : state(std::move(state)) {}
  void run() override {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->cv.notify_all();
  }

 private:
  std::shared_ptr<FlushState> state;
};

}  // namespace

bool DiagnosticsImpl::WaitForPendingRecords(unsigned int timeoutMs) {
  if (!initialised.load(std::memory_order_acquire)) return true;
  auto state = std::make_shared<FlushState>();
  threadPool->enqueue(std::make_shared<FlushTask>(state), false, false);
  std::unique_lock<std::mutex> lock(state->mutex);
  return state->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return state->done; });
}

}  // namespace KIVDiagnostics
