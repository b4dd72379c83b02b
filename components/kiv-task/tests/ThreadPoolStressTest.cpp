// A one-thread pool's lock-free hand-off under many producers, round after round for
// STRESS_SECONDS (default 2): every task runs once, each producer's tasks in its order, a task
// queued again before it ran runs twice, and a pool destroyed while its callers are blocked on
// it drops every task not started and releases them. Meant for the sanitizer builds as much as
// for the release build.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "kiv/ThreadPool.h"

namespace {

constexpr int kProducers = 8;
constexpr int kTasksEach = 400;

std::chrono::seconds stressSeconds() {
  const char* text = std::getenv("STRESS_SECONDS");
  const long seconds = text == nullptr ? 0 : std::strtol(text, nullptr, 10);
  return std::chrono::seconds(seconds > 0 ? seconds : 2);
}

// What the tasks of one round saw, shared by the pool's thread and the test.
struct Round {
  std::mutex mutex;
  std::vector<std::vector<int>> normalRun{kProducers};    // seq of each normal task, as run
  std::vector<std::vector<int>> priorityRun{kProducers};  // the same for the priority tasks
  std::vector<int> countedRuns = std::vector<int>(kProducers, 0);  // tasks counted, not listed
  std::atomic<int> made{0};
  std::atomic<int> destroyed{0};
};

class CountedTask : public kiv::Task {
 public:
  CountedTask(Round& round, int producer, int seq, bool priority, bool counted)
      : round(round), producer(producer), seq(seq), priority(priority), counted(counted) {
    ++round.made;
  }
  ~CountedTask() override { ++round.destroyed; }
  void run() override {
    std::lock_guard<std::mutex> lock(round.mutex);
    if (counted) {
      ++round.countedRuns[producer];
    } else {
      (priority ? round.priorityRun : round.normalRun)[producer].push_back(seq);
    }
  }

 private:
  Round& round;
  const int producer;
  const int seq;
  const bool priority;
  const bool counted;
};

TEST(ThreadPoolStressTest, ManyProducersOnAOneThreadPoolRoundAfterRound) {
  const unsigned seed = std::random_device{}();
  std::printf("[ seed     ] %u\n", seed);
  std::mt19937 random(seed);
  const auto deadline = std::chrono::steady_clock::now() + stressSeconds();
  int rounds = 0;
  int destroyedWhileBlocked = 0;
  while (std::chrono::steady_clock::now() < deadline || rounds < 2) {
    // Every other round the pool is destroyed while the callers are blocked on it.
    const bool destroyEarly = rounds % 2 == 1;
    SCOPED_TRACE(std::string("round ") + std::to_string(rounds) +
                 (destroyEarly ? ", destroyed while its callers wait" : ", drained"));
    auto round = std::make_shared<Round>();
    std::vector<std::vector<int>> normalQueued(kProducers);
    std::vector<std::vector<int>> priorityQueued(kProducers);
    std::vector<int> countedQueued(kProducers, 0);  // runs each producer's counted tasks owe
    {
      auto pool = std::make_unique<kiv::ThreadPool>(1, 1, "tp-stress", 60);
      kiv::ThreadPool* const shared = pool.get();  // the producers never read the unique_ptr
      kivtest::Gate hold;
      std::atomic<bool> holding{false};
      if (destroyEarly) {
        struct Holder : kiv::Task {
          Holder(kivtest::Gate& gate, std::atomic<bool>& holding) : gate(gate), holding(holding) {}
          void run() override {
            holding = true;
            gate.pass();
          }
          kivtest::Gate& gate;
          std::atomic<bool>& holding;
        };
        pool->enqueue(std::make_shared<Holder>(hold, holding), false, false);
        // Taken before any producer starts, or their priority tasks would overtake it.
        ASSERT_TRUE(kivtest::waitUntil([&] { return holding.load(); }));
      }
      std::vector<unsigned> seeds;
      for (int p = 0; p < kProducers; ++p) seeds.push_back(random());
      std::vector<std::atomic<std::uint32_t>> ids(kProducers);
      std::atomic<int> blockedReturned{0};
      std::vector<std::thread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
          std::mt19937 mine(seeds[p]);
          for (int i = 0; i < kTasksEach; ++i) {
            const unsigned draw = mine() % 64;
            const bool priority = draw < 4;
            if (draw == 63) {
              // The same task queued twice before it could run: it runs twice.
              auto twice = std::make_shared<CountedTask>(*round, p, i, false, true);
              shared->enqueue(twice, false, false);
              shared->enqueue(twice, false, false);
              countedQueued[p] += 2;
              continue;
            }
            (priority ? priorityQueued : normalQueued)[p].push_back(i);
            shared->enqueue(std::make_shared<CountedTask>(*round, p, i, priority, false),
                            draw == 62 && !destroyEarly, priority);
          }
          // Last, a call blocked until its task ran or the pool dropped it.
          ++countedQueued[p];
          ids[p] = kivtest::ownThreadId();
          shared->enqueue(std::make_shared<CountedTask>(*round, p, -1, false, true), true, false);
          ++blockedReturned;
        });
      }
      if (destroyEarly) {
        // Nothing on a caller's way into the inbox sleeps; once it sleeps it waits for its task.
        ASSERT_TRUE(kivtest::waitUntil([&] {
          for (auto& id : ids) {
            if (id == 0 || !kivtest::isSleeping(id)) return false;
          }
          return true;
        }));
        pool.reset();  // the thread still holds the first task
        EXPECT_TRUE(kivtest::waitUntil([&] { return blockedReturned == kProducers; }))
            << "a caller stays blocked on a task the destructor dropped";
        ++destroyedWhileBlocked;
        hold.open();
      }
      for (std::thread& t : producers) t.join();
    }
    // Every task was destroyed once: by the pool's thread after it ran, or by the destructor.
    ASSERT_TRUE(kivtest::waitUntil([&] { return round->destroyed == round->made; }));
    std::lock_guard<std::mutex> lock(round->mutex);
    for (int p = 0; p < kProducers; ++p) {
      SCOPED_TRACE("producer " + std::to_string(p));
      if (destroyEarly) {
        EXPECT_TRUE(round->normalRun[p].empty());
        EXPECT_TRUE(round->priorityRun[p].empty());
        EXPECT_EQ(round->countedRuns[p], 0);
      } else {
        EXPECT_EQ(round->normalRun[p], normalQueued[p]);
        EXPECT_EQ(round->priorityRun[p], priorityQueued[p]);
        EXPECT_EQ(round->countedRuns[p], countedQueued[p]);
      }
    }
    if (HasFailure()) break;
    ++rounds;
  }
  std::printf("[ rounds   ] %d, %d destroyed while their callers were blocked\n", rounds,
              destroyedWhileBlocked);
}

}  // namespace
