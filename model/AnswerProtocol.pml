/*
 * AnswerProtocol.pml -- the answer to a synchronize request and the worker's
 * wait for it (TThreadHandle::Answers and AnswerSleeper, SyncQueue.cpp's
 * Answer and SleepUntilAnswered): one worker makes ROUNDS requests one after
 * another (-DROUNDS=n, default 3); the main thread answers each.
 *
 *   Answers A (a count), announcement F (0 or 1). All operations sequentially
 *   consistent.
 *   Worker, per request:
 *     before = A; queue the request
 *     spin a bounded time: if A != before, done
 *     while A == before:
 *       F = 1                                     announce
 *       if A == before: futex_wait(&A, before)    re-check after announcing
 *       F = 0
 *   Main, per request it takes from the queue:
 *     A++                                         answer
 *     if F: futex_wake(&A, 1)                     only for an announced sleeper
 *
 * The queue is one flag: the main thread takes a request in one step, after
 * the worker's F = 0 of its previous request (the queue's lock orders them).
 * The futex is as in GateOps.pml: waiting checks A == before and joins the
 * queue in one step; a wake takes the sleeper off it. -DSPURIOUS_WAKEUPS lets
 * the sleeper also leave for no reason. The spin is at most SPIN_READS looks
 * at A; the time can run out before any of them.
 *
 * Checked:
 *   - when nothing can move any more, every request has been answered and
 *     seen: no worker sleeps on an answer that came (assertion of the
 *     Stalemate monitor; an invalid end state as well);
 *   - every answer is seen (LTL all_seen, under weak fairness).
 *
 * Store buffers (x86, TSO): -DSTORE_BUFFER puts the worker's stores to F, both
 * of them, into the worker's store buffer, as if both were plain stores: a
 * store reaches memory at some later step (a process Drain), in order, while
 * the worker's loads of A read memory at once. What drains the buffer sooner:
 * a locked instruction, which the queue's lock and futex_wait (in the kernel)
 * make, so the worker queues and sleeps only with its buffer empty. The main
 * thread's answer is a locked read-modify-write (lock xadd), which goes to
 * memory at once and leaves its buffer empty, so its load of F after it is
 * ordered: nothing of the main thread's needs a buffer.
 *
 * Mutations (each must lose a wake-up or be shown harmless):
 *   -DMUT_ANSWER_LOOK_FIRST    the main thread looks at F before it moves A
 *                              (a reordering that sequentially consistent
 *                              operations forbid)
 *   -DMUT_ANSWER_NO_RECHECK    no look at A after announcing: straight to
 *                              futex_wait
 *   -DMUT_ANSWER_PLAIN_STORE   (with -DSTORE_BUFFER) the answer as a load of A
 *                              and a plain store of A + 1: the store waits in
 *                              the main thread's store buffer while its load
 *                              of F reads memory, the x86 form of a store and
 *                              a load that are not both sequentially
 *                              consistent (the futex_wake call and the
 *                              queue's lock drain that buffer)
 */

#if defined(MUT_ANSWER_PLAIN_STORE) && !defined(STORE_BUFFER)
#error "-DMUT_ANSWER_PLAIN_STORE goes with -DSTORE_BUFFER"
#endif

#ifndef ROUNDS
#define ROUNDS 3
#endif
#ifndef SPIN_READS
#define SPIN_READS 2
#endif

byte A;                             /* Answers                              */
bit F;                              /* AnswerSleeper                        */
bool asleep;                        /* the futex queue on A: the worker     */
bool queued;                        /* a request waits for the main thread  */
byte seen;                          /* answers the worker has seen          */

ltl all_seen { <> (seen == ROUNDS) }

#ifdef STORE_BUFFER
/* the worker's store buffer: its stores to F, oldest first. Three places are
   enough: each sleep drains it, so it holds at most the F = 0 of a wait, and
   the F = 1 and F = 0 of one more turn of the loop (asserted) */
#define WB_SIZE 3
byte wbN;
bit wbVal[WB_SIZE];
#define F_STORE(v)  atomic { assert(wbN < WB_SIZE); wbVal[wbN] = v; wbN++ }
#define W_DRAINED   (wbN == 0)
#ifdef MUT_ANSWER_PLAIN_STORE
bool mbA;                           /* the main thread's store of A waits   */
byte mbVal;
#define M_DRAINED   (!mbA)
#else
#define M_DRAINED   true
#endif

active proctype Drain()
{
end_drain:
  do
  :: atomic { wbN > 0 -> F = wbVal[0]; wbVal[0] = wbVal[1]; wbVal[1] = wbVal[2]; wbVal[2] = 0; wbN--;
              printf("@@ ANSWER_F_DRAINS %d\n", F) }
#ifdef MUT_ANSWER_PLAIN_STORE
  :: atomic { mbA -> A = mbVal; mbA = false; mbVal = 0; printf("@@ ANSWER_A_DRAINS %d\n", A) }
#endif
  od
}
#else
#define F_STORE(v)  F = v
#define W_DRAINED   true
#define M_DRAINED   true
#endif

/* futex_wait(&A, before): the kernel's locked instructions drain the
   caller's store buffer first */
inline futexWait(before)
{
  atomic {
    W_DRAINED ->
    if
    :: A == before -> asleep = true; printf("@@ ANSWER_SLEEP\n")
    :: else -> skip
    fi
  };
  if
  :: !asleep
#ifdef SPURIOUS_WAKEUPS
  :: atomic { asleep -> asleep = false; printf("@@ ANSWER_SPURIOUS\n") }
#endif
  fi
}

/* futex_wake(&A, 1) */
inline futexWake()
{
  atomic {
    M_DRAINED ->
    if
    :: asleep -> asleep = false; printf("@@ ANSWER_WAKE\n")
    :: else -> skip
    fi
  }
}

active proctype Worker()
{
  byte before, n, round;
  do
  :: round < ROUNDS ->
     atomic { W_DRAINED -> before = A; queued = true };
     do
     :: n < SPIN_READS && A != before -> break
     :: n < SPIN_READS && A == before -> n++
     :: break                        /* the spin time is up                */
     od;
     n = 0;
     do
     :: A != before -> break
     :: else ->
        atomic { F_STORE(1); printf("@@ ANSWER_ANNOUNCE\n") };
#ifdef MUT_ANSWER_NO_RECHECK
        futexWait(before);
#else
        if
        :: A == before -> futexWait(before)
        :: else -> skip
        fi;
#endif
        F_STORE(0)
     od;
     atomic { seen++; round++ }
  :: else -> break
  od
}

active proctype Main()
{
  bit f;
end_idle:
  do
  :: atomic { queued && M_DRAINED -> queued = false };
#ifdef MUT_ANSWER_LOOK_FIRST
     f = F;
     A++;
#elif defined(MUT_ANSWER_PLAIN_STORE)
     atomic { mbVal = A + 1; mbA = true };
     f = F;
#else
     A++;
     f = F;
#endif
     if
     :: f -> futexWake()
     :: else -> skip
     fi;
     f = 0
  od
}

/* nothing can move: then every answer has been seen */
active proctype Stalemate()
{
end_watch:
  timeout -> assert(seen == ROUNDS)
}
