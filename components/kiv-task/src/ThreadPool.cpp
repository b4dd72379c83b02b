#include "kiv/ThreadPool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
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

// How long an idle thread pauses between looks at the queues when the pool's condition is
// unusable, so that it polls instead of spinning a core.
constexpr std::uint32_t kUnusableConditionPollMs = 10;

const char kEmptyNameSubstitute[] = "PoolThread";

// How long a thread that has just run a task and found the queues empty watches for the next
// task before it sleeps on the condition. A producer that queues within this time finds nobody
// waiting and pays no wake-up (a system call); an idle pool pays it once per burst of tasks.
constexpr auto kWatchBeforeSleep = std::chrono::microseconds(50);

// Asks the processor to fetch the line of `address`; any address will do, none faults.
inline void prefetchLine(std::uintptr_t address) {
  __builtin_prefetch(reinterpret_cast<const void*>(address));
}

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

// The tasks of one pool that have not started, linked through their QueueLink so that queueing
// allocates nothing: two inboxes that any thread pushes onto without a lock, one for normal and
// one for priority tasks, and the normal and priority queues, guarded by `mutex`, into which the
// taking thread moves them. The callers of a one-thread pool push onto the inboxes; those of a
// pool of several threads append to the queues under the mutex. Every task not started is in
// exactly one of the four, where the stop (drainLocked) finds it.
class TaskQueues {
 public:
  // One queue's tasks in queue order. Moved, never copied: it owns the links.
  class List {
   public:
    List() = default;
    List(List&& other) noexcept : head(other.head), tail(other.tail) {
      other.head = other.tail = nullptr;
    }
    List(const List&) = delete;
    List& operator=(const List&) = delete;

    bool empty() const { return head == nullptr; }
    void append(Task* task);
    void prepend(Task* task);
    // Moves other's tasks behind this list's.
    void appendAll(List& other);
    // The front task with the pool's reference to it, its link free again; null when empty.
    std::shared_ptr<Task> takeFront();

   private:
    Task* head = nullptr;
    Task* tail = nullptr;
  };

  TaskQueues() = default;
  // Releases the callers blocked on tasks still queued; only a pool's last user gets here.
  ~TaskQueues();
  TaskQueues(const TaskQueues&) = delete;
  TaskQueues& operator=(const TaskQueues&) = delete;

  // Any thread, no lock: pushes task onto the inbox with one compare-and-swap, sequentially
  // consistent so that the caller's look at the worker's sleep that follows cannot be ordered
  // before it. Nothing to wait for: a caller stopped anywhere in here delays nobody else.
  // Throws std::bad_alloc, with nothing queued, only for a task queued again before it was taken.
  void push(std::shared_ptr<Task> task, bool priority);
  // The same onto the back of its queue.
  void appendLocked(std::shared_ptr<Task> task, bool priority) KIV_REQUIRES(mutex);
  // No lock: true when either inbox holds a task (sequentially consistent looks).
  bool inboxHoldsWork() const {
    return inbox.load(std::memory_order_seq_cst) != nullptr ||
           priorityInbox.load(std::memory_order_seq_cst) != nullptr;
  }
  bool emptyLocked() const KIV_REQUIRES(mutex) {
    return priorityQueue.empty() && normalQueue.empty() && !inboxHoldsWork();
  }
  // The next task, priority first; null when nothing waits. Moves the priority inbox into its
  // queue, and the inbox into the normal queue when both queues are empty.
  std::shared_ptr<Task> takeLocked() KIV_REQUIRES(mutex);
  // Every task not started, in the order in which they would have started.
  List drainLocked() KIV_REQUIRES(mutex);

  mutable Mutex mutex;

 private:
  // Takes the whole of `from` with one exchange and appends it to `to`, reversed into queue
  // order.
  void moveInboxLocked(std::atomic<Task*>& from, List& to) KIV_REQUIRES(mutex);
  // The task with the link the queues will use: its own, or, while that one is in use, a
  // wrapper's. The link then holds the pool's reference.
  static Task* link(std::shared_ptr<Task> task);

  // The inbox on a line of its own: the callers write it, the queues' ends beside it are the
  // thread's.
  alignas(64) std::atomic<Task*> inbox{nullptr};  // newest first
  // The priority tasks' inbox, of the same shape, on a line of its own.
  alignas(64) std::atomic<Task*> priorityInbox{nullptr};
  alignas(64) List priorityQueue KIV_GUARDED_BY(mutex);
  List normalQueue KIV_GUARDED_BY(mutex);
};

// Everything the threads of one pool share; every pool thread runs run() of the same object.
// The ThreadPool and each thread it started hold a reference (a thread from before it starts
// until it returns or is unwound), so the state stays valid for whoever uses it last. One lock,
// the queues' mutex, guards the queues, the stop signal and both counts; the condition's
// internal lock is innermost. No lock is held while a task runs, while a thread is named or
// sleeps in a one-thread pool, or while a blocking caller waits.
//
// A one-thread pool (the engine's) is lock-free on the callers' side: a caller pushes onto the
// inbox and wakes the thread only when the thread has said it is going to sleep (an event count
// over wakeState and wakeSemaphore). The thread then takes the inbox under the mutex, which only
// the thread itself, the stop and a pool without a thread ever take.
class PoolWorker : public Runnable, public std::enable_shared_from_this<PoolWorker> {
 public:
  PoolWorker(std::uint32_t minThreads, std::uint32_t maxThreads, std::uint32_t idleTimeoutMs,
             const std::string& name)
      : minThreads(minThreads),
        maxThreads(maxThreads),
        lockFree(maxThreads == 1 && !platform::faults::take(platform::faults::Fault::Semaphore) &&
                 wakeSemaphore.valid()),
        poolName(name),
        idleTimeoutMs(idleTimeoutMs) {}
  ~PoolWorker() override = default;
  PoolWorker(const PoolWorker&) = delete;
  PoolWorker& operator=(const PoolWorker&) = delete;

  bool valid() const { return queues.mutex.valid(); }

  // The body of every pool thread; the thread holds a reference to this state meanwhile.
  void run() override;

  // Starts up to count threads (never beyond maxThreads); returns how many started.
  std::uint32_t startThreads(std::uint32_t count) KIV_EXCLUDES(queues.mutex);
  // Queues item and wakes or starts a thread as needed (ThreadPool::enqueue). With needsThread,
  // an item that no thread would ever take (none counted, none could start) is not queued, and
  // the result is false.
  bool enqueue(std::shared_ptr<Task> item, bool priority, bool needsThread)
      KIV_EXCLUDES(queues.mutex);
  // Sets the stop signal, wakes every idle thread and hands back every task not yet started.
  TaskQueues::List stop() KIV_EXCLUDES(queues.mutex);

  // Drops tasks unrun, releasing the caller blocked on each one that is a blocking wrapper.
  static void abandonAll(TaskQueues::List& tasks);

 private:
  // wakeState: the thread has said it is going to sleep (callers wake it)...
  static constexpr std::uint32_t kSleeping = 1;
  // ...and no thread is counted (the next caller starts one).
  static constexpr std::uint32_t kNoThread = 2;

  // The one wait: returns when work may wait, at the stop, or after the idle time-out (true).
  bool awaitWork(ThreadName& name) KIV_EXCLUDES(queues.mutex);
  // awaitWork of a one-thread pool: the event count's side of the thread (no lock held).
  bool awaitInbox(ThreadName& name) KIV_EXCLUDES(queues.mutex);
  // awaitWork of a pool of several threads: the condition, under the mutex.
  bool awaitQueues(ThreadName& name) KIV_EXCLUDES(queues.mutex);
  // Spins, with no lock, until the inbox holds a task or the stop came (true), or
  // kWatchBeforeSleep passed (false): a caller that pushes meanwhile has nobody to wake.
  bool watchInbox() const;
  // True when the calling thread leaves now: at the stop, or when it retires after an idle
  // time-out with nothing waiting and more than minThreads counted. Uncounts it then.
  bool leavesLocked(bool timedOut) KIV_REQUIRES(queues.mutex);
  // Queues item in a pool of several threads (ThreadPool::enqueue's mutex path).
  bool enqueueLocked(std::shared_ptr<Task> item, bool priority, bool needsThread)
      KIV_EXCLUDES(queues.mutex);
  // A one-thread pool that has no thread starts one (a caller found kNoThread).
  void startIfNone() KIV_EXCLUDES(queues.mutex);
  // After work was queued in a pool of several threads: true when a thread that runs no task
  // may be asleep and must be woken (the caller notifies once it has released the mutex). With
  // every thread busy it starts one more below maxThreads instead, and nobody needs waking: a
  // busy thread looks at the queues before it waits.
  bool wakeOrStartLocked() KIV_REQUIRES(queues.mutex);
  // Starts one more thread below maxThreads; counts it only when it started.
  bool startThreadLocked() noexcept KIV_REQUIRES(queues.mutex);
  // Runs one task taken off a queue, with cancellation enabled around its run only. Caller
  // holds nothing.
  void runTask(std::shared_ptr<Task> task, ThreadName& name);
  // Uncounts the calling thread, which a task is ending, and has the waiting work taken over.
  void leaveInsideTask() noexcept KIV_EXCLUDES(queues.mutex);

  const std::uint32_t minThreads;
  const std::uint32_t maxThreads;
  // Released by the callers of a one-thread pool that find kSleeping. Made first, so that a
  // test's failing semaphore reaches it before the condition's.
  platform::Semaphore wakeSemaphore;
  // A one-thread pool with its wake-up semaphore: the callers push onto the inbox. Without the
  // semaphore it takes the mutex path, whose condition has a fallback of its own.
  const bool lockFree;
  const std::string poolName;
  const std::uint32_t idleTimeoutMs;
  TaskQueues queues;
  // The stop signal, set under the mutex with a notifyAll (so a thread either sees it before it
  // waits or is already registered when the notify comes) and, in a one-thread pool, read
  // without it by the thread that is about to sleep.
  std::atomic<bool> stopping{false};
  std::uint32_t threadCount KIV_GUARDED_BY(queues.mutex) = 0;  // started and not yet gone
  // Threads between taking a task and coming back to the mutex after it.
  std::uint32_t busyCount KIV_GUARDED_BY(queues.mutex) = 0;
  // One-thread pools: kSleeping and kNoThread. Read by every caller after its push; written by
  // the thread around its sleep and, under the mutex, as the thread count goes to 0 and back.
  // On a line of its own: every caller reads it, and the counts beside it change with every task.
  alignas(64) std::atomic<std::uint32_t> wakeState{kNoThread};
  // Pools of several threads: idle threads wait here with the mutex.
  alignas(64) Condition condition;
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

// Carries a task queued again while it still waits in a queue, whose link is in use.
class Requeued : public Task {
 public:
  explicit Requeued(std::shared_ptr<Task> inner) : inner(std::move(inner)) {}
  void run() override { inner->run(); }
  std::string getName() override { return inner->getName(); }

 private:
  std::shared_ptr<Task> inner;
};

}  // namespace

void TaskQueues::List::append(Task* task) {
  task->queueLink.next = nullptr;
  if (tail == nullptr) {
    head = task;
  } else {
    tail->queueLink.next = task;
  }
  tail = task;
}

void TaskQueues::List::prepend(Task* task) {
  task->queueLink.next = head;
  head = task;
  if (tail == nullptr) tail = task;
}

void TaskQueues::List::appendAll(List& other) {
  if (other.head == nullptr) return;
  if (tail == nullptr) {
    head = other.head;
  } else {
    tail->queueLink.next = other.head;
  }
  tail = other.tail;
  other.head = other.tail = nullptr;
}

std::shared_ptr<Task> TaskQueues::List::takeFront() {
  Task* const task = head;
  if (task == nullptr) return nullptr;
  head = task->queueLink.next;
  if (head == nullptr) {
    tail = nullptr;
  } else if (ablation::on(TaskDevice::RunPrefetch)) {
    // The next task's memory, which a long queue has long left the cache, fetched while this one
    // runs rather than when the thread reaches it: from the line before the task (where its
    // owner's bookkeeping usually sits) to six after, a task and its texts as the engine makes
    // them.
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(head) - 64;
    for (std::uintptr_t line = 0; line < 8; ++line) prefetchLine(at + line * 64);
  }
  std::shared_ptr<Task> held = std::move(task->queueLink.held);
  task->queueLink.next = nullptr;
  // The link is free: the task may be queued again, and its next queueing writes the link.
  task->queueLink.inUse.store(false, std::memory_order_release);
  return held;
}

TaskQueues::~TaskQueues() {
  List left;
  {
    ScopedLock lock(&mutex);
    List all = drainLocked();
    left.appendAll(all);
  }
  PoolWorker::abandonAll(left);
}

Task* TaskQueues::link(std::shared_ptr<Task> task) {
  if (task->queueLink.inUse.exchange(true, std::memory_order_acquire)) {
    task = std::make_shared<Requeued>(std::move(task));
    task->queueLink.inUse.store(true, std::memory_order_relaxed);
  }
  Task* const linked = task.get();
  linked->queueLink.held = std::move(task);
  return linked;
}

void TaskQueues::push(std::shared_ptr<Task> task, bool priority) {
  Task* const linked = link(std::move(task));
  std::atomic<Task*>& head = priority ? priorityInbox : inbox;
  // No load first: the compare-and-swap, with an empty inbox as its guess, is the first touch of
  // the line and takes it for writing at once. A load would fetch it for reading, and the swap
  // would then fetch it again; under many callers the line moves twice as often. A wrong guess
  // costs one failed swap, which leaves the line here with the head it holds.
  Task* newest = nullptr;
  do {
    linked->queueLink.next = newest;
  } while (!head.compare_exchange_weak(newest, linked, std::memory_order_seq_cst,
                                       std::memory_order_relaxed));
}

void TaskQueues::appendLocked(std::shared_ptr<Task> task, bool priority) {
  Task* const linked = link(std::move(task));
  (priority ? priorityQueue : normalQueue).append(linked);
}

void TaskQueues::moveInboxLocked(std::atomic<Task*>& from, List& to) {
  if (from.load(std::memory_order_relaxed) == nullptr) return;
  // One pass, newest first: each task put in front of the batch leaves it in queue order. The
  // pass reads one field of each task, its link, on one cache line.
  List batch;
  for (Task* task = from.exchange(nullptr, std::memory_order_acquire); task != nullptr;) {
    Task* const older = task->queueLink.next;
    batch.prepend(task);
    task = older;
  }
  to.appendAll(batch);
}

std::shared_ptr<Task> TaskQueues::takeLocked() {
  // The inbox's line is the one every caller writes: it is taken once the queues ran dry, so
  // that under a flood the thread takes a whole burst at a time instead of pulling the line
  // from the callers for every task. The priority inbox, which the callers of normal tasks never
  // write, is looked at before every take: a priority task waits behind no normal one.
  moveInboxLocked(priorityInbox, priorityQueue);
  if (priorityQueue.empty() && normalQueue.empty()) moveInboxLocked(inbox, normalQueue);
  return priorityQueue.empty() ? normalQueue.takeFront() : priorityQueue.takeFront();
}

TaskQueues::List TaskQueues::drainLocked() {
  moveInboxLocked(priorityInbox, priorityQueue);
  moveInboxLocked(inbox, normalQueue);
  List all;
  all.appendAll(priorityQueue);
  all.appendAll(normalQueue);
  return all;
}

void PoolWorker::run() {
  ThreadName name;
  name.wear(poolName);
  bool busy = false;  // counted in busyCount: the thread comes from a task
  for (;;) {
    // A thread fresh from a task looks for the next one before it waits.
    const bool timedOut = !busy && awaitWork(name);
    std::shared_ptr<Task> task;
    {
      ScopedLock lock(&queues.mutex);
      if (busy) --busyCount;
      if (leavesLocked(timedOut)) return;  // what is still queued, the stop dropped
      task = queues.takeLocked();          // priority first
      busy = task != nullptr;
      if (busy) ++busyCount;
    }
    if (busy) runTask(std::move(task), name);  // its exception or thread end costs only itself
  }
}

bool PoolWorker::awaitWork(ThreadName& name) {
  return lockFree ? awaitInbox(name) : awaitQueues(name);
}

// The event count: the thread says it is going to sleep, looks at the inbox once more and
// sleeps; a caller that pushes and then finds the announcement releases the semaphore. The
// announcement and the look are sequentially consistent, as are the caller's push and its look
// at wakeState, so at least one of the two sides sees the other: a push is never left unseen by
// a sleeping thread. Every caller that finds the announcement releases (it is cleared only by
// the thread), so a caller stopped before its release holds back nobody: the next one wakes the
// thread. A permit left over makes a later sleep return at once, and the thread looks again.
bool PoolWorker::awaitInbox(ThreadName& name) {
  if (ablation::on(TaskDevice::Watch) && watchInbox()) return false;
  name.wear(poolName);  // an idle thread carries the pool's name
  wakeState.fetch_or(kSleeping, std::memory_order_seq_cst);
  bool timedOut = false;
  if (!stopping.load(std::memory_order_seq_cst) && !queues.inboxHoldsWork()) {
    platform::faults::beforeIdleWait();
    timedOut = !wakeSemaphore.wait(idleTimeoutMs);
  }
  wakeState.fetch_and(~kSleeping, std::memory_order_seq_cst);
  return timedOut;
}

bool PoolWorker::awaitQueues(ThreadName& name) {
  name.wear(poolName);  // an idle thread carries the pool's name; named with no lock held
  int result = 0;
  {
    ScopedLock lock(&queues.mutex);
    while (!stopping.load(std::memory_order_relaxed) && result == 0 && queues.emptyLocked()) {
      platform::faults::beforeIdleWait();
      result = condition.wait(queues.mutex, idleTimeoutMs);
    }
  }
  if (result < 0) platform::pauseFor(kUnusableConditionPollMs);  // a poll, not a spin
  return result != 0;  // an unusable condition counts as a time-out
}

bool PoolWorker::watchInbox() const {
  const auto deadline = std::chrono::steady_clock::now() + kWatchBeforeSleep;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (queues.inboxHoldsWork() || stopping.load(std::memory_order_relaxed)) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

bool PoolWorker::leavesLocked(bool timedOut) {
  if (stopping.load(std::memory_order_relaxed)) {
    --threadCount;  // what is still queued, the destructor dropped and released
    return true;
  }
  if (!timedOut || threadCount <= minThreads) return false;
  // A one-thread pool says it has no thread before it looks at the inbox a last time: a caller
  // that pushes after that look finds kNoThread and starts a thread (under the mutex, so after
  // this thread has gone or stayed).
  if (lockFree) wakeState.fetch_or(kNoThread, std::memory_order_seq_cst);
  if (!queues.emptyLocked()) {
    if (lockFree) wakeState.fetch_and(~kNoThread, std::memory_order_seq_cst);
    return false;
  }
  --threadCount;  // retires; an enqueue from now on sees it gone
  return true;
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
    ScopedLock lock(&queues.mutex);
    --busyCount;
    --threadCount;
    // As at a retirement: kNoThread is said before the last look at the inbox.
    if (lockFree && threadCount == 0) wakeState.fetch_or(kNoThread, std::memory_order_seq_cst);
    if (!stopping.load(std::memory_order_relaxed) && !queues.emptyLocked()) {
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
  ++threadCount;  // the new thread's now; it waits for the mutex before it looks at anything
  if (lockFree) wakeState.fetch_and(~kNoThread, std::memory_order_seq_cst);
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
  ScopedLock lock(&queues.mutex);
  std::uint32_t started = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (startThreadLocked()) {
      ++started;
    }
  }
  return started;
}

bool PoolWorker::enqueue(std::shared_ptr<Task> item, bool priority, bool needsThread) {
  if (!lockFree) return enqueueLocked(std::move(item), priority, needsThread);
  // A blocking caller of a pool without a thread starts one first, or queues nothing.
  if (needsThread && (wakeState.load(std::memory_order_seq_cst) & kNoThread) != 0) {
    ScopedLock lock(&queues.mutex);
    if (threadCount == 0 && !startThreadLocked()) return false;
  }
  queues.push(std::move(item), priority);
  // The caller's side of the event count: while the thread is awake this is one load.
  const std::uint32_t state = wakeState.load(std::memory_order_seq_cst);
  if ((state & kSleeping) != 0) wakeSemaphore.release(1);
  if ((state & kNoThread) != 0) startIfNone();
  return true;
}

void PoolWorker::startIfNone() {
  ScopedLock lock(&queues.mutex);
  if (threadCount == 0 && !stopping.load(std::memory_order_relaxed)) startThreadLocked();
}

bool PoolWorker::enqueueLocked(std::shared_ptr<Task> item, bool priority, bool needsThread) {
  bool wake = false;
  {
    ScopedLock lock(&queues.mutex);
    wake = wakeOrStartLocked();
    if (needsThread && threadCount == 0) return false;
    queues.appendLocked(std::move(item), priority);
  }
  if (wake) {
    condition.notifyOne();
  }
  return true;
}

TaskQueues::List PoolWorker::stop() {
  TaskQueues::List dropped;
  {
    ScopedLock lock(&queues.mutex);
    TaskQueues::List all = queues.drainLocked();
    dropped.appendAll(all);
    stopping.store(true, std::memory_order_seq_cst);
    condition.notifyAll();
  }
  // A one-thread pool's thread that said it sleeps is woken; one that has not yet said so sees
  // the stop when it looks after saying it.
  if (lockFree && (wakeState.load(std::memory_order_seq_cst) & kSleeping) != 0) {
    wakeSemaphore.release(1);
  }
  return dropped;
}

void PoolWorker::abandonAll(TaskQueues::List& tasks) {
  while (std::shared_ptr<Task> task = tasks.takeFront()) {
    if (auto* wrapper = dynamic_cast<BlockingTask*>(task.get())) wrapper->abandon();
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
  // Every task that has not started is in the list: all are dropped unrun here, outside the
  // pool's lock, and every caller blocked on one of them is released now.
  TaskQueues::List dropped = worker->stop();
  PoolWorker::abandonAll(dropped);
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
