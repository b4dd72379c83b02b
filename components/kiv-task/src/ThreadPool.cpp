#include "kiv/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <deque>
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
// catch it. Not inlined, since the attribute does not follow a handler into its caller.
#define KIV_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))
#else
#define KIV_CATCHES_FORCED_UNWIND
#endif

#include "TaskDevices.h"
#include "kiv/Condition.h"
#include "kiv/Mutex.h"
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
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(50);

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

// The name a pool thread carries. A rename is a system call, so one to the name the thread
// already carries is skipped: a thread running task after task of one type renames once.
class ThreadName {
 public:
  // Names the calling thread (an empty name becomes "PoolThread"). Never throws: a name is
  // cosmetic, so a rename that runs out of memory is given up.
  void wear(const std::string& name) noexcept {
    // The substitute is a constant array, not a static string: nothing made on first use, whose
    // guard a fork during the making would leave held in the child.
    const char* shown = name.empty() ? kEmptyNameSubstitute : name.c_str();
    const std::size_t length = name.empty() ? sizeof kEmptyNameSubstitute - 1 : name.size();
    if (known && carried.compare(0, std::string::npos, shown, length) == 0) {
      return;
    }
    try {
      carried.assign(shown, length);
      platform::setCurrentThreadName(carried);
      known = true;
    } catch (const std::exception&) {
      known = false;  // only a copy of a long name can fail; the next naming renames for sure
    }
  }

 private:
  std::string carried;
  bool known = false;
};

}  // namespace

// Everything the threads of one pool share; every pool thread runs run() of the same object.
// The ThreadPool and each thread it started hold a reference (a thread from before it starts
// until it returns or is unwound), so the state stays valid for whoever uses it last. One lock,
// queueMutex, guards the queues, the stop signal and both counts; batchMutex, taken inside it or
// alone, guards the batch; the condition's internal lock is always innermost. No lock is held
// while a task runs, while a thread is named, or while a blocking caller waits.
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

  bool valid() const { return queueMutex.valid() && batchMutex.valid(); }

  // The body of every pool thread; the thread holds a reference to this state meanwhile.
  void run() override;

  // Starts up to count threads (never beyond maxThreads); returns how many started.
  std::uint32_t startThreads(std::uint32_t count) KIV_EXCLUDES(queueMutex);
  // Queues item and wakes or starts a thread as needed (ThreadPool::enqueue). With needsThread,
  // an item that no thread would ever take (none counted, none could start) is not queued, and
  // the result is false.
  bool enqueue(std::shared_ptr<Task> item, bool priority, bool needsThread)
      KIV_EXCLUDES(queueMutex);
  // Sets the stop signal, wakes every idle thread and hands back every task not yet started:
  // those of the batch, then those of the two queues.
  void stop(Queue& batched, Queue& droppedNormal, Queue& droppedPriority)
      KIV_EXCLUDES(queueMutex, batchMutex);

  // Releases the caller blocked on task if it is a wrapper that the pool drops unrun.
  static void abandonIfBlocking(Task& task);

 private:
  // True when a task waits on a queue or in the batch.
  bool workWaitingLocked() KIV_REQUIRES(queueMutex) KIV_EXCLUDES(batchMutex);
  // Takes the next task, priority first, then the batch's, then the normal queue's; null when
  // there is none. A batching pool's thread takes the whole normal queue into the empty batch.
  std::shared_ptr<Task> takeNextLocked() KIV_REQUIRES(queueMutex) KIV_EXCLUDES(batchMutex);
  // Takes the front of the batch without queueMutex; null when the batch is empty. Only for a
  // thread counted busy, which goes on from task to task.
  std::shared_ptr<Task> takeFromBatch() KIV_EXCLUDES(batchMutex);
  // Puts the batch back in front of the normal queue, in its order. Throws std::bad_alloc,
  // with nothing moved, when the queue cannot grow.
  void returnBatchLocked() KIV_REQUIRES(queueMutex) KIV_EXCLUDES(batchMutex);
  // After work was queued: true when a thread that runs no task may be asleep and must be
  // woken (the caller notifies once it has released queueMutex). With every thread busy it
  // starts one more below maxThreads instead, and nobody needs waking: a busy thread looks at
  // the queues before it waits.
  bool wakeOrStartLocked() KIV_REQUIRES(queueMutex);
  // Starts one more thread below maxThreads; counts it only when it started.
  bool startThreadLocked() noexcept KIV_REQUIRES(queueMutex);
  // Runs one task taken off a queue, with cancellation enabled around its run only. Caller
  // holds nothing.
  void runTask(std::shared_ptr<Task> task, ThreadName& name);
  // Uncounts the calling thread, which a task is ending, and has the waiting work taken over.
  void leaveInsideTask() noexcept KIV_EXCLUDES(queueMutex);
  // Spins, without any lock, until a task was queued since `seen` was read from `enqueued`, or
  // kWatchBeforeSleep passed. Only a hint: the caller looks at the queues under queueMutex again.
  void watchForNextTask(std::uint32_t seen) const;

  const std::uint32_t minThreads;
  const std::uint32_t maxThreads;
  // A one-thread pool runs its tasks one after another anyway, so its thread takes the whole
  // normal queue in one lock round trip (the batch) instead of one task per round trip; eight
  // producers and the thread then meet on queueMutex once per batch, not once per task.
  const bool batching = maxThreads == 1 && ablation::on(TaskDevice::Batch);
  const std::string poolName;
  const std::uint32_t idleTimeoutMs;
  Mutex queueMutex;
  Queue normalQueue KIV_GUARDED_BY(queueMutex);
  Queue priorityQueue KIV_GUARDED_BY(queueMutex);
  // The stop signal, set with a notifyAll while queueMutex is held, so a thread either sees it
  // before it waits or is already registered when the notify comes.
  bool stopping KIV_GUARDED_BY(queueMutex) = false;
  std::uint32_t threadCount KIV_GUARDED_BY(queueMutex) = 0;  // started and not yet gone
  // Threads between taking a task and coming back to queueMutex after it.
  std::uint32_t busyCount KIV_GUARDED_BY(queueMutex) = 0;
  Condition condition;  // idle threads wait here with queueMutex
  Mutex batchMutex;
  // The normal tasks the pool's one thread took over in one go and has not started, in queue
  // order; popped by that thread (or the one that replaces it) under batchMutex alone. Every
  // queued task is in exactly one of the queues and the batch: the stop takes the batch too,
  // and a priority task puts it back in front of the normal queue, so that it starts first.
  Queue batch KIV_GUARDED_BY(batchMutex);
  // Raised by every enqueue under queueMutex; read without it only by watchForNextTask.
  std::atomic<std::uint32_t> enqueued{0};
};

namespace {

// The routine handed to the platform's thread start. Its argument is a reference to the pool's
// state made for the new thread, which takes it over. The pool's own code runs with
// cancellation disabled from here on; runTask enables it around a task's run.
void threadEntry(void* argument) {
  platform::disableCancellation();
  auto* handed = static_cast<std::shared_ptr<PoolWorker>*>(argument);
  const std::shared_ptr<PoolWorker> self = std::move(*handed);
  delete handed;
  self->run();
}

// Runs the task; an ordinary exception that escapes is dropped with the task: one bad task must
// not end the thread or the process. The unwind of a thread's end goes on.
KIV_CATCHES_FORCED_UNWIND void runCatching(Task& task) {
  try {
    task.run();
#if defined(KIV_FORCED_UNWIND)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
  }
}

// Names the thread after task; a getName that throws leaves the name the thread carries.
KIV_CATCHES_FORCED_UNWIND void nameForTask(Task& task, ThreadName& name) {
  std::string taskName;
  try {
    taskName = task.getName();
#if defined(KIV_FORCED_UNWIND)
  } catch (abi::__forced_unwind&) {
    throw;
#endif
  } catch (...) {
    return;  // the task still runs, under the name the thread carries
  }
  name.wear(taskName);
}

// Names the thread after task and runs it with cancellation enabled around its run only. A
// cancellation the task asked for and left pending (or a type it left asynchronous) is acted on
// right after run, where the thread holds nothing of the pool's, never in a wait of the pool.
void runWithCancellation(Task& task, ThreadName& name) {
  nameForTask(task, name);
  platform::enableCancellation();
  runCatching(task);
  platform::actOnPendingCancellation();
}

}  // namespace

void PoolWorker::run() {
  ThreadName name;
  name.wear(poolName);
  bool busy = false;  // counted in busyCount: the thread comes from a task
  for (;;) {
    std::shared_ptr<Task> task = batching && busy ? takeFromBatch() : nullptr;
    bool conditionUnusable = false;
    std::uint32_t seen = 0;
    if (task == nullptr) {
      ScopedLock lock(&queueMutex);
      if (busy) {
        --busyCount;
      }
      // Wait for work or the stop. A thread fresh from a task does not wait yet: it first
      // takes the pool's name back, with no lock held (below).
      bool timedOut = false;
      while (!stopping && !busy && !timedOut && !workWaitingLocked()) {
        platform::faults::beforeIdleWait();
        const int result = condition.wait(queueMutex, idleTimeoutMs);
        timedOut = result != 0;  // an unusable condition (-1) counts as a time-out
        conditionUnusable = result < 0;
      }
      if (stopping) {
        --threadCount;  // what is still queued, the destructor dropped and released
        return;
      }
      if (timedOut && threadCount > minThreads && !workWaitingLocked()) {
        --threadCount;  // retires; an enqueue from now on sees it gone
        return;
      }
      task = takeNextLocked();
      if (task != nullptr) {
        ++busyCount;
      }
      seen = enqueued.load(std::memory_order_relaxed);
    }
    if (task != nullptr) {
      runTask(std::move(task), name);
      busy = true;
    } else if (busy) {
      // The queues ran dry: an idle thread carries the pool's name.
      name.wear(poolName);
      if (ablation::on(TaskDevice::Watch)) {
        watchForNextTask(seen);
      }
      busy = false;
    } else if (conditionUnusable) {
      platform::pauseFor(kUnusableConditionPollMs);  // a poll, not a spin
    }
  }
}

namespace {

std::shared_ptr<Task> popFront(Queue& queue) {
  if (queue.empty()) {
    return nullptr;
  }
  std::shared_ptr<Task> task = std::move(queue.front());
  queue.pop_front();
  return task;
}

}  // namespace

bool PoolWorker::workWaitingLocked() {
  if (!priorityQueue.empty() || !normalQueue.empty()) {
    return true;
  }
  ScopedLock lock(&batchMutex);
  return !batch.empty();
}

std::shared_ptr<Task> PoolWorker::takeNextLocked() {
  if (!priorityQueue.empty()) {
    return popFront(priorityQueue);
  }
  if (!batching) {
    return popFront(normalQueue);
  }
  ScopedLock lock(&batchMutex);
  if (batch.empty()) {
    batch.swap(normalQueue);  // no allocation: the emptied batch keeps its storage
  }
  return popFront(batch);
}

std::shared_ptr<Task> PoolWorker::takeFromBatch() {
  ScopedLock lock(&batchMutex);
  return popFront(batch);
}

void PoolWorker::returnBatchLocked() {
  ScopedLock lock(&batchMutex);
  // Inserting at the front of a deque changes nothing when it throws.
  normalQueue.insert(normalQueue.begin(), std::make_move_iterator(batch.begin()),
                     std::make_move_iterator(batch.end()));
  batch.clear();
}

void PoolWorker::watchForNextTask(std::uint32_t seen) const {
  const auto deadline = std::chrono::steady_clock::now() + kWatchBeforeSleep;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (enqueued.load(std::memory_order_relaxed) != seen) return;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return;
  }
}

KIV_CATCHES_FORCED_UNWIND void PoolWorker::runTask(std::shared_ptr<Task> task, ThreadName& name) {
#if defined(KIV_FORCED_UNWIND)
  try {
    runWithCancellation(*task, name);
  } catch (abi::__forced_unwind&) {
    // The task ends its thread. The thread leaves counted out, so that the pool starts another
    // for the work that follows; swallowing the unwind would abort the process.
    platform::disableCancellation();
    task.reset();
    leaveInsideTask();
    throw;
  }
#else
  runWithCancellation(*task, name);
#endif
  task.reset();  // normally destroys the task, with no lock held
}

void PoolWorker::leaveInsideTask() noexcept {
  bool wake = false;
  {
    ScopedLock lock(&queueMutex);
    --busyCount;
    --threadCount;
    // The batch stays where it is: the replacement takes it over.
    if (!stopping && workWaitingLocked()) {
      wake = wakeOrStartLocked();
    }
  }
  if (wake) {
    condition.notifyOne();
  }
}

bool PoolWorker::startThreadLocked() noexcept {
  if (threadCount >= maxThreads) {
    return false;
  }
  auto* handed = new (std::nothrow) std::shared_ptr<PoolWorker>(shared_from_this());
  if (handed == nullptr) {
    return false;
  }
  if (platform::faults::take(platform::faults::Fault::ThreadStart) ||
      !platform::startThread(&threadEntry, handed)) {
    delete handed;
    return false;
  }
  ++threadCount;  // the new thread's now; it waits for queueMutex before it looks at anything
  return true;
}

bool PoolWorker::wakeOrStartLocked() {
  if (busyCount < threadCount) {
    return true;
  }
  startThreadLocked();
  return false;
}

std::uint32_t PoolWorker::startThreads(std::uint32_t count) {
  ScopedLock lock(&queueMutex);
  std::uint32_t started = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (startThreadLocked()) {
      ++started;
    }
  }
  return started;
}

bool PoolWorker::enqueue(std::shared_ptr<Task> item, bool priority, bool needsThread) {
  bool wake = false;
  {
    ScopedLock lock(&queueMutex);
    if (priority && batching) {
      returnBatchLocked();  // the tasks waiting in the batch start after this one
    }
    Queue& queue = priority ? priorityQueue : normalQueue;
    queue.push_back(std::move(item));
    enqueued.fetch_add(1, std::memory_order_relaxed);
    wake = wakeOrStartLocked();
    if (needsThread && threadCount == 0) {
      queue.pop_back();  // still ours: queueMutex was held since it was appended
      return false;
    }
  }
  if (wake) {
    condition.notifyOne();
  }
  return true;
}

void PoolWorker::stop(Queue& batched, Queue& droppedNormal, Queue& droppedPriority) {
  ScopedLock lock(&queueMutex);
  {
    ScopedLock batchLock(&batchMutex);
    batched.swap(batch);
  }
  droppedNormal.swap(normalQueue);
  droppedPriority.swap(priorityQueue);
  stopping = true;
  condition.notifyAll();
}

void PoolWorker::abandonIfBlocking(Task& task) {
  if (auto* wrapper = dynamic_cast<BlockingTask*>(&task)) {
    wrapper->abandon();
  }
}

ThreadPool::ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads, const std::string& name,
                       std::uint32_t idleTimeoutSeconds)
    : worker(std::make_shared<PoolWorker>(minThreads, maxThreads,
                                          idleTimeoutMsFor(idleTimeoutSeconds), name)) {
  // A pool whose lock protects nothing would corrupt its queues: refuse to exist instead.
  if (!worker->valid()) {
    throw std::bad_alloc();
  }
  // A pool that should run threads but has none would hold its tasks until some later enqueue
  // manages to start one; its creator learns it now instead.
  if (worker->startThreads(minThreads) == 0 && minThreads != 0 && maxThreads != 0) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "kiv::ThreadPool: no thread could be started");
  }
}

ThreadPool::~ThreadPool() {
  Queue batched;
  Queue droppedNormal;
  Queue droppedPriority;
  worker->stop(batched, droppedNormal, droppedPriority);
  // Every task that has not started is in the batch or a queue: all are dropped unrun here,
  // outside the pool's locks, and every caller blocked on one of them is released now.
  for (Queue* dropped : {&batched, &droppedNormal, &droppedPriority}) {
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
  // With no thread to run it, a wrapper would wait for ever: it is not queued then.
  if (worker->enqueue(std::move(task), priority, blocking) && blocking) {
    wrapper->waitUntilDone();
  }
}

}  // namespace kiv
