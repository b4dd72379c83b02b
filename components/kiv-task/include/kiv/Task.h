#ifndef KIV_TASK_H
#define KIV_TASK_H

#include <atomic>
#include <memory>
#include <string>

#include "kiv/Event.h"

namespace kiv {

class PoolWorker;
class TaskQueues;
class ThreadPool;

// A unit of work queued on a ThreadPool and run once on a pool thread; always held through
// std::shared_ptr<Task>. The pool names the running thread after getName(); when getName throws,
// the task runs under the name the thread carries. An exception that escapes run is caught on
// the pool thread and the task is dropped; a run that ends its thread (pthread_exit,
// cancellation) ends only that thread. Not copied.
class Task {
 public:
  Task();
  // The task's work. Called once, on a pool thread, with no lock of the pool held.
  virtual void run() = 0;
  virtual ~Task();
  // The qualified name of the object's dynamic class, e.g. "KIVDiagnostics::AddRecordTask".
  // The readable type name is worked out once per class and process, then copied.
  virtual std::string getName();

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

 private:
  friend class TaskQueues;

  // Where a pool keeps the task while it waits: the queues link their tasks through this, so
  // queueing one allocates nothing. Written by the thread that queues the task and read by the
  // thread that takes it, the hand-over ordering the two.
  struct QueueLink {
    Task* next = nullptr;
    std::shared_ptr<Task> held;  // the pool's reference while the task waits
    // Set while the link is in use: a task queued again before it was taken travels in a
    // wrapper of its own.
    std::atomic<bool> inUse{false};
  };

  // Removed from the front of the run-time type name where the platform writes one ("class ").
  std::string typeNamePrefix;
  QueueLink queueLink;
};

// Wraps another task and signals when it has run; a blocking ThreadPool::enqueue queues one and
// waits for it. done is set whether the inner run returned or threw, and also when the pool
// drops the wrapper without running it, so the waiting caller is always released.
class BlockingTask : public Task {
 public:
  explicit BlockingTask(std::shared_ptr<Task> inner);
  // Runs inner, then sets done (also when inner's run throws; the exception goes on).
  void run() override;
  ~BlockingTask() override;
  // "BT-" followed by inner's name.
  std::string getName() override;

 private:
  friend class PoolWorker;
  friend class ThreadPool;

  // Blocks until run has finished or the pool has dropped the wrapper.
  void waitUntilDone();
  // Releases the waiter without running inner: the pool dropped the wrapper.
  void abandon();

  Event done;  // auto-reset
  std::shared_ptr<Task> inner;
};

// The body of a thread: returning from run ends the thread.
class Runnable {
 public:
  virtual ~Runnable();
  virtual void run() = 0;
};

}  // namespace kiv

#endif  // KIV_TASK_H
