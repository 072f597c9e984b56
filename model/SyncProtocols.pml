/*
 * SyncProtocols.pml -- the two ways a worker thread has a method run on the
 * main thread and waits for it:
 *
 *   plain  (default)   Synchronize: queue the request, block until it has run.
 *   safe   (-DSAFE)    SafeSynchronize: take the one-permit gate SafeSyncLock,
 *                      store the method in PendingMethod, queue CallPendingMethod
 *                      through Synchronize, block. On the main thread
 *                      CallPendingMethod copies PendingMethod to a local, opens
 *                      the gate, then calls the copy.
 *
 * The program: PAIRS pairs of workers (-DPAIRS=n, default 2). Pair i has a
 * target Ti whose method PauseBriefly is a pause (a no-op step on the main
 * thread), and a source Si whose method WaitForTarget calls WaitFor(Ti) on the
 * main thread and then frees Ti. The click handler, on the main thread, makes
 * and resumes the pairs (per pair: target, then source) before it returns to
 * the message loop; from then on the workers run in any order.
 *
 *   gate (-DFUTEX_GATE) SafeSynchronize with SafeSyncLock made of the word,
 *                      counters and futex of GateOps.pml instead of a single
 *                      test-and-set step (implies -DSAFE).
 *
 * The queue (-DLIST_QUEUE): the queue as the code now keeps it, a list of
 * requests on the workers' stacks. A worker pushes its request onto the
 * list's head in one compare-exchange (queue[qlen - 1] is the head, the
 * request below it its Next); the request that finds the list empty posts the
 * wake-up message, the others post none. A pass takes the list with one
 * exchange, walking it from the head (newest first), and reverses it into
 * arrival order as its batch. The event is the list not being empty, or a
 * thread's end since the last pass (syncEvent is then that end alone). Ghosts
 * check what the list must keep: every request pushed is taken once, and every
 * batch is in arrival order (assertions). Two faults it must not tolerate:
 *   -DMUT_LIST_LOSE     the take as a load of the head and a store of an empty
 *                       list instead of one exchange: a request pushed between
 *                       the two is lost
 *   -DMUT_LIST_NO_REVERSE  the batch in the order of the walk (newest first)
 * Not with -DSYMMETRY or -DFUTEX_GATE.
 *
 * Two more programs, for what the safe protocol does not prevent:
 *   -DMIXED     one plain pair (T1, S1) and one safe pair (T2, S2) in the same
 *               click (both buttons). The Stalemate monitor asserts, when
 *               nothing can move, that no started safe request has a plain
 *               one behind it in its batch; run with pan -E, since the plain
 *               pair's own freezes are not what it looks for.
 *               -DTWO_CLICKS: the two pairs come from two clicks, as in the
 *               program: the first click's handler makes pair 1 and returns;
 *               the second click's handler, which makes pair 2, runs from the
 *               message loop (at any loop-level point, or waking the loop from
 *               its sleep), never inside WaitFor or another handler.
 *               -DSAFE_FIRST: pair 1 is the safe pair and pair 2 the plain one.
 *   -DCHAIN=n   n safe threads C0 .. C(n-1), workers 1 .. n; Ck's method
 *               waits for C(k+1) and frees it, the last one's pauses.
 *
 * Faults the safe protocol must not tolerate (each one implies -DSAFE):
 *   -DMUT_WORKER_OPENS      the worker opens the gate itself once Synchronize
 *                           has returned; the main thread never opens it
 *   -DMUT_OPEN_AFTER_CALL   the main thread opens the gate after the call has
 *                           returned instead of before the call
 *   -DMUT_READ_AFTER_OPEN   the main thread opens the gate first and reads
 *                           PendingMethod afterwards
 * and faults of the platform layer under it:
 *   -DMUT_WAITFOR_NO_SERVICE  the main thread's WaitFor waits for the thread's
 *                           end only and runs no passes
 *   -DMUT_RESET_AFTER_TAKE  a pass resets the event after taking the queue
 *   -DMUT_EVENT_BEFORE_APPEND  a worker sets the event (and posts the wake-up)
 *                           before it appends its request
 *   -DMUT_NO_WAKEUP         a worker posts no wake-up message
 *   -DMUT_QUEUE_BEFORE_GATE a worker queues its request before it takes the
 *                           gate and stores its method
 *   -DMUT_OPEN_AFTER_QUEUE  a worker opens the gate right after queueing;
 *                           the main thread does not open it
 *
 *   -DMUT_SYM_INVERSE_PERM  canonApply() moves each pair's data by the
 *                           inverse of the order it renames by (which at two
 *                           pairs is the same permutation; CanonTest.pml)
 *   -DMUT_SYM_NEW_WORKER_VAR  -DSYMMETRY with one more global holding a
 *                           worker number (renamed; with
 *                           -DMUT_SYM_FORGET_RENAME not); -DMUT_SYM_UNLISTED_VAR
 *                           one that is renamed but has no orbit role
 *
 *   -DSYMMETRY  the same safe (or plain) pairs, searched modulo the order of
 *               the pairs: every worker's progress is data (wpc[w]) of a
 *               process that never leaves its loop head, and after every step
 *               that changes what a pair sees, the pairs are sorted into a
 *               canonical order and every worker number stored anywhere is
 *               renamed to match (see "Symmetry reduction" in docs/model.md).
 *               The freeze check is a monitor: when nothing can move, every
 *               thread has ended and every target has been freed.
 *
 * Modelling choices
 * - The main thread's call stack is explicit: frame d is the servicing pass at
 *   nesting depth d (its batch, the position being run, and whether the
 *   request at that position is inside WaitFor). Depth 1 is a pass of the
 *   message loop; depth d+1 is a pass run by the WaitFor of the request that
 *   frame d is running. Only a source's request calls WaitFor and each request
 *   runs once, so PAIRS+1 frames are enough (asserted).
 * - Worker numbers are 1..2*PAIRS: 2i-1 is Ti, 2i is Si. A method is named by
 *   the worker it belongs to (Ti.PauseBriefly, Si.WaitForTarget); 0 is none.
 * - WaitFor waits until the awaited thread has ended or the synchronize event
 *   is set; the thread's handle wins over the event when both are signalled,
 *   as in a wait on both objects. Its 1000 ms time-out, when neither has come,
 *   only restarts the same wait: -DWAITFOR_TIMEOUT models it as a step that
 *   changes nothing, so a WaitFor that can never return is a cycle, not a
 *   blocked main thread, and only a liveness check sees it (it is what makes
 *   the liveness check lean on fairness: the main thread may time out for
 *   ever while a worker that could run is never scheduled). Without the
 *   switch WaitFor blocks, and the same freeze is an invalid end state: the
 *   safety checks run that way, the liveness checks with the time-out.
 *   Messages sent to the main thread play no part here and are left out.
 * - The posted wake-up messages are one flag: more pending wake-ups would only
 *   add servicing passes at message-loop level, and the idle turn already
 *   runs one pass after another while they find work.
 * - An atomic step does one thing that another thread can see, except where
 *   FOLD joins a few, each time for a reason that makes the split orders
 *   redundant:
 *   . a write that one blocked thread alone reads (released[w], read by
 *     worker w) joins the main thread's step before it: w may always be
 *     scheduled later;
 *   . a worker's wake-up from a wait joins its next step: waking changes
 *     nothing that others see;
 *   . the main thread's wake-up on syncEvent joins the pass's reset of it:
 *     only the main thread reads syncEvent;
 *   . setting syncEvent and posting the wake-up message are one step: only
 *     the main thread reads either, and it reads the message only back in
 *     the loop;
 *   . a source's end sets the event and ends in one step: no one waits for
 *     a source's handle.
 *   -DFINE_STEPS runs every folded action on its own; model.safe_p2_fine_steps
 *   checks that the safe protocol's verdict is the same that way.
 * - Lines that start with "@@" in a replay are events for trail_schedule.py.
 */

#ifndef PAIRS
#define PAIRS 2
#endif

#ifdef FUTEX_GATE
#ifndef SAFE
#define SAFE
#endif
#if defined(MIXED) || defined(MUT_WORKER_OPENS) || defined(MUT_OPEN_AFTER_CALL) || \
    defined(MUT_READ_AFTER_OPEN) || defined(MUT_OPEN_AFTER_QUEUE)
#error "-DFUTEX_GATE goes with the correct safe protocol and the platform mutations only"
#endif
#ifdef MUT_GATE_RELEASE_STORE
#error "the store-buffer mutant is checked on GateProtocol.pml (its drain would take Main's pid 0)"
#endif
#endif

#if defined(MUT_WORKER_OPENS) || defined(MUT_OPEN_AFTER_CALL) || defined(MUT_READ_AFTER_OPEN) || \
    defined(MUT_WAITFOR_NO_SERVICE) || defined(MUT_RESET_AFTER_TAKE) || \
    defined(MUT_EVENT_BEFORE_APPEND) || defined(MUT_NO_WAKEUP) || \
    defined(MUT_QUEUE_BEFORE_GATE) || defined(MUT_OPEN_AFTER_QUEUE)
#ifndef SAFE
#define SAFE
#endif
#endif

#if defined(LIST_QUEUE) && (defined(SYMMETRY) || defined(FUTEX_GATE))
#error "-DLIST_QUEUE goes without -DSYMMETRY and -DFUTEX_GATE"
#endif
#if (defined(MUT_LIST_LOSE) || defined(MUT_LIST_NO_REVERSE)) && !defined(LIST_QUEUE)
#error "the list's mutations go with -DLIST_QUEUE"
#endif

#ifdef SYMMETRY
#if defined(MIXED) || defined(CHAIN) || defined(FUTEX_GATE) || defined(FINE_STEPS) || \
    defined(MUT_WORKER_OPENS) || defined(MUT_QUEUE_BEFORE_GATE) || defined(MUT_OPEN_AFTER_QUEUE)
#error "-DSYMMETRY goes with the pairs of the plain or the safe protocol (one-step gate, the workers' gate steps unchanged)"
#endif
#endif

/* FOLD(steps) runs steps as one atomic step; -DFINE_STEPS runs each on its
   own, to show that folding them hides no behaviour (see above) */
#ifdef FINE_STEPS
#define FOLD(...)  __VA_ARGS__
#else
#define FOLD(...)  atomic { __VA_ARGS__ }
#endif

#ifdef MIXED
/* one plain pair (T1, S1) and one safe pair (T2, S2) in the same click */
#undef PAIRS
#define PAIRS 2
#ifndef SAFE
#define SAFE
#endif
#ifdef SAFE_FIRST
#define IS_SAFE(w)    ((w) <= 2)
#else
#define IS_SAFE(w)    ((w) > 2)
#endif
#else
#ifdef SAFE
#define IS_SAFE(w)    true
#else
#define IS_SAFE(w)    false
#endif
#endif

#ifdef CHAIN
/* CHAIN safe threads C0 .. C(CHAIN-1), workers 1 .. CHAIN: Ck's method waits
   for C(k+1); the last one's pauses */
#define NW        CHAIN
#define WAITERS   (CHAIN - 1)       /* requests that call WaitFor           */
#define IS_TARGET(w)  ((w) == CHAIN)
#define TARGET_OF(w)  ((w) + 1)
#else
#define NW        (2 * PAIRS)       /* workers                              */
#define WAITERS   PAIRS
#define IS_TARGET(w)  ((w) % 2 == 1)
#define TARGET_OF(w)  ((w) - 1)     /* the target that source w waits for   */
#endif
#define MAXQ      NW                /* each worker queues exactly once      */
#define MAXD      (WAITERS + 1)     /* deepest nesting of servicing passes  */

/* what the request at a frame's running position is doing */
#define NOT_STARTED  0
#define IN_WAITFOR   1

/* ---- the process-wide synchronize machinery ---------------------------- */
byte queue[MAXQ];                   /* the synchronize queue (worker numbers),
                                       changed only under the queue lock    */
byte qlen;
bool syncEvent;                     /* the synchronize event: set by a queued
                                       request and by a thread's end, reset
                                       by a servicing pass; main reads it   */
bool wakeMsg;                       /* a wake-up message has been posted    */

/* the event as the main thread reads it */
#ifdef LIST_QUEUE
#define EVENT  (syncEvent || qlen > 0)
byte queuedCount;                   /* ghosts: requests pushed, requests    */
byte takenCount;                    /* taken by a pass, and the order of    */
byte arrival[NW + 1];               /* each worker's push                   */
#else
#define EVENT  syncEvent
#endif

/* ---- threads ----------------------------------------------------------- */
bool released[NW + 1];              /* worker w's request has run, so its
                                       Synchronize returns; w reads it      */
bool ended[NW + 1];                 /* worker w's thread has ended: the handle
                                       that WaitFor waits for is signalled  */
bool freedT[NW + 1];                /* target w has been freed (by its source) */
byte nEnded;                        /* threads that have ended              */
byte nFreed;                        /* targets that have been freed         */

#ifdef MUT_SYM_NEW_WORKER_VAR
byte lastQueued;                    /* the worker that queued last: a new
                                       variable that holds a worker number,
                                       for the orbit check's mutants        */
#endif
#ifdef MUT_SYM_UNLISTED_VAR
byte firstQueued;                   /* the same, renamed by canonApply() but
                                       left out of the orbit roles          */
#endif

#ifdef TWO_CLICKS
bool click2;                        /* the second click has been handled    */
#endif

#ifdef MIXED
byte safeAheadOfPlain;              /* safe requests started, and not yet
                                       finished, with plain ones behind them
                                       in their batch                       */
#endif

#ifdef SAFE
/* ---- serialized synchronize -------------------------------------------- */
#ifdef FUTEX_GATE
/* SafeSyncLock as the word-and-futex protocol of GateOps.pml; the workers
   1 .. NW are its futex queue's slots */
#define GATE_FIRST 1
#define GATE_LAST  NW
#include "GateOps.pml"
#else
bool gateOpen = true;               /* SafeSyncLock: a gate with one permit,
                                       no owner                             */
#endif
byte pendingMethod;                 /* PendingMethod: written by the gate's
                                       holder; cleared by the copy (dead data
                                       in the code, which keeps it)         */
#endif

/* the main thread's stack frame for one servicing pass */
typedef Frame {
  byte batch[MAXQ];                 /* the requests this pass took          */
  byte count;                       /* how many                             */
  byte pos;                         /* the position being run               */
  byte phase;                       /* NOT_STARTED or IN_WAITFOR            */
  byte method                       /* the method being called (for the safe
                                       protocol: the local copy)            */
};

#define TOP  fr[depth]

#ifdef SYMMETRY
/* the main thread's frames are shared data here, so that a step of any
   thread can rename the worker numbers in them */
Frame fr[MAXD + 1];
byte depth;
#endif

#ifdef SYMMETRY
/* ---- symmetry reduction -------------------------------------------------
   A pair's own data: its workers' progress wpc[], released[], ended[], and
   freedT[] of its target. Other data names workers by number: the queue, the
   frames' batches and methods, PendingMethod. Pair p (workers 2p-1, 2p) gets
   a sort key from its own data and from where its workers' numbers stand in
   the shared data; the pairs are put in key order (ties keep their order),
   their data moved along, and every stored worker number renamed. Run at the
   end of every step that changes a pair's data or a stored worker number,
   once the click handler has returned (until then the pairs differ: they are
   made in order). */
#define W_NONE      0               /* not made yet                         */
#define W_ACQUIRE   1               /* next: take the gate                  */
#define W_STORE     2               /* next: store PendingMethod            */
#define W_SYNC1     3               /* next: append the request (or, with
                                       MUT_EVENT_BEFORE_APPEND, set the event) */
#define W_SYNC2     4               /* next: the other of the two           */
#define W_RETURN    5               /* blocked until released               */
#define W_END       6               /* a target: next, signal its handle    */
#define W_DONE      7               /* ended                                */
#ifdef SAFE
#define W_FIRST     W_ACQUIRE
#else
#define W_FIRST     W_SYNC1
#endif

byte wpc[NW + 1];                   /* worker w's progress                  */
bool clickDone;                     /* the click handler has returned       */

hidden byte cp, cq, cd, ck, cBest;  /* scratch of canon(), not in the state */
hidden int cKey1[PAIRS + 1], cKey2[PAIRS + 1];
hidden byte cPerm[PAIRS + 1];       /* new position -> old pair             */
hidden byte cNew[PAIRS + 1];        /* old pair -> new position             */
hidden byte cUsed[PAIRS + 1];
hidden byte cRq[NW + 1], cRb[NW + 1], cRm[NW + 1];  /* where w is named     */
hidden byte cB[NW + 1], cC[NW + 1], cD[NW + 1], cE[NW + 1];

/* orbit roles: what each global of the state is to the renaming. canonApply()
   moves the "indexed" ones and renames the "worker" ones; orbit_check.py
   (model.sym_orbits_p2) reads this list, refuses a global of the state that is
   not in it, and checks against a search without renaming that canon() does
   what it says. A new global goes here, and into canonApply() if it is not
   "neither".
   indexed: wpc released ended freedT
   worker: queue pendingMethod fr.batch fr.method lastQueued
   neither: qlen syncEvent wakeMsg nEnded nFreed gateOpen depth clickDone
   neither: fr.count fr.pos fr.phase
*/

/* the new number of worker x */
#define RENAME(x)  ((x) == 0 -> 0 : 2 * cNew[((x) + 1) / 2] - ((x) % 2))

#ifdef SAFE
#define PENDING_IS(x)  (pendingMethod == (x))
#else
#define PENDING_IS(x)  0
#endif

inline canonKeys()
{
  cq = 1;
  do
  :: cq <= NW -> cRq[cq] = 0; cRb[cq] = 0; cRm[cq] = 0; cq++
  :: else -> break
  od;
  ck = 0;
  do
  :: ck < qlen -> cRq[queue[ck]] = ck + 1; ck++
  :: else -> break
  od;
  cd = 1;
  do
  :: cd <= MAXD ->
     ck = 0;
     do
     :: ck < fr[cd].count -> cRb[fr[cd].batch[ck]] = cd * MAXQ + ck + 1; ck++
     :: else -> break
     od;
     if
     :: fr[cd].method != 0 -> cRm[fr[cd].method] = cd
     :: else -> skip
     fi;
     cd++
  :: else -> break
  od;
  cp = 1;
  do
  :: cp <= PAIRS ->
     cKey1[cp] = ((((((wpc[2 * cp - 1] * 8 + wpc[2 * cp]) * 2 + released[2 * cp - 1]) * 2 +
                  released[2 * cp]) * 2 + freedT[2 * cp - 1]) * 2 + PENDING_IS(2 * cp - 1)) * 2 +
                  PENDING_IS(2 * cp)) * 256 + cRq[2 * cp - 1] * 16 + cRq[2 * cp];
     cKey2[cp] = ((cRb[2 * cp - 1] * 128 + cRb[2 * cp]) * 8 + cRm[2 * cp - 1]) * 8 + cRm[2 * cp];
     cUsed[cp] = false;
     cp++
  :: else -> break
  od
}

/* cPerm and cNew: a stable selection sort of the pairs by key */
inline canonOrder()
{
  cq = 1;
  do
  :: cq <= PAIRS ->
     cBest = 0;
     cp = 1;
     do
     :: cp <= PAIRS ->
        if
        :: !cUsed[cp] && (cBest == 0 || cKey1[cp] < cKey1[cBest] ||
                          (cKey1[cp] == cKey1[cBest] && cKey2[cp] < cKey2[cBest])) -> cBest = cp
        :: else -> skip
        fi;
        cp++
     :: else -> break
     od;
     cUsed[cBest] = true;
     cPerm[cq] = cBest;
     cNew[cBest] = cq;
     cq++
  :: else -> break
  od
}

/* move the pairs' own data, rename the stored worker numbers */
inline canonApply()
{
  cq = 1;
  do
  :: cq <= NW -> cB[cq] = wpc[cq]; cC[cq] = released[cq]; cD[cq] = ended[cq]; cE[cq] = freedT[cq]; cq++
  :: else -> break
  od;
  cq = 1;
  do
  :: cq <= PAIRS ->
#ifdef MUT_SYM_INVERSE_PERM
     cp = cNew[cq];                 /* the inverse: the same at two pairs */
#else
     cp = cPerm[cq];
#endif
     wpc[2 * cq - 1] = cB[2 * cp - 1];      wpc[2 * cq] = cB[2 * cp];
     released[2 * cq - 1] = cC[2 * cp - 1]; released[2 * cq] = cC[2 * cp];
     ended[2 * cq - 1] = cD[2 * cp - 1];    ended[2 * cq] = cD[2 * cp];
     freedT[2 * cq - 1] = cE[2 * cp - 1];   freedT[2 * cq] = cE[2 * cp];
     cq++
  :: else -> break
  od;
  ck = 0;
  do
  :: ck < qlen -> queue[ck] = RENAME(queue[ck]); ck++
  :: else -> break
  od;
  cd = 1;
  do
  :: cd <= MAXD ->
     ck = 0;
     do
     :: ck < fr[cd].count -> fr[cd].batch[ck] = RENAME(fr[cd].batch[ck]); ck++
     :: else -> break
     od;
     fr[cd].method = RENAME(fr[cd].method);
     cd++
  :: else -> break
  od;
#ifdef SAFE
  pendingMethod = RENAME(pendingMethod);
#endif
#if defined(MUT_SYM_NEW_WORKER_VAR) && !defined(MUT_SYM_FORGET_RENAME)
  lastQueued = RENAME(lastQueued);
#endif
#ifdef MUT_SYM_UNLISTED_VAR
  firstQueued = RENAME(firstQueued);
#endif
}

/* -DNO_RENAME: the same steps with the renaming left out (the full search of
   this form of the model); -DORBIT_DUMP: pan prints the state after each of
   these steps, for the orbit check */
#ifdef ORBIT_DUMP
c_decl { void orbit_dump(void); }
#define ORBIT_STEP  ; c_code { orbit_dump(); }
#else
#define ORBIT_STEP
#endif
#ifdef NO_RENAME
#define RENAME_PAIRS  skip
#else
#define RENAME_PAIRS  canonKeys(); canonOrder(); canonApply()
#endif

inline canon()
{
  if
  :: clickDone -> RENAME_PAIRS ORBIT_STEP
  :: else -> skip
  fi
}
#define CANON     ; d_step { canon() }
#define MADE(x)   ; wpc[x] = W_FIRST
#define CANON_IN  ; canon()             /* inside a d_step */
#else
#define CANON
#define CANON_IN
#define MADE(x)
#endif

/* every pair ends: both threads end and the target is freed */
ltl pairs_end { <> (nEnded == NW && nFreed == WAITERS) }

/* ------------------------------------------------------------------------ */

#ifdef SAFE
/* SafeSynchronize 1: Acquire. Waits while another safe request is queued,
   or taken in a batch but not yet started. */
inline acquireGate()
{
#ifdef FUTEX_GATE
  gateAcquire(w, gateGot, gateOld, gateN)
#else
  atomic { gateOpen -> gateOpen = false; printf("@@ ACQUIRE %d\n", w) }
#endif
}

/* SafeSynchronize 2: the method goes into the shared slot */
inline storePending()
{
  atomic { pendingMethod = w; printf("@@ STORE %d\n", w) }
}
#endif

/* Synchronize: append the request under the queue lock ... */
inline appendRequest()
{
  atomic {
#if defined(SAFE) && !defined(MIXED)
    /* the gate lets one safe request into the queue at a time */
    assert(qlen == 0);
#endif
#ifdef LIST_QUEUE
    wasEmpty = (qlen == 0);
    queuedCount++;
    arrival[w] = queuedCount;
#endif
    queue[qlen] = w;
    qlen++;
#ifdef MUT_SYM_NEW_WORKER_VAR
    lastQueued = w;
#endif
#ifdef MUT_SYM_UNLISTED_VAR
    if
    :: firstQueued == 0 -> firstQueued = w
    :: else -> skip
    fi;
#endif
    printf("@@ QUEUE %d %d\n", w, qlen)
  }
}

/* ... set the synchronize event and post the wake-up message (one step:
   only the main thread reads either, and it reads the message only when it
   is back in the loop) */
#ifdef MUT_NO_WAKEUP
#define POST_WAKEUP  skip
#else
#define POST_WAKEUP  wakeMsg = true
#endif
#ifdef LIST_QUEUE
/* the push was the event: only the request that found the list empty posts */
inline setEventAndPost()
{
  atomic {
    if
    :: wasEmpty -> printf("@@ SETEVENT %d\n", w); POST_WAKEUP
    :: else -> skip
    fi;
    wasEmpty = false
  }
}
#define LIST_LOCALS  bool wasEmpty
#else
inline setEventAndPost()
{
  FOLD(syncEvent = true; printf("@@ SETEVENT %d\n", w); POST_WAKEUP)
}
#define LIST_LOCALS  skip
#endif

/* Synchronize, or SafeSynchronize, of worker w's own method; returns when
   the main thread has run it */
inline synchronizeOwnMethod()
{
#if defined(MIXED)
  if
  :: IS_SAFE(w) -> acquireGate(); storePending()
  :: else -> skip
  fi;
#elif defined(SAFE) && !defined(MUT_QUEUE_BEFORE_GATE)
  acquireGate();
  storePending();
#endif
#ifdef MUT_EVENT_BEFORE_APPEND
  setEventAndPost();
  appendRequest();
#else
  appendRequest();
  setEventAndPost();
#endif
#ifdef MUT_QUEUE_BEFORE_GATE
  /* the request is out before the gate is taken: the worker takes it and
     stores its method while the request may already be running */
  acquireGate();
  storePending();
#endif
#ifdef MUT_OPEN_AFTER_QUEUE
  atomic { gateOpen = true; printf("@@ RELEASE_BY_WORKER %d\n", w) };
#endif
#ifdef MUT_WORKER_OPENS
  /* blocked until the main thread has run the request; then the worker
     opens the gate */
  FOLD(
    released[w] ->
    printf("@@ RETURNS %d\n", w);
    gateOpen = true;
    printf("@@ RELEASE_BY_WORKER %d\n", w))
#endif
}

/* Synchronize has returned (the worker blocks in released[w] until the main
   thread has run its request); Execute returns and the thread ends: the
   synchronize event is set ... */
#ifdef MUT_WORKER_OPENS
#define RETURN_AND_SET_EVENT \
  released[w] -> syncEvent = true; printf("@@ ENDEVENT %d\n", w)
#else
#define RETURN_AND_SET_EVENT \
  released[w] -> printf("@@ RETURNS %d\n", w); syncEvent = true; printf("@@ ENDEVENT %d\n", w)
#endif

/* a target: Execute synchronizes PauseBriefly; at its end the thread sets
   the event and then signals its handle, which its source's WaitFor waits
   for */
/* the futex gate's scratch, declared by each worker */
#define GATE_LOCALS  bool gateGot; byte gateOld, gateN

#ifdef SYMMETRY
/* The workers as data: each process stays at its loop head, its progress is
   wpc[w], and each step is the same one as below, followed by canon(). Every
   thread is at a valid end label here, the freeze check is Stalemate's. */
#ifdef MUT_EVENT_BEFORE_APPEND
#define SYNC_FIRST   setEventAndPost()
#define SYNC_SECOND  appendRequest()
#else
#define SYNC_FIRST   appendRequest()
#define SYNC_SECOND  setEventAndPost()
#endif
#ifdef SAFE
#define GATE_STEPS \
  :: atomic { wpc[w] == W_ACQUIRE && gateOpen -> gateOpen = false; printf("@@ ACQUIRE %d\n", w); \
              wpc[w] = W_STORE CANON } \
  :: atomic { wpc[w] == W_STORE -> storePending(); wpc[w] = W_SYNC1 CANON }
#else
#define GATE_STEPS
#endif
#define SYNC_STEPS \
  GATE_STEPS \
  :: atomic { wpc[w] == W_SYNC1 -> SYNC_FIRST; wpc[w] = W_SYNC2 CANON } \
  :: atomic { wpc[w] == W_SYNC2 -> SYNC_SECOND; wpc[w] = W_RETURN CANON }

proctype Target(byte w)
{
end_worker:
  do
  SYNC_STEPS
  :: atomic { wpc[w] == W_RETURN && RETURN_AND_SET_EVENT; wpc[w] = W_END CANON }
  :: atomic { wpc[w] == W_END -> ended[w] = true; nEnded++; printf("@@ ENDED %d\n", w);
              wpc[w] = W_DONE CANON }
  od
}

proctype Source(byte w)
{
end_worker:
  do
  SYNC_STEPS
  :: atomic { wpc[w] == W_RETURN && RETURN_AND_SET_EVENT; ended[w] = true; nEnded++;
              printf("@@ ENDED %d\n", w); wpc[w] = W_DONE CANON }
  od
}
#else
proctype Target(byte w)
{
#ifdef FUTEX_GATE
  GATE_LOCALS;
#endif
  LIST_LOCALS;
  synchronizeOwnMethod();
  FOLD(RETURN_AND_SET_EVENT);
  atomic { ended[w] = true; nEnded++; printf("@@ ENDED %d\n", w) }
}

/* a source: Execute synchronizes WaitForTarget; then the thread ends and
   frees itself. Nobody waits for a source's handle, so setting the event
   and ending are one step. */
proctype Source(byte w)
{
#ifdef FUTEX_GATE
  GATE_LOCALS;
#endif
  LIST_LOCALS;
  synchronizeOwnMethod();
  FOLD(RETURN_AND_SET_EVENT; ended[w] = true; nEnded++; printf("@@ ENDED %d\n", w))
}
#endif

/* CheckSynchronize step 2: under the queue lock the whole queue becomes the
   batch of the top frame, and later requests start a fresh queue.
   (Step 1, resetting the event, is done by the caller as it pushes the
   frame; steps 3 and 4 are the loop in Main.) */
#ifdef LIST_QUEUE
/* The exchange: the pass reads the list from its head, newest first, and
   leaves it empty; -DMUT_LIST_LOSE reads it in one step and empties it in
   another. Then the reversal into arrival order, the pass's own data. */
#ifdef MUT_LIST_LOSE
#define TAKE_READ_ONLY
#endif
inline takeBatch()
{
  d_step {
    k = 0;
    do
    :: k < qlen -> taken[k] = queue[qlen - 1 - k];
#ifndef TAKE_READ_ONLY
       queue[qlen - 1 - k] = 0;
#endif
       k++
    :: else -> break
    od;
    TOP.count = qlen;
    takenCount = takenCount + qlen;
#ifndef TAKE_READ_ONLY
    qlen = 0;
#endif
    k = 0
  };
#ifdef MUT_LIST_LOSE
  d_step {
    k = 0;
    do
    :: k < qlen -> queue[k] = 0; k++
    :: else -> break
    od;
    qlen = 0;
    k = 0
  };
#endif
  d_step {
    /* nothing pushed is lost: it is taken, or still in the list */
    assert(takenCount + qlen == queuedCount);
    k = 0;
    do
    :: k < TOP.count ->
#ifdef MUT_LIST_NO_REVERSE
       TOP.batch[k] = taken[k];
#else
       TOP.batch[k] = taken[TOP.count - 1 - k];
#endif
       k++
    :: else -> break
    od;
    k = 0;
    do
    :: k < TOP.count -> taken[k] = 0; k++
    :: else -> break
    od;
#if defined(SAFE) && !defined(MIXED)
    assert(TOP.count <= 1);
#endif
    printf("@@ PASS_TAKE %d %d\n", depth, TOP.count);
    k = 0;
    do
    :: k < TOP.count ->
       /* the batch in arrival order */
       assert(k == 0 || arrival[TOP.batch[k - 1]] < arrival[TOP.batch[k]]);
       printf("@@ ITEM %d %d\n", k + 1, TOP.batch[k]); k++
    :: else -> break
    od;
    k = 0
  }
}
#else
inline takeBatch()
{
  d_step {
    k = 0;
    do
    :: k < qlen -> TOP.batch[k] = queue[k]; queue[k] = 0; k++
    :: else -> break
    od;
    TOP.count = qlen;
    qlen = 0;
#if defined(SAFE) && !defined(MIXED)
    /* so a safe request is never held in a batch behind a running method */
    assert(TOP.count <= 1);
#endif
    printf("@@ PASS_TAKE %d %d\n", depth, TOP.count);
    k = 0;
    do
    :: k < TOP.count -> printf("@@ ITEM %d %d\n", k + 1, TOP.batch[k]); k++
    :: else -> break
    od;
    k = 0
    CANON_IN
  }
}
#endif

/* step 1 of a pass, resetting the event; -DMUT_RESET_AFTER_TAKE does it after
   step 2 instead */
#ifdef MUT_RESET_AFTER_TAKE
#define RESET_EVENT  skip
#define LATE_RESET   atomic { syncEvent = false; printf("@@ LATE_RESET %d\n", depth) }
#else
#define RESET_EVENT  syncEvent = false
#endif

/* the pass has run its batch: its entries are dead data, and cleared so that
   states that differ only in them are one state (the code leaves them) */
inline clearBatch()
{
  k = 0;
  do
  :: k < TOP.count -> TOP.batch[k] = 0; k++
  :: else -> break
  od;
  k = 0
}

/* the running request's method has returned: its worker is released */
inline finishRequest()
{
#ifdef MUT_OPEN_AFTER_CALL
  assert(!gateOpen);
  gateOpen = true;
  printf("@@ RELEASE %d\n", TOP.batch[TOP.pos]);
#endif
#ifdef MIXED
  if
  :: IS_SAFE(TOP.batch[TOP.pos]) && safeAheadOfPlain > 0 && TOP.pos + 1 < TOP.count ->
     safeAheadOfPlain--
  :: else -> skip
  fi;
#endif
  released[TOP.batch[TOP.pos]] = true;
  printf("@@ FINISH %d %d\n", depth, TOP.batch[TOP.pos]);
  TOP.pos++;
  TOP.phase = NOT_STARTED;
  TOP.method = 0
}

/* step 3 of CallPendingMethod, or the plain request's own method */
inline callMethod()
{
  if
  :: IS_TARGET(TOP.method) ->
     printf("@@ RUN_PAUSE %d %d\n", depth, TOP.method);     /* Sleep(1) */
     finishRequest()
  :: else ->
     TOP.phase = IN_WAITFOR;
     printf("@@ RUN_WAITFOR %d %d %d\n", depth, TOP.method, TARGET_OF(TOP.method))
  fi
}

#ifdef SAFE
/* CallPendingMethod 2: open the gate; only the main thread opens it, and it
   is closed when it does */
inline openGate()
{
  assert(!gateOpen);
  gateOpen = true;
  printf("@@ RELEASE %d\n", TOP.batch[TOP.pos])
}

/* CallPendingMethod 1: copy PendingMethod to a local, which must be the
   method that this request's worker stored, whatever the next worker has
   stored since */
inline copyPending()
{
  TOP.method = pendingMethod;
  /* the code keeps the last method in PendingMethod; nobody reads it again
     before the next holder of the gate overwrites it, so the model clears it */
  pendingMethod = 0;
  printf("@@ COPY %d %d\n", TOP.batch[TOP.pos], TOP.method);
  assert(TOP.method == TOP.batch[TOP.pos])
}
#endif

#ifdef MIXED
/* a safe request that starts with plain requests behind it in its batch
   (the batch holds at most one safe request: the others are plain) */
inline markSafeAhead()
{
  if
  :: TOP.pos + 1 < TOP.count -> safeAheadOfPlain++
  :: else -> skip
  fi
}
#endif

#ifdef TWO_CLICKS
#ifndef MIXED
#error "-DTWO_CLICKS goes with -DMIXED"
#endif
/* the second click, handled by the message loop: its handler makes pair 2 */
inline secondClick()
{
  atomic { !click2 -> click2 = true; printf("@@ CLICK 2\n") };
  atomic { run Target(3); printf("@@ RESUME %d\n", 3) };
  atomic { run Source(4); printf("@@ RESUME %d\n", 4) };
  printf("@@ CLICK_RETURNS\n")
}
#define FIRST_CLICK_PAIRS  1
#else
#define FIRST_CLICK_PAIRS  PAIRS
#endif

/* CanonTest.pml runs none of the program: only its own test of canon() */
#ifdef CANON_TEST
#define PROGRAM  /* not started */
#else
#define PROGRAM  active
#endif

PROGRAM proctype Main()
{
#ifndef SYMMETRY
  Frame fr[MAXD + 1];               /* fr[1..MAXD]; fr[0] is never used     */
  byte depth;                       /* 0: in the message loop, no pass      */
#endif
  byte i = 1;
  byte k;                           /* scratch of takeBatch                 */
#ifdef LIST_QUEUE
  byte taken[MAXQ];                 /* the list as the exchange read it     */
#endif
  byte ran;                         /* the last loop-level pass ran some    */
#ifdef FUTEX_GATE
  byte gateS, gateZ;                /* scratch of the gate's Release        */
#endif

  /* the click handler: per pair, target made, source made, target resumed,
     source resumed; it returns before any request has run */
  do
#ifdef CHAIN
  :: i <= CHAIN ->
     /* every thread of the chain is waited for but the first, so all of
        them signal their handles as targets do */
     atomic { run Target(i); printf("@@ RESUME %d\n", i) }
     i++
#else
  :: i <= FIRST_CLICK_PAIRS ->
     atomic { run Target(2 * i - 1); printf("@@ RESUME %d\n", 2 * i - 1) MADE(2 * i - 1) }
     atomic { run Source(2 * i);     printf("@@ RESUME %d\n", 2 * i) MADE(2 * i) }
     i++
#endif
  :: else -> i = 0; break
  od;
#ifdef SYMMETRY
  atomic { printf("@@ CLICK_RETURNS\n"); clickDone = true CANON };
#else
  printf("@@ CLICK_RETURNS\n");
#endif

idle_turn:
#ifdef TWO_CLICKS
  /* the loop may handle the second click before this pass */
  if
  :: !click2 -> secondClick()
  :: true
  fi;
#endif
  /* a servicing pass at message-loop level; step 1: reset the event */
  atomic { depth = 1; RESET_EVENT; printf("@@ PASS_RESET %d\n", depth) };
  takeBatch();
#ifdef MUT_RESET_AFTER_TAKE
  LATE_RESET;
#endif
  do
  :: TOP.pos == TOP.count ->
     /* the batch has been run: CheckSynchronize returns */
     atomic {
       if
       :: depth == 1 -> ran = TOP.count
       :: else -> skip
       fi;
       printf("@@ PASS_END %d %d\n", depth, TOP.count);
       clearBatch();
       TOP.count = 0;
       TOP.pos = 0;
       depth--
       CANON
     };
     if
     :: depth == 0 -> break
     :: else -> skip                /* back into the WaitFor below it */
     fi

  :: TOP.pos < TOP.count && TOP.phase == NOT_STARTED ->
     /* start the request at TOP.pos */
#if defined(FUTEX_GATE)
     /* the gate's Release is several steps of its own */
     atomic { copyPending() };
     gateRelease(TOP.batch[TOP.pos], gateS, gateZ);
     FOLD(callMethod())
#elif !defined(SAFE)
     FOLD(TOP.method = TOP.batch[TOP.pos]; callMethod() CANON)
#elif defined(MIXED)
     if
     :: IS_SAFE(TOP.batch[TOP.pos]) ->
        atomic { copyPending() };
        FOLD(openGate(); markSafeAhead(); callMethod())
     :: else ->
        FOLD(TOP.method = TOP.batch[TOP.pos]; callMethod())
     fi
#elif defined(MUT_READ_AFTER_OPEN)
     atomic { openGate() };
     FOLD(copyPending(); callMethod() CANON)
#elif defined(MUT_WORKER_OPENS) || defined(MUT_OPEN_AFTER_CALL) || defined(MUT_OPEN_AFTER_QUEUE)
     FOLD(copyPending(); callMethod() CANON)
#else
     atomic { copyPending() CANON };
     FOLD(openGate(); callMethod() CANON)
#endif

  :: TOP.pos < TOP.count && TOP.phase == IN_WAITFOR ->
     /* WaitFor(target) on the main thread */
     if                                                     /* @WAITFOR_WAIT */
     :: FOLD(
          ended[TARGET_OF(TOP.method)] ->
          printf("@@ WAITFOR_RETURNS %d %d\n", depth, TARGET_OF(TOP.method));
          /* WaitForTarget frees its target, which has ended; nobody else
             frees it */
          assert(!freedT[TARGET_OF(TOP.method)]);
          freedT[TARGET_OF(TOP.method)] = true;
          nFreed++;
          finishRequest() CANON)
#ifndef MUT_WAITFOR_NO_SERVICE
     :: FOLD(
          !ended[TARGET_OF(TOP.method)] && EVENT ->
          /* the event fired: a nested servicing pass, step 1 */
          printf("@@ WAITFOR_WAKES %d %d\n", depth, TARGET_OF(TOP.method));
          depth++;
          assert(depth <= MAXD);
          RESET_EVENT;
          printf("@@ PASS_RESET %d\n", depth));
        takeBatch()
#ifdef MUT_RESET_AFTER_TAKE
        ; LATE_RESET
#endif
#endif
#ifdef WAITFOR_TIMEOUT
     :: !ended[TARGET_OF(TOP.method)] && !EVENT ->
        /* 1000 ms and neither has come: the wait starts again */
        printf("@@ WAITFOR_TIMEOUT %d %d\n", depth, TARGET_OF(TOP.method))
#endif
     fi
  od;

  /* the idle turn: after a pass that ran something, another turn at once;
     otherwise the loop sleeps until a wake-up message arrives */
  if
  :: ran > 0 -> ran = 0; goto idle_turn
  :: else -> printf("@@ SLEEP\n")
  fi;
end_idle_sleep:
#ifdef TWO_CLICKS
  /* woken by a wake-up message, or by the second click */
  if
  :: atomic { wakeMsg -> wakeMsg = false; printf("@@ WAKE\n") }
  :: !click2 -> secondClick()
  fi;
#else
  atomic { wakeMsg -> wakeMsg = false; printf("@@ WAKE\n") };
#endif
  goto idle_turn
}

#ifdef MIXED
/* When nothing can move any more, no safe request may be stuck with a plain
   request behind it in its batch: the freeze that mixing the two kinds
   allows. (Run with pan -E: freezes of the plain pair alone are left to
   plain_freeze_p2.) Declared after Main, so that Main keeps pid 0. */
active proctype Stalemate()
{
end_watch:
  timeout -> assert(safeAheadOfPlain == 0)
}
#endif

#ifdef SYMMETRY
/* The workers never leave their loops, whose heads are end labels: a freeze
   is caught here instead. When nothing can move, every thread has ended and
   every target has been freed, which is what a valid end state of the model
   without -DSYMMETRY means (the main thread is then asleep in its loop). */
PROGRAM proctype Stalemate()
{
end_watch:
  timeout -> assert(nEnded == NW && nFreed == WAITERS)
}
#endif
