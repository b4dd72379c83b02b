// The same work through this library and through what a user would pick instead, in one run:
// handing a record of four ~30-byte strings to one background thread via
//   ours      DiagnosticsWrapper::AddRecord, its log line dropped by the logger's threshold;
//   spdlog    an async logger (one worker, the default 8192-entry blocking queue) whose sink
//             only counts;
//   asio      boost::asio::thread_pool(1), posting a lambda that owns the four strings;
//   textbook  std::mutex + std::condition_variable + std::deque of tasks with four copies.
// Measured: caller-side ns per call and end-to-end records per second from 1 and 8 producers;
// single calls to an idle worker (caller's cost and time until handled); the bytes a stored
// record costs beyond its text; escaping 1 MiB of plain text beside a per-character escaper and
// memcpy. After the runs a table gives every figure (median of its rounds, with the spread) and
// the ratios between them, all from this one run.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DiagnosticsData.h"
#if defined(KIV_ABLATION)
#include "DiagnosticsImpl.h"
#include "kiv/Ablation.h"
#endif
#include "TextbookWorker.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/KivLogControl.h"

namespace {

using namespace KIVDiagnostics;
using Clock = std::chrono::steady_clock;

// Calls per producer and round. Fixed, so that a queue that producers outrun stays finite
// (at most 8 x 100,000 queued records); every figure is per call, so it only sets the sample.
constexpr int kCallsPerProducer = 100000;
constexpr int kRounds = 5;
constexpr int kKeys = 1000;
constexpr unsigned int kWaitMs = 600000;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Four ~30-byte texts, as a client's records carry them; the names cycle over kKeys keys.
struct Texts {
  std::vector<std::string> names;
  std::string value = "sip:registrar.example.com;tls";
  std::string task = "task-0123456789abcdefghijklmno";
  std::string cred = "cred-0123456789abcdefghijklmno";
  Texts() {
    for (int i = 0; i < kKeys; ++i) {
      std::string name = "dns.srv.record.number." + std::to_string(i);
      name.resize(30, '.');
      names.push_back(name);
    }
  }
};
const Texts& texts() {
  static const Texts t;
  return t;
}

// Every sample of every figure, by figure and peer; the final table reads them.
std::map<std::string, std::map<std::string, std::vector<double>>>& samples() {
  static std::map<std::string, std::map<std::string, std::vector<double>>> s;
  return s;
}
void addSample(const std::string& figure, const std::string& peer, double value) {
  samples()[figure][peer].push_back(value);
}

// ---- the four hand-offs --------------------------------------------------------------------
// Each offers call() on the producer's thread, drain(total) that returns once the worker has
// handled every record queued so far (total of them), and for single calls to an idle worker
// arm() before the call and handled(total) after it.

class Ours {
 public:
  static constexpr const char* kName = "ours";
  Ours() {
    static const bool initialised = [] {
      DiagnosticsWrapper::Initialise();
      return true;
    }();
    (void)initialised;
    KIVLog_setThreshold(KIVLOG_DEFAULT_THRESHOLD);  // drops the engine's level-4 line
  }
  void call(const std::string& name, const Texts& t) {
    DiagnosticsWrapper::AddRecord(Info, DNSRecords, name, t.value, 0, t.task, t.cred);
  }
  bool drain(std::uint64_t) { return WaitForPendingRecords(kWaitMs); }
  // A page build clears the store's changed flag, so GetDiagnosticsData stays empty (one atomic
  // load) until the worker has stored the next record.
  bool arm() {
    DiagnosticsWrapper::GetDiagnosticsHTML(DiagnosticsTypeDefault);
    return DiagnosticsWrapper::GetDiagnosticsData().empty();
  }
  bool handled(std::uint64_t) { return !DiagnosticsWrapper::GetDiagnosticsData().empty(); }
  // Starts from an empty store, so that polling the data copies one record.
  void reset() { DiagnosticsWrapper::Reset(); }
};

// A counter every peer's worker bumps per record, on its own cache line.
struct alignas(64) HandledCounter {
  std::atomic<std::uint64_t> count{0};
  void bump() { count.fetch_add(1, std::memory_order_release); }
  std::uint64_t get() const { return count.load(std::memory_order_acquire); }
  bool waitFor(std::uint64_t total) const {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (get() < total) {
      if (Clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
};

// A null sink that counts what reaches it, so the end of the queue is observable.
class CountingNullSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  HandledCounter counter;

 protected:
  void sink_it_(const spdlog::details::log_msg&) override { counter.bump(); }
  void flush_() override {}
};

class Spdlog {
 public:
  static constexpr const char* kName = "spdlog";
  Spdlog()
      : pool(std::make_shared<spdlog::details::thread_pool>(spdlog::details::default_async_q_size,
                                                            1U)),
        sink(std::make_shared<CountingNullSink>()),
        logger(std::make_shared<spdlog::async_logger>("peers", sink, pool,
                                                      spdlog::async_overflow_policy::block)) {}
  ~Spdlog() {
    logger.reset();
    pool.reset();  // drains the queue and joins the worker
  }
  void call(const std::string& name, const Texts& t) {
    logger->info("{} {} {} {}", name, t.value, t.task, t.cred);
  }
  bool drain(std::uint64_t total) { return sink->counter.waitFor(total); }
  bool arm() { return true; }
  bool handled(std::uint64_t total) { return sink->counter.get() >= total; }
  void reset() {}

 private:
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<CountingNullSink> sink;
  std::shared_ptr<spdlog::async_logger> logger;
};

class Asio {
 public:
  static constexpr const char* kName = "asio";
  Asio() : pool(1) {}
  ~Asio() { pool.join(); }
  void call(const std::string& name, const Texts& t) {
    boost::asio::post(pool, [this, name = name, value = t.value, task = t.task, cred = t.cred] {
      benchmark::DoNotOptimize(name.size() + value.size() + task.size() + cred.size());
      counter.bump();
    });
  }
  bool drain(std::uint64_t total) { return counter.waitFor(total); }
  bool arm() { return true; }
  bool handled(std::uint64_t total) { return counter.get() >= total; }
  void reset() {}

 private:
  HandledCounter counter;
  boost::asio::thread_pool pool;  // last: its thread stops before the counter goes
};

// The hand-off a user writes first (TextbookWorker.h).
class Textbook {
 public:
  static constexpr const char* kName = "textbook";
  Textbook() : worker(Bump{&counter}) {}
  void call(const std::string& name, const Texts& t) { worker.post(name, t.value, t.task, t.cred); }
  bool drain(std::uint64_t total) { return counter.waitFor(total); }
  bool arm() { return true; }
  bool handled(std::uint64_t total) { return counter.get() >= total; }
  void reset() {}

 private:
  struct Bump {
    HandledCounter* counter;
    void operator()() const { counter->bump(); }
  };
  HandledCounter counter;
  kivbench::TextbookWorker<Bump> worker;  // after counter, which its thread bumps
};

// ---- producers: caller-side cost and end-to-end throughput ----------------------------------

struct RoundResult {
  double callerNs;       // mean over producers of (its loop's wall time / its calls)
  double recordsPerSec;  // all records / (release of the producers .. last record handled)
};

template <class Peer>
bool runRound(Peer& peer, int producers, std::uint64_t& total, RoundResult& result) {
  const Texts& t = texts();
  std::atomic<bool> go{false};
  std::vector<double> loopSeconds(static_cast<std::size_t>(producers));
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      std::size_t key = static_cast<std::size_t>(p) * 7;
      const Clock::time_point start = Clock::now();
      for (int i = 0; i < kCallsPerProducer; ++i) {
        peer.call(t.names[key % kKeys], t);
        ++key;
      }
      loopSeconds[static_cast<std::size_t>(p)] = secondsBetween(start, Clock::now());
    });
  }
  const Clock::time_point start = Clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) thread.join();
  total += static_cast<std::uint64_t>(producers) * kCallsPerProducer;
  if (!peer.drain(total)) return false;
  const double seconds = secondsBetween(start, Clock::now());
  double sum = 0;
  for (double s : loopSeconds) sum += s;
  result.callerNs = sum / producers / kCallsPerProducer * 1e9;
  result.recordsPerSec = static_cast<double>(producers) * kCallsPerProducer / seconds;
  return true;
}

// Rounds of producers, each through a peer that makeRound() makes for it: every round starts
// new worker threads, so that where the scheduler places them varies from round to round as it
// does between runs. Figures are filed under `name`.
template <class MakePeer>
void handOff(benchmark::State& state, MakePeer makePeer, const std::string& name) {
  const int producers = static_cast<int>(state.range(0));
  double callerSum = 0;
  double rateSum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto peer = makePeer();
    state.ResumeTiming();
    std::uint64_t total = 0;
    RoundResult r{};
    if (!peer->drain(0) || !runRound(*peer, producers, total, r)) {
      state.SkipWithError("records not handled in time");
      break;
    }
    state.SetIterationTime(static_cast<double>(producers) * kCallsPerProducer / r.recordsPerSec);
    callerSum += r.callerNs;
    rateSum += r.recordsPerSec;
    const std::string suffix =
        ", " + std::to_string(producers) + " producer" + (producers == 1 ? "" : "s");
    addSample("caller ns per call" + suffix, name, r.callerNs);
    addSample("end-to-end records/s" + suffix, name, r.recordsPerSec);
  }
  const double rounds = static_cast<double>(state.iterations());
  state.counters["caller_ns"] = callerSum / rounds;
  state.counters["records_per_s"] = rateSum / rounds;
}

template <class Peer>
void BM_HandOff(benchmark::State& state) {
  handOff(
      state, [] { return std::make_unique<Peer>(); }, Peer::kName);
}

#define KIV_PEER_HANDOFF(Peer)         \
  BENCHMARK_TEMPLATE(BM_HandOff, Peer) \
      ->ArgName("producers")           \
      ->Arg(1)                         \
      ->Arg(8)                         \
      ->Iterations(kRounds)            \
      ->UseManualTime()                \
      ->Unit(benchmark::kMillisecond)
KIV_PEER_HANDOFF(Ours);
KIV_PEER_HANDOFF(Spdlog);
KIV_PEER_HANDOFF(Asio);
KIV_PEER_HANDOFF(Textbook);

// ---- single calls to an idle worker ---------------------------------------------------------

// Far longer than the pool's 50 us watch, so every call finds its worker asleep.
constexpr auto kIdleGap = std::chrono::milliseconds(3);
constexpr int kSporadicCalls = 400;

// Single calls `gap` apart, each waited for until handled; figures filed as `label` and `name`.
template <class Peer>
void sporadic(benchmark::State& state, Peer& peer, const std::string& name,
              std::chrono::microseconds gap, const std::string& label) {
  if (!peer.drain(0)) state.SkipWithError("earlier records not handled in time");
  peer.reset();  // ours: a one-record store
  const std::string& key = texts().names[0];
  std::uint64_t total = 0;
  for (auto _ : state) {
    if (!peer.arm()) {
      state.SkipWithError("the store reported a change nobody made");
      break;
    }
    // Gaps below a millisecond are spun: a sleep that short overshoots by the timer slack.
    if (gap >= std::chrono::milliseconds(1)) {
      std::this_thread::sleep_for(gap);
    } else {
      const Clock::time_point until = Clock::now() + gap;
      while (Clock::now() < until) {
      }
    }
    const Clock::time_point start = Clock::now();
    peer.call(key, texts());
    const Clock::time_point returned = Clock::now();
    ++total;
    const Clock::time_point deadline = returned + std::chrono::milliseconds(kWaitMs);
    // Yielding, so that a worker woken onto this thread's core is not kept waiting for its slice.
    while (!peer.handled(total)) {
      if (Clock::now() > deadline) {
        state.SkipWithError("record not handled in time");
        return;
      }
      std::this_thread::yield();
    }
    const Clock::time_point handled = Clock::now();
    state.SetIterationTime(secondsBetween(start, returned));
    addSample(label + ": caller ns per call", name, secondsBetween(start, returned) * 1e9);
    addSample(label + ": ns from call to handled", name, secondsBetween(start, handled) * 1e9);
  }
}

template <class Peer>
void BM_Sporadic(benchmark::State& state) {
  Peer peer;
  sporadic(state, peer, Peer::kName, kIdleGap, "idle worker");
}
#define KIV_PEER_SPORADIC(Peer)         \
  BENCHMARK_TEMPLATE(BM_Sporadic, Peer) \
      ->Iterations(kSporadicCalls)      \
      ->UseManualTime()                 \
      ->Unit(benchmark::kMicrosecond)
KIV_PEER_SPORADIC(Ours);
KIV_PEER_SPORADIC(Spdlog);
KIV_PEER_SPORADIC(Asio);
KIV_PEER_SPORADIC(Textbook);

// ---- bytes per stored record beyond its text ------------------------------------------------

constexpr int kStoredRecords = 100000;

// Bytes the allocator has handed out and not taken back, over every arena (the worker thread
// allocates in its own).
long long heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  const struct mallinfo2 info = mallinfo2();
  return static_cast<long long>(info.uordblks) + static_cast<long long>(info.hblkhd);
#else
  return -1;
#endif
}

struct DistinctRecords {
  std::vector<std::string> names;
  long long textBytes = 0;  // the four texts of every record; none holds a character to escape
  DistinctRecords() {
    const Texts& t = texts();
    for (int i = 0; i < kStoredRecords; ++i) {
      std::string name = "presence.server.record." + std::to_string(i);
      name.resize(30, '.');
      textBytes +=
          static_cast<long long>(name.size() + t.value.size() + t.task.size() + t.cred.size());
      names.push_back(std::move(name));
    }
  }
};

// Reports the heap's growth from before to after, less the records' texts, per stored record.
// False, with the benchmark marked skipped, when the allocator gives no heap statistics.
bool reportBytesPerRecord(benchmark::State& state, long long before, long long after,
                          const DistinctRecords& records, const char* peer) {
  if (before < 0) {
    state.SkipWithError("no heap statistics from this allocator");
    return false;
  }
  const double perRecord = static_cast<double>(after - before - records.textBytes) / kStoredRecords;
  state.counters["bytes_beyond_text"] = perRecord;
  addSample("bytes per stored record beyond its text", peer, perRecord);
  return true;
}

void BM_BytesPerRecord_Ours(benchmark::State& state) {
  Ours peer;
  const DistinctRecords records;
  const Texts& t = texts();
  for (auto _ : state) {
    if (!peer.drain(0)) state.SkipWithError("earlier records not handled in time");
    DiagnosticsWrapper::Reset();
    const long long before = heapInUse();
    for (const std::string& name : records.names) peer.call(name, t);
    if (!peer.drain(0)) state.SkipWithError("records not stored in time");
    const long long after = heapInUse();
    DiagnosticsWrapper::Reset();
    if (!reportBytesPerRecord(state, before, after, records, "ours")) break;
  }
}
BENCHMARK(BM_BytesPerRecord_Ours)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

// The least the public types allow: the same records as Record objects held by shared_ptr in a
// std::map keyed by name, built on this thread.
void BM_BytesPerRecord_PublicTypesFloor(benchmark::State& state) {
  const DistinctRecords records;
  const Texts& t = texts();
  for (auto _ : state) {
    const long long before = heapInUse();
    auto section = std::make_unique<SectionMap>();
    for (const std::string& name : records.names) {
      section->emplace(name, std::make_shared<Record>(Info, t.value, 0u, t.task, t.cred));
    }
    const long long after = heapInUse();
    if (!reportBytesPerRecord(state, before, after, records, "public-types map")) break;
  }
}
BENCHMARK(BM_BytesPerRecord_PublicTypesFloor)
    ->Iterations(1)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

// ---- escaping 1 MiB of plain text ------------------------------------------------------------

const std::string& plainText() {
  static const std::string text = [] {
    const std::string line = "Service discovery reached the registrar over TLS in 42 ms, 3 hops. ";
    std::string s;
    while (s.size() < (1u << 20)) s += line;
    s.resize(1u << 20);
    return s;
  }();
  return text;
}

// What a user writes first: one switch per byte, appending to a reserved string.
std::string escapePerCharacter(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

template <class Fn>
void timeEscape(benchmark::State& state, const char* peer, Fn fn) {
  const std::string& text = plainText();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    fn(text);
    const double seconds = secondsBetween(start, Clock::now());
    state.SetIterationTime(seconds);
    addSample("escape 1 MiB plain text: MB/s", peer,
              static_cast<double>(text.size()) / seconds / 1e6);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_Escape_Ours(benchmark::State& state) {
  timeEscape(state, "ours", [](const std::string& text) {
    std::string out = DiagnosticsData::EscapeHTML(text);
    benchmark::DoNotOptimize(out.data());
  });
}
void BM_Escape_PerCharacter(benchmark::State& state) {
  timeEscape(state, "per-character", [](const std::string& text) {
    std::string out = escapePerCharacter(text);
    benchmark::DoNotOptimize(out.data());
  });
}
void BM_Escape_Memcpy(benchmark::State& state) {
  static std::vector<char> buffer(plainText().size());
  timeEscape(state, "memcpy", [](const std::string& text) {
    std::memcpy(buffer.data(), text.data(), text.size());
    benchmark::DoNotOptimize(buffer.data());
    benchmark::ClobberMemory();
  });
}
BENCHMARK(BM_Escape_Ours)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Escape_PerCharacter)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Escape_Memcpy)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

#if defined(KIV_ABLATION)
// ---- ablation: each speed device off, in rounds interleaved with all of them on ---------------

using kiv::ablation::Device;

struct Configuration {
  const char* name;  // "all on", or the device that is off
  int off;           // the device switched off, or -1
};
constexpr Configuration kConfigurations[] = {
    {"all on", -1},
    {"watch off", static_cast<int>(Device::Watch)},
    {"adaptive lock off", static_cast<int>(Device::AdaptiveLock)},
    {"type-name cache off", static_cast<int>(Device::TypeNameCache)},
    {"escaper SIMD off", static_cast<int>(Device::EscapeSimd)},
    {"batch off", static_cast<int>(Device::Batch)},
    {"block return off", static_cast<int>(Device::BlockReturn)},
};

// Sets every switch for `configuration`. The switches read when a lock or a pool is made apply
// to what is made after this.
void applySwitches(const Configuration& configuration) {
  for (int d = 0; d < kiv::ablation::kDeviceCount; ++d) {
    kiv::ablation::set(static_cast<Device>(d), d != configuration.off);
  }
}

// Ours with the switches of one configuration: an engine of its own (pool, locks and store made
// under those switches), the log line dropped as for ours.
class Ablated {
 public:
  explicit Ablated(const Configuration& configuration) {
    applySwitches(configuration);
    KIVLog_setThreshold(KIVLOG_DEFAULT_THRESHOLD);
    engine.Initialise();
  }
  void call(const std::string& name, const Texts& t) {
    engine.AddRecord(Info, DNSRecords, name, t.value, 0, t.task, t.cred);
  }
  bool drain(std::uint64_t) { return engine.WaitForPendingRecords(kWaitMs); }
  bool arm() {
    engine.GetDiagnosticsHTML(DiagnosticsTypeDefault);
    return engine.GetDiagnosticsData().empty();
  }
  bool handled(std::uint64_t) { return !engine.GetDiagnosticsData().empty(); }
  void reset() { engine.Reset(); }

 private:
  DiagnosticsImpl engine;
};

// Single calls to an idle worker, and two trickles of them: 20 us apart the next call comes
// while a worker that watches after a task still watches; 500 us apart it comes after the
// watch, when the worker has taken the pool's name back (a rename before it sleeps and another
// for the next task) and sleeps.
struct SingleCalls {
  const char* benchmark;
  const char* label;  // how the figures are filed
  std::chrono::microseconds gap;
  int count;
};
const SingleCalls kSingleCalls[] = {
    {"Idle", "idle worker", kIdleGap, 200},
    {"Trickle", "500 us apart", std::chrono::microseconds(500), 1000},
    {"ShortGap", "20 us apart", std::chrono::microseconds(20), 2000},
};

// Storing 100,000 distinct records straight into a store (no pool), then building its page
// after one more record; with the configuration's switches.
void storeAndPage(benchmark::State& state, const Configuration& configuration) {
  applySwitches(configuration);
  static const DistinctRecords records;
  const Texts& t = texts();
  // The first store of the process pays for mapping its memory; one that is thrown away takes
  // that cost out of whichever configuration would run first.
  static const bool warmedUp = [&t] {
    DiagnosticsData store;
    for (const std::string& name : records.names) {
      store.AddRecord(Info, PresenceServer, name, t.value, 0, t.task, t.cred);
    }
    return !store.GetHTML().empty();
  }();
  benchmark::DoNotOptimize(warmedUp);
  for (auto _ : state) {
    DiagnosticsData store;
    const Clock::time_point start = Clock::now();
    for (const std::string& name : records.names) {
      store.AddRecord(Info, PresenceServer, name, t.value, 0, t.task, t.cred);
    }
    const Clock::time_point stored = Clock::now();
    benchmark::DoNotOptimize(store.GetHTML().size());
    store.AddRecord(Info, PresenceServer, records.names[0], t.cred, 0, t.task, t.value);
    const Clock::time_point before = Clock::now();
    const std::string page = store.GetHTML();
    const Clock::time_point built = Clock::now();
    benchmark::DoNotOptimize(page.data());
    state.SetIterationTime(secondsBetween(before, built));
    addSample("store 100,000 records: ns per record", configuration.name,
              secondsBetween(start, stored) * 1e9 / kStoredRecords);
    addSample("page build, 100,000 records: ms", configuration.name,
              secondsBetween(before, built) * 1e3);
  }
}

// The rounds of a hand-off benchmark: 1 and 8 producers, kRounds rounds each.
void asHandOff(benchmark::internal::Benchmark* registered) {
  registered->ArgName("producers")
      ->Arg(1)
      ->Arg(8)
      ->Iterations(kRounds)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

void registerAblation() {
  for (const Configuration& c : kConfigurations) {
    const std::string name = c.name;
    asHandOff(benchmark::RegisterBenchmark(
        ("Ablation/HandOff/" + name).c_str(), [c](benchmark::State& state) {
          handOff(
              state, [c] { return std::make_unique<Ablated>(c); }, c.name);
        }));
    for (const SingleCalls& calls : kSingleCalls) {
      benchmark::RegisterBenchmark(
          ("Ablation/" + std::string(calls.benchmark) + "/" + name).c_str(),
          [c, calls](benchmark::State& state) {
            Ablated peer(c);
            sporadic(state, peer, c.name, calls.gap, calls.label);
          })
          ->Iterations(calls.count)
          ->UseManualTime()
          ->Unit(benchmark::kMicrosecond);
    }
    benchmark::RegisterBenchmark(("Ablation/Escape/" + name).c_str(),
                                 [c](benchmark::State& state) {
                                   applySwitches(c);
                                   timeEscape(state, c.name, [](const std::string& text) {
                                     std::string out = DiagnosticsData::EscapeHTML(text);
                                     benchmark::DoNotOptimize(out.data());
                                   });
                                 })
        ->Iterations(100)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("Ablation/StoreAndPage/" + name).c_str(),
                                 [c](benchmark::State& state) { storeAndPage(state, c); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  // The reference for the hand-off goals, in the same interleaved rounds.
  asHandOff(benchmark::RegisterBenchmark("Ablation/HandOff/spdlog", BM_HandOff<Spdlog>));
}
#endif

// ---- the table ---------------------------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median of a figure for one peer, or a negative number when it was not run.
double figure(const std::string& name, const std::string& peer) {
  const auto f = samples().find(name);
  if (f == samples().end()) return -1;
  const auto p = f->second.find(peer);
  return p == f->second.end() || p->second.empty() ? -1 : median(p->second);
}

void printFigures() {
  std::printf("\nFigures (median of the rounds, with the lowest and highest round)\n\n");
  std::printf("| figure | peer | median | min | max | rounds |\n|---|---|---|---|---|---|\n");
  for (const auto& [name, peers] : samples()) {
    for (const auto& [peer, values] : peers) {
      const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
      std::printf("| %s | %s | %.4g | %.4g | %.4g | %zu |\n", name.c_str(), peer.c_str(),
                  median(values), *lo, *hi, values.size());
    }
  }
}

void printRatio(const char* what, double ours, double peer, const char* target, bool lowerIsBetter,
                double limit) {
  if (ours < 0 || peer <= 0) {
    std::printf("| %s | (not run) | %s | |\n", what, target);
    return;
  }
  const double ratio = ours / peer;
  const bool met = lowerIsBetter ? ratio <= limit : ratio >= limit;
  std::printf("| %s | %.3gx | %s | %s |\n", what, ratio, target, met ? "met" : "missed");
}

void printRatios() {
  const std::string c1 = "caller ns per call, 1 producer";
  const std::string c8 = "caller ns per call, 8 producers";
  const std::string e1 = "end-to-end records/s, 1 producer";
  const std::string e8 = "end-to-end records/s, 8 producers";
  const std::string idle = "idle worker: caller ns per call";
  const std::string idleDone = "idle worker: ns from call to handled";
  const std::string bytes = "bytes per stored record beyond its text";
  const std::string esc = "escape 1 MiB plain text: MB/s";
  if (samples().empty() || std::none_of(samples().begin(), samples().end(), [](const auto& f) {
        return f.second.count("ours") != 0;
      })) {
    return;  // ours was not run
  }
  std::printf("\nRatios, all from this run\n\n| ratio | value | target | |\n|---|---|---|---|\n");
  printRatio("ours / textbook, idle worker, caller ns", figure(idle, "ours"),
             figure(idle, "textbook"), "<= 1.1x", true, 1.1);
  printRatio("ours / textbook, idle worker, call to handled", figure(idleDone, "ours"),
             figure(idleDone, "textbook"), "(none)", true, 1e300);
  printRatio("ours / per-character escaper, MB/s", figure(esc, "ours"),
             figure(esc, "per-character"), ">= 30x", false, 30);
  printRatio("ours / memcpy, MB/s", figure(esc, "ours"), figure(esc, "memcpy"), "(none)", false, 0);
  const double b = figure(bytes, "ours");
  if (b >= 0) {
    std::printf("| bytes per stored record beyond its text | %.0f | <= 250 | %s |\n", b,
                b <= 250 ? "met" : "missed");
  }
  const double floorBytes = figure(bytes, "public-types map");
  if (b >= 0 && floorBytes > 0) {
    std::printf("| ours / public-types map, bytes beyond text | %.3gx | (none) | |\n",
                b / floorBytes);
  }
  for (const char* peer : {"asio", "textbook"}) {
    for (const auto* f : {&c1, &c8}) {
      const double o = figure(*f, "ours");
      const double p = figure(*f, peer);
      if (o >= 0 && p > 0) std::printf("| ours / %s, %s | %.3gx | | |\n", peer, f->c_str(), o / p);
    }
    for (const auto* f : {&e1, &e8}) {
      const double o = figure(*f, "ours");
      const double p = figure(*f, peer);
      if (o >= 0 && p > 0) std::printf("| ours / %s, %s | %.3gx | | |\n", peer, f->c_str(), o / p);
    }
  }
}

#if defined(KIV_ABLATION)
// Whether a larger value of the figure is the better one (rates), or a smaller (times).
bool higherIsBetter(const std::string& figureName) {
  return figureName.find("/s") != std::string::npos;
}

// Per figure, every configuration beside all on: its median, its spread and the change that
// switching the device off made, in the direction of worse (positive: slower with it off). Then
// per device the figures it moves by 10% or more, and the hand-off goals for all on.
void printAblation() {
  std::printf(
      "\nAblation (median of the rounds, lowest and highest; change against all on, "
      "positive = worse with the device off)\n\n");
  std::printf(
      "| figure | configuration | median | min | max | rounds | worse by |\n"
      "|---|---|---|---|---|---|---|\n");
  std::map<std::string, std::vector<std::string>> moves;
  for (const auto& [name, peers] : samples()) {
    const double base = figure(name, "all on");
    for (const Configuration& c : kConfigurations) {
      const auto p = peers.find(c.name);
      if (p == peers.end() || p->second.empty()) continue;
      const std::vector<double>& values = p->second;
      const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
      const double value = median(values);
      double worse = 0;
      if (base > 0 && value > 0) {
        worse = higherIsBetter(name) ? base / value - 1 : value / base - 1;
      }
      std::printf("| %s | %s | %.4g | %.4g | %.4g | %zu | %+.1f%% |\n", name.c_str(), c.name, value,
                  *lo, *hi, values.size(), worse * 100);
      if (c.off >= 0 && worse >= 0.10) {
        char text[160];
        std::snprintf(text, sizeof text, "%s (%+.0f%%)", name.c_str(), worse * 100);
        moves[c.name].push_back(text);
      }
    }
  }
  std::printf(
      "\nFigures each device's absence makes worse by 10%% or more\n\n"
      "| device off | figures |\n|---|---|\n");
  for (const Configuration& c : kConfigurations) {
    if (c.off < 0) continue;
    std::string list;
    for (const std::string& m : moves[c.name]) list += (list.empty() ? "" : "; ") + m;
    std::printf("| %s | %s |\n", c.name, list.empty() ? "none" : list.c_str());
  }
}
#endif

// The goals of the hand-off against spdlog, for the configuration filed as `ours`.
void printGoals(const std::string& ours) {
  if (figure("end-to-end records/s, 1 producer", ours) < 0 &&
      figure("end-to-end records/s, 8 producers", ours) < 0) {
    return;  // no hand-off of ours was run
  }
  const std::string c1 = "caller ns per call, 1 producer";
  const std::string c8 = "caller ns per call, 8 producers";
  const std::string e1 = "end-to-end records/s, 1 producer";
  const std::string e8 = "end-to-end records/s, 8 producers";
  std::printf(
      "\nHand-off goals (%s against spdlog, medians of this run)\n\n"
      "| ratio | value | goal | |\n|---|---|---|---|\n",
      ours.c_str());
  printRatio("caller ns, 1 producer", figure(c1, ours), figure(c1, "spdlog"), "<= 1.0x", true, 1.0);
  printRatio("caller ns, 8 producers", figure(c8, ours), figure(c8, "spdlog"), "<= 0.7x", true,
             0.7);
  printRatio("end-to-end records/s, 1 producer", figure(e1, ours), figure(e1, "spdlog"), ">= 1.0x",
             false, 1.0);
  printRatio("end-to-end records/s, 8 producers", figure(e8, ours), figure(e8, "spdlog"), ">= 1.0x",
             false, 1.0);
}

}  // namespace

int main(int argc, char** argv) {
#if defined(KIV_ABLATION)
  // This build runs the ablation unless asked for other benchmarks: its other contenders are
  // the program's own, which PeersBench measures over the shipped library.
  std::vector<char*> arguments(argv, argv + argc);
  char defaultFilter[] = "--benchmark_filter=^Ablation/";
  if (std::none_of(arguments.begin(), arguments.end(),
                   [](const char* a) { return std::strncmp(a, "--benchmark_filter", 18) == 0; })) {
    arguments.push_back(defaultFilter);
  }
  arguments.push_back(nullptr);
  argc = static_cast<int>(arguments.size()) - 1;
  argv = arguments.data();
  registerAblation();
#endif
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printFigures();
  printRatios();
  printGoals("ours");
#if defined(KIV_ABLATION)
  printAblation();
  printGoals("all on");
#endif
  std::fflush(stdout);
  return 0;
}
