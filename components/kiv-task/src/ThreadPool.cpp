#include "kiv/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <new>
#include <system_error>
#include <utility>

#if defined(__GLIBCXX__) && defined(__linux__)
// glibc ends a thread (pthread_exit, cancellation) by a forced unwind that a catch (...) sees and
// must rethrow; a handler for abi::__forced_unwind comes before it.
#include <cxxabi.h>
#define KIV_FORCED_UNWIND 1
// The forced unwind carries no C++ exception object, so its handler's reference is bound to
// none; the undefined-behaviour sanitizer would report that binding in the functions that
// catch it.
#define KIV_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null")))
#else
#define KIV_CATCHES_FORCED_UNWIND
#endif

#include "kiv/Condition.h"
#include "platform/Platform.h"
#include "platform/PlatformShared.h"

namespace kiv {

namespace {

using Queue = std::deque<std::shared_ptr<Task>>;

// How long an idle thread pauses between looks at the queues when the pool's condition is
// unusable, so that it polls instead of spinning a core.
constexpr std::uint32_t kUnusableConditionPollMs = 10;

const char kEmptyNameSubstitute[] = "PoolThread";

// How long a thread that found the queues empty after a task keeps that task's name before it
// takes the pool's name again (renaming is a system call of about a microsecond).
constexpr std::uint32_t kRenameGraceMs = 2;

// How long a thread that has just run a task and found the queues empty watches for the next
// task before it sleeps on the condition. A producer that queues within this time finds nobody
// waiting and pays no wake-up (a system call); an idle pool pays it once per burst of tasks.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

// Tells the processor this is a spin-wait loop (less power, and a sibling hardware thread runs).
inline void cpuRelax() {
#if defined(__i386__) || defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// The routine handed to the platform's thread start; argument is the pool's PoolWorker.
void threadEntry(void* argument) { static_cast<Runnable*>(argument)->run(); }

// Idle time-out in milliseconds; one too long for 32 bits means the threads never retire.
std::uint32_t idleTimeoutMsFor(std::uint32_t idleTimeoutSeconds) {
  const unsigned long long milliseconds = idleTimeoutSeconds * 1000ull;
  return milliseconds >= Condition::kInfinite ? Condition::kInfinite
                                              : static_cast<std::uint32_t>(milliseconds);
}

}  // namespace

// Everything the threads of one pool share; every pool thread runs run() of the same object.
// It outlives its ThreadPool while threads are still counted; the last of them deletes it.
// Lock order: stateMutex may be taken while queueMutex is held (retirement, and a thread that a
// task ends), never the reverse;
// the condition's internal lock is always innermost.
class PoolWorker : public Runnable {
 public:
  PoolWorker(ThreadPool* pool, std::shared_ptr<Queue> normalQueue,
             std::shared_ptr<Queue> priorityQueue, std::shared_ptr<Mutex> queueMutex,
             std::uint32_t idleTimeoutMs, const std::string& name)
      : pool(pool),
        poolName(name),
        normalQueue(std::move(normalQueue)),
        priorityQueue(std::move(priorityQueue)),
        queueMutex(std::move(queueMutex)),
        idleTimeoutMs(idleTimeoutMs) {}
  ~PoolWorker() override = default;
  PoolWorker(const PoolWorker&) = delete;
  PoolWorker& operator=(const PoolWorker&) = delete;

  void run() override;

 private:
  friend class ThreadPool;

  bool queuesEmpty() const { return priorityQueue->empty() && normalQueue->empty(); }

  // Spins, without any lock, until a task was queued since `seen` was read from `enqueued`, or
  // kSpinBeforeSleep passed. Only a hint: the caller looks at the queues under queueMutex again.
  void spinForNextTask(std::uint32_t seen) const {
    const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    for (;;) {
      for (int i = 0; i < 64; ++i) {
        if (enqueued.load(std::memory_order_relaxed) != seen) return;
        cpuRelax();
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
    }
  }
  // Starts one more thread if the pool is alive and below maxThreads; counts it only when it
  // started. Caller holds stateMutex.
  bool startThreadLocked();
  // Releases the caller blocked on task if it is a wrapper that the pool drops unrun.
  static void abandonIfBlocking(Task& task);
  // Runs one task taken off a queue. Caller holds nothing.
  void runTask(std::shared_ptr<Task> task, std::string& carried);
  // Names the calling thread (an empty name becomes "PoolThread") for debuggers and tools.
  static void setThreadName(const std::string& name);
  // True when a thread carrying carried already bears name.
  static bool carries(const std::string& carried, const std::string& name);
  // Renames the calling thread unless it already carries name (a rename is a system call).
  // Never throws: a name is cosmetic, so a rename that runs out of memory is given up.
  static void nameThread(std::string& carried, const std::string& name) noexcept;
  // Names the thread after task; a getName that throws leaves the name the thread carries.
  static void nameForTask(Task& task, std::string& carried);
  // After an idle time-out with empty queues: uncounts the calling thread when more than
  // minThreads are counted. Caller holds queueMutex, so no task can be queued meanwhile and be
  // left for a thread that is about to go.
  bool retireLocked();
  // Uncounts the calling thread after the stop signal; the last one deletes the worker.
  void leave();
  // Uncounts the calling thread, which a task is ending (pthread_exit or cancellation inside
  // run), and starts a replacement when work is waiting. Caller holds nothing and touches
  // nothing of the worker afterwards.
  void leaveInsideTask();

  ThreadPool* pool;  // guarded by stateMutex; null once the pool is destroyed
  const std::string poolName;
  const std::shared_ptr<Queue> normalQueue;    // guarded by *queueMutex
  const std::shared_ptr<Queue> priorityQueue;  // guarded by *queueMutex
  const std::shared_ptr<Mutex> queueMutex;
  Condition condition;  // idle threads wait here with queueMutex
  const std::uint32_t idleTimeoutMs;
  Mutex stateMutex;
  // Threads started and not yet gone: changed under stateMutex only; enqueue reads it without
  // the lock to choose between waking a thread and starting one.
  std::atomic<std::uint32_t> threadCount{0};
  // Threads running a task now: changed and read without a lock; like the counts themselves,
  // the choice it feeds is a snapshot, and no wake-up depends on it being exact.
  std::atomic<std::uint32_t> busyCount{0};
  // Raised by every enqueue under queueMutex; read without it only by spinForNextTask.
  std::atomic<std::uint32_t> enqueued{0};
  // Guarded by queueMutex: the stop signal, set with a notifyAll while queueMutex is held, so a
  // thread either sees it before it waits or is already registered when the notify comes.
  bool stopping = false;
};

bool PoolWorker::startThreadLocked() {
  if (pool == nullptr || threadCount >= pool->maxThreads) {
    return false;
  }
  if (platform::faults::take(platform::faults::Fault::ThreadStart) ||
      !platform::startThread(&threadEntry, static_cast<Runnable*>(this))) {
    return false;
  }
  ++threadCount;
  return true;
}

void PoolWorker::abandonIfBlocking(Task& task) {
  if (auto* wrapper = dynamic_cast<BlockingTask*>(&task)) {
    wrapper->abandon();
  }
}

void PoolWorker::setThreadName(const std::string& name) {
  platform::setCurrentThreadName(name.empty() ? std::string(kEmptyNameSubstitute) : name);
}

bool PoolWorker::carries(const std::string& carried, const std::string& name) {
  return name.empty() ? carried == kEmptyNameSubstitute : carried == name;
}

void PoolWorker::nameThread(std::string& carried, const std::string& name) noexcept {
  if (carries(carried, name)) {
    return;
  }
  try {
    setThreadName(name);
    if (name.empty()) {
      carried = kEmptyNameSubstitute;
    } else {
      carried = name;
    }
  } catch (const std::exception&) {
    // Only a copy of a long name can fail. Not knowing what the thread carries, the next
    // naming renames it for sure.
    carried.clear();
  }
}

KIV_CATCHES_FORCED_UNWIND void PoolWorker::nameForTask(Task& task, std::string& carried) {
  std::string name;
  try {
    name = task.getName();
#if defined(KIV_FORCED_UNWIND)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    return;  // the task still runs, under the name the thread carries
  }
  nameThread(carried, name);
}

void PoolWorker::run() {
  std::string carried;  // the name this thread carries now
  nameThread(carried, poolName);
  // Our own reference, so the lock outlives the last unlock of a retiring thread even when the
  // pool and the worker are gone right after it.
  const std::shared_ptr<Mutex> lock = queueMutex;
  lock->lock();
  bool ranTask = false;  // a task ran since this thread last watched for the next one
  while (!stopping) {
    if (!queuesEmpty()) {
      Queue& queue = priorityQueue->empty() ? *normalQueue : *priorityQueue;
      std::shared_ptr<Task> task = std::move(queue.front());
      queue.pop_front();
      lock->unlock();
      runTask(std::move(task), carried);
      ranTask = true;
      lock->lock();
      continue;
    }
    if (ranTask) {
      ranTask = false;
      const std::uint32_t seen = enqueued.load(std::memory_order_relaxed);
      lock->unlock();
      spinForNextTask(seen);
      lock->lock();
      continue;
    }
    if (!carries(carried, poolName)) {
      // A task that follows within the grace period usually bears the same name, so the thread
      // keeps the last task's name that long instead of paying two renames per task.
      const int graceResult = condition.wait(*lock, kRenameGraceMs);
      if (graceResult == 0 || stopping || !queuesEmpty()) {
        continue;
      }
      // Idle now: back to the pool's name; no lock is held while naming.
      lock->unlock();
      nameThread(carried, poolName);
      lock->lock();
      continue;
    }
    platform::faults::beforeIdleWait();
    const int result = condition.wait(*lock, idleTimeoutMs);
    if (result == 0) {
      continue;
    }
    if (result < 0) {
      // An unusable condition fails at once; pausing keeps this a poll, not a spin.
      lock->unlock();
      platform::pauseFor(kUnusableConditionPollMs);
      lock->lock();
    }
    if (stopping || !queuesEmpty()) {
      continue;
    }
    if (retireLocked()) {
      lock->unlock();  // touches nothing of the worker from here on
      return;
    }
  }
  lock->unlock();
  leave();
}

KIV_CATCHES_FORCED_UNWIND void PoolWorker::runTask(std::shared_ptr<Task> task,
                                                   std::string& carried) {
  busyCount.fetch_add(1, std::memory_order_acq_rel);
  try {
    nameForTask(*task, carried);
    task->run();
#if defined(KIV_FORCED_UNWIND)
  } catch (abi::__forced_unwind&) {
    // The task ends its thread. The thread leaves counted out, so that the pool starts another
    // for the work that follows; swallowing the unwind would abort the process.
    task.reset();
    leaveInsideTask();
    throw;
#endif
  } catch (...) {
    // One bad task must not end the thread or the process: it is dropped and the thread goes
    // on serving the queues.
  }
  task.reset();  // normally destroys the task, with no lock held
  busyCount.fetch_sub(1, std::memory_order_acq_rel);
}

bool PoolWorker::retireLocked() {
  stateMutex.lock();
  const bool retire = pool != nullptr && threadCount > pool->minThreads;
  if (retire) {
    --threadCount;
  }
  stateMutex.unlock();
  return retire;
}

void PoolWorker::leave() {
  stateMutex.lock();
  --threadCount;
  const bool last = threadCount == 0 && pool == nullptr;
  stateMutex.unlock();
  if (last) {
    delete this;
  }
}

void PoolWorker::leaveInsideTask() {
  // Our own reference: once uncounted, the worker may be deleted by another thread.
  const std::shared_ptr<Mutex> lock = queueMutex;
  lock->lock();
  // Under queueMutex, so an enqueue either queued before we look at the queues (we start a
  // replacement) or reads the counts after the change (it starts one itself).
  busyCount.fetch_sub(1, std::memory_order_acq_rel);
  stateMutex.lock();
  --threadCount;
  if (!stopping && !queuesEmpty()) {
    startThreadLocked();
  }
  const bool last = threadCount == 0 && pool == nullptr;
  stateMutex.unlock();
  lock->unlock();
  if (last) {
    delete this;
  }
}

ThreadPool::ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads, const std::string& name,
                       std::uint32_t idleTimeoutSeconds)
    : worker(nullptr),
      normalQueue(std::make_shared<Queue>()),
      priorityQueue(std::make_shared<Queue>()),
      queueMutex(std::make_shared<Mutex>()),
      minThreads(minThreads),
      maxThreads(maxThreads) {
  // A pool whose locks protect nothing would corrupt its queues: refuse to exist instead.
  if (!queueMutex->valid()) {
    throw std::bad_alloc();
  }
  worker = new PoolWorker(this, normalQueue, priorityQueue, queueMutex,
                          idleTimeoutMsFor(idleTimeoutSeconds), name);
  if (!worker->stateMutex.valid()) {
    delete worker;
    throw std::bad_alloc();
  }
  std::uint32_t started = 0;
  for (std::uint32_t i = 0; i < minThreads; ++i) {
    ScopedLock lock(&worker->stateMutex);
    if (worker->startThreadLocked()) {
      ++started;
    }
  }
  // A pool that should run threads but has none would hold its tasks until some later enqueue
  // manages to start one; its creator learns it now instead. No thread runs, so nothing else
  // can reach the worker.
  if (started == 0 && minThreads != 0 && maxThreads != 0) {
    delete worker;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "kiv::ThreadPool: no thread could be started");
  }
}

ThreadPool::~ThreadPool() {
  Queue droppedNormal;
  Queue droppedPriority;
  {
    ScopedLock lock(queueMutex.get());
    droppedNormal.swap(*normalQueue);
    droppedPriority.swap(*priorityQueue);
    worker->stopping = true;
    worker->condition.notifyAll();
  }
  // Dropped unrun, outside the queue lock; a blocked caller of a dropped wrapper is released.
  for (Queue* dropped : {&droppedNormal, &droppedPriority}) {
    for (const std::shared_ptr<Task>& task : *dropped) {
      PoolWorker::abandonIfBlocking(*task);
    }
    dropped->clear();
  }

  worker->stateMutex.lock();
  worker->pool = nullptr;
  const bool noThreads = worker->threadCount == 0;
  worker->stateMutex.unlock();
  if (noThreads) {
    delete worker;
  }
  // Otherwise the worker belongs to the remaining threads now; the last one deletes it.
  worker = nullptr;
  queueMutex.reset();
  priorityQueue.reset();
  normalQueue.reset();
}

void ThreadPool::enqueue(std::shared_ptr<Task> task, bool blocking, bool priority) {
  std::shared_ptr<BlockingTask> wrapper;
  if (blocking) {
    wrapper = std::make_shared<BlockingTask>(std::move(task));
    task = wrapper;
  }
  {
    ScopedLock lock(queueMutex.get());
    (priority ? *priorityQueue : *normalQueue).push_back(std::move(task));
    worker->enqueued.fetch_add(1, std::memory_order_relaxed);
  }
  // The counts are read without stateMutex: the common cases, an idle thread to wake or every
  // thread busy at maxThreads, cost no lock round trip.
  std::uint32_t threads = worker->threadCount.load(std::memory_order_acquire);
  const bool someoneIdle = worker->busyCount.load(std::memory_order_acquire) < threads;
  if (!someoneIdle && threads < maxThreads) {
    ScopedLock lock(&worker->stateMutex);
    if (worker->busyCount.load(std::memory_order_acquire) >= worker->threadCount) {
      worker->startThreadLocked();
    }
    threads = worker->threadCount;
  }
  const bool noThread = threads == 0;
  if (someoneIdle) {
    worker->condition.notifyOne();
  }
  if (blocking) {
    // With no thread to run it the wrapper would wait for ever; take it back instead.
    if (noThread && withdraw(wrapper, priority)) {
      return;
    }
    wrapper->waitUntilDone();
  }
}

bool ThreadPool::withdraw(const std::shared_ptr<Task>& item, bool priority) {
  ScopedLock lock(queueMutex.get());
  Queue& queue = priority ? *priorityQueue : *normalQueue;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (*it == item) {
      queue.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace kiv
