/*
 * SyncProtocols.pml -- the two ways a worker thread has a method run on the
 * main thread and waits for it:
 *
 *   plain  (default)   Synchronize: queue the request, block until it has run.
 *   safe   (-DSAFE)    SafeSynchronize: take the one-permit gate SafeSyncLock,
 *                      store the method in PendingMethod, queue CallPendingMethod
 *                      through Synchronize, block. The main thread's
 *                      CallPendingMethod copies PendingMethod, opens the gate,
 *                      then calls the copy.
 *
 * The program under test: PAIRS pairs of workers (-DPAIRS=n, default 2). Pair i
 * has a target Ti whose method PauseBriefly is a no-op step on the main thread,
 * and a source Si whose method WaitForTarget calls WaitFor(Ti) on the main thread
 * and then frees Ti. The click handler (the main thread) makes and resumes the
 * pairs, target first, before it returns to the message loop.
 *
 * Faults that the safe protocol must not tolerate (each one on top of -DSAFE):
 *   -DMUT_WORKER_OPENS      the worker opens the gate itself when Synchronize
 *                           returns; the main thread never opens it
 *   -DMUT_OPEN_AFTER_CALL   the main thread opens the gate after the call
 *                           returns instead of before it
 *   -DMUT_READ_AFTER_OPEN   the main thread opens the gate first and reads
 *                           PendingMethod afterwards
 *
 * Modelling choices
 * - The main thread's call stack is explicit: frame d is the servicing pass at
 *   nesting depth d (its batch, the position being run, and whether the
 *   request at that position is inside WaitFor). Depth 1 is a pass of the
 *   message loop; depth d+1 is a pass run by the WaitFor of the request that
 *   frame d is running. Only a source's request calls WaitFor and each runs
 *   once, so PAIRS+1 frames are enough.
 * - A worker is identified by a number 1..2*PAIRS: 2i-1 is Ti, 2i is Si. A
 *   method is identified by the worker it belongs to (Ti.PauseBriefly,
 *   Si.WaitForTarget); 0 means "no method".
 * - WaitFor's 1000 ms time-out only restarts the same wait, and the messages
 *   sent to the main thread play no part here, so both are left out: WaitFor
 *   blocks until the awaited thread has ended or the synchronize event is
 *   set. A WaitFor that can never return is therefore a blocked main thread,
 *   which SPIN reports as an invalid end state.
 * - The posted wake-up messages are one flag: several pending wake-ups would
 *   only cause more servicing passes at message-loop level, each of which the
 *   idle turn already allows.
 * - Lines that start with "@@" in a replay are events for trail_schedule.py.
 */

#ifndef PAIRS
#define PAIRS 2
#endif

#if defined(MUT_WORKER_OPENS) || defined(MUT_OPEN_AFTER_CALL) || defined(MUT_READ_AFTER_OPEN)
#ifndef SAFE
#define SAFE
#endif
#endif

#define NW        (2 * PAIRS)       /* workers                              */
#define MAXQ      NW                /* each worker queues exactly once      */
#define MAXD      (PAIRS + 1)       /* deepest nesting of servicing passes  */

#define IS_TARGET(w)  ((w) % 2 == 1)
#define TARGET_OF(w)  ((w) - 1)     /* the target that source w waits for   */

/* what the request at the running position is doing */
#define NOT_STARTED  0
#define IN_WAITFOR   1

/* ---- the process-wide synchronize machinery ---------------------------- */
byte queue[MAXQ];                   /* the synchronize queue (worker ids)   */
byte qlen;                          /* written under the queue lock         */
bool syncEvent;                     /* the synchronize event (manual reset) */
bool wakeMsg;                       /* a wake-up message is posted          */

/* ---- threads ----------------------------------------------------------- */
bool released[NW + 1];              /* worker w's request has run: its
                                       Synchronize may return               */
bool ended[NW + 1];                 /* worker w's thread has ended (handle
                                       signalled, what WaitFor waits for)   */
bool freedT[NW + 1];                /* target w has been freed by its source */
byte nEnded;                        /* threads that have ended              */
byte nFreed;                        /* targets that have been freed         */

#ifdef SAFE
/* ---- serialized synchronize -------------------------------------------- */
bool gateOpen = true;               /* SafeSyncLock: a gate with one permit */
byte pendingMethod;                 /* PendingMethod; never cleared         */
#endif

/* ---- the main thread's call stack -------------------------------------- */
typedef Frame {
  byte batch[MAXQ];                 /* the requests this pass took          */
  byte count;                       /* how many                             */
  byte pos;                         /* the request being run                */
  byte phase;                       /* NOT_STARTED or IN_WAITFOR            */
  byte method                       /* the method being called (the local
                                       copy, for the safe protocol)        */
};
Frame fr[MAXD + 1];                 /* 1..MAXD; fr[0] is never used         */
byte depth;                         /* 0: in the message loop, no pass      */

#define TOP  fr[depth]

ltl pairs_end { <> (nEnded == NW && nFreed == PAIRS) }

/* ------------------------------------------------------------------------ */

proctype Worker(byte w)
{
#ifdef SAFE
  /* SafeSynchronize 1: Acquire. Waits while another safe request is queued
     or taken but not yet started. */
  atomic { gateOpen -> gateOpen = false; printf("@@ ACQUIRE %d\n", w) }
  /* SafeSynchronize 2: the method goes into the shared slot */
  atomic { pendingMethod = w; printf("@@ STORE %d\n", w) }
#endif
  /* Synchronize: append to the queue under the queue lock */
  atomic {
#ifdef SAFE
    /* the gate admits one request at a time: nothing else is queued */
    assert(qlen == 0);
#endif
    queue[qlen] = w;
    qlen++;
    printf("@@ QUEUE %d %d\n", w, qlen)
  }
  atomic { syncEvent = true; printf("@@ SETEVENT %d\n", w) }
  atomic { wakeMsg = true; printf("@@ POSTWAKE %d\n", w) }
  /* blocked until the main thread has run the request */
  atomic { released[w] -> printf("@@ RETURNS %d\n", w) }
#ifdef MUT_WORKER_OPENS
  atomic { gateOpen = true; printf("@@ RELEASE_BY_WORKER %d\n", w) }
#endif
  /* end of the thread: the synchronize event is set, then the handle is
     signalled */
  atomic { syncEvent = true; printf("@@ ENDEVENT %d\n", w) }
  atomic { ended[w] = true; nEnded++; printf("@@ ENDED %d\n", w) }
}

/* CheckSynchronize steps 1 and 2, on a fresh frame */
inline startPass()
{
  atomic {
    depth++;
    assert(depth <= MAXD);
    syncEvent = false;
    printf("@@ PASS_RESET %d\n", depth)
  }
  d_step {
    /* under the queue lock: the whole queue becomes the batch, and later
       requests start a fresh queue */
    k = 0;
    do
    :: k < qlen -> TOP.batch[k] = queue[k]; queue[k] = 0; k++
    :: else -> break
    od;
    TOP.count = qlen;
    qlen = 0;
    k = 0;
#ifdef SAFE
    assert(TOP.count <= 1);
#endif
    printf("@@ PASS_TAKE %d %d", depth, TOP.count);
    do
    :: k < TOP.count -> printf(" %d", TOP.batch[k]); k++
    :: else -> break
    od;
    printf("\n");
    k = 0
  }
}

/* the running request's method has returned: its worker is released */
inline finishRequest()
{
#ifdef MUT_OPEN_AFTER_CALL
  atomic {
    assert(!gateOpen);
    gateOpen = true;
    printf("@@ RELEASE %d\n", TOP.batch[TOP.pos])
  }
#endif
  atomic {
    released[TOP.batch[TOP.pos]] = true;
    printf("@@ FINISH %d %d\n", depth, TOP.batch[TOP.pos]);
    TOP.pos++;
    TOP.phase = NOT_STARTED;
    TOP.method = 0
  }
}

active proctype Main()
{
  byte i = 1;
  byte k;                           /* scratch of startPass                 */
  byte ran;                         /* the last message-loop pass ran some  */

  /* the click handler: per pair, target made, source made, target resumed,
     source resumed; it returns before any request has run */
  do
  :: i <= PAIRS ->
     atomic { run Worker(2 * i - 1); printf("@@ RESUME %d\n", 2 * i - 1) }
     atomic { run Worker(2 * i);     printf("@@ RESUME %d\n", 2 * i) }
     i++
  :: else -> i = 0; break
  od;
  printf("@@ CLICK_RETURNS\n");

idle_turn:
  startPass();
  do
  :: TOP.pos == TOP.count ->
     /* CheckSynchronize returns */
     atomic {
       if
       :: depth == 1 -> ran = TOP.count
       :: else -> skip
       fi;
       printf("@@ PASS_END %d %d\n", depth, TOP.count);
       TOP.count = 0;
       TOP.pos = 0;
       depth--
     };
     if
     :: depth == 0 -> break
     :: else -> skip                /* back in the WaitFor below */
     fi

  :: TOP.pos < TOP.count && TOP.phase == NOT_STARTED ->
#ifdef SAFE
     /* CallPendingMethod */
#if defined(MUT_READ_AFTER_OPEN)
     atomic {
       assert(!gateOpen);
       gateOpen = true;
       printf("@@ RELEASE %d\n", TOP.batch[TOP.pos])
     };
     atomic { TOP.method = pendingMethod; printf("@@ COPY %d %d\n", TOP.batch[TOP.pos], TOP.method) };
#else
     /* 1. copy PendingMethod to a local */
     atomic { TOP.method = pendingMethod; printf("@@ COPY %d %d\n", TOP.batch[TOP.pos], TOP.method) };
#if !defined(MUT_WORKER_OPENS) && !defined(MUT_OPEN_AFTER_CALL)
     /* 2. open the gate: only the main thread moves it from closed to open */
     atomic {
       assert(!gateOpen);
       gateOpen = true;
       printf("@@ RELEASE %d\n", TOP.batch[TOP.pos])
     };
#endif
#endif
     /* the call about to start is the one its worker queued, whatever the
        next worker has stored in PendingMethod since */
     assert(TOP.method == TOP.batch[TOP.pos]);
#else
     TOP.method = TOP.batch[TOP.pos];
#endif
     /* 3. the call */
     if
     :: IS_TARGET(TOP.method) ->
        printf("@@ RUN_PAUSE %d %d\n", depth, TOP.method);   /* Sleep(1) */
        finishRequest()
     :: else ->
        atomic {
          TOP.phase = IN_WAITFOR;
          printf("@@ RUN_WAITFOR %d %d %d\n", depth, TOP.method, TARGET_OF(TOP.method))
        }
     fi

  :: TOP.pos < TOP.count && TOP.phase == IN_WAITFOR ->
     /* WaitFor(target) on the main thread: the thread's handle has priority
        over the synchronize event, as in a wait on both */
     if                                        /* @WAITFOR_WAIT */
     :: ended[TARGET_OF(TOP.method)] ->
        atomic {
          printf("@@ WAITFOR_RETURNS %d %d\n", depth, TARGET_OF(TOP.method));
          /* WaitForTarget frees the target: it has ended, and only here */
          assert(!freedT[TARGET_OF(TOP.method)]);
          freedT[TARGET_OF(TOP.method)] = true;
          nFreed++
        };
        finishRequest()
     :: !ended[TARGET_OF(TOP.method)] && syncEvent ->
        printf("@@ WAITFOR_WAKES %d %d\n", depth, TARGET_OF(TOP.method));
        startPass()
     fi
  od;

  /* the idle turn: a pass that ran something means another turn at once;
     otherwise the loop sleeps until a wake-up message arrives */
  if
  :: ran > 0 -> ran = 0; goto idle_turn
  :: else -> skip
  fi;
end_idle_sleep:
  atomic { wakeMsg -> wakeMsg = false; printf("@@ WAKE\n") };
  goto idle_turn
}
