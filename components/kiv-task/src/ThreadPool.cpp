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

#include "kiv/Ablation.h"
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

// Idle time-out in milliseconds; one too long for 32 bits means the threads never retire.
std::uint32_t idleTimeoutMsFor(std::uint32_t idleTimeoutSeconds) {
  const unsigned long long milliseconds = idleTimeoutSeconds * 1000ull;
  return milliseconds >= Condition::kInfinite ? Condition::kInfinite
                                              : static_cast<std::uint32_t>(milliseconds);
}

}  // namespace

// Everything the threads of one pool share; every pool thread runs run() of the same object.
// The ThreadPool and each thread it started hold a reference (a thread from before it starts
// until it returns or is unwound), so the state stays valid for whoever uses it last.
// Lock order: stateMutex may be taken while queueMutex is held (retirement, and a thread that a
// task ends), never the reverse; the condition's internal lock is always innermost.
class PoolWorker : public Runnable, public std::enable_shared_from_this<PoolWorker> {
 public:
  PoolWorker(std::uint32_t minThreads, std::uint32_t maxThreads, std::uint32_t idleTimeoutMs,
             const std::string& name)
      : minThreads(minThreads),
        maxThreads(maxThreads),
        poolName(name),
        idleTimeoutMs(idleTimeoutMs) {}
  ~PoolWorker() override = default;
  PoolWorker(const PoolWorker&) = delete;
  PoolWorker& operator=(const PoolWorker&) = delete;

  bool valid() const { return queueMutex.valid() && stateMutex.valid(); }

  // The body of every pool thread; the thread holds a reference to this state meanwhile.
  void run() override;

  // Starts one more thread below maxThreads; counts it only when it started. Throws
  // std::bad_alloc (nothing started) when the thread's reference cannot be made.
  bool startThreadLocked() KIV_REQUIRES(stateMutex);
  // The same, for callers that must not throw: running out of memory is a failed start.
  bool tryStartThreadLocked() noexcept KIV_REQUIRES(stateMutex);

  // Queues item and wakes or starts a thread as needed (ThreadPool::enqueue). False when no
  // thread is counted afterwards, so nothing would take the item.
  bool enqueue(std::shared_ptr<Task> item, bool priority) KIV_EXCLUDES(queueMutex, stateMutex);
  // Removes item from its queue if it is still there.
  bool withdraw(const std::shared_ptr<Task>& item, bool priority) KIV_EXCLUDES(queueMutex);
  // Sets the stop signal, wakes every idle thread and hands back what was queued, unrun.
  void stop(Queue& droppedNormal, Queue& droppedPriority) KIV_EXCLUDES(queueMutex);

  // Releases the caller blocked on task if it is a wrapper that the pool drops unrun.
  static void abandonIfBlocking(Task& task);

  const std::uint32_t minThreads;
  const std::uint32_t maxThreads;
  Mutex stateMutex;  // guards the changes of threadCount and the thread starts

 private:
  // What a thread does next, chosen under queueMutex by nextStep.
  enum class Step {
    Run,     // run the task taken off a queue
    Batch,   // run the batch's front: the normal tasks this thread took over in one go
    Watch,   // the queues ran dry after a task: watch briefly for the next one, no lock held
    Rename,  // idle with a task's name on: take the pool's name back, no lock held
    Pause,   // the condition is unusable: pause, then look at the queues again
    Retire,  // idle time-out above minThreads: the thread is uncounted and ends
    Stop,    // the pool is gone: uncount the thread, which ends
  };
  struct Next {
    Step step;
    std::shared_ptr<Task> task;  // Step::Run only
    std::uint32_t seen;          // Step::Watch only: enqueued when the queues were found empty
  };

  bool queuesEmpty() const KIV_REQUIRES(queueMutex) {
    return priorityQueue.empty() && normalQueue.empty();
  }
  // Waits under queueMutex for something to do. ranTask: a task ran since the last watch;
  // named: the thread carries the pool's name; timedOut: the last look ended in a time-out.
  Next nextStep(bool ranTask, bool named, bool timedOut) KIV_EXCLUDES(queueMutex, stateMutex);
  // Drops the tasks of the batch unrun, releasing the callers of blocking ones.
  void dropBatch() noexcept;
  // Spins, without any lock, until a task was queued since `seen` was read from `enqueued`, or
  // kSpinBeforeSleep passed. Only a hint: the caller looks at the queues under queueMutex again.
  void spinForNextTask(std::uint32_t seen) const;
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
  // minThreads are counted. Holding queueMutex, no task can be queued meanwhile and be left for
  // a thread that is about to go.
  bool retireLocked() KIV_REQUIRES(queueMutex) KIV_EXCLUDES(stateMutex);
  // Uncounts the calling thread after the stop signal.
  void leave() KIV_EXCLUDES(stateMutex);
  // Uncounts the calling thread, which a task is ending (pthread_exit or cancellation inside
  // run), puts its batch back at the front of the normal queue and starts a replacement when
  // work is waiting.
  void leaveInsideTask() noexcept KIV_EXCLUDES(queueMutex, stateMutex);

  const std::string poolName;
  Mutex queueMutex;
  Queue normalQueue KIV_GUARDED_BY(queueMutex);
  Queue priorityQueue KIV_GUARDED_BY(queueMutex);
  // The stop signal, set with a notifyAll while queueMutex is held, so a thread either sees it
  // before it waits or is already registered when the notify comes.
  bool stopping KIV_GUARDED_BY(queueMutex) = false;
  Condition condition;  // idle threads wait here with queueMutex
  const std::uint32_t idleTimeoutMs;
  // Threads started and not yet gone: changed under stateMutex only; enqueue reads it without
  // the lock to choose between waking a thread and starting one.
  std::atomic<std::uint32_t> threadCount{0};
  // Threads running a task now: changed and read without a lock; like the counts themselves,
  // the choice it feeds is a snapshot, and no wake-up depends on it being exact.
  std::atomic<std::uint32_t> busyCount{0};
  // Raised by every enqueue under queueMutex; read without it only by spinForNextTask.
  std::atomic<std::uint32_t> enqueued{0};
  // A one-thread pool runs its tasks one after another anyway, so its thread takes the whole
  // normal queue in one lock round trip (a batch) instead of one task per round trip; producers
  // and the thread then meet on queueMutex once per batch, not once per task.
  const bool batching = maxThreads == 1 && ablation::on(ablation::Device::Batch);
  // Set under queueMutex when a priority task is queued or the pool stops: the thread running a
  // batch looks at it before each task of the batch and, when set, goes back to the queues, so
  // a priority task still starts before the normal tasks that wait in the batch, and the stop
  // drops them. Cleared under queueMutex.
  std::atomic<bool> attention{false};
  // The normal tasks the thread of a one-thread pool took over in one go, in queue order. Only
  // that thread changes it (a replacement only after the thread it replaces put it back under
  // queueMutex); in larger pools it stays empty and is only ever read. Made with the pool, so
  // that a thread's start allocates nothing that could fail outside a task.
  Queue batch;
};

namespace {

// The routine handed to the platform's thread start. Its argument is a reference to the pool's
// state made for the new thread, which takes it over.
void threadEntry(void* argument) {
  auto* handed = static_cast<std::shared_ptr<PoolWorker>*>(argument);
  const std::shared_ptr<PoolWorker> self = std::move(*handed);
  delete handed;
  self->run();
}

}  // namespace

bool PoolWorker::startThreadLocked() {
  if (threadCount >= maxThreads) {
    return false;
  }
  auto handed = std::make_unique<std::shared_ptr<PoolWorker>>(shared_from_this());
  if (platform::faults::take(platform::faults::Fault::ThreadStart) ||
      !platform::startThread(&threadEntry, handed.get())) {
    return false;
  }
  handed.release();  // the new thread's now
  ++threadCount;
  return true;
}

bool PoolWorker::tryStartThreadLocked() noexcept {
  try {
    return startThreadLocked();
  } catch (const std::bad_alloc&) {
    return false;
  }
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

void PoolWorker::spinForNextTask(std::uint32_t seen) const {
  const auto deadline = std::chrono::steady_clock::now() + kSpinBeforeSleep;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (enqueued.load(std::memory_order_relaxed) != seen) return;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

void PoolWorker::run() {
  std::string carried;  // the name this thread carries now
  nameThread(carried, poolName);
  bool ranTask = false;   // a task ran since this thread last watched for the next one
  bool timedOut = false;  // the last look at the queues ended with an unusable condition
  for (;;) {
    Next next = !batch.empty() && !attention.load(std::memory_order_acquire)
                    ? Next{Step::Batch, nullptr, 0}
                    : nextStep(ranTask, carries(carried, poolName), timedOut);
    ranTask = false;
    timedOut = false;
    switch (next.step) {
      case Step::Run:
        runTask(std::move(next.task), carried);
        ranTask = true;
        break;
      case Step::Batch: {
        std::shared_ptr<Task> task = std::move(batch.front());
        batch.pop_front();
        runTask(std::move(task), carried);
        ranTask = true;
        break;
      }
      case Step::Watch:
        spinForNextTask(next.seen);
        break;
      case Step::Rename:
        nameThread(carried, poolName);
        break;
      case Step::Pause:
        // An unusable condition fails at once; pausing keeps this a poll, not a spin.
        platform::pauseFor(kUnusableConditionPollMs);
        timedOut = true;
        break;
      case Step::Retire:
        return;
      case Step::Stop:
        dropBatch();
        leave();
        return;
    }
  }
}

void PoolWorker::dropBatch() noexcept {
  if (batch.empty()) {
    return;  // always so in a pool of several threads, whose threads share the empty batch
  }
  for (const std::shared_ptr<Task>& task : batch) {
    abandonIfBlocking(*task);
  }
  batch.clear();
}

PoolWorker::Next PoolWorker::nextStep(bool ranTask, bool named, bool timedOut) {
  ScopedLock lock(&queueMutex);
  if (stopping) {
    return {Step::Stop, nullptr, 0};
  }
  if (!priorityQueue.empty()) {
    Next next{Step::Run, std::move(priorityQueue.front()), 0};
    priorityQueue.pop_front();
    // Come back for the next priority task before the batch goes on.
    attention.store(!priorityQueue.empty(), std::memory_order_relaxed);
    return next;
  }
  attention.store(false, std::memory_order_relaxed);
  if (!batch.empty()) {
    return {Step::Batch, nullptr, 0};
  }
  if (batching && !normalQueue.empty()) {
    batch.swap(normalQueue);  // no allocation: the emptied batch keeps its storage
    return {Step::Batch, nullptr, 0};
  }
  if (timedOut && queuesEmpty() && retireLocked()) {
    return {Step::Retire, nullptr, 0};
  }
  while (!stopping && queuesEmpty()) {
    if (ranTask && ablation::on(ablation::Device::Watch)) {
      return {Step::Watch, nullptr, enqueued.load(std::memory_order_relaxed)};
    }
    // An idle thread carries the pool's name: it takes it back before it sleeps.
    if (!named) {
      return {Step::Rename, nullptr, 0};
    }
    platform::faults::beforeIdleWait();
    const int result = condition.wait(queueMutex, idleTimeoutMs);
    if (result != 0 && !stopping && queuesEmpty()) {
      if (result < 0) {
        return {Step::Pause, nullptr, 0};
      }
      if (retireLocked()) {
        return {Step::Retire, nullptr, 0};
      }
    }
  }
  if (stopping) {
    return {Step::Stop, nullptr, 0};
  }
  if (batching && priorityQueue.empty()) {
    batch.swap(normalQueue);
    return {Step::Batch, nullptr, 0};
  }
  Queue& queue = priorityQueue.empty() ? normalQueue : priorityQueue;
  Next next{Step::Run, std::move(queue.front()), 0};
  queue.pop_front();
  attention.store(!priorityQueue.empty(), std::memory_order_relaxed);
  return next;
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
  ScopedLock state(&stateMutex);
  const bool retire = threadCount > minThreads;
  if (retire) {
    --threadCount;
  }
  return retire;
}

void PoolWorker::leave() {
  ScopedLock state(&stateMutex);
  --threadCount;
}

void PoolWorker::leaveInsideTask() noexcept {
  ScopedLock lock(&queueMutex);
  if (!batch.empty()) {
    // The rest of the batch goes back in front of what was queued since, in its order, for the
    // replacement thread.
    try {
      for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
        normalQueue.push_front(std::move(*it));
      }
      batch.clear();
    } catch (const std::bad_alloc&) {
      // Without memory for the queue the tasks not yet put back are dropped unrun.
      for (const std::shared_ptr<Task>& task : batch) {
        if (task != nullptr) abandonIfBlocking(*task);
      }
      batch.clear();
    }
  }
  // Under queueMutex, so an enqueue either queued before we look at the queues (we start a
  // replacement) or reads the counts after the change (it starts one itself).
  busyCount.fetch_sub(1, std::memory_order_acq_rel);
  ScopedLock state(&stateMutex);
  --threadCount;
  if (!stopping && !queuesEmpty()) {
    tryStartThreadLocked();
  }
}

bool PoolWorker::enqueue(std::shared_ptr<Task> item, bool priority) {
  {
    ScopedLock lock(&queueMutex);
    (priority ? priorityQueue : normalQueue).push_back(std::move(item));
    if (priority) {
      attention.store(true, std::memory_order_release);
    }
    enqueued.fetch_add(1, std::memory_order_relaxed);
  }
  // The counts are read without stateMutex: the common cases, an idle thread to wake or every
  // thread busy at maxThreads, cost no lock round trip. A pool at maxThreads cannot grow, so
  // there the busy count would decide nothing that notifyOne does not (it returns at once when
  // nobody waits); not reading it keeps the line that the running thread writes around every
  // task out of the caller's path.
  std::uint32_t threads = threadCount.load(std::memory_order_acquire);
  // mayWake: a thread may be idle, or the pool is full and notifyOne decides.
  const bool mayWake =
      (threads >= maxThreads && ablation::on(ablation::Device::FullPoolSkipsBusyCount)) ||
      busyCount.load(std::memory_order_acquire) < threads;
  if (!mayWake && threads < maxThreads) {
    ScopedLock state(&stateMutex);
    if (busyCount.load(std::memory_order_acquire) >= threadCount) {
      tryStartThreadLocked();
    }
    threads = threadCount;
  }
  if (mayWake) {
    condition.notifyOne();
  }
  return threads != 0;
}

bool PoolWorker::withdraw(const std::shared_ptr<Task>& item, bool priority) {
  ScopedLock lock(&queueMutex);
  Queue& queue = priority ? priorityQueue : normalQueue;
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (*it == item) {
      queue.erase(it);
      return true;
    }
  }
  return false;
}

void PoolWorker::stop(Queue& droppedNormal, Queue& droppedPriority) {
  ScopedLock lock(&queueMutex);
  droppedNormal.swap(normalQueue);
  droppedPriority.swap(priorityQueue);
  stopping = true;
  attention.store(true, std::memory_order_release);
  condition.notifyAll();
}

ThreadPool::ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads, const std::string& name,
                       std::uint32_t idleTimeoutSeconds)
    : worker(std::make_shared<PoolWorker>(minThreads, maxThreads,
                                          idleTimeoutMsFor(idleTimeoutSeconds), name)) {
  // A pool whose locks protect nothing would corrupt its queues: refuse to exist instead.
  if (!worker->valid()) {
    throw std::bad_alloc();
  }
  std::uint32_t started = 0;
  try {
    for (std::uint32_t i = 0; i < minThreads; ++i) {
      ScopedLock lock(&worker->stateMutex);
      if (worker->startThreadLocked()) {
        ++started;
      }
    }
  } catch (...) {
    // No pool was made: the threads already started see the stop signal and leave.
    Queue none;
    Queue alsoNone;
    worker->stop(none, alsoNone);
    throw;
  }
  // A pool that should run threads but has none would hold its tasks until some later enqueue
  // manages to start one; its creator learns it now instead.
  if (started == 0 && minThreads != 0 && maxThreads != 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "kiv::ThreadPool: no thread could be started");
  }
}

ThreadPool::~ThreadPool() {
  Queue droppedNormal;
  Queue droppedPriority;
  worker->stop(droppedNormal, droppedPriority);
  // Dropped unrun, outside the queue lock; a blocked caller of a dropped wrapper is released.
  for (Queue* dropped : {&droppedNormal, &droppedPriority}) {
    for (const std::shared_ptr<Task>& task : *dropped) {
      PoolWorker::abandonIfBlocking(*task);
    }
    dropped->clear();
  }
  // The threads still running hold their own references to the state.
}

void ThreadPool::enqueue(std::shared_ptr<Task> task, bool blocking, bool priority) {
  std::shared_ptr<BlockingTask> wrapper;
  if (blocking) {
    wrapper = std::make_shared<BlockingTask>(std::move(task));
    task = wrapper;
  }
  const bool threadCounted = worker->enqueue(std::move(task), priority);
  if (blocking) {
    // With no thread to run it the wrapper would wait for ever; take it back instead.
    if (!threadCounted && withdraw(wrapper, priority)) {
      return;
    }
    wrapper->waitUntilDone();
  }
}

bool ThreadPool::withdraw(const std::shared_ptr<Task>& item, bool priority) {
  return worker->withdraw(item, priority);
}

}  // namespace kiv
