// The library under load, through its exported interface only: 16 producers adding records
// under overlapping names, 4 readers asking for the page and the data, and one thread resetting
// the store now and then, for STRESS_SECONDS (default 3) per test. Each test runs in a process
// of its own (one ctest entry per test), since the engine is process-wide.
//
// The run has two phases. In the first, every producer writes any of the shared keys (and
// records the store must drop) while the resetter runs. When it ends, the resetter makes its
// last Reset and stops, and every producer has returned from its last first-phase AddRecord.
// In the second phase each producer writes the keys it owns (key k belongs to producer k % 16)
// several times over and then its sentinel, while the readers go on reading.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/KivLogControl.h"

// How the heap in use is measured: glibc's statistics, or on Windows a walk of the heap that the
// C runtime's malloc takes its blocks from (the DLL and the tests share msvcrt.dll, so one heap).
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#include <malloc.h>
#define KIV_STRESS_HAVE_MALLINFO2 1
#define KIV_STRESS_HAVE_HEAP_MEASURE 1
#elif defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <malloc.h>
#include <windows.h>
#define KIV_STRESS_HAVE_HEAP_WALK 1
#define KIV_STRESS_HAVE_HEAP_MEASURE 1
#endif

// Sanitizers bring their own allocators, which the heap statistics and walks here do not see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KIV_STRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define KIV_STRESS_SANITIZED 1
#endif
#endif

namespace {

using KIVDiagnostics::DiagnosticsWrapper;
using KIVDiagnostics::RecordType;
using KIVDiagnostics::SectionID;
using KIVDiagnostics::SectionMap;
using Clock = std::chrono::steady_clock;

constexpr int kProducers = 16;
constexpr int kReaders = 4;
constexpr int kKeys = 48;            // shared by all producers in the first phase
constexpr int kFinalRounds = 40;     // second-phase writes of each owned key
constexpr int kThrottleEvery = 512;  // records a producer adds between two waits for the worker
// Generous: Wine and a loaded two-core machine are slow, and a deadlock must fail, not hang.
constexpr unsigned int kDrainTimeoutMs = 120000;
constexpr auto kPhaseTimeout = std::chrono::seconds(120);

int StressSeconds() {
  const char* text = std::getenv("STRESS_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 3;
}

std::uint32_t StressSeed() {
  const char* text = std::getenv("STRESS_SEED");
  if (text != nullptr) return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
  return std::random_device{}();
}

std::string KeyName(int key) { return "key&" + std::to_string(key); }
std::string EscapedKeyName(int key) { return "key&amp;" + std::to_string(key); }
SectionID KeySection(int key) { return static_cast<SectionID>(key % KIVDiagnostics::SectionCount); }
int KeyOwner(int key) { return key % kProducers; }

// The value a producer writes for a name always begins with that name, so a reader can tell a
// record that belongs to its key from a mixed-up one.
std::string FinalValue(int key, int producer, int round) {
  return KeyName(key) + "|final|p" + std::to_string(producer) + "|r" + std::to_string(round);
}
RecordType FinalType(int producer, int round) {
  return static_cast<RecordType>((producer + round) % 3);
}
std::string SentinelName(int producer) { return "sentinel-" + std::to_string(producer); }
SectionID SentinelSection(int producer) {
  return static_cast<SectionID>(producer % KIVDiagnostics::SectionCount);
}

// Counts threads that reached a point; the main thread waits for all of them.
class Arrivals {
 public:
  void Arrive() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    cv.notify_all();
  }
  bool WaitFor(int expected, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, timeout, [&] { return count >= expected; });
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  int count = 0;
};

// Problems seen on the worker threads, reported by the main thread.
class Problems {
 public:
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    if (samples.size() < 10) samples.push_back(what.substr(0, 600));
  }
  int Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return count;
  }
  std::string Samples() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const std::string& s : samples) all += s + "\n";
    return all;
  }

 private:
  std::mutex mutex;
  int count = 0;
  std::vector<std::string> samples;
};

std::size_t CountOf(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos;
       at = text.find(piece, at + piece.size())) {
    ++count;
  }
  return count;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Empty, or a whole page: its head, its tail, and tables that open and close in pairs, two
// per section.
std::string PageProblem(const std::string& page) {
  if (page.empty()) return {};
  if (page.rfind("<!DOCTYPE html>\t<head>", 0) != 0) return "page without its head";
  if (!EndsWith(page, "\t</body></html>")) return "page without its tail";
  int depth = 0;
  std::size_t tables = 0;
  for (std::size_t at = page.find("table"); at != std::string::npos;
       at = page.find("table", at + 5)) {
    if (at >= 1 && page.compare(at - 1, 6, "<table") == 0) {
      ++depth;
      ++tables;
    } else if (at >= 2 && page.compare(at - 2, 8, "</table>") == 0) {
      if (--depth < 0) return "a table closed that was not open";
    }
  }
  if (depth != 0) return "unbalanced tables";
  if (tables != 2 * CountOf(page, "<tr class=\"dSection\">")) return "tables besides sections";
  return {};
}

// A record read back must belong to its key: its value begins with the escaped name as
// format 0 and List write it, or with the markup of a link or a form.
std::string DataProblem(const std::vector<std::shared_ptr<SectionMap>>& data) {
  if (data.empty()) return {};
  if (data.size() != static_cast<std::size_t>(KIVDiagnostics::SectionCount)) {
    return "data with " + std::to_string(data.size()) + " sections";
  }
  for (const auto& map : data) {
    if (map == nullptr) return "a null section map";
    for (const auto& [key, record] : *map) {
      if (record == nullptr) return "a null record under " + key;
      const std::string& value = record->value;
      bool fits = false;
      switch (record->format) {
        case 0:
          fits = value.rfind(key + "|", 0) == 0;
          break;
        case KIVDiagnostics::List:
          fits = value.rfind(key + "<br>", 0) == 0;
          break;
        case KIVDiagnostics::List | KIVDiagnostics::Link:
          fits = value.rfind("<a href=\"https://host/", 0) == 0;
          break;
        case KIVDiagnostics::Form:
          fits = value.rfind("<form action = \"https://host/", 0) == 0;
          break;
        default:
          break;
      }
      if (!fits) return "record under " + key + " holds " + value;
    }
  }
  return {};
}

struct Counts {
  std::atomic<std::uint64_t> added{0};
  std::atomic<std::uint64_t> pages{0};
  std::atomic<std::uint64_t> wholePages{0};
  std::atomic<std::uint64_t> dataReads{0};
  std::atomic<std::uint64_t> resets{0};
};

// One stress run from start to the stored sentinels; the tests judge what it leaves.
class StressRun {
 public:
  StressRun() : seconds(StressSeconds()), seed(StressSeed()) {}

  void Run() {
    std::cout << "stress: " << seconds << " s, seed " << seed << " (STRESS_SEED repeats it)"
              << std::endl;
    std::vector<std::thread> producers;
    std::vector<std::thread> readers;
    for (int p = 0; p < kProducers; ++p) producers.emplace_back([this, p] { Produce(p); });
    for (int r = 0; r < kReaders; ++r) readers.emplace_back([this] { Read(); });
    std::thread resetter([this] { ResetNowAndThen(); });

    // Paced by the clock on purpose: the first phase lasts the configured time.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    stopFirstPhase.store(true);
    resetter.join();  // its last Reset has returned
    if (!firstPhaseDone.WaitFor(kProducers, kPhaseTimeout)) {
      problems.Add("producers did not finish the first phase in time");
    }
    secondPhase.open();
    for (std::thread& t : producers) t.join();
    drained = KIVDiagnostics::WaitForPendingRecords(kDrainTimeoutMs);
    stopReaders.store(true);
    for (std::thread& t : readers) t.join();
    std::cout << "stress: " << counts.added << " records added, " << counts.resets << " resets, "
              << counts.pages << " pages read (" << counts.wholePages << " whole), "
              << counts.dataReads << " data reads" << std::endl;
  }

  // The keys the store must hold at the end, with the record each must point to.
  struct Expected {
    int section;
    std::string value;
    RecordType type;
    std::string task;
    std::string cred;
  };
  static std::map<std::string, Expected> ExpectedContents() {
    std::map<std::string, Expected> expected;
    for (int key = 0; key < kKeys; ++key) {
      const int owner = KeyOwner(key);
      std::string value = FinalValue(key, owner, kFinalRounds - 1);
      value.replace(0, KeyName(key).size(), EscapedKeyName(key));
      expected[EscapedKeyName(key)] = {KeySection(key), value, FinalType(owner, kFinalRounds - 1),
                                       "t" + std::to_string(owner),
                                       "c" + std::to_string(owner) + "&amp;"};
    }
    for (int p = 0; p < kProducers; ++p) {
      expected[SentinelName(p)] = {SentinelSection(p), SentinelName(p) + "|done",
                                   KIVDiagnostics::Info, "", ""};
    }
    return expected;
  }

  const int seconds;
  const std::uint32_t seed;
  bool drained = false;
  Problems problems;
  Counts counts;

 private:
  void Add(RecordType type, SectionID section, const std::string& name, const std::string& value,
           unsigned int format, const std::string& task, const std::string& cred) {
    DiagnosticsWrapper::AddRecord(type, section, name, value, format, task, cred);
    counts.added.fetch_add(1, std::memory_order_relaxed);
  }

  void Produce(int producer) {
    std::mt19937 random(seed + static_cast<std::uint32_t>(producer));
    const std::string p = std::to_string(producer);
    std::uint64_t n = 0;
    while (!stopFirstPhase.load()) {
      const int key = static_cast<int>(random() % kKeys);
      const std::string name = KeyName(key);
      const std::string s = std::to_string(n);
      const auto type = static_cast<RecordType>(random() % 3);
      switch (random() % 16) {
        case 0:  // records the store must drop
          Add(type, static_cast<SectionID>(KIVDiagnostics::SectionCount), "dropped-" + p, "v", 0,
              "", "");
          Add(type, static_cast<SectionID>(-1), "dropped-" + p, "v", 0, "", "");
          Add(type, KeySection(key), "", "v", 0, "", "");
          Add(type, KeySection(key), "dropped-" + p, "", 0, "", "");
          break;
        case 1:
          Add(type, KeySection(key), name, name + ";p" + p + ";s" + s, KIVDiagnostics::List, "",
              "");
          break;
        case 2:
          Add(type, KeySection(key), name, "https://host/" + p + "?a=1&b=" + s + ";https://host/q",
              KIVDiagnostics::List | KIVDiagnostics::Link, "", "");
          break;
        case 3:
          Add(type, KeySection(key), name, "https://host/" + p, KIVDiagnostics::Form, "t" + s,
              "c<" + p);
          break;
        default:
          Add(type, KeySection(key), name, name + "|p" + p + "|s" + s, 0, "", "");
          break;
      }
      // The producers outrun the one worker; waiting for it now and then keeps the queue, and
      // the memory it holds, bounded.
      if (++n % kThrottleEvery == 0 && !KIVDiagnostics::WaitForPendingRecords(kDrainTimeoutMs)) {
        problems.Add("the worker did not catch up in time");
        break;
      }
    }
    firstPhaseDone.Arrive();
    if (!secondPhase.passWithin(kPhaseTimeout)) {
      problems.Add("the second phase did not start in time");
      return;
    }
    for (int round = 0; round < kFinalRounds; ++round) {
      for (int key = producer; key < kKeys; key += kProducers) {
        Add(FinalType(producer, round), KeySection(key), KeyName(key),
            FinalValue(key, producer, round), 0, "t" + p, "c" + p + "&");
      }
    }
    Add(KIVDiagnostics::Info, SentinelSection(producer), SentinelName(producer),
        SentinelName(producer) + "|done", 0, "", "");
  }

  void Read() {
    std::uint64_t n = 0;
    while (!stopReaders.load()) {
      if (++n % 2 == 0) {
        const std::string page =
            DiagnosticsWrapper::GetDiagnosticsHTML(KIVDiagnostics::DiagnosticsTypeDefault);
        counts.pages.fetch_add(1, std::memory_order_relaxed);
        if (!page.empty()) counts.wholePages.fetch_add(1, std::memory_order_relaxed);
        const std::string problem = PageProblem(page);
        if (!problem.empty()) problems.Add("torn page read: " + problem + ": " + page);
      } else {
        const auto data = DiagnosticsWrapper::GetDiagnosticsData();
        counts.dataReads.fetch_add(1, std::memory_order_relaxed);
        const std::string problem = DataProblem(data);
        if (!problem.empty()) problems.Add("torn data read: " + problem);
      }
    }
  }

  void ResetNowAndThen() {
    std::mt19937 random(seed ^ 0x5eedu);
    while (!stopFirstPhase.load()) {
      DiagnosticsWrapper::Reset();
      counts.resets.fetch_add(1, std::memory_order_relaxed);
      // "Now and then": a pause of up to 5 ms between resets, so records pile up in between.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    }
    DiagnosticsWrapper::Reset();
    counts.resets.fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<bool> stopFirstPhase{false};
  std::atomic<bool> stopReaders{false};
  Arrivals firstPhaseDone;
  kivtest::Gate secondPhase;
};

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug lines (level 4, one per AddRecord) stay out of the output whatever KIVLOG_LEVEL
    // says; the masking still runs on every call.
    KIVLog_setThreshold(KIVLOG_LEVEL_INFO);
    DiagnosticsWrapper::Initialise();
    // Tests share the engine when the binary runs them in one process: start from empty.
    ASSERT_TRUE(KIVDiagnostics::WaitForPendingRecords(kDrainTimeoutMs));
    DiagnosticsWrapper::Reset();
  }

  // Stores one more record so that the data is handed out again, then reads it.
  static std::vector<std::shared_ptr<SectionMap>> DataWithMarker() {
    DiagnosticsWrapper::AddRecord(KIVDiagnostics::Info, KIVDiagnostics::Discovery, "zz-marker",
                                  "zz-marker|", 0, "", "");
    EXPECT_TRUE(KIVDiagnostics::WaitForPendingRecords(kDrainTimeoutMs));
    return DiagnosticsWrapper::GetDiagnosticsData();
  }

  static std::string TypeStyle(RecordType type) {
    if (type == KIVDiagnostics::Warning) return "color: orange\"";
    if (type == KIVDiagnostics::Error) return "font-weight: bold; color: red\"";
    return "color: black\"";
  }
};

TEST_F(StressTest, EveryKeyHoldsTheLastRecordItsProducerQueuedAfterTheLastReset) {
  StressRun run;
  run.Run();
  ASSERT_TRUE(run.drained) << "the worker did not store the sentinels in time";
  ASSERT_EQ(run.problems.Count(), 0) << run.problems.Samples();

  const auto expected = StressRun::ExpectedContents();
  const auto data = DataWithMarker();
  ASSERT_EQ(data.size(), static_cast<std::size_t>(KIVDiagnostics::SectionCount));
  std::size_t stored = 0;
  for (int s = 0; s < KIVDiagnostics::SectionCount; ++s) {
    for (const auto& [key, record] : *data[static_cast<std::size_t>(s)]) {
      SCOPED_TRACE("section " + std::to_string(s) + ", key " + key);
      if (key == "zz-marker") continue;
      ++stored;
      const auto found = expected.find(key);
      ASSERT_NE(found, expected.end()) << "a key that no final record explains";
      EXPECT_EQ(found->second.section, s);
      EXPECT_EQ(record->value, found->second.value);
      EXPECT_EQ(record->type, found->second.type);
      EXPECT_EQ(record->format, 0u);
      EXPECT_EQ(record->task, found->second.task);
      EXPECT_EQ(record->cred, found->second.cred);
    }
  }
  EXPECT_EQ(stored, expected.size()) << "keys missing from the store";
}

TEST_F(StressTest, NoPageOrDataReadDuringTheRunIsTorn) {
  StressRun run;
  run.Run();
  ASSERT_TRUE(run.drained) << "the worker did not store the sentinels in time";
  EXPECT_EQ(run.problems.Count(), 0) << run.problems.Samples();
  // The readers really saw pages, and the page after the run shows every final record.
  EXPECT_GT(run.counts.wholePages.load(), 0u);
  DataWithMarker();
  const std::string page =
      DiagnosticsWrapper::GetDiagnosticsHTML(KIVDiagnostics::DiagnosticsTypeDefault);
  EXPECT_EQ(PageProblem(page), "");
  const auto expected = StressRun::ExpectedContents();
  EXPECT_EQ(CountOf(page, "<tr class=\"dRecord\""), expected.size() + 1);
  for (const auto& [key, record] : expected) {
    SCOPED_TRACE(key);
    EXPECT_NE(page.find("<td style=\"width:30%\">" + key + "</td><td style=\"width:70%;" +
                        TypeStyle(record.type) + ">" + record.value + "</td></tr>"),
              std::string::npos);
  }
}

#if defined(KIV_STRESS_HAVE_MALLINFO2) && !defined(KIV_STRESS_SANITIZED)
// Bytes the process's heap has handed out and not yet taken back.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
#elif defined(KIV_STRESS_HAVE_HEAP_WALK) && !defined(KIV_STRESS_SANITIZED)
// Bytes the process's heap has handed out and not yet taken back: the sizes of the busy blocks
// of the C runtime's heap, large ones (kept outside its regions) included. The heap stays locked
// for the whole walk, since the engine's threads go on allocating.
std::size_t HeapInUse() {
  const HANDLE heap = reinterpret_cast<HANDLE>(_get_heap_handle());
  std::size_t inUse = 0;
  if (heap == nullptr || !HeapLock(heap)) {
    ADD_FAILURE() << "cannot lock the C runtime's heap: error " << GetLastError();
    return 0;
  }
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) {
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) inUse += entry.cbData;
  }
  const DWORD error = GetLastError();
  HeapUnlock(heap);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) << "the heap walk stopped early";
  return inUse;
}
#endif

TEST_F(StressTest, HeapReturnsToWhatTheFinalContentsExplain) {
#if !defined(KIV_STRESS_HAVE_HEAP_MEASURE)
  GTEST_SKIP() << "no measure of the heap in use on this platform";
#elif defined(KIV_STRESS_SANITIZED)
  GTEST_SKIP() << "a sanitizer's allocator is not seen by the heap's statistics";
#else
  // Warm up what lives as long as the engine (the worker's own caches, the first page), so the
  // baseline holds it already.
  DataWithMarker();
  DiagnosticsWrapper::GetDiagnosticsHTML(KIVDiagnostics::DiagnosticsTypeDefault);
  DiagnosticsWrapper::Reset();
  const std::size_t baseline = HeapInUse();

  StressRun run;
  run.Run();
  ASSERT_TRUE(run.drained) << "the worker did not store the sentinels in time";
  ASSERT_EQ(run.problems.Count(), 0) << run.problems.Samples();

  // With the final contents stored and their page cached: the records' text, a generous
  // allowance per record for the map node, the record and their control blocks, and the page.
  const std::string page =
      DiagnosticsWrapper::GetDiagnosticsHTML(KIVDiagnostics::DiagnosticsTypeDefault);
  std::size_t explained = page.size();
  for (const auto& [key, record] : StressRun::ExpectedContents()) {
    explained += key.size() + record.value.size() + record.task.size() + record.cred.size() + 512;
  }
  // Room for what the run may leave cached without growing with it: the pool's queue capacity,
  // the allocator's per-thread caches of the threads still alive.
  constexpr std::size_t kSlack = 512 * 1024;
  const std::size_t withContents = HeapInUse();
  std::cout << "heap in use: " << baseline << " before, " << withContents << " with the final "
            << "contents (" << explained << " bytes explained by them)" << std::endl;
  EXPECT_LE(withContents, baseline + explained + kSlack);

  // Emptied and the page rebuilt, the heap is back within the slack of where it started.
  DiagnosticsWrapper::Reset();
  DataWithMarker();
  const std::string small =
      DiagnosticsWrapper::GetDiagnosticsHTML(KIVDiagnostics::DiagnosticsTypeDefault);
  EXPECT_NE(small.find("zz-marker"), std::string::npos);
  DiagnosticsWrapper::Reset();
  const std::size_t afterReset = HeapInUse();
  std::cout << "heap in use after Reset and a page rebuild: " << afterReset << std::endl;
  EXPECT_LE(afterReset, baseline + kSlack);
#endif
}

}  // namespace
