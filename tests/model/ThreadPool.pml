/*
 * Promela model of kiv::ThreadPool and PoolWorker as built in
 * components/kiv-task/src/ThreadPool.cpp, over the model of kiv::Condition in Condition.pml.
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
 *                  each, and either task may end its thread (pthread_exit or cancellation inside
 *                  run). Both tasks must run before the pool is destroyed: a thread that leaves
 *                  inside a task must not leave the other task queued with no thread counted.
 *
 * Checked everywhere: assertions (the condition's invariants, the shared worker state is freed
 * exactly once, by whoever drops the last reference, and never touched afterwards, every queued
 * task ran or was dropped by the destructor, no thread begins to wait after the stop was
 * broadcast), a monitor for a stranded task (a task queued, no enqueue in flight, every counted
 * thread waiting with no wake-up pending: nobody would look at the queue before an idle
 * time-out, or ever when no thread is counted), and invalid end states.
 *
 * How the code maps onto the model
 *   - queueMutex is a Mutex of the model (qm); the waits on the condition are made with it.
 *   - stateMutex guards the changes of threadCount and the thread starts, and nothing blocks
 *     while it is held, so each stateMutex section is one atomic step. threadCount and busyCount
 *     are atomics: busyCount changes without a lock, and enqueue reads both without stateMutex,
 *     one after the other, before it decides (under stateMutex) to start a thread.
 *   - The worker state is shared: the ThreadPool holds one reference and every thread one, made
 *     by the thread that starts it and dropped when its run returns (refs); the last drop frees
 *     it (workerAlive).
 *   - The two queues are one counter of queued tasks: which queue a task is on changes nothing
 *     here, and the code only asks whether both are empty.
 *   - The watch before sleeping: after a task, with the queues empty, the thread releases
 *     queueMutex, watches the enqueue counter for up to kSpinBeforeSleep (50 us) and takes
 *     queueMutex again. The watch reads a counter with no lock and only decides how soon the
 *     thread looks again, so the model keeps the release and the new look and lets any steps of
 *     the other processes come between them.
 *   - Naming a thread: with the queues empty and nothing run since the watch, a thread still
 *     carrying a task's name releases queueMutex, takes the pool's name back and takes
 *     queueMutex again before it waits.
 *   - The batch: a one-thread pool (BATCHING) takes every queued task in one lock round trip and
 *     runs them with no lock held, one after another; before each but the first it reads the
 *     attention flag without a lock, which the stop signal sets (priority tasks set it too; the
 *     model has one queue, so only the stop is modelled), and on seeing it goes back under
 *     queueMutex, where the stop drops the tasks of the batch not yet started. A thread that a
 *     task ends puts the rest of its batch back at the front of the queue before it looks at
 *     the queues for a replacement. Larger pools take one task per round trip.
 *   - A thread start always succeeds (a failed start is not counted and is tested in C++).
 *
 * PoolWorker::run / nextStep as built: under queueMutex, while !stopping and the queues are
 * empty: after a task, release queueMutex for the watch; with a task's name on, release it for
 * the rename; else wait(queueMutex, idleTimeoutMs), and after one that did not return 0 with
 * the queues still empty and no stop, retireLocked (under stateMutex, queueMutex still held:
 * uncount when threadCount > minThreads) and end. A queued task is taken and run with no lock
 * held. On the stop signal: release queueMutex, leave() (uncount); the thread's reference goes
 * when run returns.
 * ThreadPool::enqueue as built (blocking false): append under queueMutex; read threadCount,
 * then, below maxThreads, busyCount; with none idle and threadCount below maxThreads, under
 * stateMutex start a thread if still none is idle; notifyOne when one was idle or threadCount is
 * at maxThreads.
 * ThreadPool::~ThreadPool as built: under queueMutex: drop the queued tasks, set stopping,
 * notifyAll; then drop the pool's reference to the worker state.
 *
 * Left out, and left to the C++ tests (ThreadPoolTest): blocking enqueue (BlockingTask, its
 * Event and the withdrawal of an unrunnable wrapper), thread starts that fail, an unusable
 * condition (the 10 ms poll), tasks that throw, the order of the two queues. Checked by neither:
 * generation wrap-around after 2^32 notifies, and memory orderings weaker than sequential
 * consistency (the unlocked counts and ungranted; ThreadSanitizer only sees the C++ runs).
 *
 * Switches that restore the faults this code mends (scripts/test-model expects Spin to find
 * an error with each):
 *   UNMENDED_STOP    the stop signal is set without queueMutex, its notifyAll after it: a
 *                    thread that saw no stop under queueMutex can begin its wait after the
 *                    notifyAll found nobody, and lingers (POOL_SHUTDOWN: invalid end state).
 *   UNMENDED_RETIRE  after an idle time-out the thread releases queueMutex and retires under
 *                    stateMutex without looking at the queues again (POOL_RETIRE: the task
 *                    queued in between is stranded).
 *   UNMENDED_EXIT    a thread that a task ends uncounts itself without looking at the queues
 *                    under queueMutex (POOL_EXIT: the task queued while it ran is stranded).
 *   UNMENDED_BATCH   a thread that a task ends drops the rest of its batch instead of putting it
 *                    back on the queue (POOL_EXIT: a task taken with the ending one never runs,
 *                    and the owner waits for it for ever: invalid end state).
 *
 * Results (scripts/test-model):
 *   safety: no error in any scenario.
 *   non-progress under weak fairness (-DNP -DSCHED_YIELD, pan -l -f): no non-progress cycle,
 *     and none without SCHED_YIELD either: in these scenarios no late waiter meets the count of
 *     an earlier one in a cycle. Progress means time passing (an idle wait expiring) or a task
 *     running. The one cycle that exists without a task is benign: idle threads at or below
 *     minThreads go round for ever in POOL_GROW, waiting and timing out. Each round passes a
 *     time-out (so it counts as progress): it is the idle thread waking once per idle time-out
 *     (every 60 s in the engine's pool), finding nothing and waiting again, not a spinning core.
 *     Without the progress label on the time-out the check reports exactly that cycle.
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
#else
#error "choose a scenario: -DPOOL_SHUTDOWN, -DPOOL_RETIRE, -DPOOL_GROW or -DPOOL_EXIT"
#endif

/* A one-thread pool takes the whole normal queue at once (PoolWorker::batching). */
#define BATCHING (MAX_THREADS == 1)

byte qm = 0;           /* queueMutex (held by a shared reference: never freed while used) */
byte queued = 0;       /* entries of normalQueue and priorityQueue, guarded by qm */
bit stopping = 0;      /* PoolWorker::stopping (guarded by qm; by stateMutex with UNMENDED_STOP) */
byte threadCount = 0;  /* guarded by stateMutex */
byte busyCount = 0;    /* guarded by stateMutex */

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
byte enqInFlight = 0;    /* enqueue calls between appending and their notify or thread start */
bit producerDone = 0;    /* the Producer's enqueue has returned (the pool outlives the call) */
#if defined(POOL_EXIT)
byte exitsLeft = 2;      /* tasks that may still end their thread */
#endif

/* PoolWorker::startThreadLocked; the caller is inside a stateMutex step. */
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

/* Every thread of the pool runs this, like PoolWorker::run. */
proctype PoolThread() {
  COND_WAIT_LOCALS;
  byte res;
  bit named = 1;   /* carries the pool's name (named on start) */
  bit timed = 0;
  bit retire = 0;
  bit ran = 0;     /* a task ran since the thread last watched for the next one */
  byte batch = 0;  /* tasks taken off the queue and not yet started */
  bit first = 0;   /* the next task of the batch is its first */

  mutex_lock(qm);
  do
  :: atomic {
       stopping -> assert(workerAlive);
       /* the tasks of the batch not yet started are dropped unrun */
       tasksDropped = tasksDropped + batch;
       batch = 0
     } -> break
  :: atomic {
       !stopping && queued > 0 -> assert(workerAlive);
       /* a one-thread pool takes every queued task in one go (the batch), others one */
       if
       :: BATCHING -> batch = queued
       :: else -> batch = 1
       fi;
       queued = queued - batch;
       first = 1;
       mutex_unlock(qm)
     };
     /* runTask for each task of the batch, no lock held; before each but the first the thread
      * reads the attention flag (set with the stop signal) without a lock */
     do
     :: atomic { batch > 0 && (first || !stopping) -> batch--; first = 0 };
        busyCount++;   /* busyCount is an atomic counter */
progress_task:
        tasksRun++;
#if defined(POOL_EXIT)
        if
        :: exitsLeft > 0 ->
             /* the task ends its thread: leaveInsideTask, then the thread is gone */
             exitsLeft--;
#ifdef UNMENDED_EXIT
             atomic {
               assert(workerAlive);
               busyCount--;
               threadCount--
             };
#else
             mutex_lock(qm);
             atomic {
               assert(workerAlive);
#ifndef UNMENDED_BATCH
               /* the rest of the batch goes back to the front of the queue */
               queued = queued + batch;
#endif
               batch = 0;
               busyCount--;
               threadCount--;
               if
               :: !stopping && queued > 0 -> start_thread_locked()
               :: else -> skip
               fi;
               mutex_unlock(qm)
             };
#endif
             goto retired
        :: exitsLeft > 0 -> skip
        :: exitsLeft == 0 -> skip
        fi;
#endif
        named = 0;   /* carries the task's name now */
        busyCount--;
        ran = 1
     :: atomic { batch == 0 || (!first && stopping) } -> break
     od;
     mutex_lock(qm)
  :: atomic { !stopping && queued == 0 && ran -> assert(workerAlive); ran = 0; mutex_unlock(qm) };
     /* spinForNextTask: up to kSpinBeforeSleep watching the enqueue counter with no lock held;
      * it only decides when the thread looks again, so the look is all that is modelled */
     mutex_lock(qm)
  :: atomic { !stopping && queued == 0 && !ran && !named -> assert(workerAlive); mutex_unlock(qm) };
     named = 1;   /* back to the pool's name, no lock held */
     mutex_lock(qm)
  :: atomic {
       !stopping && queued == 0 && !ran && named -> assert(workerAlive);
       timed = IDLE_TIMED   /* wait(lock, idleTimeoutMs) */
     };
     cond_wait(qm, timed, res);
     if
     :: res == 0 -> skip
     :: res != 0 ->
#ifdef UNMENDED_RETIRE
          mutex_unlock(qm);
          atomic {
            assert(workerAlive);
            retire = threadCount > MIN_THREADS;
            if
            :: retire -> threadCount--
            :: else -> skip
            fi
          };
          if
          :: retire -> goto retired
          :: else -> mutex_lock(qm)
          fi
#else
          if
          :: atomic { stopping || queued > 0 -> assert(workerAlive) }
          :: atomic { !stopping && queued == 0 -> assert(workerAlive) };
               /* retireLocked: stateMutex taken while queueMutex is held */
               atomic {
                 assert(workerAlive);
                 retire = threadCount > MIN_THREADS;
                 if
                 :: retire -> threadCount--
                 :: else -> skip
                 fi
               };
               if
               :: retire -> mutex_unlock(qm); goto retired
               :: else -> skip
               fi
          fi
#endif
     fi;
     atomic { res = 0; timed = 0 }
  od;
  mutex_unlock(qm);
  /* leave() */
  atomic {
    assert(workerAlive);
    threadCount--
  };
retired:
  /* run returned (or was unwound): the thread's reference goes, the last one frees the state */
  atomic {
    assert(workerAlive);
    refs--;
    if
    :: refs == 0 -> workerAlive = 0
    :: else -> skip
    fi;
    threadsGone++
  }
}

/* ThreadPool::enqueue(task, false, false). */
inline enqueue() {
  mutex_lock(qm);
  atomic { queued++; tasksQueued++; enqInFlight++; mutex_unlock(qm) };
  /* the counts are atomics, read without stateMutex */
  atomic { assert(workerAlive); threads = threadCount };
  /* a pool at MAX_THREADS does not read busyCount: notifyOne decides by its waiters alone */
  atomic { assert(workerAlive); mayWake = threads >= MAX_THREADS || busyCount < threads };
  if
  :: !mayWake && threads < MAX_THREADS ->
       atomic {
         /* under stateMutex: start one unless a thread became idle meanwhile */
         assert(workerAlive);
         if
         :: busyCount >= threadCount -> start_thread_locked()
         :: else -> skip
         fi;
         threads = threadCount
       }
  :: else -> skip
  fi;
  if
  :: mayWake -> cond_notify_one()
  :: else -> skip
  fi;
  atomic { enqInFlight--; mayWake = 0; threads = 0 }
}

#define ENQUEUE_LOCALS \
  COND_NOTIFY_LOCALS; \
  bit mayWake; \
  byte threads

/* A second thread that queues one task (POOL_GROW). */
proctype Producer() {
  ENQUEUE_LOCALS;
  enqueue();
  producerDone = 1
}

/* The stranded-task monitor: fires if ever a task is queued, no enqueue is on its way to wake or
 * start a thread, and every counted thread is waiting with no wake-up pending. */
#define STRANDED \
  (queued > 0 && enqInFlight == 0 && !stopping && waiters == threadCount && pendingWakes == 0)

active proctype Monitor() {
end:
  atomic { STRANDED -> assert(!STRANDED) }
}

init {
  ENQUEUE_LOCALS;
  byte i = 0;

  /* constructor */
  do
  :: i < MIN_THREADS -> atomic { start_thread_locked(); i++ }
  :: else -> break
  od;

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
#endif

  /* destructor */
  mutex_lock(qm);
  atomic {
    tasksDropped = tasksDropped + queued;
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
  threadsGone == threadsStarted;
  assert(!workerAlive);
  assert(tasksRun + tasksDropped == tasksQueued);
  assert(waiters == 0 && pendingWakes == 0)
}
