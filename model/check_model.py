#!/usr/bin/env python3
"""Run one check of SyncProtocols.pml with SPIN and judge the verdict.

Each check builds a verifier (spin -a, then pan.c compiled with cc) in its
own subdirectory of BUILD_DIR, runs it, and exits 0 only when SPIN's verdict
is the expected one:

  plain_freeze_p2            plain Synchronize, 2 pairs: SPIN must find an
                             invalid end state in which the main thread waits
                             forever in WaitFor; the shortest trail is turned
                             into a readable schedule
  plain_livelock_p2          the same with WaitFor's 1000 ms time-out: the
                             freeze is now a cycle, so the safety search finds
                             nothing and the liveness search (weak fairness)
                             must find an acceptance cycle that times out
  safe_p1 .. safe_p3         SafeSynchronize, 1..3 pairs: no invalid end
                             state, no assertion violated, every statement
                             reached, and every pair ends (LTL pairs_end under
                             weak fairness, with WaitFor's time-out)
  safe_p4                    the safety search for 4 pairs (-DCOLLAPSE)
  safe_p3_blocking,          without the time-out and without fairness every
  safe_p4_blocking           run ends: with safe_p4 this gives four pairs'
                             liveness (docs/model.md); p4 is label model-long
  safe_p2_unfair             the liveness search without weak fairness must
                             fail: the main thread times out in WaitFor for
                             ever while the awaited target is never scheduled
  safe_p2_fine_steps         the same for 2 pairs with every folded step of
                             the model run on its own (-DFINE_STEPS)
  safe_p2_futex_gate         safe_p2 with SafeSyncLock made of GateOps.pml
  sym_safe_p2 .. sym_safe_p5 the safety search of 2..5 pairs modulo the order
                             of the pairs (-DSYMMETRY); sym_plain_freeze_p2
                             and sym_mutation_* must still fail that way
  gate_protocol[_spurious]   GateProtocol.pml: the gate alone (with spurious
                             wake-ups): mutual exclusion, nobody asleep on an
                             open gate, every acquirer gets through
  gate_protocol_w4, _w5      the same with 4 and 5 waiters, one round each
                             (w5: label model-long, safety only)
  gate_no_recheck_harmless   the gate without the re-check after announcing
                             still passes: futex_wait's own check suffices
  answer_protocol[_spurious] AnswerProtocol.pml: a request's answer and the
                             worker's wait for it (with spurious wake-ups):
                             no worker asleep on an answer that came, every
                             answer seen; answer_no_recheck_harmless without
                             the look after announcing; answer_store_buffer
                             with the worker's stores in an x86 store buffer,
                             and mutation_answer_plain_store with the answer
                             a plain (buffered) store, which must fail
  list_*                     the same checks with -DLIST_QUEUE, the queue as
                             the code keeps it: a list pushed onto with one
                             compare-exchange, taken with one exchange and
                             reversed (plain freeze, livelock, safe 1..3
                             pairs, the mixed freezes); mutation_list_lose
                             (the take as a load and a store) and
                             mutation_list_no_reverse must fail
  baton_protocol[_spurious]  BatonProtocol.pml: the answer as the code now
                             gives it, a one-word baton posted by one
                             exchange; mutation_baton_plain_store and
                             mutation_baton_load_then_post must fail
  mixed_freeze               one plain and one safe pair: SPIN must find a
                             safe request stuck with a plain one behind it
  mixed_freeze_two_clicks[_safe_first]  the same from two clicks, the second
                             click's handler run from the message loop
  chain_freeze_c3            three safe threads, each method waiting for the
                             next: SPIN must find WaitFor(C1) inside C1's own
                             method
  sym_rename_3cycle          the renaming of -DSYMMETRY on one state of three
                             pairs in a 3-cycle (CanonTest.pml);
                             mutation_sym_inverse_rename must fail it
  sym_orbits_p2,             the guard on -DSYMMETRY (orbit_check.py): the
  sym_orbits_plain_p2        reduced search and the search without renaming
                             reach the same states modulo the order of the
                             pairs; mutation_sym_* must fail it
  sym_safe_p2_blocking ..    liveness modulo the order of the pairs, as
  sym_safe_p5_blocking       safe_p4_blocking (p5: label model-long)
  mutation_*                 broken variants: each must be rejected with the
                             error named in check_table()

Usage:
    check_model.py CHECK BUILD_DIR [--spin PATH] [--cc PATH] [--schedule-out FILE]
    check_model.py all BUILD_DIR          (every check, one after another)
    check_model.py --list

Nothing is written outside BUILD_DIR (and --schedule-out, if given).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True      # nothing goes into the source tree
sys.path.insert(0, HERE)
import trail_schedule  # noqa: E402
import orbit_check  # noqa: E402

MODEL = "SyncProtocols.pml"
GATE_MODEL = "GateProtocol.pml"
ANSWER_MODEL = "AnswerProtocol.pml"
BATON_MODEL = "BatonProtocol.pml"
# A depth far beyond any run of the model (a few hundred steps at 3 pairs);
# pan reports when it is too small, and that fails the check.
MAX_DEPTH = "-m1000000"
# Every verifier stops at this much memory (MB), unless its check says otherwise, rather than
# take the machine's: pan then reports "out of memory", and the check fails as incomplete.
MEMLIM = 5000

# the CTest label of the five pairs' search (sym_safe_p5)
SYM_P5_LABEL = "model-long"

# kinds of expected verdicts of the safety search
OK = "no error"
FREEZE = "invalid end state with the main thread blocked in WaitFor"
STUCK = "invalid end state (a request that nobody will run)"
WRONG_CALL = "assertion: the call started is not the one queued"
ASSERT = "assertion violated"
# ... and of the liveness search
CYCLE = "acceptance cycle (a run in which not every pair ends)"


# the assertions that say the gate holds one safe request at a time, and that
# the call started is the one queued (as SPIN prints them)
GATE_ASSERTS = ["(qlen==0)", "(fr[depth].count<=1)", "(fr[depth].method==fr[depth].batch[fr[depth].pos])"]


def check(defines, safety=OK, liveness=None, **extra):
    """One check: the -D switches, the verdict expected from the safety
    search and from the liveness search (None: not run). Options:
      reason     for FREEZE and STUCK: why the awaited request never runs
                 (see trail_schedule.Schedule.freeze_reason)
      asserts    for ASSERT: the assertions (text as SPIN prints it) of
                 which one must fail
      fair       the liveness search under weak fairness (default True)
      timeout    model WaitFor's time-out in the safety search as well
      liveness_timeout  model it in the liveness search (default True)
      cycle_event  an event that the cycle of a CYCLE trail must contain
      model      the model file (default SyncProtocols.pml)
      ltl        the LTL property of the liveness search
      reach      the safety search must reach every statement (default: True
                 for an OK verdict)
      label      the CTest label (default "model"), for CMakeLists.txt
      cflags     more flags for the verifier's compiler
      pan_flags  more flags for the safety search
      live_flags more flags for the liveness search
      endless    processes whose end is never reached, by design (Main's
                 always; with -DSYMMETRY the workers' loops as well)
      memlim     the verifier's memory limit in MB (default MEMLIM)
      schedule   render an error trail as a schedule (default True; with
                 -DSYMMETRY the pairs are renamed along the trail, so no)"""
    c = dict(defines=defines, safety=safety, liveness=liveness, fair=True, timeout=False,
             cycle_event=None, model=MODEL, ltl="pairs_end", reach=(safety == OK), cflags=[],
             pan_flags=[], live_flags=[], liveness_timeout=True, endless=(), schedule=True, memlim=MEMLIM)
    c.update(extra)
    return c


def check_table():
    checks = {
        # the awaited target's request is held, not started, in a batch taken earlier
        "plain_freeze_p2": check(["PAIRS=2"], FREEZE, reason="held"),
        # with WaitFor's time-out the same freeze never blocks the main thread
        "plain_livelock_p2": check(["PAIRS=2"], OK, CYCLE, timeout=True, reach=False,
                                   cycle_event="WAITFOR_TIMEOUT"),
        # the awaited target cannot even queue: the gate stays closed
        "mutation_worker_opens": check(["SAFE", "MUT_WORKER_OPENS", "PAIRS=2"], FREEZE, reason="gate"),
        "mutation_open_after_call": check(["SAFE", "MUT_OPEN_AFTER_CALL", "PAIRS=2"], FREEZE, reason="gate"),
        "mutation_read_after_open": check(["SAFE", "MUT_READ_AFTER_OPEN", "PAIRS=2"], WRONG_CALL),
        # faults of the platform layer under the safe protocol
        "mutation_waitfor_no_service": check(["SAFE", "MUT_WAITFOR_NO_SERVICE", "PAIRS=1"], FREEZE,
                                             reason="queued"),
        "mutation_reset_after_take": check(["SAFE", "MUT_RESET_AFTER_TAKE", "PAIRS=2"], FREEZE,
                                           reason="queued"),
        "mutation_event_before_append": check(["SAFE", "MUT_EVENT_BEFORE_APPEND", "PAIRS=1"], STUCK,
                                              reason=("asleep", "queued")),
        "mutation_no_wakeup": check(["SAFE", "MUT_NO_WAKEUP", "PAIRS=1"], STUCK, reason=("asleep",)),
        "mutation_queue_before_gate": check(["SAFE", "MUT_QUEUE_BEFORE_GATE", "PAIRS=2"], ASSERT,
                                            asserts=GATE_ASSERTS),
        "mutation_open_after_queue": check(["SAFE", "MUT_OPEN_AFTER_QUEUE", "PAIRS=2"], ASSERT,
                                           asserts=GATE_ASSERTS),
        # one plain and one safe pair in one click: a plain request held behind a
        # started safe one freezes the safe pair too (-E: the plain pair's own
        # freezes are not what this check looks for)
        "mixed_freeze": check(["MIXED"], ASSERT, asserts=["(safeAheadOfPlain==0)"], pan_flags=["-E"],
                              reason="held"),
        # the same as the program makes it: two clicks, the second click's handler run from
        # the message loop; either button first
        "mixed_freeze_two_clicks": check(["MIXED", "TWO_CLICKS"], ASSERT, asserts=["(safeAheadOfPlain==0)"],
                                         pan_flags=["-E"], reason="held"),
        "mixed_freeze_two_clicks_safe_first": check(["MIXED", "TWO_CLICKS", "SAFE_FIRST"], ASSERT,
                                                    asserts=["(safeAheadOfPlain==0)"], pan_flags=["-E"],
                                                    reason="held"),
        # three safe threads, each method waiting for the next thread: C0's
        # WaitFor(C1) can run inside C1's own method
        "chain_freeze_c3": check(["SAFE", "CHAIN=3"], FREEZE, reason="below"),
        # the gate's own protocol: mutual exclusion, nobody asleep on an open
        # gate, every acquirer gets through
        "gate_protocol": check([], OK, OK, model=GATE_MODEL, ltl="all_through"),
        "gate_protocol_spurious": check(["SPURIOUS_WAKEUPS"], OK, OK, model=GATE_MODEL, ltl="all_through"),
        # each holder opens the gate itself, as a lock's owner would
        "gate_protocol_self_release": check(["SELF_RELEASE"], OK, OK, model=GATE_MODEL, ltl="all_through"),
        # more waiters than three, one round each: four in the default run, five as a long check
        "gate_protocol_w4": check(["WAITERS=4", "ROUNDS=1"], OK, OK, model=GATE_MODEL, ltl="all_through"),
        "gate_protocol_w5": check(["WAITERS=5", "ROUNDS=1"], OK, None, model=GATE_MODEL, cflags=["-DCOLLAPSE"],
                                  label="model-long"),
        # without the re-check after announcing, futex_wait's own check of W
        # still keeps the wake-up: the re-check only saves a futex call
        "gate_no_recheck_harmless": check(["MUT_GATE_NO_RECHECK"], OK, OK, model=GATE_MODEL,
                                          ltl="all_through"),
        # Release reads the counters before it opens the word: a wake-up is lost
        # (shown with the releaser; with SELF_RELEASE as well, by hand)
        "mutation_gate_load_before_store": check(["MUT_GATE_LOAD_BEFORE_STORE", "WAITERS=2", "ROUNDS=1"],
                                                 ASSERT, model=GATE_MODEL,
                                                 asserts=["((W==1)||(nAsleep==0))"]),
        # Release opens the word with a release store on x86: the store waits in the store
        # buffer while Release reads the counters, a waiter announces, still reads the word
        # closed and sleeps, and nobody wakes it (the code's seq_cst store is gate_protocol)
        "mutation_gate_store_buffer": check(["MUT_GATE_RELEASE_STORE", "WAITERS=2", "ROUNDS=1"],
                                            ASSERT, model=GATE_MODEL, asserts=["((W==1)||(nAsleep==0))"]),
        # ... and as SafeSyncLock of the safe protocol: a worker sleeps on the
        # open gate while WaitFor waits for it
        "mutation_futex_gate_load_before_store": check(["SAFE", "FUTEX_GATE", "MUT_GATE_LOAD_BEFORE_STORE",
                                                        "PAIRS=1"], FREEZE, reason="gate"),
        # the answer of a request and the worker's wait for it: the main thread
        # wakes the worker only when it announced itself as a sleeper
        "answer_protocol": check([], OK, OK, model=ANSWER_MODEL, ltl="all_seen"),
        "answer_protocol_spurious": check(["SPURIOUS_WAKEUPS"], OK, OK, model=ANSWER_MODEL,
                                          ltl="all_seen"),
        # without the look after announcing, futex_wait's own look at the
        # answers still keeps the wake-up: the look only saves a futex call
        "answer_no_recheck_harmless": check(["MUT_ANSWER_NO_RECHECK"], OK, OK, model=ANSWER_MODEL,
                                            ltl="all_seen"),
        # the main thread looks for the announcement before it answers: the
        # worker sleeps on an answer that came
        "mutation_answer_look_first": check(["MUT_ANSWER_LOOK_FIRST"], ASSERT, model=ANSWER_MODEL,
                                            asserts=["(seen=="]),
        # x86 store buffers: the worker's stores to the announcement wait in its buffer, and the
        # answer, a locked read-modify-write, still wakes every sleeper it must
        "answer_store_buffer": check(["STORE_BUFFER"], OK, OK, model=ANSWER_MODEL, ltl="all_seen",
                                     endless=("Drain",)),
        # ... but the answer as a plain store of Answers waits in the main thread's buffer while
        # it reads the announcement: the worker sleeps on an answer that came
        "mutation_answer_plain_store": check(["STORE_BUFFER", "MUT_ANSWER_PLAIN_STORE"], ASSERT,
                                             model=ANSWER_MODEL, asserts=["(seen=="]),
        # the queue as a list pushed onto by compare-exchange and taken by one exchange, then
        # reversed: the same batches, nested passes and held request as the array queue
        "list_plain_freeze_p2": check(["LIST_QUEUE", "PAIRS=2"], FREEZE, reason="held"),
        "list_plain_livelock_p2": check(["LIST_QUEUE", "PAIRS=2"], OK, CYCLE, timeout=True, reach=False,
                                        cycle_event="WAITFOR_TIMEOUT"),
        # (one safe request at a time: every safe push finds the list empty, so the branch of a
        # push onto a non-empty list is never reached there; the plain checks reach it)
        "list_safe_p1": check(["LIST_QUEUE", "SAFE", "PAIRS=1"], OK, OK, reach=False),
        "list_safe_p2": check(["LIST_QUEUE", "SAFE", "PAIRS=2"], OK, OK, reach=False),
        "list_safe_p3": check(["LIST_QUEUE", "SAFE", "PAIRS=3"], OK, None, reach=False,
                              cflags=["-DCOLLAPSE"]),
        "list_mixed_freeze": check(["LIST_QUEUE", "MIXED"], ASSERT, asserts=["(safeAheadOfPlain==0)"],
                                   pan_flags=["-E"], reason="held"),
        "list_mixed_freeze_two_clicks": check(["LIST_QUEUE", "MIXED", "TWO_CLICKS"], ASSERT,
                                              asserts=["(safeAheadOfPlain==0)"], pan_flags=["-E"],
                                              reason="held"),
        # the take as a load and a store instead of one exchange: a request pushed between is lost
        "mutation_list_lose": check(["LIST_QUEUE", "MUT_LIST_LOSE", "PAIRS=2"], ASSERT,
                                    asserts=["((takenCount+qlen)==queuedCount)"], pan_flags=["-E"]),
        # the batch in the order of the walk from the head: newest first
        "mutation_list_no_reverse": check(["LIST_QUEUE", "MUT_LIST_NO_REVERSE", "PAIRS=2"], ASSERT,
                                          asserts=["arrival[fr[depth].batch[(k-1)]]<arrival[fr[depth].batch[k]]"],
                                          pan_flags=["-E"]),
        # the answer as the code now gives it: a one-word baton in the request, posted with one
        # exchange; the worker says it sleeps with a compare-exchange
        "baton_protocol": check([], OK, OK, model=BATON_MODEL, ltl="all_seen"),
        "baton_protocol_spurious": check(["SPURIOUS_WAKEUPS"], OK, OK, model=BATON_MODEL, ltl="all_seen"),
        "mutation_baton_plain_store": check(["MUT_BATON_PLAIN_STORE"], ASSERT, model=BATON_MODEL,
                                            asserts=["(seen=="]),
        "mutation_baton_load_then_post": check(["MUT_BATON_LOAD_THEN_POST"], ASSERT, model=BATON_MODEL,
                                               asserts=["(seen=="]),
        # no fairness: the main thread may time out in WaitFor for ever
        "safe_p2_unfair": check(["SAFE", "PAIRS=2"], None, CYCLE, fair=False,
                                cycle_event="WAITFOR_TIMEOUT"),
    }
    for pairs in (1, 2, 3):
        checks["safe_p%d" % pairs] = check(["SAFE", "PAIRS=%d" % pairs], OK, OK)
    # four pairs: 44 M states, so the states are stored compressed (-DCOLLAPSE,
    # lossless); the safety search is a default check, the liveness search a
    # long one
    checks["safe_p4"] = check(["SAFE", "PAIRS=4"], OK, None, cflags=["-DCOLLAPSE"])
    # The direct liveness search of four pairs (pan -a -f with the time-out)
    # needs more than 5 GB. Instead, without the time-out and without
    # fairness: every run ends (no cycle at all before every pair has ended),
    # which with safe_p4 (no invalid end state) gives pairs_end under weak
    # fairness with the time-out; docs/model.md has the argument, and
    # safe_p3_blocking shows the two ways agree at three pairs.
    for pairs in (3, 4):
        checks["safe_p%d_blocking" % pairs] = check(["SAFE", "PAIRS=%d" % pairs], None, OK, fair=False,
                                                   liveness_timeout=False, cflags=["-DCOLLAPSE"],
                                                   label="model" if pairs < 4 else "model-long")
    # SafeSyncLock as the word-and-futex protocol of GateOps.pml
    # (9.7 M states at two pairs, against 30 000 with the one-step gate: three
    # pairs do not fit)
    checks["safe_p2_futex_gate"] = check(["SAFE", "FUTEX_GATE", "PAIRS=2"], OK, OK, cflags=["-DCOLLAPSE"])
    # every folded step split up again: the same verdict, so folding hid nothing
    checks["safe_p2_fine_steps"] = check(["SAFE", "FINE_STEPS", "PAIRS=2"], OK, OK)
    # the symmetry reduction: the same safety searches modulo the order of the
    # pairs, the same verdicts (and a freeze is Stalemate's assertion there)
    sym = dict(endless=("Target", "Source"), schedule=False)
    for pairs in (2, 3, 4, 5):
        checks["sym_safe_p%d" % pairs] = check(["SAFE", "SYMMETRY", "PAIRS=%d" % pairs], OK, None,
                                               cflags=["-DCOLLAPSE"] if pairs >= 4 else [],
                                               pan_flags=["-w25"] if pairs >= 5 else [],
                                               memlim=5800 if pairs >= 5 else MEMLIM,
                                               label="model" if pairs < 5 else SYM_P5_LABEL, **sym)
    # liveness modulo the order of the pairs, the way safe_p4_blocking does it: without the
    # time-out and without fairness, every run ends. A cycle, and a state with no way on, is
    # carried by a renaming to one of the same kind, so the reduced search finds one exactly
    # when the full one does; weak fairness is not carried (it names processes), hence no -f.
    for pairs in (2, 3, 5):
        checks["sym_safe_p%d_blocking" % pairs] = check(
            ["SAFE", "SYMMETRY", "PAIRS=%d" % pairs], None, OK, fair=False, liveness_timeout=False,
            cflags=["-DCOLLAPSE"], live_flags=["-w26"] if pairs >= 5 else [],
            memlim=7200 if pairs >= 5 else MEMLIM,
            label="model" if pairs < 5 else SYM_P5_LABEL, **sym)
    # the guard on the reduction: the reduced search and the search without renaming reach
    # the same orbits (orbit_check.py); a new worker-number variable that canon() does not
    # rename, or that has no orbit role, must fail it
    checks["sym_orbits_p2"] = check(["SAFE"], None, orbit=(2, None))
    checks["sym_orbits_plain_p2"] = check([], None, orbit=(2, None), pan_flags=["-A", "-E"])
    checks["mutation_sym_forget_rename"] = check(["SAFE", "MUT_SYM_NEW_WORKER_VAR", "MUT_SYM_FORGET_RENAME"],
                                                 None, orbit=(2, "different orbits"))
    checks["mutation_sym_unlisted_var"] = check(["SAFE", "MUT_SYM_UNLISTED_VAR"], None,
                                                orbit=(2, "no orbit role (say in the model's 'orbit roles' comment whether each is "
                                                           "indexed by a worker number, holds one, or neither): firstQueued"))
    # the renaming itself on a state of three pairs whose order is a 3-cycle (CanonTest.pml): what
    # the guard at two pairs cannot see, where every permutation is its own inverse
    canon_test = ["SAFE", "SYMMETRY", "PAIRS=3", "CANON_TEST"]
    checks["sym_rename_3cycle"] = check(canon_test, OK, None, model="CanonTest.pml", reach=False)
    checks["mutation_sym_inverse_rename"] = check(canon_test + ["MUT_SYM_INVERSE_PERM"], ASSERT, None,
                                                  model="CanonTest.pml", asserts=["(wpc[1]=="])
    stalemate = ["(nEnded==", "(nFreed=="]
    checks["sym_plain_freeze_p2"] = check(["SYMMETRY", "PAIRS=2"], ASSERT, asserts=stalemate, **sym)
    checks["sym_mutation_open_after_call"] = check(["SAFE", "SYMMETRY", "MUT_OPEN_AFTER_CALL", "PAIRS=2"],
                                                   ASSERT, asserts=stalemate, **sym)
    checks["sym_mutation_read_after_open"] = check(["SAFE", "SYMMETRY", "MUT_READ_AFTER_OPEN", "PAIRS=2"],
                                                   WRONG_CALL, **sym)
    checks["sym_mutation_reset_after_take"] = check(["SAFE", "SYMMETRY", "MUT_RESET_AFTER_TAKE", "PAIRS=2"],
                                                    ASSERT, asserts=stalemate, **sym)
    checks["sym_mutation_event_before_append"] = check(["SAFE", "SYMMETRY", "MUT_EVENT_BEFORE_APPEND",
                                                        "PAIRS=1"], ASSERT, asserts=stalemate, **sym)
    checks["sym_mutation_no_wakeup"] = check(["SAFE", "SYMMETRY", "MUT_NO_WAKEUP", "PAIRS=1"],
                                             ASSERT, asserts=stalemate, **sym)
    return checks


def run(cmd, cwd, log):
    """Runs cmd in cwd, appends its output to log, returns (rc, output)."""
    result = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    output = result.stdout + result.stderr
    with open(log, "a") as f:
        f.write("$ %s\n%s\n" % (" ".join(cmd), output))
    return result.returncode, output


def number(pattern, text, default=None):
    m = re.search(pattern, text)
    return float(m.group(1)) if m else default


class Failure(Exception):
    pass


def build_pan(workdir, model, defines, cflags, name, spin, cc, log):
    """spin -a into workdir, then cc pan.c -> name."""
    rc, out = run([spin] + ["-D" + d for d in defines] + ["-a", model], workdir, log)
    if rc != 0 or not os.path.exists(os.path.join(workdir, "pan.c")):
        raise Failure("spin -a failed:\n" + out)
    rc, out = run([cc, "-O2", "-w"] + cflags + ["-o", name, "pan.c"], workdir, log)
    if rc != 0:
        raise Failure("compiling pan.c failed:\n" + out)


def pan_summary(out):
    """The numbers of a pan run. A run that found no error must have
    searched everything; one that found an error stops early by design."""
    errors = number(r"errors: (\d+)", out)
    if errors is None:
        raise Failure("no verdict in pan's output:\n" + out[-3000:])
    incomplete = ["max search depth too small", "out of memory", "pan: error", "aborting"]
    if not errors:
        incomplete.append("Search not completed")
    for bad in incomplete:
        if bad in out:
            raise Failure("the search did not complete (%s):\n%s" % (bad, out[-3000:]))
    return dict(errors=int(errors),
                stored=number(r"([\d.e+]+) states, stored", out, 0),
                visited=number(r"states, stored \(([\d.e+]+) visited\)", out),
                transitions=number(r"([\d.e+]+) transitions", out, 0),
                depth=number(r"depth reached (\d+)", out, 0),
                seconds=number(r"pan: elapsed time ([\d.e+]+) seconds", out, 0.0))


def describe(run_name, s, wall):
    visited = " (%d visited)" % s["visited"] if s["visited"] else ""
    return ("  %-9s %d states stored%s, %d transitions, depth %d, pan %.2f s (%.2f s wall), "
            "errors: %d"
            % (run_name, s["stored"], visited, s["transitions"], s["depth"], s["seconds"], wall, s["errors"]))


def check_reached(out, endless=()):
    """Every statement of every process is reached, except the end of Main,
    which never returns from its message loop (and of the gate check's
    Releaser, which waits for the next holder for ever): a
    property that holds because part of the model can never run proves
    nothing about that part."""
    unreached = []
    current = None
    for line in out.splitlines():
        m = re.match(r"unreached in (proctype|claim) (\w+)", line)
        if m:
            current = m.group(2) if m.group(1) == "proctype" else None
            continue
        m = re.match(r"\s+\S+:(\d+), state \d+, \"(.*)\"", line)
        if m and current is not None:
            if not (current in ("Main", "Releaser") + tuple(endless) and m.group(2) == "-end-"):
                unreached.append("%s line %s: %s" % (current, m.group(1), m.group(2)))
    if unreached:
        raise Failure("statements never reached:\n  " + "\n  ".join(unreached))


def safety_run(workdir, model, defines, cflags, pan_flags, spin, cc, log, want_error):
    """Exhaustive search for invalid end states and assertion violations.
    When an error is expected, -i looks for the shortest trail to one."""
    cflags = ["-DSAFETY", "-DNOCLAIM"] + cflags + (["-DREACH"] if want_error else [])
    build_pan(workdir, model, defines, cflags, "pan_safety", spin, cc, log)
    args = ["./pan_safety", MAX_DEPTH] + pan_flags + (["-i"] if want_error else [])
    start = time.time()
    _, out = run(args, workdir, log)
    return out, time.time() - start


def liveness_run(workdir, model, defines, cflags, ltl, fair, spin, cc, log, live_flags=()):
    """An LTL property, under weak fairness when fair is set."""
    build_pan(workdir, model, defines, ["-DNFAIR=3"] + cflags, "pan_liveness", spin, cc, log)
    start = time.time()
    _, out = run(["./pan_liveness", MAX_DEPTH, "-a"] + (["-f"] if fair else []) + list(live_flags) + ["-N", ltl],
                 workdir, log)
    return out, time.time() - start


def prepare(name, build_dir):
    workdir = os.path.join(os.path.abspath(build_dir), name)
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    for f in os.listdir(HERE):
        if f.endswith(".pml"):
            shutil.copy(os.path.join(HERE, f), workdir)
    return workdir


def judge_error(name, c, out, s, workdir, defines, spin, schedule_out):
    """The safety search found an error: it must be the expected one; a
    trail of SyncProtocols.pml is rendered as a schedule."""
    expect = c["safety"]
    errors = re.findall(r"pan:\d+: (.*?) \(at depth (\d+)\)", out)
    if not s["errors"] or not errors:
        raise Failure("SPIN found no error, but this check needs one:\n" + out[-3000:])
    kind, depth = errors[-1]
    if expect in (FREEZE, STUCK) and kind != "invalid end state":
        raise Failure("expected an invalid end state, SPIN reported: " + kind)
    if expect == WRONG_CALL and not (kind.startswith("assertion violated")
                                     and "method==" in kind.replace(" ", "")):
        raise Failure("expected the copied-method assertion to fail, SPIN reported: " + kind)
    if expect == ASSERT:
        said = kind.replace(" ", "")
        if not kind.startswith("assertion violated") or \
                not any(a.replace(" ", "") in said for a in c["asserts"]):
            raise Failure("expected one of the assertions %s to fail, SPIN reported: %s"
                          % (c["asserts"], kind))
    if c["model"] != MODEL or not c["schedule"]:
        print("  SPIN: %s at depth %s" % (kind, depth))
        return kind
    model = os.path.join(workdir, c["model"])
    text = trail_schedule.replay(model, defines, spin)
    with open(os.path.join(workdir, "replay.txt"), "w") as f:
        f.write(text)
    events, final, steps = trail_schedule.parse_replay(text)
    in_waitfor = trail_schedule.main_blocked_in_waitfor(final, model)
    if expect == FREEZE and not in_waitfor:
        raise Failure("the invalid end state does not have the main thread in WaitFor: %r" % final)
    title = ("Schedule of SPIN's shortest trail to the error in model.%s\n"
             "(model/check_model.py %s BUILD_DIR: spin %s -a, pan -i, spin -t -p)\n"
             "SPIN: %s at depth %s"
             % (name, name, " ".join("-D" + d for d in defines), kind, depth))
    schedule, follower = trail_schedule.render(events, in_waitfor, defines, title)
    reasons = c["reason"] if isinstance(c.get("reason"), tuple) else (c.get("reason"),)
    if "reason" in c and follower.freeze_reason(in_waitfor) not in reasons:
        raise Failure("the freeze is not the expected one (%s); schedule:\n%s" % (c["reason"], schedule))
    with open(os.path.join(workdir, "schedule.txt"), "w") as f:
        f.write(schedule)
    if schedule_out:
        with open(schedule_out, "w") as f:
            f.write(schedule)
    print()
    print(schedule)
    return "%s (trail of %s steps)" % (kind, steps)


def judge_cycle(c, out, workdir, defines, spin):
    """The liveness search found the expected acceptance cycle; when the
    check names an event, the cycle itself must contain it."""
    if "acceptance cycle" not in out:
        raise Failure("expected an acceptance cycle, pan reported:\n" + out[-3000:])
    if c["cycle_event"] is None:
        return
    text = trail_schedule.replay(os.path.join(workdir, c["model"]), defines, spin)
    with open(os.path.join(workdir, "replay.txt"), "w") as f:
        f.write(text)
    if "START OF CYCLE" not in text:
        raise Failure("the replay shows no cycle:\n" + text[-2000:])
    cycle = text[text.index("START OF CYCLE"):]
    if "@@ " + c["cycle_event"] not in cycle:
        raise Failure("the cycle does not contain %s:\n%s" % (c["cycle_event"], cycle[-2000:]))
    print("  the cycle repeats %s for ever" % c["cycle_event"])


def run_check(name, build_dir, spin, cc, schedule_out=None):
    c = check_table()[name]
    defines = c["defines"]
    workdir = prepare(name, build_dir)
    log = os.path.join(workdir, "spin.log")
    print("model.%s: %s with %s; expected: %s%s"
          % (name, c["model"], " ".join("-D" + d for d in defines),
             c["safety"] or "safety search not run",
             "" if c["liveness"] is None else "; liveness (%s fairness): %s"
             % ("weak" if c["fair"] else "no", c["liveness"])))
    started = time.time()
    said = []

    if c.get("orbit"):
        pairs, must_fail = c["orbit"]
        try:
            figures = orbit_check.compare(workdir, spin, cc, defines, pairs, log, c["pan_flags"])
        except orbit_check.OrbitFailure as e:
            if must_fail and must_fail in str(e):
                print("  verdict: the orbit check fails, as it must: %s" % str(e)[:300])
                return
            raise Failure("orbit check: %s" % e)
        if must_fail:
            raise Failure("the orbit check passed, but this check needs it to fail (%s): %s"
                          % (must_fail, figures))
        print("  verdict: " + figures)
        print("  total %.1f s" % (time.time() - started))
        return

    if c["safety"] is not None:
        sdefines = defines + (["WAITFOR_TIMEOUT"] if c["timeout"] else [])
        out, wall = safety_run(workdir, c["model"], sdefines, c["cflags"] + ["-DMEMLIM=%d" % c["memlim"]],
                               c["pan_flags"], spin, cc, log,
                               want_error=(c["safety"] != OK))
        s = pan_summary(out)
        print(describe("safety", s, wall))
        if c["safety"] == OK:
            if s["errors"]:
                errors = re.findall(r"pan:\d+: (.*?) \(at depth (\d+)\)", out)
                raise Failure("SPIN found an error: %s\n%s" % (errors[-1][0] if errors else "?", out[-3000:]))
            if c["reach"]:
                check_reached(out, c["endless"])
            said.append("no invalid end state, no assertion violated" +
                        (", every statement reached" if c["reach"] else ""))
        else:
            said.append("SPIN reports the expected error: " +
                        judge_error(name, c, out, s, workdir, sdefines, spin, schedule_out))

    if c["liveness"] is not None:
        ldefines = defines + (["WAITFOR_TIMEOUT"] if c["model"] == MODEL and c["liveness_timeout"] else [])
        out, wall = liveness_run(workdir, c["model"], ldefines, c["cflags"] + ["-DMEMLIM=%d" % c["memlim"]],
                                 c["ltl"], c["fair"], spin, cc, log, c["live_flags"])
        s = pan_summary(out)
        print(describe("liveness", s, wall))
        if c["liveness"] == OK:
            if s["errors"]:
                raise Failure("%s violated (a run that does not end):\n%s" % (c["ltl"], out[-3000:]))
            said.append("%s holds %s" % (c["ltl"], "under weak fairness" if c["fair"] else
                                         "without fairness (so every run ends)"))
        else:
            if not s["errors"]:
                raise Failure("%s holds, but this check needs a cycle that breaks it" % c["ltl"])
            judge_cycle(c, out, workdir, ldefines, spin)
            said.append("%s fails %s, as it must" % (c["ltl"], "under weak fairness" if c["fair"]
                                                          else "without fairness"))
    print("  verdict: " + "; ".join(said))
    print("  total %.1f s, with spin -a, cc and replays" % (time.time() - started))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check", nargs="?", help="a check name, or 'all'")
    parser.add_argument("build_dir", nargs="?", help="scratch directory for the verifiers")
    parser.add_argument("--spin", default=shutil.which("spin") or "spin")
    parser.add_argument("--cc", default=shutil.which("cc") or shutil.which("gcc") or "cc")
    parser.add_argument("--schedule-out", help="write the readable schedule of an error trail here")
    parser.add_argument("--list", action="store_true", help="list the checks")
    parser.add_argument("--labels", action="store_true",
                        help="list the checks with their CTest labels (for CMakeLists.txt)")
    args = parser.parse_args(argv)
    if args.list:
        print("\n".join(sorted(check_table())))
        return 0
    if args.labels:
        print("\n".join("%s %s" % (n, c.get("label", "model")) for n, c in sorted(check_table().items())))
        return 0
    if not args.check or not args.build_dir:
        parser.error("give CHECK and BUILD_DIR")
    for tool, path in (("spin", args.spin), ("C compiler", args.cc)):
        if not shutil.which(path):
            print("FAIL: %s not found (%s); the model cannot be checked" % (tool, path))
            return 2
    names = sorted(check_table()) if args.check == "all" else [args.check]
    for name in names:
        if name not in check_table():
            parser.error("unknown check %r; --list shows them" % name)
    failed = []
    for name in names:
        try:
            run_check(name, args.build_dir, args.spin, args.cc, args.schedule_out)
            print("PASS model.%s\n" % name)
        except Failure as e:
            print("FAIL model.%s: %s\n" % (name, e))
            failed.append(name)
    if failed:
        print("failed: " + ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
