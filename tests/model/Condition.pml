/*
 * Promela model of kiv::Mutex, the counting semaphore and kiv::Condition as built in
 * components/kiv-task/src/Condition.cpp. Included by ConditionScenarios.pml and ThreadPool.pml,
 * which hold the scenarios; scripts/test-model checks them with Spin.
 *
 * How the code maps onto the model
 *   Mutex (queueMutex, stateMutex, a waiter's mutex)
 *       a byte holding the owner's _pid + 1 (0: free). lock blocks until it is free.
 *   platform::Semaphore
 *       semCount. release(n) adds n in one step. wait(timeoutMs) takes one count, or, for a timed
 *       wait, gives up: the time-out may expire at any point, also while a count is there (the
 *       count may come just at the deadline), so the model lets every timed wait end either way.
 *   Condition::Record::guard
 *       the guard is the innermost lock and is never held across a semaphore call, and waiters,
 *       pendingWakes and generation are touched only under it; so each guarded section of the
 *       code is one atomic step of the model. Every such step ends by checking the invariants.
 *   platform::yieldProcessor
 *       see SCHED_YIELD below.
 *
 * Condition::wait(mutex, timeoutMs), step by step as in Condition.cpp:
 *   1. under guard: ++waiters, ownGeneration = generation          (registration)
 *   2. mutex.unlock()
 *   3. loop: obtained = semaphore.wait(timeoutMs); under guard:
 *        a. pendingWakes != 0 && generation != own: take it, --pendingWakes, --waiters, result 0
 *        b. pendingWakes != 0 && generation == own && !obtained: the wake-ups are for earlier
 *           waiters and our own time ran out: --waiters, result 1 (their counts stay in the
 *           semaphore for them)
 *        c. pendingWakes != 0 && generation == own && obtained: leave guard, release(1), yield,
 *           wait again (the count belongs to an earlier generation)
 *        d. pendingWakes == 0 && !obtained: --waiters, result 1
 *        e. pendingWakes == 0 && obtained: a stray count (left by a waiter whose time-out
 *           expired while it was granted): absorbed, wait again
 *   4. leave guard, mutex.lock()
 *   Step b is where the code departs from the textbook version of this algorithm, which also
 *   gives a count back after a time-out that obtained none; giving back a count that was never
 *   taken only adds stray counts, and leaving is safe because every pending wake-up still
 *   belongs to some other waiter (the invariant checked by cond_check).
 *
 * notifyOne / notifyAll: first read ungranted without guard and return when it is 0; else
 * under guard, when waiters > pendingWakes, grant one (all) of the waiters not yet granted,
 * raise generation, and release the semaphore after leaving guard.
 * ungranted (an atomic copy of waiters - pendingWakes) is published under guard at
 * registration, at steps b and d, and by a notify that grants; step a changes both counters
 * by one and leaves it as it is. The model runs in one sequentially consistent memory, so the
 * unguarded read is a read of the value last published; that it sees every registration that
 * matters on real hardware rests on the waiter registering while it holds the Mutex that the
 * notifier took to change what is waited for (the pool's queueMutex), which Spin does not model.
 *
 * Checked invariants (cond_check, after every guarded step):
 *   - pendingWakes <= waiters;
 *   - waiters equals the number of threads registered in wait;
 *   - ungranted equals waiters - pendingWakes (it is published wherever that changes);
 *   - pendingWakes <= the number of registered waiters whose generation differs from the
 *     current one, i.e. every pending wake-up has a waiter it may go to. This is why a late
 *     waiter never takes a wake-up meant for an earlier one and why leaving at step b is safe.
 *
 * Switches
 *   SCHED_YIELD    Set for the non-progress check. Promela has no scheduler, so a plain yield is
 *                  a no-op step: under weak fairness the earlier waiter, blocked on the semaphore,
 *                  is only intermittently enabled while a late waiter takes the count and gives
 *                  it back, and the late waiter could spin for ever. With SCHED_YIELD the yield
 *                  is modelled as what sched_yield/SwitchToThread give here: a thread that is
 *                  parked on the semaphore and able to take the released count runs first
 *                  (the yielding thread goes on once the count is gone or nobody is parked).
 *                  The safety checks run without it, so there the yield restricts nothing.
 *                  This stands for the scheduler only as far as the scenarios need: with two
 *                  late waiters parked at once they could still pass a count to each other.
 *   UNMENDED_YIELD The late waiter gives the count back without yielding (the spinning late
 *                  waiter): the non-progress check with SCHED_YIELD must find a cycle.
 *
 * Progress labels (for the non-progress check, -DNP, pan -l -f): a timed wait that expires
 * (time passes) and, in the pool model, a task that runs. A non-progress cycle is therefore an
 * infinite run in which no time passes and no work is done: a thread spinning a core.
 */

#ifndef KIV_MODEL_CONDITION_PML
#define KIV_MODEL_CONDITION_PML

#ifndef MAXPID
#define MAXPID 8
#endif

/* ---- Mutex ---------------------------------------------------------------------------- */

inline mutex_lock(m) {
  atomic { m == 0 -> m = _pid + 1 }
}

inline mutex_unlock(m) {
  atomic { assert(m == _pid + 1); m = 0 }
}

/* ---- Semaphore and condition record ---------------------------------------------------- */

byte semCount = 0;     /* the semaphore's count */
byte semParked = 0;    /* model only: threads blocked in semaphore.wait */
byte waiters = 0;      /* Record::waiters */
byte pendingWakes = 0; /* Record::pendingWakes */
byte generation = 0;   /* Record::generation (bounded runs never wrap it) */
byte ungranted = 0;    /* Record::ungranted: waiters - pendingWakes as last published */

/* model only: which threads are registered in wait, and with which generation */
bit cwRegistered[MAXPID];
byte cwGeneration[MAXPID];

/* The invariants; called at the end of every guarded step. */
inline cond_check() {
  cwI = 0;
  cwN = 0;
  cwOlder = 0;
  do
  :: cwI < MAXPID ->
       if
       :: cwRegistered[cwI] ->
            cwN++;
            if
            :: cwGeneration[cwI] != generation -> cwOlder++
            :: else -> skip
            fi
       :: else -> skip
       fi;
       cwI++
  :: else -> break
  od;
  assert(pendingWakes <= waiters);
  assert(waiters == cwN);
  assert(pendingWakes <= cwOlder);
  assert(ungranted == waiters - pendingWakes);
  cwI = 0;
  cwN = 0;
  cwOlder = 0
}

/* Scratch for cond_check; always 0 between steps so that it adds no states. */
byte cwI = 0;
byte cwN = 0;
byte cwOlder = 0;

inline sem_release(n) {
  d_step { assert(semCount + n < 255); semCount = semCount + n }
}

/* A thread that yields after giving a count back (see SCHED_YIELD above). */
inline yield_processor() {
#ifdef SCHED_YIELD
  atomic { semCount == 0 || semParked == 0 -> semParked++ }
#else
  semParked++
#endif
}

/* A check a model may make at the moment a thread registers in wait (under guard). */
#ifndef COND_ON_REGISTER
#define COND_ON_REGISTER skip
#endif

/* Locals every process that waits on the condition declares once. */
#define COND_WAIT_LOCALS \
  byte cwOwn; \
  bit cwObtained; \
  byte cwStep

#define CW_LEAVE 0
#define CW_GIVE_BACK 1
#define CW_AGAIN 2

/*
 * Condition::wait(m, timeoutMs). timed: 0 for an infinite time-out (kInfinite), 1 for a finite
 * one. res: 0 woken by a notify, 1 timed out. The caller holds m; so does it on return.
 * Use it at most once per proctype (it holds a progress label); put it in a loop instead.
 */
inline cond_wait(m, timed, res) {
  atomic {
    /* guard: registration */
    waiters++;
    ungranted = waiters - pendingWakes;
    cwOwn = generation;
    cwRegistered[_pid] = 1;
    cwGeneration[_pid] = generation;
    cond_check();
    COND_ON_REGISTER
  };
  atomic { mutex_unlock(m); semParked++ };
  do
  :: /* semaphore.wait(timeoutMs) */
     if
     :: atomic { semCount > 0 -> semCount--; semParked--; cwObtained = 1 }
     :: timed ->
progress_timeout:
          atomic { semParked--; cwObtained = 0 }
     fi;
     atomic {
       /* guard */
       if
       :: pendingWakes != 0 && generation != cwOwn ->
            pendingWakes--; waiters--; cwRegistered[_pid] = 0; res = 0; cwStep = CW_LEAVE
       :: pendingWakes != 0 && generation == cwOwn && !cwObtained ->
            waiters--; ungranted = waiters - pendingWakes;
            cwRegistered[_pid] = 0; res = 1; cwStep = CW_LEAVE
       :: pendingWakes != 0 && generation == cwOwn && cwObtained ->
            cwStep = CW_GIVE_BACK
       :: pendingWakes == 0 && !cwObtained ->
            waiters--; ungranted = waiters - pendingWakes;
            cwRegistered[_pid] = 0; res = 1; cwStep = CW_LEAVE
       :: pendingWakes == 0 && cwObtained ->
            cwStep = CW_AGAIN; semParked++
       fi;
       cond_check();
       cwObtained = 0
     };
     if
     :: cwStep == CW_LEAVE -> break
     :: cwStep == CW_GIVE_BACK ->
          sem_release(1);
#ifdef UNMENDED_YIELD
          semParked++
#else
          yield_processor()
#endif
     :: cwStep == CW_AGAIN -> skip
     fi
  od;
  atomic { m == 0 -> m = _pid + 1; cwOwn = 0; cwStep = 0 }
}

/* Condition::notifyOne */
inline cond_notify_one() {
  if
  :: ungranted == 0 -> cwGrants = 0   /* read without guard: nobody to grant */
  :: ungranted != 0 ->
       atomic {
         if
         :: waiters > pendingWakes ->
              pendingWakes++; generation++; ungranted = waiters - pendingWakes; cwGrants = 1
         :: else -> cwGrants = 0
         fi;
         cond_check()
       }
  fi;
  if
  :: cwGrants != 0 -> sem_release(1)
  :: else -> skip
  fi;
  cwGrants = 0
}

/* Condition::notifyAll */
inline cond_notify_all() {
  if
  :: ungranted == 0 -> cwGrants = 0   /* read without guard: nobody to grant */
  :: ungranted != 0 ->
       atomic {
         if
         :: waiters > pendingWakes ->
              cwGrants = waiters - pendingWakes; pendingWakes = waiters; generation++;
              ungranted = 0
         :: else -> cwGrants = 0
         fi;
         cond_check()
       }
  fi;
  if
  :: cwGrants != 0 -> sem_release(cwGrants)
  :: else -> skip
  fi;
  cwGrants = 0
}

/* Locals of a process that notifies. */
#define COND_NOTIFY_LOCALS byte cwGrants

#endif
