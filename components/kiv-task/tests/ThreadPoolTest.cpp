#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "kiv/ThreadPool.h"
#include "platform/PlatformShared.h"

#if defined(__linux__)
#include <pthread.h>
#include <unistd.h>
#endif

namespace standin {
// A long qualified name that ends like the engine's task type, to check the name the pool gives
// its thread. In a namespace of its own, so it never clashes with the engine's class.
class AddRecordTask : public kiv::Task {
 public:
  explicit AddRecordTask(std::function<void()> body) : body(std::move(body)) {}
  void run() override { body(); }

 private:
  std::function<void()> body;
};
}  // namespace standin

namespace {

using kiv::platform::faults::Fault;
using std::chrono::milliseconds;

// A task that runs a function; its name may be set.
class FunctionTask : public kiv::Task {
 public:
  explicit FunctionTask(std::function<void()> body, std::string name = "fn")
      : body(std::move(body)), name(std::move(name)) {}
  void run() override { body(); }
  std::string getName() override { return name; }

 private:
  std::function<void()> body;
  std::string name;
};

// A task that tells whether it ran and whether it was destroyed.
class TracedTask : public kiv::Task {
 public:
  TracedTask(std::shared_ptr<std::atomic<bool>> ran, std::shared_ptr<std::atomic<bool>> destroyed)
      : ran(std::move(ran)), destroyed(std::move(destroyed)) {}
  ~TracedTask() override { *destroyed = true; }
  void run() override { *ran = true; }

 private:
  std::shared_ptr<std::atomic<bool>> ran;
  std::shared_ptr<std::atomic<bool>> destroyed;
};

class ThrowingTask : public kiv::Task {
 public:
  void run() override { throw std::runtime_error("task failed"); }
};

class BadNameTask : public kiv::Task {
 public:
  explicit BadNameTask(std::atomic<bool>* ran) : ran(ran) {}
  void run() override { *ran = true; }
  std::string getName() override { throw std::runtime_error("no name"); }

 private:
  std::atomic<bool>* ran;
};

std::shared_ptr<kiv::Task> task(std::function<void()> body, std::string name = "fn") {
  return std::make_shared<FunctionTask>(std::move(body), std::move(name));
}

class ThreadPoolTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!kivtest::canSeeThreads()) {
      GTEST_SKIP() << "threads cannot be counted on this system";
    }
    // Threads of pools from earlier tests in this process leave on their stop signal; start
    // from the threads the process had before any pool.
    // A first thread start lets runtimes start their own helper threads (ThreadSanitizer's
    // background thread) before the count is taken.
    static const std::size_t processThreads = [] {
      std::thread([] {}).join();
      return kivtest::threadCount();
    }();
    ASSERT_TRUE(kivtest::waitUntil([] { return kivtest::threadCount() <= processThreads; }));
    baseline = kivtest::threadCount();
  }
  void TearDown() override { kiv::platform::faults::failNext(Fault::ThreadStart, 0); }

  // Threads of this process beyond those it had before the test.
  std::size_t poolThreads() const { return kivtest::threadCount() - baseline; }
  bool poolThreadsBecome(std::size_t count) const {
    return kivtest::waitUntil([&] { return poolThreads() == count; });
  }

  std::size_t baseline = 0;
};

TEST_F(ThreadPoolTest, OneThreadPoolRunsTasksOfSeveralProducersOneAtATimeInEnqueueOrder) {
  kiv::ThreadPool pool(1, 1, "tp-order", 60);
  EXPECT_EQ(poolThreads(), 1u);
  constexpr int kProducers = 4;
  constexpr int kTasksEach = 250;
  std::mutex orderMutex;  // makes the order of enqueue calls known
  int nextNumber = 0;
  std::vector<int> ranInOrder;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<std::uint32_t> runner{0};
  std::atomic<int> foreignThreads{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      const std::uint32_t producer = kivtest::ownThreadId();
      for (int i = 0; i < kTasksEach; ++i) {
        std::lock_guard<std::mutex> lock(orderMutex);
        const int number = nextNumber++;
        pool.enqueue(task([&, number, producer] {
                       if (++inside != 1) {
                         ++overlaps;
                       }
                       const std::uint32_t self = kivtest::ownThreadId();
                       std::uint32_t expected = 0;
                       if (self == producer ||
                           (!runner.compare_exchange_strong(expected, self) && expected != self)) {
                         ++foreignThreads;
                       }
                       {
                         std::lock_guard<std::mutex> lock(orderMutex);
                         ranInOrder.push_back(number);
                       }
                       --inside;
                     }),
                     false, false);
      }
    });
  }
  for (auto& producer : producers) {
    producer.join();
  }
  ASSERT_TRUE(kivtest::waitUntil([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    return ranInOrder.size() == kProducers * kTasksEach;
  }));
  std::lock_guard<std::mutex> lock(orderMutex);
  for (int i = 0; i < kProducers * kTasksEach; ++i) {
    ASSERT_EQ(ranInOrder[static_cast<std::size_t>(i)], i);
  }
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(foreignThreads, 0) << "every task should run on the pool's one thread";
  EXPECT_EQ(poolThreads(), 1u);
}

TEST_F(ThreadPoolTest, PriorityTaskOvertakesQueuedNormalTasks) {
  kiv::ThreadPool pool(1, 1, "tp-prio", 60);
  kivtest::Gate gate;
  std::atomic<bool> holding{false};
  std::mutex orderMutex;
  std::vector<std::string> order;
  auto record = [&](const std::string& what) {
    return task([&, what] {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(what);
    });
  };
  pool.enqueue(task([&] {
                 holding = true;
                 gate.pass();
               }),
               false, false);
  ASSERT_TRUE(kivtest::waitUntil([&] { return holding.load(); }));
  pool.enqueue(record("n1"), false, false);
  pool.enqueue(record("n2"), false, false);
  pool.enqueue(record("n3"), false, false);
  pool.enqueue(record("p1"), false, true);
  pool.enqueue(record("p2"), false, true);
  gate.open();
  ASSERT_TRUE(kivtest::waitUntil([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order.size() == 5;
  }));
  std::lock_guard<std::mutex> lock(orderMutex);
  EXPECT_EQ(order, (std::vector<std::string>{"p1", "p2", "n1", "n2", "n3"}));
}

// Normal tasks queued while the thread was busy are all waiting when it comes back; the ones it
// has not started yet still give way to a priority task and are dropped by the destructor.
TEST_F(ThreadPoolTest, NormalTasksWaitingTogetherYieldToPriorityTasksAndToTheStop) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "pool destroyed" : "priority tasks queued");
    auto pool = std::make_unique<kiv::ThreadPool>(1, 1, "tp-together", 60);
    kivtest::Gate first;
    kivtest::Gate second;
    std::atomic<bool> holdingFirst{false};
    std::atomic<bool> holdingSecond{false};
    std::mutex orderMutex;
    std::vector<std::string> order;
    auto note = [&](const std::string& what) {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(what);
    };
    auto record = [&](const std::string& what) { return task([&, what] { note(what); }); };
    pool->enqueue(task([&] {
                    holdingFirst = true;
                    first.pass();
                  }),
                  false, false);
    ASSERT_TRUE(kivtest::waitUntil([&] { return holdingFirst.load(); }));
    pool->enqueue(task([&] {
                    holdingSecond = true;
                    second.pass();
                    note("n1");
                  }),
                  false, false);
    std::vector<std::shared_ptr<std::atomic<bool>>> ran;
    std::vector<std::shared_ptr<std::atomic<bool>>> destroyed;
    for (int i = 0; i < 3; ++i) {
      ran.push_back(std::make_shared<std::atomic<bool>>(false));
      destroyed.push_back(std::make_shared<std::atomic<bool>>(false));
      pool->enqueue(std::make_shared<TracedTask>(ran.back(), destroyed.back()), false, false);
    }
    pool->enqueue(record("n2"), false, false);
    first.open();
    ASSERT_TRUE(kivtest::waitUntil([&] { return holdingSecond.load(); }));
    if (destroy) {
      pool.reset();  // returns while n1 holds its thread
      second.open();
      EXPECT_TRUE(kivtest::waitUntil([&] {
        for (const auto& d : destroyed) {
          if (!*d) return false;
        }
        return true;
      }));
      EXPECT_TRUE(poolThreadsBecome(0u));
      for (std::size_t i = 0; i < ran.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_FALSE(*ran[i]);
      }
      std::lock_guard<std::mutex> lock(orderMutex);
      EXPECT_EQ(order, (std::vector<std::string>{"n1"}));
    } else {
      pool->enqueue(record("p1"), false, true);
      pool->enqueue(record("p2"), false, true);
      pool->enqueue(record("n3"), false, false);
      second.open();
      ASSERT_TRUE(kivtest::waitUntil([&] {
        std::lock_guard<std::mutex> lock(orderMutex);
        return order.size() == 5;
      }));
      std::lock_guard<std::mutex> lock(orderMutex);
      EXPECT_EQ(order, (std::vector<std::string>{"n1", "p1", "p2", "n2", "n3"}));
      for (const auto& r : ran) EXPECT_TRUE(*r);
    }
  }
}

TEST_F(ThreadPoolTest, MinThreadsZeroStartsAThreadOnTheFirstEnqueue) {
  kiv::ThreadPool pool(0, 2, "tp-zero", 60);
  EXPECT_EQ(poolThreads(), 0u);
  std::atomic<bool> ran{false};
  pool.enqueue(task([&] { ran = true; }), false, false);
  EXPECT_TRUE(kivtest::waitUntil([&] { return ran.load(); }));
  EXPECT_EQ(poolThreads(), 1u);
}

TEST_F(ThreadPoolTest, MinThreadsAboveMaxThreadsStartsMaxThreads) {
  kiv::ThreadPool pool(3, 2, "tp-minmax", 60);
  EXPECT_EQ(poolThreads(), 2u);
  EXPECT_TRUE(kivtest::waitUntil([] { return kivtest::threadsNamed("tp-minmax") == 2; }));
}

TEST_F(ThreadPoolTest, GrowsWhenEveryThreadIsBusyAndNotWhileOneIsIdle) {
  kiv::ThreadPool pool(2, 4, "tp-grow", 60);
  ASSERT_EQ(poolThreads(), 2u);
  kivtest::Gate gate;
  std::atomic<int> running{0};
  auto blocker = [&] {
    return task([&] {
      ++running;
      gate.pass();
    });
  };
  pool.enqueue(blocker(), false, false);
  ASSERT_TRUE(kivtest::waitUntil([&] { return running == 1; }));
  pool.enqueue(blocker(), false, false);  // one thread idle: woken, none started
  EXPECT_EQ(poolThreads(), 2u);
  ASSERT_TRUE(kivtest::waitUntil([&] { return running == 2; }));
  pool.enqueue(blocker(), false, false);  // both busy: a third thread
  EXPECT_EQ(poolThreads(), 3u);
  ASSERT_TRUE(kivtest::waitUntil([&] { return running == 3; }));
  gate.open();
}

TEST_F(ThreadPoolTest, SurplusThreadsRetireAfterTheIdleTimeOutDownToMinThreadsAndNoFurther) {
  kiv::ThreadPool pool(1, 3, "tp-retire", 1);
  kivtest::Gate gate;
  std::atomic<int> running{0};
  for (int i = 0; i < 3; ++i) {
    pool.enqueue(task([&] {
                   ++running;
                   gate.pass();
                 }),
                 false, false);
    ASSERT_TRUE(kivtest::waitUntil([&] { return running == i + 1; }));
  }
  EXPECT_EQ(poolThreads(), 3u);
  gate.open();
  ASSERT_TRUE(poolThreadsBecome(1u));
  // Three more idle time-outs: the thread within minThreads must stay.
  const auto until = std::chrono::steady_clock::now() + milliseconds(3500);
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(poolThreads(), 1u);
    std::this_thread::sleep_for(milliseconds(50));  // sampling interval of the observation
  }
  std::atomic<bool> ran{false};
  pool.enqueue(task([&] { ran = true; }), false, false);
  EXPECT_TRUE(kivtest::waitUntil([&] { return ran.load(); }));
  EXPECT_EQ(poolThreads(), 1u);
}

TEST_F(ThreadPoolTest, DestructionDropsQueuedTasksUnrunAndLeavesTheRunningTaskToFinish) {
  auto pool = std::make_unique<kiv::ThreadPool>(1, 1, "tp-drop", 60);
  kivtest::Gate gate;
  std::atomic<bool> holding{false};
  std::atomic<bool> runningFinished{false};
  pool->enqueue(task([&] {
                  holding = true;
                  gate.pass();
                  runningFinished = true;
                }),
                false, false);
  ASSERT_TRUE(kivtest::waitUntil([&] { return holding.load(); }));
  std::vector<std::shared_ptr<std::atomic<bool>>> ran;
  std::vector<std::shared_ptr<std::atomic<bool>>> destroyed;
  for (int i = 0; i < 5; ++i) {
    ran.push_back(std::make_shared<std::atomic<bool>>(false));
    destroyed.push_back(std::make_shared<std::atomic<bool>>(false));
    pool->enqueue(std::make_shared<TracedTask>(ran.back(), destroyed.back()), false, i % 2 == 0);
  }
  // The destructor must return while the running task is still held at the gate.
  std::atomic<bool> destructorReturned{false};
  std::thread destroyer([&] {
    pool.reset();
    destructorReturned = true;
  });
  const bool returnedWhileRunning = kivtest::waitUntil([&] { return destructorReturned.load(); });
  EXPECT_FALSE(runningFinished);
  gate.open();
  destroyer.join();
  EXPECT_TRUE(returnedWhileRunning);
  for (std::size_t i = 0; i < ran.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(*ran[i]);
    EXPECT_TRUE(*destroyed[i]);
  }
  EXPECT_TRUE(kivtest::waitUntil([&] { return runningFinished.load(); }));
  EXPECT_TRUE(poolThreadsBecome(0u)) << "the thread should leave after its task";
}

TEST_F(ThreadPoolTest, DestroyingAnIdlePoolEndsEveryThreadAtOnce) {
  {
    kiv::ThreadPool pool(3, 3, "tp-idle", 60);
    EXPECT_EQ(poolThreads(), 3u);
    ASSERT_TRUE(kivtest::waitUntil([] { return kivtest::threadsNamed("tp-idle") == 3; }));
  }
  // Far below the 60 s idle time-out: the threads leave on the stop signal.
  EXPECT_TRUE(poolThreadsBecome(0u));
}

TEST_F(ThreadPoolTest, StopSignalReachesThreadsThatAreJustStarting) {
  // Destroying pools right after construction meets their threads between looking at the stop
  // signal and starting to wait; a missed signal keeps such a thread for its 60 s idle time-out.
  for (int round = 0; round < 100; ++round) {
    kiv::ThreadPool pool(2, 2, "tp-stop", 60);
  }
  EXPECT_TRUE(poolThreadsBecome(0u)) << poolThreads() << " threads missed the stop signal";
}

// Holds a pool thread at the point where it has seen no stop signal and is about to wait.
struct HeldBeforeWait {
  static void hook() {
    if (armed.exchange(false)) {
      reached = true;
      gate->pass();
    }
  }
  static std::atomic<bool> armed;
  static std::atomic<bool> reached;
  static kivtest::Gate* gate;
};
std::atomic<bool> HeldBeforeWait::armed{false};
std::atomic<bool> HeldBeforeWait::reached{false};
kivtest::Gate* HeldBeforeWait::gate = nullptr;

TEST_F(ThreadPoolTest, StopSignalReachesAThreadBetweenItsLastLookAndItsWait) {
  kivtest::Gate gate;
  HeldBeforeWait::gate = &gate;
  HeldBeforeWait::reached = false;
  HeldBeforeWait::armed = true;
  kiv::platform::faults::setBeforeIdleWait(&HeldBeforeWait::hook);
  auto pool = std::make_unique<kiv::ThreadPool>(1, 1, "tp-stoprace", 60);
  ASSERT_TRUE(kivtest::waitUntil([] { return HeldBeforeWait::reached.load(); }));
  std::atomic<std::uint32_t> destroyerId{0};
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    destroyerId = kivtest::ownThreadId();
    pool.reset();
    destroyed = true;
  });
  // The destructor either finishes or waits for the queue lock that the held thread keeps.
  EXPECT_TRUE(kivtest::waitUntil(
      [&] { return destroyed || (destroyerId != 0 && kivtest::isSleeping(destroyerId)); }));
  gate.open();
  // Far below the 60 s idle time-out: the thread must not wait for a signal it missed.
  EXPECT_TRUE(poolThreadsBecome(0u)) << "the thread missed the stop signal";
  destroyer.join();
  kiv::platform::faults::setBeforeIdleWait(nullptr);
}

TEST_F(ThreadPoolTest, ARetiringThreadLeavesNoTaskBehind) {
  // Idle time-out 0 and minThreads 0: the thread retires as soon as it finds no work, which is
  // just when the next task is queued. A task queued as it retires must still run.
  // The tasks carry the pool's name, so the thread goes from a task straight to its wait, and
  // the test spins instead of sleeping, so the next task follows as closely as it can.
  kiv::ThreadPool pool(0, 1, "tp-strand", 0);
  std::atomic<int> lastRun{-1};
  for (int i = 0; i < 2000; ++i) {
    pool.enqueue(task([&lastRun, i] { lastRun = i; }, "tp-strand"), false, false);
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
    while (lastRun != i && std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(lastRun, i) << "task " << i << " was left in the queue";
  }
}

TEST_F(ThreadPoolTest, BlockingEnqueueReturnsOnlyAfterTheTaskHasRun) {
  kiv::ThreadPool pool(1, 1, "tp-block", 60);
  kivtest::Gate gate;
  std::atomic<bool> started{false};
  std::atomic<bool> runFinished{false};
  std::atomic<bool> returned{false};
  std::atomic<bool> finishedBeforeReturn{false};
  std::thread caller([&] {
    pool.enqueue(task([&] {
                   started = true;
                   gate.pass();
                   runFinished = true;
                 }),
                 true, false);
    finishedBeforeReturn = runFinished.load();
    returned = true;
  });
  ASSERT_TRUE(kivtest::waitUntil([&] { return started.load(); }));
  EXPECT_FALSE(returned);
  gate.open();
  ASSERT_TRUE(kivtest::waitUntil([&] { return returned.load(); }));
  caller.join();
  EXPECT_TRUE(finishedBeforeReturn);
}

TEST_F(ThreadPoolTest, ThrowingTasksLeaveThePoolServingOnTheSameThreadAndUnnamedTasksStillRun) {
  kiv::ThreadPool pool(1, 1, "tp-throw", 60);
  std::atomic<bool> badNameRan{false};
  std::atomic<int> goodRuns{0};
  for (int i = 0; i < 3; ++i) {
    pool.enqueue(std::make_shared<ThrowingTask>(), false, false);
    pool.enqueue(std::make_shared<BadNameTask>(&badNameRan), false, false);
    pool.enqueue(task([&] { ++goodRuns; }), false, false);
  }
  EXPECT_TRUE(kivtest::waitUntil([&] { return goodRuns == 3; }));
  EXPECT_TRUE(badNameRan) << "a name is cosmetic: a task whose name cannot be had still runs";
  EXPECT_EQ(poolThreads(), 1u);
}

TEST_F(ThreadPoolTest, BlockingEnqueueReturnsWhenTheTaskThrowsOrCannotBeNamed) {
  kiv::ThreadPool pool(1, 1, "tp-bthrow", 60);
  std::atomic<bool> badNameRan{false};
  std::atomic<int> returned{0};
  std::thread caller([&] {
    pool.enqueue(std::make_shared<ThrowingTask>(), true, false);
    ++returned;
    pool.enqueue(std::make_shared<BadNameTask>(&badNameRan), true, true);
    ++returned;
  });
  EXPECT_TRUE(kivtest::waitUntil([&] { return returned == 2; }));
  caller.join();
  EXPECT_TRUE(badNameRan);
  std::atomic<bool> ran{false};
  pool.enqueue(task([&] { ran = true; }), true, false);
  EXPECT_TRUE(ran);
}

// A caller blocked on a task that has not started is released by the destructor itself, while
// the task that holds the pool's thread is still running, wherever its task waits: on either
// queue, or behind that running task, queued before the thread took that one.
TEST_F(ThreadPoolTest, DestroyingThePoolReleasesEveryCallerBlockedOnATaskNotStartedAtOnce) {
  struct Case {
    const char* label;
    bool queuedBeforeTheRunningTaskStarted;
    bool priority;
  };
  const Case cases[] = {
      {"queued while a task runs", false, false},
      {"queued on the priority queue while a task runs", false, true},
      {"queued behind the running task before that one started", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto pool = std::make_unique<kiv::ThreadPool>(1, 1, "tp-bdrop", 60);
    kivtest::Gate first;
    kivtest::Gate second;
    std::atomic<bool> holdingFirst{false};
    std::atomic<bool> holdingSecond{false};
    pool->enqueue(task([&] {
                    holdingFirst = true;
                    first.pass();
                  }),
                  false, false);
    ASSERT_TRUE(kivtest::waitUntil([&] { return holdingFirst.load(); }));
    if (c.queuedBeforeTheRunningTaskStarted) {
      pool->enqueue(task([&] {
                      holdingSecond = true;
                      second.pass();
                    }),
                    false, false);
    }
    std::atomic<bool> ran{false};
    std::atomic<bool> returned{false};
    std::atomic<std::uint32_t> callerId{0};
    kiv::ThreadPool* const shared = pool.get();  // the caller must not read the unique_ptr
    std::thread caller([&, shared] {
      callerId = kivtest::ownThreadId();
      shared->enqueue(task([&] { ran = true; }), true, c.priority);
      returned = true;
    });
    // Nothing on the caller's way into the queue sleeps; once it sleeps it waits for the task.
    ASSERT_TRUE(kivtest::waitUntil([&] { return callerId != 0 && kivtest::isSleeping(callerId); }));
    if (c.queuedBeforeTheRunningTaskStarted) {
      // The thread comes back to find the second task and the blocked one both waiting.
      first.open();
      ASSERT_TRUE(kivtest::waitUntil([&] { return holdingSecond.load(); }));
    }
    pool.reset();
    EXPECT_TRUE(kivtest::waitUntil([&] { return returned.load(); }))
        << "the caller is still blocked while the running task holds the thread";
    first.open();
    second.open();
    caller.join();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(poolThreadsBecome(0u));
  }
}

TEST_F(ThreadPoolTest, AThreadThatCannotStartIsNotCountedAndTheNextEnqueueStartsOne) {
  kiv::ThreadPool pool(0, 1, "tp-nostart", 60);
  kiv::platform::faults::failNext(Fault::ThreadStart, 1);
  std::atomic<int> runs{0};
  pool.enqueue(task([&] { ++runs; }), false, false);
  EXPECT_EQ(poolThreads(), 0u);
  pool.enqueue(task([&] { ++runs; }), false, false);
  EXPECT_TRUE(kivtest::waitUntil([&] { return runs == 2; }));
  EXPECT_EQ(poolThreads(), 1u);
}

TEST_F(ThreadPoolTest, APoolThatCanStartNoneOfItsThreadsIsNotMade) {
  kiv::platform::faults::failNext(Fault::ThreadStart, 2);
  EXPECT_THROW(kiv::ThreadPool(2, 2, "tp-nothreads", 60), std::system_error);
  EXPECT_EQ(poolThreads(), 0u);
  // One of two threads started: the pool works with it.
  kiv::platform::faults::failNext(Fault::ThreadStart, 1);
  kiv::ThreadPool pool(2, 2, "tp-onethread", 60);
  EXPECT_EQ(poolThreads(), 1u);
  std::atomic<bool> ran{false};
  pool.enqueue(task([&] { ran = true; }), true, false);
  EXPECT_TRUE(ran);
}

TEST_F(ThreadPoolTest, APoolIsNotBuiltOnALockThatProtectsNothing) {
  // The pool has one lock (its queue lock): a fault count of 1 or 2 fails it, and no pool is made.
  for (std::uint32_t failing : {1u, 2u}) {
    SCOPED_TRACE(failing);
    kiv::platform::faults::failNext(Fault::CriticalSection, failing);
    EXPECT_THROW(kiv::ThreadPool(1, 1, "tp-nolock", 60), std::bad_alloc);
    kiv::platform::faults::failNext(Fault::CriticalSection, 0);
    EXPECT_EQ(poolThreads(), 0u) << "a pool that was not made runs no thread";
  }
  kiv::ThreadPool pool(1, 1, "tp-lock", 60);
  std::atomic<bool> ran{false};
  pool.enqueue(task([&] { ran = true; }), true, false);
  EXPECT_TRUE(ran);
  // A blocking enqueue whose wrapper cannot have its lock throws with nothing queued.
  std::atomic<bool> wrappedRan{false};
  kiv::platform::faults::failNext(Fault::CriticalSection, 1);
  EXPECT_THROW(pool.enqueue(task([&] { wrappedRan = true; }), true, false), std::bad_alloc);
  kiv::platform::faults::failNext(Fault::CriticalSection, 0);
  pool.enqueue(task([] {}), true, false);
  EXPECT_FALSE(wrappedRan);
}

TEST_F(ThreadPoolTest, BlockingEnqueueWithoutAnyThreadReturnsWithoutRunningTheTask) {
  kiv::platform::faults::failNext(Fault::ThreadStart, 1000);
  kiv::ThreadPool pool(0, 1, "tp-nothread", 60);
  std::atomic<bool> withdrawnRan{false};
  pool.enqueue(task([&] { withdrawnRan = true; }), true, false);
  EXPECT_EQ(poolThreads(), 0u);
  kiv::platform::faults::failNext(Fault::ThreadStart, 0);
  std::atomic<bool> ran{false};
  pool.enqueue(task([&] { ran = true; }), true, false);
  EXPECT_TRUE(ran);
  EXPECT_FALSE(withdrawnRan) << "the withdrawn task must not run later";
}

TEST_F(ThreadPoolTest, PoolWithoutUsableConditionRunsTasksWithoutSpinning) {
  // A one-thread pool makes its wake-up semaphore, then its condition: without the first it
  // falls back to the condition, and here that has none either.
  kiv::platform::faults::failNext(Fault::Semaphore, 2);
  kiv::ThreadPool pool(1, 1, "tp-nocond", 60);
  std::uint32_t threadId = 0;
  ASSERT_TRUE(kivtest::waitUntil([&] {
    threadId = kivtest::threadIdNamed("tp-nocond");
    return threadId != 0;
  }));
  // Half a second idle; a thread that spins on its failing wait would use about all of it.
  const long before = kivtest::cpuTicks(threadId);
  std::this_thread::sleep_for(milliseconds(500));  // the span over which CPU use is judged
  EXPECT_LT(kivtest::cpuTicks(threadId) - before, 20) << "clock ticks used while idle";
  std::atomic<int> runs{0};
  for (int i = 0; i < 5; ++i) {
    pool.enqueue(task([&] { ++runs; }), false, false);
  }
  EXPECT_TRUE(kivtest::waitUntil([&] { return runs == 5; }));
  pool.enqueue(task([&] { ++runs; }), true, false);
  EXPECT_EQ(runs, 6);
}

TEST_F(ThreadPoolTest, ThreadsCarryThePoolNameBetweenTasksAndTheTaskNameWhileItRuns) {
  kiv::ThreadPool pool(1, 1, "tp-names", 60);
  ASSERT_TRUE(kivtest::waitUntil([] { return kivtest::threadsNamed("tp-names") == 1; }));
  std::mutex seenMutex;
  std::vector<std::string> seen;
  auto remember = [&] {
    std::lock_guard<std::mutex> lock(seenMutex);
    seen.push_back(kivtest::ownThreadName());
  };
  pool.enqueue(std::make_shared<standin::AddRecordTask>(remember), false, false);
  pool.enqueue(std::make_shared<standin::AddRecordTask>(remember), true, false);
  pool.enqueue(task(remember, ""), false, false);
  pool.enqueue(task(remember, "short-name"), true, false);
  std::lock_guard<std::mutex> lock(seenMutex);
  // The second task was queued blocking, so its thread carries the blocking wrapper's name.
#if defined(__linux__)
  // Linux keeps the last 15 bytes of a longer name, after the blocking mark if it has one.
  const std::vector<std::string> expected{"::AddRecordTask", "BT-ddRecordTask", "PoolThread",
                                          "BT-short-name"};
#else
  const std::vector<std::string> expected{"standin::AddRecordTask", "BT-standin::AddRecordTask",
                                          "PoolThread", "BT-short-name"};
#endif
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(kivtest::waitUntil([] { return kivtest::threadsNamed("tp-names") == 1; }));
}

TEST_F(ThreadPoolTest, AnEmptyPoolNameNamesItsThreadsPoolThread) {
  kiv::ThreadPool pool(1, 1, "", 60);
  EXPECT_TRUE(kivtest::waitUntil([] { return kivtest::threadsNamed("PoolThread") == 1; }));
}

TEST_F(ThreadPoolTest, ATaskMayQueueAnotherTaskOnItsOwnPool) {
  kiv::ThreadPool pool(1, 1, "tp-nested", 60);
  std::atomic<bool> innerRan{false};
  pool.enqueue(task([&] { pool.enqueue(task([&] { innerRan = true; }), false, false); }), false,
               false);
  EXPECT_TRUE(kivtest::waitUntil([&] { return innerRan.load(); }));
}

#if defined(__linux__)
// How a task ends the pool thread it runs on, or asks for it to end.
enum class ThreadEnd {
  Exit,                      // pthread_exit inside run
  CancelSelf,                // pthread_cancel of its own thread, acted on inside run
  CancelSelfAndReturn,       // pthread_cancel of its own thread, then run returns
  CancelSelfAsynchronously,  // the same with asynchronous cancellation switched on
  Sleep,                     // sleeps at a cancellation point until cancelled from outside
  LeaveAsynchronousOn,       // switches asynchronous cancellation on and returns
};
// When the test cancels the thread from outside.
enum class Cancel { Never, WhileTheTaskSleeps, AfterTheTaskWhileIdle };

// However a task ends its thread or has it cancelled, the cancellation is acted on in the task
// or at the pool's own check after it, never in the pool's locks or waits: the tasks queued
// behind it and later run, on one replacement thread, and a blocked caller is released.
TEST_F(ThreadPoolTest, ATaskThatEndsItsThreadCostsOnlyThatThread) {
  struct Case {
    const char* label;
    ThreadEnd end;
    Cancel cancel;
    bool blocking;
    bool returns;  // the task's run comes back
  };
  const Case cases[] = {
      {"pthread_exit", ThreadEnd::Exit, Cancel::Never, false, false},
      {"pthread_exit, queued blocking", ThreadEnd::Exit, Cancel::Never, true, false},
      {"cancels itself", ThreadEnd::CancelSelf, Cancel::Never, false, false},
      {"cancels itself and returns", ThreadEnd::CancelSelfAndReturn, Cancel::Never, false, true},
      {"cancels itself and returns, queued blocking", ThreadEnd::CancelSelfAndReturn,
       Cancel::Never, true, true},
      {"cancels itself asynchronously", ThreadEnd::CancelSelfAsynchronously, Cancel::Never, false,
       false},
      {"cancelled from outside while it sleeps", ThreadEnd::Sleep, Cancel::WhileTheTaskSleeps,
       false, false},
      {"cancelled from outside, queued blocking", ThreadEnd::Sleep, Cancel::WhileTheTaskSleeps,
       true, false},
      {"leaves asynchronous cancellation on, cancelled while idle",
       ThreadEnd::LeaveAsynchronousOn, Cancel::AfterTheTaskWhileIdle, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer loses the thread's lock history when a cancellation ends a thread inside
    // one of its intercepted blocking calls, and reports the thread's next lock as a race.
    if (c.cancel == Cancel::WhileTheTaskSleeps) continue;
#endif
    kiv::ThreadPool pool(1, 1, "tp-end", 60);
    ASSERT_TRUE(poolThreadsBecome(1));
    kivtest::Gate gate;
    std::atomic<bool> started{false};
    std::atomic<bool> pastTheEnd{false};
    std::atomic<pthread_t> runner{};
    std::atomic<std::uint32_t> runnerId{0};
    auto ender = task([&, end = c.end] {
      runner = pthread_self();
      runnerId = kivtest::ownThreadId();
      started = true;
      switch (end) {
        case ThreadEnd::Exit:
          gate.pass();
          pthread_exit(nullptr);
        case ThreadEnd::CancelSelf:
          gate.pass();
          pthread_cancel(pthread_self());
          pthread_testcancel();
          break;
        case ThreadEnd::CancelSelfAndReturn:
          gate.pass();
          pthread_cancel(pthread_self());
          break;
        case ThreadEnd::CancelSelfAsynchronously:
          gate.pass();
          pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
          pthread_cancel(pthread_self());
          break;
        case ThreadEnd::Sleep:
          for (;;) {
            usleep(1000);  // a cancellation point; the test cancels the thread here
          }
        case ThreadEnd::LeaveAsynchronousOn:
          gate.pass();
          pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, nullptr);
          break;
      }
      pastTheEnd = true;
    });
    std::atomic<bool> returned{false};
    std::thread caller;
    if (c.blocking) {
      caller = std::thread([&] {
        pool.enqueue(ender, true, false);
        returned = true;
      });
    } else {
      pool.enqueue(ender, false, false);
    }
    ASSERT_TRUE(kivtest::waitUntil([&] { return started.load(); }));
    std::atomic<bool> behindRan{false};
    auto behind = task([&] { behindRan = true; });
    switch (c.cancel) {
      case Cancel::Never:
        // Queued while the thread that is about to end is busy: nobody else would take it.
        pool.enqueue(behind, false, false);
        gate.open();
        break;
      case Cancel::WhileTheTaskSleeps:
        pool.enqueue(behind, false, false);
        pthread_cancel(runner.load());
        break;
      case Cancel::AfterTheTaskWhileIdle:
        gate.open();
        ASSERT_TRUE(kivtest::waitUntil([&] {
          return kivtest::threadsNamed("tp-end") == 1 && kivtest::isSleeping(runnerId);
        }));
        pthread_cancel(runner.load());
        pool.enqueue(behind, false, false);
        break;
    }
    ASSERT_TRUE(kivtest::waitUntil([&] { return behindRan.load(); }));
    if (c.blocking) {
      EXPECT_TRUE(kivtest::waitUntil([&] { return returned.load(); }));
      caller.join();
    }
    EXPECT_EQ(pastTheEnd, c.returns);
    if (c.cancel == Cancel::AfterTheTaskWhileIdle) {
      // The request waited for the next task and ended the thread after it, with nothing queued.
      EXPECT_TRUE(poolThreadsBecome(0));
    } else {
      EXPECT_TRUE(poolThreadsBecome(1)) << "the ended thread is replaced, and only once";
    }
    std::atomic<int> laterRuns{0};
    for (int i = 0; i < 3; ++i) {
      pool.enqueue(task([&] { ++laterRuns; }), false, false);
    }
    pool.enqueue(task([&] { ++laterRuns; }), true, false);
    EXPECT_EQ(laterRuns, 4);
    EXPECT_TRUE(poolThreadsBecome(1));
  }
}

// The tasks that waited behind the task that ends the thread, queued before that task started,
// run on the replacement thread in their order.
TEST_F(ThreadPoolTest, TasksWaitingBehindATaskThatEndsItsThreadRunInOrderOnItsReplacement) {
  kiv::ThreadPool pool(1, 1, "tp-endbehind", 60);
  kivtest::Gate first;
  kivtest::Gate second;
  std::atomic<bool> holdingFirst{false};
  std::atomic<bool> ending{false};
  std::mutex orderMutex;
  std::vector<int> order;
  pool.enqueue(task([&] {
                 holdingFirst = true;
                 first.pass();
               }),
               false, false);
  ASSERT_TRUE(kivtest::waitUntil([&] { return holdingFirst.load(); }));
  pool.enqueue(task([&] {
                 ending = true;
                 second.pass();
                 pthread_exit(nullptr);
               }),
               false, false);
  for (int i = 0; i < 4; ++i) {
    pool.enqueue(task([&, i] {
                   std::lock_guard<std::mutex> lock(orderMutex);
                   order.push_back(i);
                 }),
                 false, false);
  }
  first.open();
  ASSERT_TRUE(kivtest::waitUntil([&] { return ending.load(); }));
  pool.enqueue(task([&] {
                 std::lock_guard<std::mutex> lock(orderMutex);
                 order.push_back(4);
               }),
               false, false);
  second.open();
  ASSERT_TRUE(kivtest::waitUntil([&] {
    std::lock_guard<std::mutex> lock(orderMutex);
    return order.size() == 5;
  }));
  {
    std::lock_guard<std::mutex> lock(orderMutex);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  }
  EXPECT_TRUE(poolThreadsBecome(1)) << "the ended thread is replaced, and only once";
}

TEST_F(ThreadPoolTest, AfterItsOnlyThreadEndedIdleThePoolStartsAnotherWhenWorkComes) {
  kiv::ThreadPool pool(1, 1, "tp-endidle", 60);
  pool.enqueue(task([] { pthread_exit(nullptr); }), false, false);
  ASSERT_TRUE(poolThreadsBecome(0));
  std::atomic<bool> ran{false};
  pool.enqueue(task([&] { ran = true; }), false, false);
  EXPECT_TRUE(kivtest::waitUntil([&] { return ran.load(); }));
  EXPECT_EQ(poolThreads(), 1u);
}
#else
// Windows has no thread cancellation, and its thread ends (ExitThread, _endthread) unwind
// nothing, so no code of the pool runs when a task ends its thread there.
TEST_F(ThreadPoolTest, ATaskThatEndsItsThreadCostsOnlyThatThread) {
  GTEST_SKIP() << "no thread cancellation, and thread ends do not unwind, on this system";
}
#endif

}  // namespace
