/*
 * Promela model of kiv::ThreadPool and PoolWorker as built in
 * components/kiv-task/src/ThreadPool.cpp, over the model of kiv::Condition in Condition.pml: the
 * pools whose callers append under the queue lock and whose threads wait on the condition. Those
 * are the pools of several threads, and a one-thread pool whose wake-up semaphore could not be
 * made; a one-thread pool otherwise takes the lock-free hand-off of Inbox.pml, whose start of a
 * thread when none is counted (kNoThread) is left to the C++ tests.
 * One scenario per run, chosen with -D:
 *
 *   POOL_SHUTDOWN  minThreads 2, maxThreads 2, an idle time-out that never expires within the
 *                  run; one task queued, then the pool destroyed at once. Every thread must
 *                  leave: one that waited through the stop signal would block for ever (an
 *                  invalid end state), and none may start a wait after the stop was broadcast.
 *   POOL_RETIRE    minThreads 0, maxThreads 1, idle waits that may expire at any point; two
 *                  tasks queued one after another, and both must run before the pool is
 *                  destroyed: a thread that retires just as the second task comes must not leave
 *                  it behind with no thread to take it (the owner would wait for ever).
 *   POOL_GROW      minThreads 1, maxThreads 2, idle waits that may expire at any point; two
 *                  producers queue one task each (growth, waking an idle thread, retirement of
 *                  the second thread), then the pool is destroyed.
 *   POOL_EXIT      minThreads 1, maxThreads 1 (the engine's pool); two producers queue one task
 *                  each, and either task may end its thread (pthread_exit inside run, or a
 *                  cancellation that the pool acts on right after run, which the code handles
 *                  the same way). Both tasks must run before the pool is destroyed: a thread that
 *                  leaves inside a task must not leave the other task queued with no thread
 *                  counted.
 *   POOL_BLOCKED   minThreads 1, maxThreads 1: task A runs and waits, as a task may, for a
 *                  caller blocked on task B, queued after A (before or after the thread took A).
 *                  The pool is destroyed while A runs: the
 *                  destructor must drop B wherever it waits and release its caller at once, or
 *                  A, the caller and the thread wait for each other for ever.
 *
 * Checked everywhere: assertions (the condition's invariants, the shared worker state is freed
 * exactly once, by whoever drops the last reference, and never touched afterwards, every queued
 * task ran or was dropped by the destructor, no thread begins to wait after the stop was
 * broadcast), a monitor for a stranded task (a task queued, no enqueue in flight,
 * every counted thread waiting with no wake-up pending: nobody would look at the queue before an
 * idle time-out, or ever when no thread is counted), and invalid end states.
 *
 * How the code maps onto the model
 *   - queueMutex is a Mutex of the model (qm); it guards the queues, the stop signal and both
 *     counts, and the waits on the condition are made with it.
 *   - The worker state is shared: the ThreadPool holds one reference and every thread one, made
 *     by the thread that starts it and dropped when its run returns (refs); the last drop frees
 *     it (workerAlive).
 *   - The two queues are one counter of queued tasks: which queue a task is on changes nothing
 *     here, and the code only asks whether any task waits.
 *   - After a task the thread comes back under qm; with nothing waiting it releases qm to take
 *     the pool's name back (no lock held), then waits.
 *   - A thread start always succeeds (a failed start is not counted and is tested in C++).
 *
 * PoolWorker::run as built: under queueMutex: uncount busy; while no stop, not fresh from a task,
 * no time-out and nothing waiting: wait(queueMutex, idleTimeoutMs); on the stop: uncount and
 * end; after a time-out with nothing waiting and more than minThreads counted: uncount and end
 * (retire); take the next task (counted busy) or none; release queueMutex. Then run the task with
 * no lock held, or, fresh from a task with none taken, rename.
 * ThreadPool::enqueue as built (blocking false): under queueMutex: append; a thread not busy:
 * notify (after releasing queueMutex); every thread busy: start one below maxThreads.
 * ThreadPool::~ThreadPool as built: under queueMutex: take the queues, set stopping, notifyAll; drop what was taken, releasing blocked callers;
 * then drop the pool's reference to the worker state.
 *
 * Left out, and left to the C++ tests (ThreadPoolTest): blocking enqueue beyond POOL_BLOCKED's
 * caller (BlockingTask's Event, the withdrawal of a wrapper no thread could take), thread starts
 * that fail, an unusable condition (the 10 ms poll), tasks that throw, the order of the two
 * queues. Checked by neither: generation wrap-around after 2^32 notifies, and memory orderings
 * weaker than sequential consistency (ungranted; ThreadSanitizer only sees the C++ runs).
 *
 * Switches that restore the faults this code mends (scripts/test-model expects Spin to find
 * an error with each):
 *   UNMENDED_STOP    the stop signal is set without queueMutex, its notifyAll after it: a
 *                    thread that saw no stop under queueMutex can begin its wait after the
 *                    notifyAll found nobody, and lingers (POOL_SHUTDOWN: invalid end state).
 *   UNMENDED_RETIRE  after an idle time-out the thread releases queueMutex and retires without
 *                    looking at the queues again (POOL_RETIRE: the task queued in between is
 *                    stranded).
 *   UNMENDED_EXIT    a thread that a task ends uncounts itself without looking at the queues
 *                    under queueMutex (POOL_EXIT: the task queued while it ran is stranded).
 *   UNMENDED_CANCEL  a task that cancels its thread and returns leaves the cancellation pending,
 *                    and the next wait of the pool acts on it: the thread vanishes registered as a
 *                    waiter and counted (POOL_EXIT: the other task is never run: invalid end
 *                    state).
 *
 * Results (scripts/test-model):
 *   safety: no error in any scenario.
 *   non-progress under weak fairness (-DNP -DSCHED_YIELD, pan -l -f): no non-progress cycle.
 *     Progress means time passing (an idle wait expiring) or a task running. The one cycle
 *     that exists without a task is benign: idle threads at or below minThreads go round for
 *     ever in POOL_GROW, waiting and timing out. Each round passes a time-out (so it counts as
 *     progress): it is the idle thread waking once per idle time-out (every 60 s in the engine's
 *     pool), finding nothing and waiting again, not a spinning core.
 */

/* A thread that begins to wait after the stop was broadcast would linger. */
#define COND_ON_REGISTER assert(!stopBroadcast)
#include "Condition.pml"

#if defined(POOL_SHUTDOWN)
#define MIN_THREADS 2
#define MAX_THREADS 2
#define IDLE_TIMED 0
#elif defined(POOL_RETIRE)
#define MIN_THREADS 0
#define MAX_THREADS 1
#define IDLE_TIMED 1
#elif defined(POOL_GROW)
#define MIN_THREADS 1
#define MAX_THREADS 2
#define IDLE_TIMED 1
#elif defined(POOL_EXIT)
#define MIN_THREADS 1
#define MAX_THREADS 1
#define IDLE_TIMED 1
#elif defined(POOL_BLOCKED)
#define MIN_THREADS 1
#define MAX_THREADS 1
#define IDLE_TIMED 0
#else
#error "choose a scenario: -DPOOL_SHUTDOWN, -DPOOL_RETIRE, -DPOOL_GROW, -DPOOL_EXIT or -DPOOL_BLOCKED"
#endif

byte qm = 0;           /* queueMutex (held by a shared reference: never freed while used) */
byte queued = 0;       /* entries of normalQueue and priorityQueue, guarded by qm */
bit stopping = 0;      /* guarded by qm (without it with UNMENDED_STOP) */
byte threadCount = 0;  /* guarded by qm */
byte busyCount = 0;    /* guarded by qm */

/* model only */
bit workerAlive = 1;     /* the PoolWorker has not been freed */
byte refs = 1;           /* references to the PoolWorker: the ThreadPool's and each thread's */
bit poolAlive = 1;       /* the ThreadPool object has not been destroyed */
bit stopBroadcast = 0;   /* the destructor's notifyAll has been made */
byte tasksQueued = 0;
byte tasksRun = 0;
byte tasksDropped = 0;
byte threadsStarted = 0;
byte threadsGone = 0;    /* threads that returned from run */
byte inFlight = 0;       /* enqueues and thread ends between their change and their notify */
bit producerDone = 0;    /* the Producer's enqueue has returned (the pool outlives the call) */
#if defined(POOL_EXIT)
byte exitsLeft = 2;      /* tasks that may still end their thread */
#endif
#if defined(POOL_BLOCKED)
bit callerReleased = 0;  /* B ran or was dropped: its blocked caller returns */
#endif

#define WORK_WAITING (queued > 0)

/* PoolWorker::startThreadLocked; the caller holds qm. */
inline start_thread_locked() {
  if
  :: threadCount < MAX_THREADS ->
       assert(poolAlive && workerAlive);
       refs++;   /* the new thread's reference, made before it starts */
       threadCount++;
       threadsStarted++;
       run PoolThread()
  :: else -> skip
  fi
}

/* PoolWorker::wakeOrStartLocked; the caller holds qm and notifies after releasing it. */
inline wake_or_start_locked(wake) {
  if
  :: busyCount < threadCount -> wake = 1
  :: else -> wake = 0; start_thread_locked()
  fi
}

/* Dropping tasks that have not started: a blocked caller of a dropped task is released. */
inline drop(count) {
  tasksDropped = tasksDropped + count;
#if defined(POOL_BLOCKED)
  if
  :: count > 0 -> callerReleased = 1   /* B is the only task that can be waiting */
  :: else -> skip
  fi
#endif
}

/* Every thread of the pool runs this, like PoolWorker::run. */
proctype PoolThread() {
  COND_WAIT_LOCALS;
  COND_NOTIFY_LOCALS;
  byte res;
  bit busy = 0;      /* counted in busyCount: the thread comes from a task */
  bit taken = 0;     /* a task was taken in this round */
  bit timedOut = 0;
  bit wake = 0;
#if defined(UNMENDED_CANCEL)
  bit cancelPending = 0;
#endif

  do
  :: true ->
     if
     :: !taken ->
          mutex_lock(qm);
          atomic {
            assert(workerAlive);
            if
            :: busy -> busyCount--
            :: else -> skip
            fi
          };
          /* the one wait: for work, the stop or the idle time-out */
          do
          :: atomic { !stopping && !busy && !timedOut && !WORK_WAITING -> assert(workerAlive) };
#if defined(UNMENDED_CANCEL)
             if
             :: cancelPending ->
                  /* the pending cancellation fires inside the wait: registered, then gone */
                  atomic {
                    waiters++;
                    ungranted = waiters - pendingWakes;
                    cwRegistered[_pid] = 1;
                    cwGeneration[_pid] = generation;
                    cond_check();
                    mutex_unlock(qm)
                  };
                  goto vanished
             :: else -> skip
             fi;
#endif
             cond_wait(qm, IDLE_TIMED, res);
             atomic { timedOut = (res != 0); res = 0 }
          :: else -> break
          od;
          if
          :: atomic { stopping -> assert(workerAlive); threadCount-- };
               mutex_unlock(qm);
               goto gone
#if !defined(UNMENDED_RETIRE)
          :: atomic {
               !stopping && timedOut && threadCount > MIN_THREADS && !WORK_WAITING ->
                 assert(workerAlive); threadCount--
             };
               mutex_unlock(qm);
               goto gone
          :: atomic {
               !stopping && !(timedOut && threadCount > MIN_THREADS && !WORK_WAITING) ->
                 assert(workerAlive)
             }
#else
          /* after an idle time-out: release qm, then retire without looking at the queues */
          :: atomic { !stopping && timedOut && threadCount > MIN_THREADS -> assert(workerAlive) };
               mutex_unlock(qm);
               atomic { assert(workerAlive); threadCount-- };
               goto gone
          :: atomic { !stopping && !(timedOut && threadCount > MIN_THREADS) -> assert(workerAlive) }
#endif
          fi;
          /* the one take */
          atomic {
            assert(workerAlive);
            if
            :: queued > 0 -> queued--; taken = 1
            :: else -> skip
            fi;
            if
            :: taken -> busyCount++
            :: else -> skip
            fi;
            timedOut = 0;
            mutex_unlock(qm)
          }
     :: else -> skip
     fi;
     if
     :: taken ->
          /* runTask, no lock held */
progress_task:
          tasksRun++;
#if defined(POOL_BLOCKED)
          if
          :: tasksRun == 1 -> callerReleased   /* A waits for B's caller */
          :: tasksRun == 2 -> callerReleased = 1
          fi;
#endif
#if defined(POOL_EXIT)
          if
          :: exitsLeft > 0 ->
               /* the task ends its thread: leaveInsideTask, then the thread is gone */
               exitsLeft--;
#if defined(UNMENDED_CANCEL)
               /* ...or cancels it and returns: the request stays pending */
               if
               :: cancelPending = 1; taken = 0; busy = 1; goto ran
               :: skip
               fi;
#endif
#if defined(UNMENDED_EXIT)
               atomic {
                 assert(workerAlive);
                 busyCount--;
                 threadCount--
               };
#else
               mutex_lock(qm);
               atomic {
                 assert(workerAlive);
                 busyCount--;
                 threadCount--;
                 if
                 :: !stopping && WORK_WAITING -> wake_or_start_locked(wake)
                 :: else -> wake = 0
                 fi;
                 if
                 :: wake -> inFlight++
                 :: else -> skip
                 fi;
                 mutex_unlock(qm)
               };
               if
               :: wake -> cond_notify_one(); atomic { inFlight--; wake = 0 }
               :: else -> skip
               fi;
#endif
               goto gone
          :: exitsLeft > 0 -> skip
          :: exitsLeft == 0 -> skip
          fi;
#endif
          atomic { taken = 0; busy = 1 }
     :: !taken && busy ->
          /* rename and watch, no lock held */
          busy = 0
     :: !taken && !busy -> skip
     fi;
ran:
     skip
  od;
gone:
  /* run returned (or was unwound): the thread's reference goes, the last one frees the state */
  atomic {
    assert(workerAlive);
    refs--;
    if
    :: refs == 0 -> workerAlive = 0
    :: else -> skip
    fi;
    threadsGone++
  };
#if defined(UNMENDED_CANCEL)
vanished:
#endif
  skip
}

/* ThreadPool::enqueue(task, false, false). */
inline enqueue() {
  mutex_lock(qm);
  atomic {
    assert(workerAlive);
    queued++;
    tasksQueued++;
    inFlight++;
    wake_or_start_locked(wake);
    mutex_unlock(qm)
  };
  if
  :: wake -> cond_notify_one()
  :: else -> skip
  fi;
  atomic { inFlight--; wake = 0 }
}

#define ENQUEUE_LOCALS \
  COND_NOTIFY_LOCALS; \
  bit wake

/* A second thread that queues one task (POOL_GROW, POOL_EXIT); in POOL_BLOCKED the caller
 * blocked on B until B has run or was dropped. */
proctype Producer() {
  ENQUEUE_LOCALS;
  enqueue();
#if defined(POOL_BLOCKED)
  callerReleased;
#endif
  producerDone = 1
}

/* The stranded-task monitor: fires if ever a task waits, no enqueue or thread end is on its way
 * to wake or start a thread, and every counted thread is waiting with no wake-up pending. */
#define STRANDED \
  (WORK_WAITING && inFlight == 0 && !stopping && waiters == threadCount && pendingWakes == 0)

active proctype Monitor() {
end:
  atomic { STRANDED -> assert(!STRANDED) }
}

init {
  ENQUEUE_LOCALS;
  byte i = 0;

  /* constructor */
  mutex_lock(qm);
  do
  :: i < MIN_THREADS -> atomic { start_thread_locked(); i++ }
  :: else -> break
  od;
  mutex_unlock(qm);

#if defined(POOL_SHUTDOWN)
  enqueue();
#elif defined(POOL_RETIRE)
  enqueue();
  enqueue();
  tasksRun == 2;
#elif defined(POOL_GROW) || defined(POOL_EXIT)
  run Producer();
  enqueue();
  producerDone && tasksRun == 2;
#elif defined(POOL_BLOCKED)
  enqueue();            /* A */
  run Producer();       /* B's caller */
  tasksRun >= 1 && tasksQueued == 2;
#endif

  /* destructor */
  mutex_lock(qm);
  atomic {
    assert(workerAlive);
    drop(queued);
    queued = 0;
#ifndef UNMENDED_STOP
    stopping = 1
#endif
  };
#ifndef UNMENDED_STOP
  cond_notify_all();
  stopBroadcast = 1;
#endif
  mutex_unlock(qm);
#ifdef UNMENDED_STOP
  atomic {
    assert(workerAlive);
    stopping = 1
  };
  cond_notify_all();
  stopBroadcast = 1;
#endif
  /* the ThreadPool's reference goes; the state is freed here when no thread holds one */
  atomic {
    assert(workerAlive);
    refs--;
    if
    :: refs == 0 -> workerAlive = 0
    :: else -> skip
    fi;
    poolAlive = 0
  };

  /* every thread leaves, the worker state is gone, no task was lost */
#if defined(POOL_BLOCKED)
  producerDone;
#endif
  threadsGone == threadsStarted;
  assert(!workerAlive);
  assert(tasksRun + tasksDropped == tasksQueued);
  assert(waiters == 0 && pendingWakes == 0)
}
