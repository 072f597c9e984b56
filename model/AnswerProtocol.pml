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
 * Mutations (each must lose a wake-up or be shown harmless):
 *   -DMUT_ANSWER_LOOK_FIRST    the main thread looks at F before it moves A
 *                              (what a store and a load that are not both
 *                              sequentially consistent may do)
 *   -DMUT_ANSWER_NO_RECHECK    no look at A after announcing: straight to
 *                              futex_wait
 */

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

/* futex_wait(&A, before) */
inline futexWait(before)
{
  atomic {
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
     atomic { before = A; queued = true };
     do
     :: n < SPIN_READS && A != before -> break
     :: n < SPIN_READS && A == before -> n++
     :: break                        /* the spin time is up                */
     od;
     n = 0;
     do
     :: A != before -> break
     :: else ->
        atomic { F = 1; printf("@@ ANSWER_ANNOUNCE\n") };
#ifdef MUT_ANSWER_NO_RECHECK
        futexWait(before);
#else
        if
        :: A == before -> futexWait(before)
        :: else -> skip
        fi;
#endif
        F = 0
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
  :: atomic { queued -> queued = false };
#ifdef MUT_ANSWER_LOOK_FIRST
     f = F;
     A++;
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
