#ifndef KIV_THREADPOOL_H
#define KIV_THREADPOOL_H

#include <cstdint>
#include <memory>
#include <string>

#include "kiv/Task.h"

namespace kiv {

class PoolWorker;

// Runs queued tasks on between minThreads and maxThreads detached background threads. Two
// queues: priority tasks start before every waiting normal task; within a queue tasks start in
// enqueue order, so a one-thread pool runs them strictly one after another. A one-thread pool
// takes no lock on the callers' side: enqueue pushes onto a lock-free inbox and makes a system
// call only to wake the thread when it sleeps, so a caller stopped anywhere in enqueue delays
// neither the other callers nor the thread. Threads carry the pool's name while idle and the
// running task's getName() while it runs. A thread above minThreads that finds no work for the
// idle time-out retires. The destructor drops the queued tasks unrun, releases the callers
// blocked on them and returns at once; a running task finishes on its thread, which then leaves.
// A task that ends its thread (pthread_exit, or a cancellation acted on inside its run or
// requested there and left pending) takes only that thread: it leaves uncounted, and the pool
// starts another for the work that is waiting or comes later. Cancellation is disabled on a
// pool thread except while a task runs.
class ThreadPool {
 public:
  // Starts min(minThreads, maxThreads) threads. Throws std::bad_alloc when memory or a lock
  // cannot be had, and std::system_error when threads should start and none could; then no
  // pool was made.
  ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads, const std::string& name,
             std::uint32_t idleTimeoutSeconds);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues task (not empty) on the priority or the normal queue and wakes an idle thread or,
  // with every counted thread busy, starts one more up to maxThreads. Never runs the task on the
  // caller's thread. With blocking false it returns at once. With blocking true it returns once
  // the task has finished on a pool thread, whether its run returned, threw or ended the
  // thread; it also returns, without the task having run, when the pool drops the task (the
  // pool was destroyed first) or when the pool has no thread and cannot start one. A task whose
  // getName throws runs under the name its thread carries. Running out of memory while queueing
  // throws std::bad_alloc, with nothing queued.
  void enqueue(std::shared_ptr<Task> task, bool blocking, bool priority);

 private:
  // The queues, the lock and the counts the pool's threads share. The pool and every thread it
  // started each hold a reference, so the state lives as long as its last user, whichever that is.
  std::shared_ptr<PoolWorker> worker;
};

}  // namespace kiv

#endif  // KIV_THREADPOOL_H
