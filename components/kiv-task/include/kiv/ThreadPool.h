#ifndef KIV_THREADPOOL_H
#define KIV_THREADPOOL_H

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "kiv/Mutex.h"
#include "kiv/Task.h"

namespace kiv {

// Runs queued tasks on between minThreads and maxThreads detached background threads. Two
// queues: priority tasks start before every waiting normal task; within a queue tasks start in
// enqueue order, so a one-thread pool runs them strictly one after another. Threads carry the
// pool's name between tasks and the running task's getName() while it runs. A thread above
// minThreads that finds no work for the idle time-out retires. The destructor drops the queued
// tasks unrun and returns at once; a running task finishes on its thread, which then leaves.
class ThreadPool {
 public:
  ThreadPool(std::uint32_t minThreads, std::uint32_t maxThreads, const std::string& name,
             std::uint32_t idleTimeoutSeconds);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues task (not empty) on the priority or the normal queue and wakes an idle thread or,
  // with every counted thread busy, starts one more up to maxThreads. Never runs the task on the
  // caller's thread. With blocking false it returns at once. With blocking true it returns once
  // the task has finished on a pool thread, whether its run returned or threw; it also returns,
  // without the task having run, when the pool drops the task (its getName threw, or the pool
  // was destroyed first) or when the pool has no thread and cannot start one. Running out of
  // memory while queueing throws std::bad_alloc, with nothing queued.
  void enqueue(std::shared_ptr<Task> task, bool blocking, bool priority);

 private:
  friend class PoolWorker;
  using Queue = std::deque<std::shared_ptr<Task>>;

  // Removes item from the queues if it is still there; true when it was. Caller holds nothing.
  bool withdraw(const std::shared_ptr<Task>& item, bool priority);

  PoolWorker* worker;  // owned until the destructor hands it to the remaining threads
  std::shared_ptr<Queue> normalQueue;    // guarded by queueMutex
  std::shared_ptr<Queue> priorityQueue;  // guarded by queueMutex
  std::shared_ptr<Mutex> queueMutex;
  std::uint32_t minThreads;
  std::uint32_t maxThreads;
};

}  // namespace kiv

#endif  // KIV_THREADPOOL_H
