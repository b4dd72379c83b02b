// The kiv thread pool and condition beside their textbook counterparts, in one run, so every
// figure reads as a ratio: a one-thread ThreadPool against a std::mutex + std::condition_variable
// + std::deque worker, and a kiv::Condition ping-pong against std::condition_variable.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "kiv/Condition.h"
#include "kiv/Mutex.h"
#include "kiv/Task.h"
#include "kiv/ThreadPool.h"

namespace kivbench {
// Named like the engine's task, whose name a pool thread takes for each task: the same name in
// Linux's 15 bytes ("::AddRecordTask"), and like the engine's a name too long for a string's
// inline buffer. In a namespace of its own, so it never clashes with the engine's class.
class AddRecordTask : public kiv::Task {
 public:
  explicit AddRecordTask(std::atomic<std::uint64_t>* counter) : counter(counter) {}
  void run() override { counter->fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t>* counter;
};
}  // namespace kivbench

namespace {

using kivbench::AddRecordTask;

// The textbook single worker: one mutex, one condition variable, a deque of shared tasks.
class TextbookWorker {
 public:
  TextbookWorker() : thread([this] { serve(); }) {}
  ~TextbookWorker() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake.notify_one();
    thread.join();
  }
  void enqueue(std::shared_ptr<kiv::Task> task) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(std::move(task));
    }
    wake.notify_one();
  }

 private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return stopping || !queue.empty(); });
      if (queue.empty()) {
        return;
      }
      std::shared_ptr<kiv::Task> task = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      task->run();
      task.reset();
      lock.lock();
    }
  }

  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::shared_ptr<kiv::Task>> queue;
  bool stopping = false;
  std::thread thread;
};

struct PoolQueue {
  kiv::ThreadPool pool{1, 1, "bench-pool", 60};
  void enqueue(std::shared_ptr<kiv::Task> task) { pool.enqueue(std::move(task), false, false); }
};

// One queue per kind for the whole run, shared by the benchmark's producer threads.
template <typename Queue>
Queue& sharedQueue() {
  static Queue* const queue = new Queue;  // lives to the end of the process, like the engine's
  return *queue;
}

void waitFor(const std::atomic<std::uint64_t>& counter, std::uint64_t target) {
  while (counter.load(std::memory_order_relaxed) < target) {
    std::this_thread::yield();
  }
}

// Caller-side cost of one enqueue of a freshly allocated task (allocation included).
template <typename Queue>
void enqueueCost(benchmark::State& state) {
  Queue& queue = sharedQueue<Queue>();
  std::atomic<std::uint64_t> ran{0};
  std::uint64_t queued = 0;
  for (auto _ : state) {
    queue.enqueue(std::make_shared<AddRecordTask>(&ran));
    ++queued;
  }
  // Drain outside the timed loop so the next benchmark starts with an empty queue.
  waitFor(ran, queued);
}

// Tasks queued and run per second: each iteration queues a batch and waits until it has run.
template <typename Queue>
void throughput(benchmark::State& state) {
  constexpr std::uint64_t kBatch = 1000;
  Queue& queue = sharedQueue<Queue>();
  std::atomic<std::uint64_t> ran{0};
  std::uint64_t queued = 0;
  for (auto _ : state) {
    for (std::uint64_t i = 0; i < kBatch; ++i) {
      queue.enqueue(std::make_shared<AddRecordTask>(&ran));
    }
    queued += kBatch;
    waitFor(ran, queued);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(queued));
}

void BM_AllocateTaskOnly(benchmark::State& state) {
  std::atomic<std::uint64_t> ran{0};
  for (auto _ : state) {
    auto task = std::make_shared<AddRecordTask>(&ran);
    benchmark::DoNotOptimize(task);
  }
}

void BM_TextbookEnqueue(benchmark::State& state) { enqueueCost<TextbookWorker>(state); }
void BM_PoolEnqueue(benchmark::State& state) { enqueueCost<PoolQueue>(state); }
void BM_TextbookThroughput(benchmark::State& state) { throughput<TextbookWorker>(state); }
void BM_PoolThroughput(benchmark::State& state) { throughput<PoolQueue>(state); }

BENCHMARK(BM_AllocateTaskOnly);
BENCHMARK(BM_TextbookEnqueue)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolEnqueue)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_TextbookThroughput)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PoolThroughput)->Threads(1)->Threads(8)->UseRealTime();

// One round trip: the benchmark thread hands the turn over and waits until it comes back.
void BM_StdConditionPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 1: the partner's move; 0: ours; -1: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return turn != 0; });
      if (turn < 0) {
        return;
      }
      turn = 0;
      changed.notify_one();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    turn = 1;
    changed.notify_one();
    changed.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    turn = -1;
  }
  changed.notify_one();
  partner.join();
}

void BM_KivConditionPingPong(benchmark::State& state) {
  kiv::Mutex mutex;
  kiv::Condition changed;
  int turn = 0;
  std::thread partner([&] {
    kiv::ScopedLock lock(&mutex);
    for (;;) {
      while (turn == 0) {
        changed.wait(mutex);
      }
      if (turn < 0) {
        return;
      }
      turn = 0;
      changed.notifyOne();
    }
  });
  for (auto _ : state) {
    kiv::ScopedLock lock(&mutex);
    turn = 1;
    changed.notifyOne();
    while (turn != 0) {
      changed.wait(mutex);
    }
  }
  {
    kiv::ScopedLock lock(&mutex);
    turn = -1;
    changed.notifyOne();
  }
  partner.join();
}

BENCHMARK(BM_StdConditionPingPong)->UseRealTime();
BENCHMARK(BM_KivConditionPingPong)->UseRealTime();

// What the pool thread pays per task for the name it gives itself.
void BM_TaskGetName(benchmark::State& state) {
  std::atomic<std::uint64_t> ran{0};
  AddRecordTask task(&ran);
  for (auto _ : state) {
    benchmark::DoNotOptimize(task.getName());
  }
}
BENCHMARK(BM_TaskGetName);

}  // namespace

BENCHMARK_MAIN();
