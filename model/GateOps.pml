/*
 * GateOps.pml -- the protocol of SafeSyncLock's one-permit gate, included by
 * GateProtocol.pml (its own check) and by SyncProtocols.pml (-DFUTEX_GATE).
 *
 *   Word W: 0 open, 1 closed. Spinners S, sleepers Z (counts). All
 *   operations sequentially consistent.
 *   Acquire:
 *     if CAS(W,0,1) return                            fast path
 *     if S.fetch_add(1) < MaxSpinners:
 *        spin a bounded time: if W==0 && CAS(W,0,1) { S.fetch_sub(1); return }
 *     S.fetch_sub(1)
 *     loop:
 *       Z.fetch_add(1)                                announce
 *       if CAS(W,0,1) { Z.fetch_sub(1); return }      re-check after announcing
 *       futex_wait(&W, 1)                             sleeps only if W is still 1
 *       Z.fetch_sub(1)
 *       if CAS(W,0,1) return
 *   Release (any thread):
 *     W.store(0)
 *     if S.load()==0 && Z.load()>0: futex_wake(&W,1)
 *
 * Each atomic operation is one step. The futex is a wait queue on W: waiting
 * checks W == 1 and joins the queue in one step, then blocks until a wake
 * takes it off; a wake takes one sleeper, any one, off the queue in one step.
 * -DSPURIOUS_WAKEUPS lets a sleeper also leave the queue for no reason.
 * The bounded spin is at most SPIN_READS looks at W; the time can run out
 * before any of them.
 *
 * The includer defines GATE_FIRST and GATE_LAST, the slots (one per thread
 * that may wait) the futex queue has, before including this file.
 *
 * Mutations (each must lose a wake-up or be shown harmless):
 *   -DMUT_GATE_NO_RECHECK         no CAS after announcing: straight to sleep
 *   -DMUT_GATE_LOAD_BEFORE_STORE  Release reads S and Z before it opens W
 *   -DMUT_GATE_RELEASE_STORE      Release opens W with a release store, not a
 *                                 seq_cst one, on x86 (TSO): the store goes
 *                                 into the releasing core's store buffer and
 *                                 reaches memory at some later step, while the
 *                                 loads after it read memory at once. Every
 *                                 other access is a locked read-modify-write
 *                                 (the CAS, the counters) or a load, which a
 *                                 store buffer does not delay, and a seq_cst
 *                                 store (xchg) reaches memory at once: so the
 *                                 open word is the one store a buffer can hold
 */

#ifndef MAX_SPINNERS
#define MAX_SPINNERS 2
#endif
#ifndef SPIN_READS
#define SPIN_READS 2
#endif

byte W;                             /* 0 open, 1 closed                     */
byte S;                             /* threads spinning for the gate        */
byte Z;                             /* threads announced to sleep on it     */
bool asleep[GATE_LAST + 1];         /* the futex queue on W, by slot        */
#ifdef MUT_GATE_RELEASE_STORE
bool wBuffered;                     /* W = 0 waits in the releaser's store
                                       buffer                               */

/* the store buffer drains at any later step */
active proctype StoreBuffer()
{
end_drain:
  do
  :: atomic { wBuffered -> W = 0; wBuffered = false; printf("@@ GATE_STORE_DRAINS\n") }
  od
}
#endif
byte nAsleep;                       /* how many are in it                   */

/* CAS(W, 0, 1): got tells whether it took the gate */
inline casGate(me, got)
{
  atomic {
    if
    :: W == 0 -> W = 1; got = true; printf("@@ ACQUIRE %d\n", me)
    :: else -> got = false
    fi
  }
}

/* futex_wait(&W, 1) */
inline futexWait(me)
{
  atomic {
    if
    :: W == 1 -> asleep[me] = true; nAsleep++; printf("@@ GATE_SLEEP %d\n", me)
    :: else -> skip
    fi
  };
  if
  :: !asleep[me]                     /* woken, or never slept              */
#ifdef SPURIOUS_WAKEUPS
  :: atomic { asleep[me] -> asleep[me] = false; nAsleep--; printf("@@ GATE_SPURIOUS %d\n", me) }
#endif
  fi
}

/* futex_wake(&W, 1): one sleeper, any one, leaves the queue */
#define WAKE_SLOT(k)  :: asleep[k] -> asleep[k] = false; nAsleep--; printf("@@ GATE_WAKE %d\n", k)
inline futexWake()
{
  atomic {
    if
#if GATE_FIRST <= 0 && 0 <= GATE_LAST
    WAKE_SLOT(0)
#endif
#if GATE_FIRST <= 1 && 1 <= GATE_LAST
    WAKE_SLOT(1)
#endif
#if GATE_FIRST <= 2 && 2 <= GATE_LAST
    WAKE_SLOT(2)
#endif
#if GATE_FIRST <= 3 && 3 <= GATE_LAST
    WAKE_SLOT(3)
#endif
#if GATE_FIRST <= 4 && 4 <= GATE_LAST
    WAKE_SLOT(4)
#endif
#if GATE_FIRST <= 5 && 5 <= GATE_LAST
    WAKE_SLOT(5)
#endif
#if GATE_FIRST <= 6 && 6 <= GATE_LAST
    WAKE_SLOT(6)
#endif
#if GATE_FIRST <= 7 && 7 <= GATE_LAST
    WAKE_SLOT(7)
#endif
#if GATE_FIRST <= 8 && 8 <= GATE_LAST
    WAKE_SLOT(8)
#endif
#if GATE_LAST > 8
#error "futexWake has slots 0..8 only"
#endif
    :: else -> skip
    fi
  }
}

/* Acquire by the thread in slot me; got, old and n are its scratch (all
   false or 0 again when it returns) */
inline gateAcquire(me, got, old, n)
{
  casGate(me, got);
  if
  :: got -> skip
  :: else ->
     atomic { old = S; S++ };
     if
     :: old < MAX_SPINNERS ->
        do
        :: n < SPIN_READS && W == 0 ->
           casGate(me, got);
           if
           :: got -> break
           :: else -> n++
           fi
        :: n < SPIN_READS && W != 0 -> n++
        :: break                     /* the spin time is up                */
        od
     :: else -> skip
     fi;
     atomic { S--; old = 0; n = 0 };
     do
     :: got -> break
     :: else ->
        atomic { Z++; printf("@@ GATE_ANNOUNCE %d\n", me) };
#ifndef MUT_GATE_NO_RECHECK
        casGate(me, got);
        if
        :: got -> Z--; break
        :: else -> skip
        fi;
#endif
        futexWait(me);
        Z--;
        casGate(me, got)
     od
  fi;
  got = false
}

/* Release, by any thread; s and z are its scratch */
inline gateRelease(who, s, z)
{
#ifdef MUT_GATE_LOAD_BEFORE_STORE
  atomic { s = S; printf("@@ GATE_READ_S %d\n", s) };
  if
  :: s == 0 -> atomic { z = Z; printf("@@ GATE_READ_Z %d\n", z) }
  :: else -> skip
  fi;
  atomic { assert(W == 1); W = 0; printf("@@ RELEASE %d\n", who) };
#else
#ifdef MUT_GATE_RELEASE_STORE
  atomic { assert(W == 1 && !wBuffered); wBuffered = true; printf("@@ RELEASE_BUFFERED %d\n", who) };
#else
  atomic { assert(W == 1); W = 0; printf("@@ RELEASE %d\n", who) };
#endif
  atomic { s = S; printf("@@ GATE_READ_S %d\n", s) };
  if
  :: s == 0 -> atomic { z = Z; printf("@@ GATE_READ_Z %d\n", z) }
  :: else -> skip
  fi;
#endif
  if
  :: s == 0 && z > 0 -> futexWake()
  :: else -> skip
  fi;
  atomic { s = 0; z = 0 }
}
