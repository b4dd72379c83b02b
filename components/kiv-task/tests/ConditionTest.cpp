#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "kiv/Condition.h"
#include "kiv/Mutex.h"
#include "platform/PlatformShared.h"

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kNoResult = 99;
// A wait that only a missing wake-up could make last this long.
constexpr std::uint32_t kLongWaitMs = 20000;

// For a mutex the calling thread holds: another thread tries to take it while this one keeps it
// for 50 ms, then this one lets go. True if the other thread had it within those 50 ms, i.e. the
// mutex was not held after all. Returns with the mutex released and the other thread gone.
bool TakenByAnotherThreadWhileHeld(kiv::Mutex& mutex) KIV_RELEASE(mutex) {
  std::atomic<bool> taken{false};
  std::thread other([&] {
    mutex.lock();
    taken = true;
    mutex.unlock();
  });
  const bool takenWhileHeld = kivtest::waitUntil([&] { return taken.load(); }, milliseconds(50));
  mutex.unlock();
  other.join();
  EXPECT_TRUE(taken);
  return takenWhileHeld;
}

// Threads that wait on one condition and keep what their wait returned.
class ConditionTest : public testing::Test {
 protected:
  ~ConditionTest() override {
    condition.notifyAll();
    for (auto& thread : threads) {
      thread.join();
    }
  }

  // Starts a waiter and returns once it is registered: it counts itself under mutex before
  // waiting, and wait releases mutex only after registering, so holding mutex with the count
  // seen means the waiter is inside wait.
  std::shared_ptr<std::atomic<int>> startWaiter(std::uint32_t timeoutMs) {
    auto result = std::make_shared<std::atomic<int>>(kNoResult);
    int before = 0;
    {
      kiv::ScopedLock lock(&mutex);
      before = registered;
    }
    threads.emplace_back([this, result, timeoutMs] {
      mutex.lock();
      ++registered;
      const int outcome = condition.wait(mutex, timeoutMs);
      mutex.unlock();
      *result = outcome;
    });
    EXPECT_TRUE(kivtest::waitUntil([&] {
      kiv::ScopedLock lock(&mutex);
      return registered > before;
    }));
    return result;
  }

  static bool finished(const std::shared_ptr<std::atomic<int>>& result) {
    return kivtest::waitUntil([&] { return *result != kNoResult; });
  }

  kiv::Mutex mutex;
  kiv::Condition condition;
  int registered KIV_GUARDED_BY(mutex) = 0;
  std::vector<std::thread> threads;
};

TEST_F(ConditionTest, NotifyWithNoWaiterStoresNothingForALaterWait) {
  EXPECT_EQ(condition.notifyOne(), 0);
  EXPECT_EQ(condition.notifyAll(), 0);
  mutex.lock();
  const auto start = steady_clock::now();
  EXPECT_EQ(condition.wait(mutex, 200), 1);
  EXPECT_GE(steady_clock::now() - start, milliseconds(200));
  mutex.unlock();
}

TEST_F(ConditionTest, TimedWaitsTimeOutNearTheirTimeOutAndHoldTheMutexAgain) {
  for (const std::uint32_t timeoutMs : {0u, 30u, 250u}) {
    SCOPED_TRACE(timeoutMs);
    mutex.lock();
    const auto start = steady_clock::now();
    EXPECT_EQ(condition.wait(mutex, timeoutMs), 1);
    const auto elapsed = steady_clock::now() - start;
    EXPECT_GE(elapsed, milliseconds(timeoutMs));
    EXPECT_LT(elapsed, milliseconds(timeoutMs) + kivtest::kGenerous);
    // Held again: another thread cannot take it until we let go.
    EXPECT_FALSE(TakenByAnotherThreadWhileHeld(mutex));
  }
}

TEST_F(ConditionTest, NotifyAllWakesTheThreeRegisteredWaitersAndNoLaterOne) {
  auto first = startWaiter(kLongWaitMs);
  auto second = startWaiter(kLongWaitMs);
  auto third = startWaiter(kLongWaitMs);
  EXPECT_EQ(condition.notifyAll(), 0);
  auto late = startWaiter(300);
  for (const auto& early : {first, second, third}) {
    ASSERT_TRUE(finished(early));
    EXPECT_EQ(*early, 0);
  }
  ASSERT_TRUE(finished(late));
  EXPECT_EQ(*late, 1);
}

TEST_F(ConditionTest, NotifyOneTwiceWakesTwoWaitersAndAThirdChangesNothing) {
  auto first = startWaiter(kLongWaitMs);
  auto second = startWaiter(kLongWaitMs);
  EXPECT_EQ(condition.notifyOne(), 0);
  EXPECT_EQ(condition.notifyOne(), 0);
  ASSERT_TRUE(finished(first));
  ASSERT_TRUE(finished(second));
  EXPECT_EQ(*first, 0);
  EXPECT_EQ(*second, 0);
  EXPECT_EQ(condition.notifyOne(), 0);
  auto late = startWaiter(200);
  ASSERT_TRUE(finished(late));
  EXPECT_EQ(*late, 1);
}

TEST_F(ConditionTest, NotifyOneWakesExactlyOneOfTwoWaiters) {
  auto first = startWaiter(1500);
  auto second = startWaiter(1500);
  EXPECT_EQ(condition.notifyOne(), 0);
  ASSERT_TRUE(finished(first));
  ASSERT_TRUE(finished(second));
  EXPECT_EQ((*first == 0) + (*second == 0), 1);
  EXPECT_EQ((*first == 1) + (*second == 1), 1);
}

TEST_F(ConditionTest, ManyRoundsOfNotifyOneNeverLoseOrDuplicateAWakeUp) {
  // Each round: one registered waiter, one notify, one wake-up; a lost wake-up leaves the
  // waiter in its long wait, a stray one would let a later waiter return 0 without a notify.
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    auto waiter = startWaiter(kLongWaitMs);
    EXPECT_EQ(condition.notifyOne(), 0);
    ASSERT_TRUE(finished(waiter));
    ASSERT_EQ(*waiter, 0);
  }
  auto late = startWaiter(100);
  ASSERT_TRUE(finished(late));
  EXPECT_EQ(*late, 1);
}

TEST(ConditionUnusableTest, UnusableConditionReturnsMinusOneAndNeverReleasesTheMutex) {
  kiv::platform::faults::failNext(kiv::platform::faults::Fault::Semaphore, 1);
  kiv::Condition unusable;
  kiv::Mutex mutex;
  mutex.lock();
  EXPECT_EQ(unusable.wait(mutex, 1000), -1);
  EXPECT_EQ(unusable.wait(mutex), -1);
  EXPECT_EQ(unusable.notifyOne(), -1);
  EXPECT_EQ(unusable.notifyAll(), -1);
  EXPECT_FALSE(TakenByAnotherThreadWhileHeld(mutex));

  kiv::Condition usable;  // the fault was used up
  mutex.lock();
  EXPECT_EQ(usable.wait(mutex, 0), 1);
  mutex.unlock();
}

#if defined(__linux__)
// Puts the calling thread on one processor under first-in-first-out scheduling, where a thread
// runs until it blocks or yields: a waiter that keeps taking back a count it does not own then
// starves the owner for good instead of for one time slice.
bool pinRealTime(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
    return false;
  }
  sched_param parameter{};
  parameter.sched_priority = 1;
  return pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameter) == 0;
}

void dropRealTime(std::thread& thread) {
  sched_param parameter{};
  parameter.sched_priority = 0;
  pthread_setschedparam(thread.native_handle(), SCHED_OTHER, &parameter);
}

TEST(ConditionLateWaiterTest, LateWaiterLetsTheEarlierWaiterTakeItsWakeUp) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  if (CPU_COUNT(&allowed) < 2) {
    GTEST_SKIP() << "needs two processors";
  }
  int shared = 0;
  while (!CPU_ISSET(shared, &allowed)) {
    ++shared;
  }
  // Keep this thread off the processor that the two waiters share.
  cpu_set_t others = allowed;
  CPU_CLR(shared, &others);
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof(others), &others), 0);

  kiv::Mutex mutex;
  kiv::Condition condition;
  std::atomic<int> setUp{0};
  std::atomic<bool> realTime{true};
  std::atomic<bool> earlyRegistered{false};
  std::atomic<bool> lateMayWait{false};
  std::atomic<bool> lateSpinning{false};
  std::atomic<int> earlyResult{kNoResult};
  std::atomic<int> lateResult{kNoResult};

  std::thread early([&] {
    if (!pinRealTime(shared)) {
      realTime = false;
    }
    ++setUp;
    mutex.lock();
    earlyRegistered = true;
    earlyResult = condition.wait(mutex, kLongWaitMs);
    mutex.unlock();
  });
  ASSERT_TRUE(kivtest::waitUntil([&] { return setUp == 1; }));
  ASSERT_TRUE(kivtest::waitUntil([&] {
    kiv::ScopedLock lock(&mutex);
    return earlyRegistered.load();
  }));
  std::thread late([&] {
    if (!pinRealTime(shared)) {
      realTime = false;
    }
    ++setUp;
    // Occupies the shared processor so that the woken early waiter cannot run yet.
    lateSpinning = true;
    while (!lateMayWait) {
    }
    mutex.lock();
    lateResult = condition.wait(mutex, 500);
    mutex.unlock();
  });
  ASSERT_TRUE(kivtest::waitUntil([&] { return setUp == 2 && lateSpinning.load(); }));
  if (!realTime) {
    lateMayWait = true;
    condition.notifyAll();
    early.join();
    late.join();
    GTEST_SKIP() << "first-in-first-out scheduling is not permitted here";
  }
  // The early waiter is granted the wake-up but stays unscheduled behind the spinning late one,
  // which then registers and meets a count that is not its own.
  EXPECT_EQ(condition.notifyOne(), 0);
  lateMayWait = true;
  const bool earlyWoke =
      kivtest::waitUntil([&] { return earlyResult != kNoResult; }, milliseconds(10000));
  if (!earlyWoke) {
    dropRealTime(late);  // lets the starved waiter run so the threads can end
    dropRealTime(early);
  }
  early.join();
  late.join();
  EXPECT_TRUE(earlyWoke) << "the late waiter kept the earlier waiter's count from it";
  EXPECT_EQ(earlyResult, 0);
  EXPECT_EQ(lateResult, 1);
  pthread_setaffinity_np(pthread_self(), sizeof(allowed), &allowed);
}
#endif

}  // namespace
