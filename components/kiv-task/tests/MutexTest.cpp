#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kiv/Mutex.h"
#include "platform/PlatformShared.h"

namespace {

using kiv::platform::faults::Fault;

// Takes mutex twice and gives it up twice, checking each result. Left out of the lock analysis,
// which does not model a lock taken again by its owner.
void LockTwiceAndUnlockTwice(kiv::Mutex& mutex) KIV_NO_THREAD_SAFETY_ANALYSIS {
  EXPECT_EQ(mutex.lock(), 0);
  EXPECT_EQ(mutex.lock(), 0);
  EXPECT_EQ(mutex.unlock(), 0);
  EXPECT_EQ(mutex.unlock(), 0);
}

TEST(MutexTest, LockAndUnlockReportZeroAndTheOwnerMayTakeItAgain) {
  kiv::Mutex mutex;
  LockTwiceAndUnlockTwice(mutex);
}

TEST(MutexTest, ScopedLocksKeepThreadsOutOfEachOthersCriticalSections) {
  kiv::Mutex mutex;
  long counter = 0;  // deliberately unsynchronised except by the Mutex
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        kiv::ScopedLock lock(&mutex);
        counter = counter + 1;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

TEST(MutexTest, MutexWithoutCriticalSectionReportsOneAndSaysSoOnStandardOutput) {
  testing::internal::CaptureStdout();
  kiv::platform::faults::failNext(Fault::CriticalSection, 1);
  kiv::Mutex broken;
  const std::string output = testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, "Error in Mutex::Mutex(): could not allocate memory\n");
  EXPECT_EQ(broken.lock(), 1);
  EXPECT_EQ(broken.unlock(), 1);
  { kiv::ScopedLock lock(&broken); }  // does nothing and must not fail

  kiv::Mutex healthy;  // the fault was used up by the first Mutex
  EXPECT_EQ(healthy.lock(), 0);
  EXPECT_EQ(healthy.unlock(), 0);
}

}  // namespace
