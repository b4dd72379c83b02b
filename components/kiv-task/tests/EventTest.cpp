/*
 * Checks when an event lets its waiting threads go, in auto-reset and manual-reset mode, and what
 * happens when a platform primitive beneath it cannot be created. The fixture owns the events and
 * the threads; a test creates an event, starts waiters on it, calls set and watches the flag that
 * each waiter raises after its wait. Faults are armed before the event is constructed, because
 * construction is what uses them up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "kiv/Event.h"
#include "platform/PlatformShared.h"

#if defined(__linux__)
#include <time.h>
#endif

namespace {

using std::chrono::milliseconds;

// Threads that wait on one event; each reports when its wait has returned.
class EventTest : public testing::Test {
 protected:
  ~EventTest() override {
    // Releases any waiter a failed test left behind.
    for (auto& event : events) {
      // One set may free just one waiter of an auto-reset event, so each event is set as many
      // times as there are threads.
      for (std::size_t i = 0; i < threads.size(); ++i) {
        event->set();
      }
    }
    // Destroying a std::thread that is still joinable would end the process.
    for (auto& thread : threads) {
      thread.join();
    }
  }

  kiv::Event& makeEvent(bool autoReset) {
    // Held by pointer so that references handed to running threads stay valid when the vector
    // grows.
    events.push_back(std::make_unique<kiv::Event>(autoReset));
    return *events.back();
  }

  // Starts a thread waiting on event and returns once it sleeps in the wait.
  std::shared_ptr<std::atomic<bool>> startWaiter(kiv::Event& event) {
    auto returned = std::make_shared<std::atomic<bool>>(false);
    // Shared with the thread, which may still use it after this function has returned.
    auto threadId = std::make_shared<std::atomic<std::uint32_t>>(0);
    threads.emplace_back([&event, returned, threadId] {
      *threadId = kivtest::ownThreadId();
      event.wait();
      *returned = true;
    });
    EXPECT_TRUE(kivtest::waitUntil([&] { return *threadId != 0; }));
    if (kivtest::canSeeThreads()) {
      // A wait on an event already set may return without sleeping, so a raised flag also ends
      // this loop.
      EXPECT_TRUE(kivtest::waitUntil([&] { return *returned || kivtest::isSleeping(*threadId); }));
    }
    return returned;
  }

  static bool returns(const std::shared_ptr<std::atomic<bool>>& returned) {
    return kivtest::waitUntil([&] { return returned->load(); });
  }

  std::vector<std::unique_ptr<kiv::Event>> events;
  std::vector<std::thread> threads;
};

TEST_F(EventTest, AutoResetSetThenWaitReturnsAtOnceAndLeavesTheEventClear) {
  kiv::Event& event = makeEvent(true);
  EXPECT_TRUE(event.set());
  ASSERT_TRUE(returns(startWaiter(event)));
  auto second = startWaiter(event);
  EXPECT_FALSE(second->load()) << "the first wait should have cleared the event";
  EXPECT_TRUE(event.set());
  EXPECT_TRUE(returns(second));
}

TEST_F(EventTest, AutoResetTwoSetsBeforeAWaitCountOnce) {
  kiv::Event& event = makeEvent(true);
  event.set();
  event.set();
  ASSERT_TRUE(returns(startWaiter(event)));
  auto second = startWaiter(event);
  EXPECT_FALSE(second->load());
  event.set();
  EXPECT_TRUE(returns(second));
}

TEST_F(EventTest, AutoResetSetReleasesOneOfTwoWaiters) {
  kiv::Event& event = makeEvent(true);
  auto first = startWaiter(event);
  auto second = startWaiter(event);
  event.set();
  ASSERT_TRUE(kivtest::waitUntil([&] { return *first || *second; }));
  // Exactly one flag may be up: two would mean that a single set let both through.
  EXPECT_NE(first->load(), second->load()) << "one set released both waiters";
  event.set();
  EXPECT_TRUE(returns(first));
  EXPECT_TRUE(returns(second));
}

TEST_F(EventTest, ManualResetSetReleasesEveryWaiterAndEveryLaterWait) {
  kiv::Event& event = makeEvent(false);
  std::vector<std::shared_ptr<std::atomic<bool>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(startWaiter(event));
  }
  EXPECT_TRUE(event.set());
  for (const auto& waiter : waiters) {
    EXPECT_TRUE(returns(waiter));
  }
  EXPECT_TRUE(returns(startWaiter(event)));
  EXPECT_TRUE(returns(startWaiter(event)));
}

TEST_F(EventTest, EventWithUnusableConditionStillReleasesItsWaiterWithoutSpinning) {
  // The fault hits the semaphore of the event's condition, whose wait then returns -1 at once
  // without releasing the mutex; a plain retry loop would spin.
  kiv::platform::faults::failNext(kiv::platform::faults::Fault::Semaphore, 1);
  kiv::Event& event = makeEvent(true);
  std::atomic<bool> returned{false};
  std::atomic<std::uint32_t> threadId{0};
  threads.emplace_back([&] {
    threadId = kivtest::ownThreadId();
    event.wait();
    returned = true;
  });
  ASSERT_TRUE(kivtest::waitUntil([&] { return threadId != 0; }));
  if (kivtest::canSeeThreads()) {
    // Half a second of waiting; a spinning waiter would use about all of it.
    const long before = kivtest::cpuTicks(threadId);
    std::this_thread::sleep_for(milliseconds(500));  // the span over which CPU use is judged
    const long used = kivtest::cpuTicks(threadId) - before;
    // At 100 ticks a second, for example, a spinning waiter would use about 50 in this half
    // second.
    EXPECT_LT(used, 20) << "clock ticks of CPU time used while waiting";
  }
  EXPECT_FALSE(returned);
  event.set();
  EXPECT_TRUE(kivtest::waitUntil([&] { return returned.load(); }));
}

}  // namespace

TEST(EventConstructionTest, AnEventIsNotBuiltOnALockThatProtectsNothing) {
  for (bool autoReset : {true, false}) {
    SCOPED_TRACE(autoReset);
    kiv::platform::faults::failNext(kiv::platform::faults::Fault::CriticalSection, 1);
    EXPECT_THROW(kiv::Event event(autoReset), std::bad_alloc);
    // A count of 0 disarms the fault, so the next event can be built.
    kiv::platform::faults::failNext(kiv::platform::faults::Fault::CriticalSection, 0);
    kiv::Event event(autoReset);
    EXPECT_TRUE(event.set());
    EXPECT_TRUE(event.wait());
  }
}
