/*
 * BatonProtocol.pml -- the answer to a synchronize request as the code now
 * gives it (AnswerBaton.h): a one-shot baton of one word in the request, which
 * lives on the worker's stack. One worker makes ROUNDS requests one after
 * another (-DROUNDS=n, default 3), each with a fresh word; the main thread
 * answers each.
 *
 *   The word W: 0 waiting, 1 asleep (the worker sleeps, or is about to),
 *   2 posted. All operations sequentially consistent; both moves that race are
 *   read-modify-writes of W, so the model needs no store buffer.
 *   Worker, per request:
 *     W = 0 (a fresh request); queue it
 *     spin a bounded time: if W == 2, done
 *     if compare_exchange(W, 0 -> 1) fails: done     (it read 2)
 *     while W != 2: futex_wait(&W, 1)
 *   Main, per request it takes from the queue:
 *     old = exchange(W, 2)                           post
 *     if old == 1: futex_wake(&W, 1)                 only a worker that said it sleeps
 *
 * The worker's frame, the word with it, may go the moment it has seen 2: the
 * main thread's wake-up after its exchange uses only the word's address (the
 * kernel keys a private futex by address and reads nothing there), so the
 * model lets the next request's W = 0 come at once, before that wake-up.
 * The futex is as in GateOps.pml: waiting checks W == 1 and joins the queue in
 * one step; a wake takes the sleeper off it. -DSPURIOUS_WAKEUPS lets the
 * sleeper also leave for no reason.
 *
 * Checked:
 *   - when nothing can move any more, every request has been answered and
 *     seen (assertion of the Stalemate monitor);
 *   - every answer is seen (LTL all_seen, under weak fairness).
 *
 * Mutations (each must leave the worker asleep on an answer that came):
 *   -DMUT_BATON_PLAIN_STORE  the worker says it sleeps with a plain store of 1,
 *                            which can overwrite a post that came meanwhile
 *   -DMUT_BATON_LOAD_THEN_POST  the main thread reads W, then stores 2, in two
 *                            steps: the worker's exchange can fall between
 */

#ifndef ROUNDS
#define ROUNDS 3
#endif
#ifndef SPIN_READS
#define SPIN_READS 2
#endif

byte W;                             /* the answer word of the request now   */
bool asleep;                        /* the futex queue on W: the worker     */
bool queued;                        /* a request waits for the main thread  */
byte seen;                          /* answers the worker has seen          */

ltl all_seen { <> (seen == ROUNDS) }

active proctype Worker()
{
  byte n, round;
  do
  :: round < ROUNDS ->
     atomic { W = 0; queued = true };
     do
     :: n < SPIN_READS && W == 2 -> break
     :: n < SPIN_READS && W != 2 -> n++
     :: break                        /* the spin time is up                */
     od;
     n = 0;
#ifdef MUT_BATON_PLAIN_STORE
     if
     :: W == 2 -> skip
     :: else -> W = 1; printf("@@ BATON_ASLEEP\n")
     fi;
#else
     atomic {
       if
       :: W == 0 -> W = 1; printf("@@ BATON_ASLEEP\n")
       :: else -> skip
       fi
     };
#endif
     do
     :: W == 2 -> break
     :: else ->
        /* futex_wait(&W, 1): the kernel's compare and the sleep are one step */
        atomic {
          if
          :: W == 1 -> asleep = true; printf("@@ BATON_SLEEP\n")
          :: else -> skip
          fi
        };
        if
        :: !asleep
#ifdef SPURIOUS_WAKEUPS
        :: atomic { asleep -> asleep = false; printf("@@ BATON_SPURIOUS\n") }
#endif
        fi
     od;
     atomic { seen++; round++ }
  :: else -> break
  od
}

active proctype Main()
{
  byte old;
end_idle:
  do
  :: atomic { queued -> queued = false };
#ifdef MUT_BATON_LOAD_THEN_POST
     old = W;
     W = 2;
#else
     atomic { old = W; W = 2 };
#endif
     if
     :: old == 1 ->
        /* futex_wake(&W, 1), by address: it wakes whoever sleeps there now */
        atomic { asleep = false; printf("@@ BATON_WAKE\n") }
     :: else -> skip
     fi;
     old = 0
  od
}

/* nothing can move: then every answer has been seen */
active proctype Stalemate()
{
end_watch:
  timeout -> assert(seen == ROUNDS)
}
