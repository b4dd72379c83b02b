/*
 * Promela model of a one-thread kiv::ThreadPool's hand-off as built in
 * components/kiv-task/src/ThreadPool.cpp: the callers push onto the inbox (TaskQueues::push),
 * the pool's thread takes it whole (TaskQueues::moveInboxLocked) and sleeps through an event
 * count (PoolWorker::awaitInbox, the callers' side in PoolWorker::enqueue).
 *
 * Three producers: the first pushes two tasks, the second one; the third pushes one and may be parked for ever at
 * any point of its enqueue (a caller stopped inside AddRecord). Once the other two have
 * returned and the thread sleeps with no wake-up on its way, every task of theirs must have
 * run; then the pool is destroyed and the thread must leave.
 *
 * How the code maps onto the model
 *   - inbox: head and next[] (task ids, 0 is null). Priority tasks have an inbox of their
 *     own of the same shape, which the thread's looks read together with this one; the model
 *     has the normal one only. A push writes its task's link to its guess
 *     of head (first none, then what a failed swap found) and swaps head with one
 *     compare-and-swap (an atomic step that fails when head is not the guess).
 *   - take: one exchange of head with null, then the walk of the taken list (newest first) and
 *     the run of its tasks oldest first, each producer's tasks in the order it pushed them.
 *   - wakeState's kSleeping is `sleeping`; wakeSemaphore is `sem` (permits). The thread says it
 *     sleeps (sleeping = 1), looks at the inbox and the stop once more, then takes a permit,
 *     blocking while there is none, and clears sleeping. A caller that finds sleeping set
 *     after its push releases a permit. Spin runs in one sequentially consistent memory, which
 *     the code obtains with sequentially consistent operations on both sides; the faults below
 *     put back the reorderings that weaker ones would allow.
 *   - The stop: stopping set, then a permit when the thread said it sleeps.
 *   - By default the pool is the engine's: one thread from the start that never times out
 *     within a run (60 s). With -DINBOX_RETIRE it is a pool of minThreads 0: no thread until a
 *     caller finds kNoThread (`noThread`, read in the same load as sleeping) and starts one under
 *     the mutex (qm); the thread's sleep may time out at any point, and then, under the mutex,
 *     it says kNoThread, looks at the inbox a last time and retires, or stays and unsays it.
 *     Two producers there, none parked. A thread that a task ends says kNoThread the same way
 *     (PoolWorker::leaveInsideTask); that path is left to the C++ tests.
 *
 * Checked: assertions (each producer's tasks run in its order, none twice), at the quiet end
 * (the two producers returned, and the thread sleeping with no permit left, or none counted)
 * that no task of theirs waits in the inbox while a thread sleeps (sleepsOnWork: a lost
 * wake-up) or while none is counted (stranded), and none is lost (lostTask: pushed, not run,
 * and no longer reachable from head), and invalid end states (every thread must leave at the
 * stop).
 *
 * Switches that put back the faults this protocol avoids (scripts/test-model expects Spin to
 * find an error with each):
 *   UNMENDED_CALLER_ORDER  the caller reads sleeping before its push is seen (a plain load after
 *                          a release push: the store-buffer reordering): sleepsOnWork.
 *   UNMENDED_WORKER_ORDER  the thread's second look at the inbox is ordered before its
 *                          announcement: sleepsOnWork.
 *   UNMENDED_NO_RECHECK    the thread sleeps right after its announcement, without the second
 *                          look: sleepsOnWork.
 *   UNMENDED_WAKER_CLEARS  the caller that finds sleeping clears it, so that the callers after
 *                          it skip the release; parked between the two, it keeps the thread
 *                          asleep for the others' tasks: sleepsOnWork.
 *   UNMENDED_EXCHANGE      the thread takes the inbox by a load of head and then a store of
 *                          null: a push in between is lost: lostTask.
 *   UNMENDED_RETIRE_ORDER  (INBOX_RETIRE) the retiring thread looks at the inbox before it
 *                          says kNoThread: a caller that pushes in between finds a thread
 *                          counted and starts none: stranded.
 */

#define PARKED 2   /* the producer that may be parked */
#define NTASKS 4   /* task ids 1..4: producer 0 pushes 1 and 2, producer 1 pushes 3, PARKED 4 */

byte head = 0;
byte next[NTASKS + 1];
bit sleeping = 0;
byte sem = 0;
bit stopping = 0;

/* model only */
#define owner(id) ((id) == 4 -> 2 : ((id) == 3 -> 1 : 0))  /* the producer of task id */
#define seqOf(id) ((id) == 2 -> 1 : 0)  /* its place in that producer's pushes */
byte state[NTASKS + 1];     /* 0 not pushed, 1 pushed, 2 run */
byte lastRun[3];            /* per producer: seqOf of its last task run, plus 1 */
byte othersWaiting = 0;     /* tasks of the two returning producers pushed and not yet walked */
byte othersDone = 0;        /* those producers that returned */
bit asleep = 0;             /* the thread blocks for a permit */
byte workersAlive = 1;      /* threads that have not returned */
bit sleepsOnWork = 0;
bit lostTask = 0;
bit stranded = 0;
/* INBOX_RETIRE: wakeState's kNoThread, the count of threads and the mutex (0 free, 1 held) */
bit noThread = 0;
byte threadCount = 1;
bit qm = 0;

/* A parkable producer may stop here for ever: a valid end state, never scheduled again. */
#define PARK_POINT \
  if \
  :: parkable -> goto end_parked \
  :: true -> skip \
  fi

proctype Producer(byte p; byte first; byte count; bit parkable) {
  byte k = 0, id, h;
  bit seen, seenNoThread;
  do
  :: k < count ->
       id = first + k;
#if defined(UNMENDED_CALLER_ORDER)
       seen = sleeping;   /* the look, performed before the push is seen */
       PARK_POINT;
#endif
       /* TaskQueues::push: link, then one compare-and-swap, its first guess an empty inbox;
        * a failed one returns the head it found, the guess of the next */
       h = 0;
       do
       :: next[id] = h;
          atomic {
            if
            :: head == h ->
                 head = id;
                 state[id] = 1;
                 if
                 :: !parkable -> othersWaiting++
                 :: else -> skip
                 fi;
                 break
            :: else -> h = head
            fi
          }
       od;
       h = 0;
       PARK_POINT;
       /* PoolWorker::enqueue: the caller's side of the event count */
#if defined(UNMENDED_WAKER_CLEARS)
       atomic { seen = sleeping; sleeping = 0 };
#elif !defined(UNMENDED_CALLER_ORDER)
       atomic { seen = sleeping; seenNoThread = noThread };   /* one load of wakeState */
#endif
       PARK_POINT;
       if
       :: seen -> sem++
       :: else -> skip
       fi;
       /* PoolWorker::startIfNone: a caller that found kNoThread starts a thread under the mutex */
       if
       :: seenNoThread ->
            atomic { qm == 0 -> qm = 1 };
            if
            :: atomic {
                 threadCount == 0 && !stopping ->
                   threadCount++;
                   noThread = 0;
                   workersAlive++;
                   run Worker()
               }
            :: else -> skip
            fi;
            qm = 0
       :: else -> skip
       fi;
       d_step { seen = 0; seenNoThread = 0; id = 0; k++ }
  :: else -> break
  od;
  if
  :: !parkable -> othersDone++
  :: else -> skip
  fi;
  goto done;
end_parked:
  false;
done:
  skip
}

proctype Worker() {
  byte h, n, id, p;
  bit timedOut = 0;
  byte taken[NTASKS];
  do
  :: stopping -> break
  :: !stopping ->
       /* TaskQueues::moveInboxLocked: the whole inbox in one exchange */
#if defined(UNMENDED_EXCHANGE)
       h = head;
       head = 0;
#else
       atomic { h = head; head = 0 };
#endif
       /* the walk and the runs touch only what the thread took: one step of the model */
       d_step {
         n = 0;
         do
         :: h != 0 ->
              taken[n] = h;
              n++;
              if
              :: owner(h) != PARKED -> othersWaiting--
              :: else -> skip
              fi;
              h = next[h]
         :: else -> break
         od;
         h = n;
         /* run them oldest first */
         do
         :: n > 0 ->
              n--;
              id = taken[n];
              p = owner(id);
              next[id] = 0;
              taken[n] = 0;   /* no stale locals: they would only multiply the states */
              assert(state[id] == 1);
              state[id] = 2;
              assert(seqOf(id) + 1 > lastRun[p]);   /* each producer's order */
              lastRun[p] = seqOf(id) + 1
         :: else -> break
         od;
         id = 0;
         p = 0
       };
       if
       :: h > 0 -> h = 0
       :: else ->
            /* PoolWorker::awaitInbox: say it, look once more, sleep */
#if defined(UNMENDED_WORKER_ORDER)
            h = head;   /* the look, performed before the announcement is seen */
            sleeping = 1;
            if
            :: h == 0 && !stopping ->
#elif defined(UNMENDED_NO_RECHECK)
            sleeping = 1;
            if
            :: true ->
#else
            sleeping = 1;
            if
            :: head == 0 && !stopping ->
#endif
                 asleep = 1;
                 if
                 :: atomic { sem > 0 -> sem--; asleep = 0 }
#if defined(INBOX_RETIRE)
                 :: atomic { true -> asleep = 0; timedOut = 1 }   /* the idle time-out, any time */
#endif
                 fi
            :: else -> skip
            fi;
            sleeping = 0;
            h = 0;
#if defined(INBOX_RETIRE)
            /* PoolWorker::leavesLocked after a time-out, minThreads 0: under the mutex, say
             * kNoThread, then look at the inbox a last time: retire, or stay and unsay it */
            if
            :: timedOut ->
                 timedOut = 0;
                 atomic { qm == 0 -> qm = 1 };
                 if
                 :: stopping -> qm = 0
                 :: !stopping ->
#if defined(UNMENDED_RETIRE_ORDER)
                      if
                      :: head == 0 -> noThread = 1; threadCount--; qm = 0; goto retired
                      :: head != 0 -> qm = 0
                      fi
#else
                      noThread = 1;
                      if
                      :: head == 0 -> threadCount--; qm = 0; goto retired
                      :: head != 0 -> noThread = 0; qm = 0
                      fi
#endif
                 fi
            :: else -> skip
            fi;
#endif
            skip
       fi
  od;
  threadCount--;   /* the stop */
retired:
  workersAlive--
}

init {
#if defined(INBOX_RETIRE)
  /* minThreads 0, maxThreads 1: no thread until the first caller starts one; it retires after
   * an idle time-out with nothing in the inbox */
  atomic {
    noThread = 1;
    threadCount = 0;
    workersAlive = 0;
    run Producer(0, 1, 2, 0);
    run Producer(1, 3, 1, 0)
  };
  /* the quiet end: the callers returned, and no thread is counted (a permit left over from a
   * thread that timed out would only wake the next one at once), or it sleeps unwoken */
  othersDone == 2 && qm == 0 && (threadCount == 0 || (asleep && sem == 0));
#else
  atomic {
    run Worker();
    run Producer(0, 1, 2, 0);
    run Producer(1, 3, 1, 0);
    run Producer(PARKED, 4, 1, 1)
  };
  /* the quiet end: nothing more happens unless someone releases a permit */
  othersDone == 2 && asleep && sem == 0;
#endif
  atomic {
    stranded = (othersWaiting > 0 && threadCount == 0);
    sleepsOnWork = (othersWaiting > 0 && head != 0 && threadCount > 0);
    lostTask = (othersWaiting > 0 && head == 0);
    assert(!stranded);
    assert(!sleepsOnWork);
    assert(!lostTask)
  };
  /* ~ThreadPool: the stop, and a permit for a thread that said it sleeps */
  stopping = 1;
  if
  :: sleeping -> sem++
  :: else -> skip
  fi;
  workersAlive == 0
}
