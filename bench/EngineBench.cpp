// The engine's AddRecord as its callers feel it, beside the floor (making and freeing the task
// with its four string copies) and a textbook hand-off (std::mutex + std::condition_variable +
// std::deque of tasks carrying the same four copies) measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TextbookWorker.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/KivLogControl.h"
#include "kivlogger/kivlogger.h"

namespace {

using namespace KIVDiagnostics;

constexpr int kKeys = 1000;
// Bounded per-thread iteration counts keep the queue (and memory) finite when producers
// outrun the worker; every figure is per call, so the count only sets the sample size.
constexpr benchmark::IterationCount kCallsPerThread = 100000;

// Four ~30-byte texts, as a client's records carry them.
struct Texts {
  std::vector<std::string> names;
  std::string value = "sip:registrar.example.com;transport=tls";
  std::string task = "task-0123456789abcdefghijklmnop";
  std::string cred = "cred-0123456789abcdefghijklmnop";
  Texts() {
    for (int i = 0; i < kKeys; ++i) names.push_back("discovery.record.number." + std::to_string(i));
  }
};
const Texts& texts() {
  static const Texts t;
  return t;
}

// Counts what the textbook worker has handled; callers poll it.
struct Handled {
  std::atomic<std::uint64_t> count{0};
  std::uint64_t get() const { return count.load(std::memory_order_acquire); }
  void waitFor(std::uint64_t total) const {
    while (get() < total) std::this_thread::yield();
  }
};
// A record as the textbook hand-off carries it: four copies of the caller's texts.
struct TextbookTask {
  TextbookTask(const std::string& name, const std::string& value, const std::string& task,
               const std::string& cred)
      : name(name), value(value), task(task), cred(cred) {}
  std::string name, value, task, cred;
};
struct Bump {
  Handled* handled;
  void operator()(const TextbookTask& item) const {
    benchmark::DoNotOptimize(item.name.size());
    handled->count.fetch_add(1, std::memory_order_release);
  }
};
using TextbookWorker = kivbench::TextbookWorker<TextbookTask, Bump>;

void initialiseOnce() {
  static const bool done = [] {
    DiagnosticsWrapper::Initialise();
    return true;
  }();
  (void)done;
}

// Where the engine's log lines go for one benchmark: dropped by the threshold or written to a
// file, restored afterwards.
enum class LogMode { Dropped, File };
void setLogMode(LogMode mode) {
  if (mode == LogMode::File) {
    // A file of its own in the temporary folder, emptied at every start.
    static const std::string path =
        (std::filesystem::temp_directory_path() / "kiv-engine-bench.log").string();
    static const bool emptied = std::filesystem::remove(path) || true;
    (void)emptied;
    KIVLog_setOutputFile(path.c_str());
    KIVLog_setThreshold(KIVLOG_LEVEL_DEBUG);
  } else {
    KIVLog_setThreshold(KIVLOG_DEFAULT_THRESHOLD);
    KIVLog_setOutputFile(nullptr);
  }
}

void BM_AddRecord(benchmark::State& state, LogMode mode) {
  initialiseOnce();
  if (state.thread_index() == 0) setLogMode(mode);
  const Texts& t = texts();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    DiagnosticsWrapper::AddRecord(Info, DNSRecords, t.names[i % kKeys], t.value, 0, t.task, t.cred);
    ++i;
  }
  if (state.thread_index() == 0) {
    WaitForPendingRecords(600000);
    setLogMode(LogMode::Dropped);
  }
}
BENCHMARK_CAPTURE(BM_AddRecord, log_dropped, LogMode::Dropped)
    ->Iterations(kCallsPerThread)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_AddRecord, log_to_file, LogMode::File)
    ->Iterations(kCallsPerThread)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The floor of the caller's work: the task with its four string copies, made and freed.
void BM_Floor_TaskWithFourCopies(benchmark::State& state) {
  const Texts& t = texts();
  std::size_t i = 0;
  for (auto _ : state) {
    auto task = std::make_shared<TextbookTask>(t.names[i % kKeys], t.value, t.task, t.cred);
    benchmark::DoNotOptimize(task.get());
    ++i;
  }
}
BENCHMARK(BM_Floor_TaskWithFourCopies)->Threads(1)->Threads(8)->UseRealTime();

void BM_Textbook_Post(benchmark::State& state) {
  static Handled* handled = nullptr;
  static TextbookWorker* worker = nullptr;
  if (state.thread_index() == 0) {
    handled = new Handled();
    worker = new TextbookWorker(Bump{handled});
  }
  // Every thread starts its loop only after thread 0 made the worker (the framework's barrier
  // before the first iteration).
  const Texts& t = texts();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7;
  for (auto _ : state) {
    worker->post(TextbookTask(t.names[i % kKeys], t.value, t.task, t.cred));
    ++i;
  }
  if (state.thread_index() == 0) {
    const std::uint64_t posted = static_cast<std::uint64_t>(state.iterations()) *
                                 static_cast<std::uint64_t>(state.threads());
    handled->waitFor(posted);
    delete worker;
    delete handled;
    worker = nullptr;
    handled = nullptr;
  }
}
BENCHMARK(BM_Textbook_Post)->Iterations(kCallsPerThread)->Threads(1)->Threads(8)->UseRealTime();

// End to end: 1,000,000 records over 1,000 keys from one producer, until the last is stored
// and visible to a reader.
constexpr int kEndToEndRecords = 1000000;

void BM_EndToEnd_Engine(benchmark::State& state) {
  initialiseOnce();
  setLogMode(LogMode::Dropped);
  const Texts& t = texts();
  for (auto _ : state) {
    for (int i = 0; i < kEndToEndRecords; ++i) {
      DiagnosticsWrapper::AddRecord(Info, DNSRecords, t.names[static_cast<std::size_t>(i % kKeys)],
                                    t.value, 0, t.task, t.cred);
    }
    if (!WaitForPendingRecords(600000)) state.SkipWithError("records not stored in time");
  }
  state.SetItemsProcessed(state.iterations() * kEndToEndRecords);
}
BENCHMARK(BM_EndToEnd_Engine)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_EndToEnd_Textbook(benchmark::State& state) {
  const Texts& t = texts();
  for (auto _ : state) {
    Handled handled;
    TextbookWorker worker(Bump{&handled});
    for (int i = 0; i < kEndToEndRecords; ++i) {
      worker.post(TextbookTask(t.names[static_cast<std::size_t>(i % kKeys)], t.value, t.task, t.cred));
    }
    handled.waitFor(kEndToEndRecords);
  }
  state.SetItemsProcessed(state.iterations() * kEndToEndRecords);
}
BENCHMARK(BM_EndToEnd_Textbook)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
