// The library in the child of a fork: it starts not initialised (every call does nothing and
// returns at once), and an Initialise there starts an engine of the child's own. No call may
// block, also when the parent was busy adding records and reading pages on other threads at
// the fork. Each child runs under an alarm, so a call that blocks ends it by SIGALRM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kivdiagnostics/DiagnosticsWrapper.h"
#include "kivlogger/KivLogControl.h"

namespace {

using namespace KIVDiagnostics;

constexpr unsigned int kGenerousMs = 60000;
constexpr unsigned int kChildAlarmSeconds = 60;

std::string page() { return DiagnosticsWrapper::GetDiagnosticsHTML(DiagnosticsTypeDefault); }

// In a child: the first check that did not hold, or nullptr.
const char* checkNotInitialised() {
  DiagnosticsWrapper::AddRecord(Error, Proxy, "child-before", "value", 0, "", "");
  DiagnosticsWrapper::Reset();
  if (!WaitForPendingRecords(kGenerousMs)) return "WaitForPendingRecords timed out";
  if (!page().empty()) return "a page before the child's Initialise";
  if (!DiagnosticsWrapper::GetDiagnosticsData().empty())
    return "data before the child's Initialise";
  return nullptr;
}

const char* checkOwnEngine() {
  DiagnosticsWrapper::Initialise();
  DiagnosticsWrapper::AddRecord(Info, Discovery, "child-record", "child-value", 0, "", "");
  if (!WaitForPendingRecords(kGenerousMs)) return "the child's worker does not serve";
  const auto data = DiagnosticsWrapper::GetDiagnosticsData();
  if (data.size() != SectionCount) return "no data from the child's engine";
  std::size_t records = 0;
  for (const auto& section : data) records += section->size();
  if (records != 1 || data[Discovery]->count("child-record") != 1) {
    return "the child's store holds records it was not given";
  }
  const std::string built = page();
  if (built.find("child-value") == std::string::npos) return "the child's page lacks its record";
  if (built.find("parent-") != std::string::npos) return "the child's page shows the parent's";
  DiagnosticsWrapper::Reset();
  if (!page().empty()) return "Reset in the child left a page";
  return nullptr;
}

// Forks a child that runs checks under an alarm; returns what the child reported ("" when all
// held).
template <class Checks>
std::string inChild(Checks checks) {
  const pid_t child = fork();
  if (child == 0) {
    alarm(kChildAlarmSeconds);
    const char* problem = checks();
    if (problem != nullptr) {
      std::fprintf(stderr, "child: %s\n", problem);
      _exit(1);
    }
    _exit(0);
  }
  if (child < 0) return "fork failed";
  int status = 0;
  if (waitpid(child, &status, 0) != child) return "waitpid failed";
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM
               ? "a call in the child blocked"
               : "the child died of signal " + std::to_string(WTERMSIG(status));
  }
  return WEXITSTATUS(status) == 0 ? "" : "a check in the child failed (see its output)";
}

class EngineForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer does not support threads in the child of a threaded fork";
#endif
  }
};

TEST_F(EngineForkTest, AChildOfABusyParentStartsNotInitialisedAndNeverBlocks) {
#if defined(__SANITIZE_ADDRESS__)
  // This sanitizer's allocator (GCC 12) takes no locks around fork: a fork while other threads
  // allocate leaves its allocator lock held, and both the parent's worker and the child then
  // block inside the sanitizer's free. The release build runs this test.
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe in a threaded process";
#endif
  // The lines are written, so the logger's locks are in use at the fork.
  std::string folder = ::testing::TempDir() + "kiv-fork-XXXXXX";
  ASSERT_NE(mkdtemp(&folder[0]), nullptr);
  const std::string logFile = folder + "/log";
  ASSERT_EQ(KIVLog_setOutputFile(logFile.c_str()), 0);
  KIVLog_setThreshold(KIVLOG_LEVEL_DEBUG);
  DiagnosticsWrapper::Initialise();
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&stop, t] {
      for (int i = 0; !stop; ++i) {
        DiagnosticsWrapper::AddRecord(Warning, static_cast<SectionID>(t),
                                      "parent-" + std::to_string(i % 64) + "-of-thread",
                                      "parent-value-" + std::to_string(i), List, "task", "cred");
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&stop] {
      while (!stop) {
        page();
        DiagnosticsWrapper::GetDiagnosticsData();
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("fork " + std::to_string(round));
    EXPECT_EQ(inChild([] {
                if (const char* problem = checkNotInitialised()) return problem;
                if (const char* problem = checkOwnEngine()) return problem;
                // The child's own engine is left behind in a grandchild in turn.
                const std::string grandchild = inChild([] { return checkNotInitialised(); });
                return grandchild.empty() ? nullptr : "a grandchild inherited the child's engine";
              }),
              "");
    if (HasFailure()) break;
  }
  stop = true;
  for (std::thread& thread : threads) thread.join();
  // The parent's engine is unchanged by its children.
  DiagnosticsWrapper::AddRecord(Info, Discovery, "parent-after", "still-here", 0, "", "");
  ASSERT_TRUE(WaitForPendingRecords(kGenerousMs));
  EXPECT_NE(page().find("still-here"), std::string::npos);
  KIVLog_setOutputFile(nullptr);
  std::remove(logFile.c_str());
  rmdir(folder.c_str());
}

// A fork from the main thread while other threads make the process's first calls into the
// library and the logger: whatever those first calls were doing at the fork, the child's calls
// never block. Each trial needs a process whose first calls are still to come, so it runs in a
// child of its own, which starts the threads, forks the checked grandchild and reports.
TEST_F(EngineForkTest, AForkDuringTheFirstCallsLeavesAChildThatNeverBlocks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator is not fork-safe in a threaded process";
#endif
  constexpr int kTrials = 150;
  constexpr unsigned int kTrialAlarmSeconds = 120;
  int failed = 0;
  std::string firstProblem;
  for (int trial = 0; trial < kTrials; ++trial) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(kTrialAlarmSeconds);
      std::atomic<int> ready{0};
      std::atomic<bool> go{false};
      auto firstCall = [&ready, &go](int which) {
        ready.fetch_add(1);
        while (!go.load()) {
        }
        switch (which) {
          case 0: DiagnosticsWrapper::Initialise(); break;
          case 1: DiagnosticsWrapper::AddRecord(Info, Proxy, "first", "call", 0, "", ""); break;
          case 2: page(); break;
          default: KIVLog_setThreshold(KIVLOG_LEVEL_ERROR); break;
        }
      };
      std::vector<std::thread> threads;
      for (int which = 0; which < 4; ++which) threads.emplace_back(firstCall, which);
      while (ready.load() < 4) {
      }
      go.store(true);
      const std::string problem = inChild([]() -> const char* {
        if (const char* found = checkNotInitialised()) return found;
        return checkOwnEngine();
      });
      for (std::thread& thread : threads) thread.join();
      if (!problem.empty()) std::fprintf(stderr, "trial child: %s\n", problem.c_str());
      _exit(problem.empty() ? 0 : 1);
    }
    ASSERT_GT(child, 0) << "fork failed";
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      ++failed;
      if (firstProblem.empty()) {
        firstProblem = WIFSIGNALED(status)
                           ? "trial " + std::to_string(trial) + " died of signal " +
                                 std::to_string(WTERMSIG(status))
                           : "trial " + std::to_string(trial) + ": a call in the child blocked "
                                                                "or a check failed";
      }
    }
  }
  EXPECT_EQ(failed, 0) << firstProblem;
}

TEST_F(EngineForkTest, AChildOfAParentThatNeverInitialisedCanInitialise) {
  DiagnosticsWrapper::GetDiagnosticsData();  // the engine exists, not initialised
  EXPECT_EQ(inChild([]() -> const char* {
              if (const char* problem = checkNotInitialised()) return problem;
              return checkOwnEngine();
            }),
            "");
  EXPECT_TRUE(page().empty()) << "the parent is still not initialised";
}

}  // namespace
