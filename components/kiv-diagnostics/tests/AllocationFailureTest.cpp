// Every allocation of each exported operation failing in turn (FailingAllocator.h), on the
// caller's thread and on the engine's worker. After each failure: the exception left the call
// (caller side) or the worker went on serving (worker side); the store is whole, its page equals
// that of a store fed only the records that made it, and GetDiagnosticsData says what `changed`
// is; no allocation is left behind; the worker is still there. The engine is process-wide and
// ctest runs every test in a process of its own; Initialise, whose success cannot be undone,
// gets a fresh process per round (a fork of the test before it initialised anything).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "FailingAllocator.h"
#include "TestSupport.h"
#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/KivLogControl.h"
#include "store/DiagnosticsData.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

using namespace KIVDiagnostics;
using failing::On;

constexpr unsigned int kGenerousMs = 60000;

// The page and the data of a store fed exactly the records that made it into the engine.
using Reference = DiagnosticsData;

std::string page() { return DiagnosticsWrapper::GetDiagnosticsHTML(DiagnosticsTypeDefault); }

// One record of a table row; the value of round n keeps the row's length, so that a stored
// record and the one it replaces cost the same allocations.
struct RecordCase {
  const char* label;
  RecordType type;
  SectionID section;
  unsigned int format;
  std::size_t textLength;  // name, task and cred; long enough to need the heap

  std::string name() const { return "name-" + std::string(textLength, 'n') + "-of-the-record"; }
  std::string value(std::uint64_t round) const {
    char number[24];
    std::snprintf(number, sizeof number, "%08llu", static_cast<unsigned long long>(round));
    const std::string body = std::string(textLength, 'v') + "-" + number;
    if (format & Form) return "https://portal.example/post/" + body;
    if (format & List) return "https://a.example/" + body + ";mailto:x@b.example;plain <text>";
    return "value & <" + body + ">";
  }
  std::string task() const { return "task-" + std::string(textLength, 't'); }
  std::string cred() const { return "cred-" + std::string(textLength, 'c'); }
};

const RecordCase kRecordCases[] = {
    {"format 0", Warning, Discovery, 0, 40},
    {"List|Link", Error, Proxy, List | Link, 40},
    {"Form", Info, Meetings, Form, 40},
    // Long texts: a task's block of about 3.6 kB.
    {"format 0, long texts", Info, DNSRecords, 0, 900},
};

void add(const RecordCase& c, std::uint64_t round) {
  DiagnosticsWrapper::AddRecord(c.type, c.section, c.name(), c.value(round), c.format, c.task(),
                                c.cred());
}
void add(Reference& reference, const RecordCase& c, std::uint64_t round) {
  reference.AddRecord(c.type, c.section, c.name(), c.value(round), c.format, c.task(), c.cred());
}

// The same page; on a difference, where it starts rather than two whole pages.
::testing::AssertionResult samePage(const std::string& actual, const std::string& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure()
         << "pages of " << actual.size() << " and " << expected.size() << " bytes differ from byte "
         << at << ": \"" << actual.substr(at, 80) << "\" instead of \"" << expected.substr(at, 80)
         << "\"";
}

// The same maps, keys and record fields.
::testing::AssertionResult sameData(const std::vector<std::shared_ptr<SectionMap>>& actual,
                                    const std::vector<std::shared_ptr<SectionMap>>& expected) {
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure()
           << actual.size() << " sections, expected " << expected.size();
  }
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const SectionMap& a = *actual[i];
    const SectionMap& e = *expected[i];
    if (a.size() != e.size()) {
      return ::testing::AssertionFailure()
             << "section " << i << ": " << a.size() << " records, expected " << e.size();
    }
    for (auto ai = a.begin(), ei = e.begin(); ai != a.end(); ++ai, ++ei) {
      const Record& ar = *ai->second;
      const Record& er = *ei->second;
      if (ai->first != ei->first || ar.type != er.type || ar.value != er.value ||
          ar.format != er.format || ar.task != er.task || ar.cred != er.cred) {
        return ::testing::AssertionFailure()
               << "section " << i << ": record " << ai->first << " differs from " << ei->first;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Runs op; true when it threw a standard exception. A template, not a std::function: wrapping
// op would allocate while the round is armed.
template <class Op>
bool throws(Op&& op) {
  try {
    op();
  } catch (const std::exception&) {
    return true;
  }
  return false;
}

class AllocationFailureTest : public ::testing::Test {
 public:
  void SetUp() override {
    if (!kivtest::canSeeThreads()) GTEST_SKIP() << "threads cannot be counted on this system";
    // GoogleTest keeps the traces of this thread in storage it makes on first use and never
    // gives back; made here, nested as deep as the rounds nest theirs, it stays out of the
    // allocations the rounds compare.
    SCOPED_TRACE("first trace");
    SCOPED_TRACE("second trace");
    SCOPED_TRACE("third trace");
  }

  // The worker has handled everything queued and carries the pool's name again (so it holds no
  // task and no task's name); exactly one such thread.
  static void settle() {
    ASSERT_TRUE(WaitForPendingRecords(kGenerousMs)) << "the worker stopped serving";
    ASSERT_TRUE(kivtest::waitUntil([] { return kivtest::threadsNamed("kiv-diagnostic") == 1; }))
        << "the pool thread was lost";
  }

  // Allocations come back to baseline: what a failure made was freed again.
  static void expectNothingLeaked(long baseline, std::uint64_t round) {
    EXPECT_TRUE(kivtest::waitUntil([&] { return failing::liveAllocations() == baseline; }))
        << "round " << round << ": " << failing::liveAllocations() - baseline
        << " allocations more than before the round";
  }

  static void report(const char* operation, const char* row, const failing::Sweep& sweep) {
    EXPECT_FALSE(sweep.exhausted()) << operation << " never completed";
    std::printf("[ sweep    ] %s, %s: %llu allocations\n", operation, row,
                static_cast<unsigned long long>(sweep.allocations()));
  }

  // The engine with one unrelated record and, for c, an earlier record of the same name, and a
  // page built (changed clear); the reference fed the same.
  static void startWith(Reference& reference, const RecordCase& c) {
    DiagnosticsWrapper::Initialise();
    DiagnosticsWrapper::Reset();  // the rows before this one are gone
    const RecordCase other{"other", Info, PresenceServer, List, 30};
    add(other, 0);
    add(reference, other, 0);
    add(c, 0);
    add(reference, c, 0);
    settle();
    ASSERT_TRUE(samePage(page(), reference.GetHTML()));
  }

  // One AddRecord round whose failure is on `where`: checks what it left.
  static void checkAddRound(Reference& reference, const RecordCase& c, std::uint64_t round,
                            bool threw, bool failed, On where) {
    if (where == On::OtherThreads) {
      EXPECT_FALSE(threw) << "nothing failed on the caller";
    } else if (!failed) {
      EXPECT_FALSE(threw) << "a clean call threw";
    }
    settle();
    const auto data = DiagnosticsWrapper::GetDiagnosticsData();
    // Caller side: stored exactly when the call did not throw. Worker side: a failing store
    // step keeps `changed` clear, so the data tell whether the record made it.
    const bool stored = where == On::CallingThread ? !threw : !data.empty();
    if (stored) {
      add(reference, c, round);
      EXPECT_TRUE(sameData(data, reference.GetData()));
    } else {
      EXPECT_TRUE(data.empty()) << "a record that was not stored changed the store";
    }
    if (!failed) {
      EXPECT_TRUE(stored) << "a clean round lost its record";
    }
    EXPECT_TRUE(samePage(page(), reference.GetHTML()));
  }
};

// One AddRecord round of a sweep: the texts made before the round is armed, the call, what it
// left. Its locals are gone when it returns, so that the caller can count allocations.
bool addRecordRound(failing::Sweep& sweep, Reference& reference, const RecordCase& c, On where) {
  const std::uint64_t round = sweep.round() + 1;
  const std::string name = c.name(), value = c.value(round), task = c.task(), cred = c.cred();
  if (!sweep.arm()) return false;
  const bool threw = throws(
      [&] { DiagnosticsWrapper::AddRecord(c.type, c.section, name, value, c.format, task, cred); });
  // The worker's allocations count only while armed: let it store the record first.
  if (where == On::OtherThreads) {
    EXPECT_TRUE(WaitForPendingRecords(kGenerousMs)) << "the worker stopped serving";
  }
  const bool failed = sweep.disarm();
  SCOPED_TRACE("round " + std::to_string(sweep.round()));
  AllocationFailureTest::checkAddRound(reference, c, round, threw, failed, where);
  return true;
}

void sweepAddRecord(On where, const RecordCase& c, const char* operation) {
  SCOPED_TRACE(c.label);
  Reference reference;
  AllocationFailureTest::startWith(reference, c);
  // Two clean rounds fill the caches that stay (type names, the task's block, the two buffers
  // that the store's copies of replaced values go back and forth between).
  for (int warm = 0; warm < 2; ++warm) {
    add(c, 1);
    add(reference, c, 1);
    AllocationFailureTest::settle();
    ASSERT_TRUE(samePage(page(), reference.GetHTML()));
  }
  const long baseline = failing::liveAllocations();
  failing::Sweep sweep(where);
  while (addRecordRound(sweep, reference, c, where)) {
    AllocationFailureTest::expectNothingLeaked(baseline, sweep.round());
    if (::testing::Test::HasFailure()) return;
  }
  AllocationFailureTest::report(operation, c.label, sweep);
}

TEST_F(AllocationFailureTest, AddRecordFailingOnTheCallerQueuesNothingAndLeavesTheStoreWhole) {
  for (const RecordCase& c : kRecordCases) {
    sweepAddRecord(On::CallingThread, c, "AddRecord on the caller");
    if (HasFailure()) return;
  }
}

TEST_F(AllocationFailureTest, StoreStepFailingOnTheWorkerKeepsTheEarlierRecordAndTheWorker) {
  for (const RecordCase& c : kRecordCases) {
    sweepAddRecord(On::OtherThreads, c, "store step on the worker");
    if (HasFailure()) return;
  }
}

// The log lines the engine writes, long enough to need the heap, written to a file.
TEST_F(AllocationFailureTest, LoggingThatFailsCostsNeitherTheRecordNorTheCall) {
  std::string folder = ::testing::TempDir() + "kiv-allocfail-XXXXXX";
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  const std::string logFile = folder + "/log";
  ASSERT_EQ(KIVLog_setOutputFile(logFile.c_str()), 0);
  const int previous = KIVLog_setThreshold(KIVLOG_LEVEL_DEBUG);
  // The masked name alone is longer than the logger's line buffer on the stack.
  const RecordCase c{"a name longer than a log line", Info, Voicemail, 0, 1500};
  sweepAddRecord(On::CallingThread, c, "AddRecord with its log line");
  KIVLog_setThreshold(previous);
  KIVLog_setOutputFile(nullptr);
  std::remove(logFile.c_str());
  rmdir(folder.c_str());
}

// Stores one record of every table row, the reference the same, one at a time.
void addEveryRow(Reference& reference) {
  for (const RecordCase& c : kRecordCases) {
    add(c, 0);
    add(reference, c, 0);
    ASSERT_TRUE(WaitForPendingRecords(kGenerousMs));
  }
}

// The engine holding one record of every table row, the reference the same.
void fillWithEveryRow(Reference& reference) {
  DiagnosticsWrapper::Initialise();
  addEveryRow(reference);
}

// Stores the first row's record again (the same record): the page must be built anew.
void touch(Reference& reference) {
  add(kRecordCases[0], 0);
  add(reference, kRecordCases[0], 0);
}

bool pageRound(failing::Sweep& sweep, Reference& reference) {
  touch(reference);
  AllocationFailureTest::settle();
  const std::string expected = reference.GetHTML();
  std::string built;
  if (!sweep.arm()) return false;
  const bool threw = throws([&] { built = page(); });
  const bool failed = sweep.disarm();
  SCOPED_TRACE("round " + std::to_string(sweep.round()));
  if (!failed) {
    EXPECT_FALSE(threw);
  }
  if (threw) {
    EXPECT_FALSE(DiagnosticsWrapper::GetDiagnosticsData().empty())
        << "a failed build must leave changed set";
    EXPECT_TRUE(samePage(page(), expected)) << "the next call builds the page";
  } else {
    EXPECT_TRUE(samePage(built, expected));
  }
  EXPECT_TRUE(DiagnosticsWrapper::GetDiagnosticsData().empty()) << "built: changed clear";
  return true;
}

TEST_F(AllocationFailureTest, PageBuildThatFailsLeavesChangedSetAndTheNextCallBuildsIt) {
  Reference reference;
  fillWithEveryRow(reference);
  settle();
  ASSERT_TRUE(samePage(page(), reference.GetHTML()));
  // Pages that follow the first one, twice: the buffers the copies of replaced values go back
  // and forth between are made.
  for (int warm = 0; warm < 2; ++warm) {
    touch(reference);
    settle();
    ASSERT_TRUE(samePage(page(), reference.GetHTML()));
  }
  const long baseline = failing::liveAllocations();
  failing::Sweep sweep(On::CallingThread);
  while (pageRound(sweep, reference)) {
    expectNothingLeaked(baseline, sweep.round());
    if (HasFailure()) return;
  }
  report("GetDiagnosticsHTML after a change", "every row stored", sweep);
}

bool dataRound(failing::Sweep& sweep, Reference& reference) {
  std::vector<std::shared_ptr<SectionMap>> data;
  if (!sweep.arm()) return false;
  const bool threw = throws([&] { data = DiagnosticsWrapper::GetDiagnosticsData(); });
  const bool failed = sweep.disarm();
  SCOPED_TRACE("round " + std::to_string(sweep.round()));
  if (!failed) {
    EXPECT_FALSE(threw);
  }
  if (!threw) {
    EXPECT_TRUE(sameData(data, reference.GetData()));
  }
  EXPECT_TRUE(sameData(DiagnosticsWrapper::GetDiagnosticsData(), reference.GetData()))
      << "the store as it was";
  return true;
}

TEST_F(AllocationFailureTest, DataCopyThatFailsLeavesTheStoreAsItWas) {
  Reference reference;
  fillWithEveryRow(reference);
  settle();
  DiagnosticsWrapper::GetDiagnosticsData();
  const long baseline = failing::liveAllocations();
  failing::Sweep sweep(On::CallingThread);
  while (dataRound(sweep, reference)) {
    expectNothingLeaked(baseline, sweep.round());
    if (HasFailure()) return;
  }
  report("GetDiagnosticsData", "every row stored", sweep);
  EXPECT_TRUE(samePage(page(), reference.GetHTML()));
}

bool resetRound(failing::Sweep& sweep, Reference& reference) {
  if (!sweep.arm()) return false;
  const bool threw = throws([] { DiagnosticsWrapper::Reset(); });
  const bool failed = sweep.disarm();
  SCOPED_TRACE("round " + std::to_string(sweep.round()));
  if (!failed) {
    EXPECT_FALSE(threw);
  }
  if (threw) {
    EXPECT_TRUE(samePage(page(), reference.GetHTML())) << "a failed Reset keeps the store";
    return true;
  }
  reference.Reset();
  EXPECT_EQ(page(), "");
  EXPECT_TRUE(DiagnosticsWrapper::GetDiagnosticsData().empty());
  // Back to the state of the round before.
  addEveryRow(reference);
  AllocationFailureTest::settle();
  EXPECT_TRUE(samePage(page(), reference.GetHTML()));
  return true;
}

TEST_F(AllocationFailureTest, ResetThatFailsLeavesTheStoreWhole) {
  Reference reference;
  fillWithEveryRow(reference);
  settle();
  ASSERT_TRUE(samePage(page(), reference.GetHTML()));
  const long baseline = failing::liveAllocations();
  failing::Sweep sweep(On::CallingThread);
  while (resetRound(sweep, reference)) {
    expectNothingLeaked(baseline, sweep.round());
    if (HasFailure()) return;
  }
  report("Reset", "every row stored", sweep);
}

// --- Initialise, one process per round ---------------------------------------------------------

// What one round's process found: whether its allocation failed, whether Initialise threw,
// and the first check that did not hold (empty when all held).
struct InitialiseRound {
  bool failed = false;
  bool threw = false;
  std::string problem;
};

// In the child: a library that is not initialised does nothing and returns nothing.
std::string checkNotInitialised() {
  DiagnosticsWrapper::AddRecord(Info, Discovery, "before-initialise", "value", 0, "", "");
  DiagnosticsWrapper::Reset();
  if (!WaitForPendingRecords(kGenerousMs)) return "WaitForPendingRecords timed out";
  if (!page().empty()) return "a page before Initialise";
  if (!DiagnosticsWrapper::GetDiagnosticsData().empty()) return "data before Initialise";
  return "";
}

// In the child: an initialised library stores what four threads add, and runs one worker.
std::string checkWorks() {
  constexpr int kThreads = 4;
  constexpr int kEach = 50;
  Reference reference;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        DiagnosticsWrapper::AddRecord(Info, static_cast<SectionID>(t),
                                      "record-" + std::to_string(i) + "-of-a-thread",
                                      "value-" + std::to_string(i), 0, "", "");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      reference.AddRecord(Info, static_cast<SectionID>(t),
                          "record-" + std::to_string(i) + "-of-a-thread",
                          "value-" + std::to_string(i), 0, "", "");
    }
  }
  if (!WaitForPendingRecords(kGenerousMs)) return "the worker does not serve";
  if (!sameData(DiagnosticsWrapper::GetDiagnosticsData(), reference.GetData())) {
    return "the store lost or corrupted records";
  }
  if (page() != reference.GetHTML()) return "the page differs from the reference";
  if (!kivtest::waitUntil([] { return kivtest::threadsNamed("kiv-diagnostic") == 1; })) {
    return "not exactly one thread named kiv-diagnostic";
  }
  return "";
}

// Round n in its own process: Initialise with its nth allocation failing, then the checks.
// *live: the allocations held once the library is initialised, before any record arrives.
InitialiseRound runInitialiseRound(std::uint64_t n, long referenceLive, long* live) {
  InitialiseRound round;
  if (n != 0) failing::failNth(n, On::CallingThread);
  try {
    DiagnosticsWrapper::Initialise();
  } catch (const std::exception&) {
    round.threw = true;
  }
  round.failed = failing::disarm();
  if (round.threw) {
    round.problem = checkNotInitialised();
    if (!round.problem.empty()) return round;
    DiagnosticsWrapper::Initialise();
  }
  // A failed Initialise keeps the pool it made until the next one releases it; that pool's
  // thread then leaves and frees what it shared.
  if (!kivtest::waitUntil([] { return kivtest::threadsNamed("kiv-diagnostic") == 1; })) {
    round.problem = "not exactly one thread named kiv-diagnostic after Initialise";
    return round;
  }
  // A failure that Initialise absorbed (a nothrow allocation, such as a semaphore's, that
  // leaves its object unusable) holds what it could not make less; none may hold more.
  const bool absorbed = round.failed && !round.threw;
  if (referenceLive >= 0 && !kivtest::waitUntil([&] {
        return absorbed ? failing::liveAllocations() <= referenceLive
                        : failing::liveAllocations() == referenceLive;
      })) {
    round.problem = std::to_string(failing::liveAllocations() - referenceLive) +
                    " allocations more than in a process whose Initialise did not fail";
    return round;
  }
  *live = failing::liveAllocations();
  round.problem = checkWorks();
#if defined(__SANITIZE_ADDRESS__)
  if (round.problem.empty() && __lsan_do_recoverable_leak_check() != 0) {
    round.problem = "LeakSanitizer found a leak";
  }
#endif
  return round;
}

// Runs round n in a forked child; *live as runInitialiseRound gives it.
InitialiseRound forkInitialiseRound(std::uint64_t n, long referenceLive, long* live) {
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) return {false, false, "no pipe"};
  const pid_t child = fork();
  if (child == 0) {
    close(pipeEnds[0]);
    long initialisedLive = -1;
    const InitialiseRound round = runInitialiseRound(n, referenceLive, &initialisedLive);
    const std::string message = std::string(round.failed ? "1" : "0") + (round.threw ? "1" : "0") +
                                std::to_string(initialisedLive) + " " + round.problem;
    const ssize_t written = write(pipeEnds[1], message.data(), message.size());
    _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  close(pipeEnds[1]);
  std::string message;
  char buffer[256];
  ssize_t got = 0;
  while ((got = read(pipeEnds[0], buffer, sizeof buffer)) > 0) message.append(buffer, got);
  close(pipeEnds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.size() < 3) {
    return {true, false, "the child died (status " + std::to_string(status) + ")"};
  }
  InitialiseRound round;
  round.failed = message[0] == '1';
  round.threw = message[1] == '1';
  const std::size_t space = message.find(' ');
  *live = std::strtol(message.substr(2, space - 2).c_str(), nullptr, 10);
  round.problem = space == std::string::npos ? "" : message.substr(space + 1);
  return round;
}

TEST_F(AllocationFailureTest, InitialiseFailingAtEachAllocationLeavesALibraryThatCanStillStart) {
  // The "Initialising." line is written, to a file of the test's own.
  std::string folder = ::testing::TempDir() + "kiv-allocfail-XXXXXX";
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  const std::string logFile = folder + "/log";
  ASSERT_EQ(KIVLog_setOutputFile(logFile.c_str()), 0);
  KIVLog_setThreshold(KIVLOG_LEVEL_DEBUG);
  // A child whose Initialise does not fail gives the allocations a working library holds.
  long referenceLive = -1;
  const InitialiseRound clean = forkInitialiseRound(0, -1, &referenceLive);
  ASSERT_EQ(clean.problem, "");
  std::uint64_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("round " + std::to_string(n));
    long live = 0;
    const InitialiseRound round = forkInitialiseRound(n, referenceLive, &live);
    EXPECT_EQ(round.problem, "") << (round.threw ? "Initialise threw" : "Initialise completed");
    if (round.failed && !round.threw) {
      std::printf("[ sweep    ] Initialise, round %llu: the failure was absorbed\n",
                  static_cast<unsigned long long>(n));
    }
    if (!round.failed || HasFailure() || n > 10000) break;
  }
  std::printf("[ sweep    ] Initialise: %llu allocations\n",
              static_cast<unsigned long long>(n - 1));
  KIVLog_setOutputFile(nullptr);
  std::remove(logFile.c_str());
  rmdir(folder.c_str());
}

}  // namespace
