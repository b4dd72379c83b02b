/*
 * Scenarios of kiv::Condition alone (the model of the class is in Condition.pml). One scenario
 * per run, chosen with -D:
 *
 *   BROADCAST_LATE  three threads wait without time-out; notifyAll; then a fourth thread waits
 *                   with a time-out that may expire at any point. The three must be woken (each
 *                   returns 0, none is left blocked: checked as invalid end states), the late
 *                   one must never be woken by that notifyAll (it returns 1), and it may meet the
 *                   counts of the earlier waiters in the semaphore on its way (give back, yield).
 *   NOTIFY_TWICE    two threads wait without time-out; notifyOne twice wakes both; a third
 *                   notifyOne grants nothing.
 *   NOTIFY_NONE     notifyOne and notifyAll with nobody waiting store nothing: a wait that starts
 *                   afterwards is not woken (it returns 1 when its time-out expires).
 *
 * In every scenario, after the last waiter left: no wake-up is pending and no waiter counted.
 *
 * Results (scripts/test-model):
 *   safety (assertions, invalid end states): no error in any scenario.
 *   non-progress under weak fairness (-DNP -DSCHED_YIELD, pan -l -f): no non-progress cycle.
 *     The only candidate cycle is a late waiter that takes a count of an earlier generation and
 *     gives it back over and over while the earlier waiter, parked on the semaphore, is only
 *     intermittently enabled; weak fairness does not exclude it, the yield does: with the yield
 *     modelled as the processor going to the parked thread, that thread takes its count first.
 *     With -DUNMENDED_YIELD (no yield after giving the count back) the same check finds that
 *     cycle in BROADCAST_LATE, which shows the check can fail.
 */

#include "Condition.pml"

byte m = 0;        /* the Mutex the waiters hold around wait */
byte finished = 0; /* waiters that have returned from wait and released m */

/* A thread that takes m, waits once and releases m. timed: finite time-out. mustWake: the wait
 * has to return 0; otherwise it has to return 1 (no notify was meant for it). */
proctype Waiter(bit timed; bit mustWake) {
  COND_WAIT_LOCALS;
  byte res = 2;
  mutex_lock(m);
  cond_wait(m, timed, res);
  mutex_unlock(m);
  if
  :: mustWake -> assert(res == 0)
  :: else -> assert(res == 1)
  fi;
  finished++
}

init {
  COND_NOTIFY_LOCALS;
#if defined(BROADCAST_LATE)
  atomic {
    run Waiter(0, 1);
    run Waiter(0, 1);
    run Waiter(0, 1)
  };
  /* all three are registered (model only: reads the guarded counter) */
  waiters == 3;
  cond_notify_all();
  run Waiter(1, 0);
  finished == 4;
  assert(semCount == 0)
#elif defined(NOTIFY_TWICE)
  atomic {
    run Waiter(0, 1);
    run Waiter(0, 1)
  };
  waiters == 2;
  cond_notify_one();
  cond_notify_one();
  /* a third notifyOne: every waiter still inside wait has its wake-up already */
  atomic {
    assert(waiters == pendingWakes);
    cond_notify_one()
  };
  finished == 2;
  assert(semCount == 0)
#elif defined(NOTIFY_NONE)
  cond_notify_one();
  cond_notify_all();
  assert(waiters == 0 && pendingWakes == 0 && semCount == 0);
  run Waiter(1, 0);
  finished == 1
#else
#error "choose a scenario: -DBROADCAST_LATE, -DNOTIFY_TWICE or -DNOTIFY_NONE"
#endif
  ;
  assert(waiters == 0 && pendingWakes == 0)
}
