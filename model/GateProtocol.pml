/*
 * GateProtocol.pml -- SafeSyncLock's gate on its own (GateOps.pml): WAITERS
 * threads (-DWAITERS=n, default 3) take the gate ROUNDS times each (default
 * 2); a releaser opens it again each time it is taken, as the main thread
 * does for the worker that holds it. With -DSELF_RELEASE each holder opens
 * it again itself, as a lock's owner would. The gate starts open.
 *
 * With -DFOREVER every waiter takes the gate again and again, for ever, and
 * nothing counts the acquisitions: the system of gate_any_n.py, whose states
 * it compares with this one's (all_through does not apply then).
 *
 * Checked:
 *   - no two threads hold the gate at once (assertion);
 *   - no thread sleeps on the gate while it is open for good: when nothing
 *     can move any more, the gate is closed or nobody sleeps (assertion of
 *     the Stalemate monitor; an invalid end state as well);
 *   - every acquirer gets through (LTL all_through, under weak fairness).
 */

#ifndef WAITERS
#define WAITERS 3
#endif
#ifndef ROUNDS
#define ROUNDS 2
#endif

#define GATE_FIRST 0
#define GATE_LAST  (WAITERS - 1)
#include "GateOps.pml"

byte holders;                       /* threads that hold the gate           */
byte through;                       /* acquisitions done                    */

ltl all_through { <> (through == WAITERS * ROUNDS) }

proctype Waiter(byte me)
{
  bool got;
  byte old, n;
  byte round;
#ifdef SELF_RELEASE
  byte s, z;
#endif
  do
#ifdef FOREVER
  :: true ->
#else
  :: round < ROUNDS ->
#endif
     gateAcquire(me, got, old, n);
     atomic { holders++; assert(holders == 1) };
#ifdef SELF_RELEASE
     atomic { holders--; through++ };
     gateRelease(me, s, z);
#endif
#ifndef FOREVER
     round++
#else
     skip
#endif
  :: else -> break
  od
}

#ifndef SELF_RELEASE
/* opens the gate each time a waiter has taken it */
active proctype Releaser()
{
  byte s, z;
end_wait:
  do
#ifdef FOREVER
  :: atomic { holders == 1 -> holders-- };
#else
  :: atomic { holders == 1 -> holders--; through++ };
#endif
     gateRelease(99, s, z)
  od
}
#endif

init
{
  byte i;
  atomic {
    do
    :: i < WAITERS -> run Waiter(i); i++
    :: else -> break
    od
  }
}

/* nothing can move: then nobody may sleep on an open gate */
active proctype Stalemate()
{
end_watch:
  timeout -> assert(W == 1 || nAsleep == 0)
}
