#!/usr/bin/env python3
"""The safe protocol with any number of pairs: an inductive invariant and a
termination measure, checked by z3.

SPIN searches a fixed number of pairs. This script states the safe protocol of
SyncProtocols.pml (-DSAFE, the one-step gate, WaitFor without its time-out) as
a transition system whose number of pairs N is a free symbol, and has z3 prove,
for every N >= 1:

  1. INIT:        the initial state satisfies the invariant Inv;
  2. STEP:        every step from a state that satisfies Inv leads to one that
                  satisfies Inv (checked per step and per conjunct); Inv holds
                  no error, so the model's assertions never fail: the queue is
                  empty when a worker queues, the copied method is the queued
                  one, the gate is closed when the main thread opens it, a
                  target is freed once;
  3. NO DEAD END: in a state that satisfies Inv, some step can be taken unless
                  every pair has ended (every thread ended, every target freed);
  4. PROGRESS:    every worker step raises that worker's progress counter
                  (which is at most 7) and no other, and the click handler's
                  steps make the workers one by one, 2N of them; every other
                  step of the main thread lowers a lexicographic measure of
                  the main thread's own state (wake-up message, synchronize
                  event, queue, last-pass count, place in the loop, depth of
                  nesting, progress in the top pass), a well-founded order.

From 4, a run has at most 7*2N worker steps and 2N+1 click steps, and
between them only finitely many main steps: every run is finite. From 3, the
state it ends in has every pair ended. So every run of the blocking model ends
with every pair ended, for every N; with WaitFor's time-out and weak fairness
the same follows as for four pairs in docs/model.md (the time-out is a
self-loop in states where, by 3, a worker can move).

Usage: pairs_any_n.py [--verbose]      exits 0 when every obligation is proved
       pairs_any_n.py --mutant NAME      exits 0 when the broken variant NAME (no_gate:
                                         a worker does not wait for the gate; no_wakeup:
                                         no wake-up message; waitfor_no_service: WaitFor on
                                         the main thread runs no passes) is refuted by a
                                         concrete counterexample: z3's model of the obligation
                                         its fault breaks, or a bad state that the variant's
                                         encoding reaches at 1 or 2 pairs (encoding_states.py);
                                         "unknown" from z3 refutes nothing. The variant
                                         "unchanged" is the protocol itself, which no check
                                         may refute
       --z3-timeout-ms MS                each query's time limit (default 120000, 10000 for a
                                         variant)
"""

import sys
import time

try:
    import z3
except ImportError:
    # Debian's python3-z3 lives in the system's dist-packages; a Python from
    # elsewhere on the path may not look there
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import z3
    except ImportError:
        print("FAIL: the z3 Python module is not installed (Debian: apt-get install python3-z3)")
        sys.exit(2)

I, B = z3.IntSort(), z3.BoolSort()

# the main thread's place: click handler, about to start a loop-level pass, a
# pass about to take the queue, a pass running its batch, the idle check after
# a loop-level pass, asleep in the message loop
CLICK, TURN, TAKE, LOOP, AFTER, SLEEP = range(6)
# a frame's request: not started, inside WaitFor, PendingMethod copied
NS, IW, COPIED = 0, 1, 2
# a worker's progress: not made, take the gate, store PendingMethod, append
# the request, set the event and post, blocked until released, (target) signal
# the handle, ended
W_NONE, W_ACQUIRE, W_STORE, W_APPEND, W_SETEVENT, W_RETURN, W_END, W_DONE = range(8)
# where a worker's request is: none yet, in the queue, in a frame's batch, run
R_NONE, R_QUEUED, R_TAKEN, R_DONE = range(4)

SCALARS = dict(mi=I, mpc=I, depth=I, ran=I, q=I, pending=I, gh=I, gateOpen=B, syncEvent=B,
               wakeMsg=B, err=B)
ARRAYS = dict(wpc=I, st=I, where=I, fbm=I, fcount=I, fpos=I, fphase=I, fmethod=I,
              released=B, ended=B, freedT=B)

N = z3.Int("N")


def state(tag):
    s = {k: z3.Const(k + tag, v) for k, v in SCALARS.items()}
    s.update({k: z3.Array(k + tag, I, v) for k, v in ARRAYS.items()})
    return s


def in_w(w):
    return z3.And(w >= 1, w <= 2 * N)


def odd(w):
    return w % 2 == 1


def even(w):
    return w % 2 == 0


def same(s, t, changed):
    return z3.And([t[k] == s[k] for k in s if k not in changed])


STEP_NODES = set()


def step(s, t, **new):
    """t is s with the given variables replaced: a total function of s, so a step whose guard
    holds can always be taken. Each step below is And(guard..., step(...))."""
    node = z3.And(same(s, t, new), *[t[k] == v for k, v in new.items()])
    STEP_NODES.add(node.get_id())
    return node


def guard_of(rel):
    """the guard of a step: its conjuncts but the last, which is the update"""
    parts = rel.children()
    assert parts and parts[-1].get_id() in STEP_NODES, "a step must end with step(...)"
    return z3.And(*parts[:-1])


def cleared(s, d):
    return z3.And(s["fbm"][d] == 0, s["fcount"][d] == 0, s["fpos"][d] == 0, s["fphase"][d] == NS,
                  s["fmethod"][d] == 0)


def holds_gate(s, w):
    wp, st, ph = s["wpc"][w], s["st"][w], s["fphase"][s["where"][w]]
    return z3.Or(wp == W_STORE, wp == W_APPEND,
                 z3.And(wp >= W_SETEVENT, z3.Or(st == R_QUEUED, z3.And(st == R_TAKEN, ph != IW))))


# ---- the steps ---------------------------------------------------------------

# a broken variant, which must fail (see main): "no_gate", a worker does not wait for the gate;
# "no_wakeup", a worker posts no wake-up message; "waitfor_no_service", the main thread's WaitFor
# runs no passes (the invariant still holds: only the dead-end obligation can catch it)
MUTANT_BREAKS = {"no_gate": "worker acquire keeps gate",
                 "no_wakeup": "worker set_event keeps wakeup_for_queued",
                 "waitfor_no_service": "no dead end before every pair has ended",
                 # the protocol itself, as a variant: it must not be refuted, however soon z3 gives up
                 "unchanged": "worker acquire keeps gate"}
MUTANTS = tuple(MUTANT_BREAKS)
MUTANT = None


def worker_steps(s, t, w):
    wpc = s["wpc"]
    up = lambda v: z3.Store(wpc, w, v)  # noqa: E731
    if MUTANT == "no_gate":
        acquire = z3.And(wpc[w] == W_ACQUIRE, step(s, t, gateOpen=z3.BoolVal(False), gh=w, wpc=up(W_STORE)))
    else:
        acquire = z3.And(wpc[w] == W_ACQUIRE, s["gateOpen"],
                         step(s, t, gateOpen=z3.BoolVal(False), gh=w, wpc=up(W_STORE)))
    return {
        "acquire": acquire,
        "store": z3.And(wpc[w] == W_STORE, step(s, t, pending=w, wpc=up(W_APPEND))),
        "append": z3.And(wpc[w] == W_APPEND,
                         step(s, t, err=z3.Or(s["err"], s["q"] != 0), q=w,
                              st=z3.Store(s["st"], w, R_QUEUED), wpc=up(W_SETEVENT))),
        "set_event": z3.And(wpc[w] == W_SETEVENT,
                            step(s, t, syncEvent=z3.BoolVal(True),
                                 wakeMsg=z3.BoolVal(MUTANT != "no_wakeup") if MUTANT else z3.BoolVal(True),
                                 wpc=up(W_RETURN))),
        "return_target": z3.And(wpc[w] == W_RETURN, s["released"][w], odd(w),
                                step(s, t, syncEvent=z3.BoolVal(True), wpc=up(W_END))),
        "return_source_ends": z3.And(wpc[w] == W_RETURN, s["released"][w], even(w),
                                     step(s, t, syncEvent=z3.BoolVal(True), wpc=up(W_DONE),
                                          ended=z3.Store(s["ended"], w, True))),
        "target_ends": z3.And(wpc[w] == W_END,
                              step(s, t, wpc=up(W_DONE), ended=z3.Store(s["ended"], w, True))),
    }


def finish(s, d):
    """the request at frame d has returned: its worker is released"""
    w = s["fbm"][d]
    return dict(released=z3.Store(s["released"], w, True), st=z3.Store(s["st"], w, R_DONE),
                fpos=z3.Store(s["fpos"], d, s["fpos"][d] + 1), fphase=z3.Store(s["fphase"], d, NS),
                fmethod=z3.Store(s["fmethod"], d, 0))


def main_steps(s, t):
    steps = all_main_steps(s, t)
    if MUTANT == "waitfor_no_service":
        del steps["waitfor_wakes"]
    return steps


def all_main_steps(s, t):
    d, mpc = s["depth"], s["mpc"]
    top_running = z3.And(mpc == LOOP, s["fpos"][d] < s["fcount"][d])
    m = s["fmethod"][d]
    q = s["q"]
    took = z3.If(q != 0, 1, 0)
    fin = finish(s, d)
    return {
        "click_makes": z3.And(mpc == CLICK, s["mi"] <= 2 * N,
                              step(s, t, wpc=z3.Store(s["wpc"], s["mi"], W_ACQUIRE), mi=s["mi"] + 1)),
        "click_returns": z3.And(mpc == CLICK, s["mi"] > 2 * N, step(s, t, mpc=z3.IntVal(TURN))),
        "pass_starts": z3.And(mpc == TURN, step(s, t, depth=z3.IntVal(1), syncEvent=z3.BoolVal(False),
                                                mpc=z3.IntVal(TAKE))),
        "pass_takes": z3.And(mpc == TAKE,
                             step(s, t, fbm=z3.Store(s["fbm"], d, q), fcount=z3.Store(s["fcount"], d, took),
                                  fpos=z3.Store(s["fpos"], d, 0), fphase=z3.Store(s["fphase"], d, NS),
                                  q=z3.IntVal(0),
                                  st=z3.If(q != 0, z3.Store(s["st"], q, R_TAKEN), s["st"]),
                                  where=z3.If(q != 0, z3.Store(s["where"], q, d), s["where"]),
                                  mpc=z3.IntVal(LOOP))),
        "pass_ends": z3.And(mpc == LOOP, s["fpos"][d] == s["fcount"][d],
                            step(s, t, ran=z3.If(d == 1, s["fcount"][d], s["ran"]),
                                 fbm=z3.Store(s["fbm"], d, 0), fcount=z3.Store(s["fcount"], d, 0),
                                 fpos=z3.Store(s["fpos"], d, 0), fphase=z3.Store(s["fphase"], d, NS),
                                 fmethod=z3.Store(s["fmethod"], d, 0), depth=d - 1,
                                 mpc=z3.If(d == 1, z3.IntVal(AFTER), z3.IntVal(LOOP)))),
        "copy_pending": z3.And(top_running, s["fphase"][d] == NS,
                               step(s, t, fmethod=z3.Store(s["fmethod"], d, s["pending"]),
                                    pending=z3.IntVal(0), fphase=z3.Store(s["fphase"], d, COPIED),
                                    err=z3.Or(s["err"], s["pending"] != s["fbm"][d]))),
        "open_and_call_pause": z3.And(top_running, s["fphase"][d] == COPIED, odd(m),
                                      step(s, t, gateOpen=z3.BoolVal(True), err=z3.Or(s["err"], s["gateOpen"]),
                                           **fin)),
        "open_and_call_waitfor": z3.And(top_running, s["fphase"][d] == COPIED, even(m),
                                        step(s, t, gateOpen=z3.BoolVal(True),
                                             err=z3.Or(s["err"], s["gateOpen"]),
                                             fphase=z3.Store(s["fphase"], d, IW))),
        "waitfor_returns": z3.And(top_running, s["fphase"][d] == IW, s["ended"][m - 1],
                                  step(s, t, freedT=z3.Store(s["freedT"], m - 1, True),
                                       err=z3.Or(s["err"], s["freedT"][m - 1]), **fin)),
        "waitfor_wakes": z3.And(top_running, s["fphase"][d] == IW, z3.Not(s["ended"][m - 1]), s["syncEvent"],
                                step(s, t, depth=d + 1, syncEvent=z3.BoolVal(False), mpc=z3.IntVal(TAKE))),
        "idle_again": z3.And(mpc == AFTER, s["ran"] > 0, step(s, t, ran=z3.IntVal(0), mpc=z3.IntVal(TURN))),
        "idle_sleeps": z3.And(mpc == AFTER, s["ran"] == 0, step(s, t, mpc=z3.IntVal(SLEEP))),
        "loop_wakes": z3.And(mpc == SLEEP, s["wakeMsg"],
                             step(s, t, wakeMsg=z3.BoolVal(False), mpc=z3.IntVal(TURN))),
    }


def init(s):
    w, d = z3.Ints("w0 d0")
    return z3.And(N >= 1, s["mpc"] == CLICK, s["mi"] == 1, s["depth"] == 0, s["ran"] == 0, s["q"] == 0,
                  s["pending"] == 0, s["gh"] == 0, s["gateOpen"], z3.Not(s["syncEvent"]),
                  z3.Not(s["wakeMsg"]), z3.Not(s["err"]),
                  z3.ForAll([w], z3.And(s["wpc"][w] == W_NONE, s["st"][w] == R_NONE, z3.Not(s["released"][w]),
                                        z3.Not(s["ended"][w]), z3.Not(s["freedT"][w]))),
                  z3.ForAll([d], cleared(s, d)))


# ---- the invariant -----------------------------------------------------------

def invariant(s):
    """name -> conjunct"""
    w, d = z3.Ints("w d")
    wpc, st, mpc, depth = s["wpc"], s["st"], s["mpc"], s["depth"]
    fbm, fcount, fpos, fphase, fmethod = s["fbm"], s["fcount"], s["fpos"], s["fphase"], s["fmethod"]
    q, gh = s["q"], s["gh"]
    fw = lambda body: z3.ForAll([w], z3.Implies(in_w(w), body))  # noqa: E731
    in_frames = lambda body: z3.ForAll([d], z3.Implies(z3.And(d >= 1, d <= depth), body))  # noqa: E731
    return {
        "no_error": z3.Not(s["err"]),
        "pairs": N >= 1,
        "main_place": z3.And(mpc >= CLICK, mpc <= SLEEP),
        "click": z3.And(z3.Implies(mpc == CLICK, z3.And(s["mi"] >= 1, s["mi"] <= 2 * N + 1,
                                                        fw((wpc[w] >= W_ACQUIRE) == (w < s["mi"])))),
                        z3.Implies(mpc != CLICK, fw(wpc[w] >= W_ACQUIRE))),
        "progress_range": fw(z3.And(wpc[w] >= W_NONE, wpc[w] <= W_DONE,
                                    z3.Implies(even(w), wpc[w] != W_END))),
        "depth": z3.And(depth >= 0,
                        z3.Implies(z3.Or(mpc == CLICK, mpc == TURN, mpc == AFTER, mpc == SLEEP), depth == 0),
                        z3.Implies(z3.Or(mpc == TAKE, mpc == LOOP), depth >= 1)),
        "ran": z3.And(s["ran"] >= 0, s["ran"] <= 1, z3.Implies(s["ran"] > 0, mpc == AFTER)),
        "frames_above_cleared": z3.ForAll([d], z3.Implies(z3.Or(d > depth, d < 1), cleared(s, d))),
        "fresh_frame_on_take": z3.Implies(mpc == TAKE, cleared(s, depth)),
        "frames_below_wait": z3.ForAll([d], z3.Implies(z3.And(d >= 1, d < depth),
                                                       z3.And(fcount[d] == 1, fpos[d] == 0, fphase[d] == IW))),
        "frame_shape": in_frames(z3.And(
            z3.Or(fcount[d] == 0, fcount[d] == 1), fpos[d] >= 0, fpos[d] <= fcount[d],
            z3.Or(fphase[d] == NS, fphase[d] == IW, fphase[d] == COPIED),
            z3.Implies(fcount[d] == 0, z3.And(fbm[d] == 0, fphase[d] == NS, fmethod[d] == 0)),
            z3.Implies(fcount[d] == 1, in_w(fbm[d])),
            z3.Implies(fpos[d] == fcount[d], z3.And(fphase[d] == NS, fmethod[d] == 0)),
            z3.Implies(z3.And(fpos[d] < fcount[d], fphase[d] == NS), fmethod[d] == 0),
            z3.Implies(fpos[d] < fcount[d], z3.And(st[fbm[d]] == R_TAKEN, s["where"][fbm[d]] == d)),
            z3.Implies(z3.And(fcount[d] == 1, fpos[d] == 1), st[fbm[d]] == R_DONE),
            z3.Implies(fphase[d] == COPIED, fmethod[d] == fbm[d]),
            z3.Implies(fphase[d] == IW, z3.And(fmethod[d] == fbm[d], even(fbm[d]))))),
        "queue": z3.Or(q == 0, in_w(q)),
        "request_place": fw(z3.And(
            st[w] >= R_NONE, st[w] <= R_DONE,
            (st[w] == R_NONE) == (wpc[w] <= W_APPEND),
            (st[w] == R_QUEUED) == (q == w),
            (st[w] == R_DONE) == s["released"][w],
            z3.Implies(st[w] == R_TAKEN, z3.And(s["where"][w] >= 1, s["where"][w] <= depth,
                                                fbm[s["where"][w]] == w, fcount[s["where"][w]] == 1,
                                                fpos[s["where"][w]] == 0)),
            z3.Implies(wpc[w] >= W_END, s["released"][w]))),
        "ends": fw(z3.And(s["ended"][w] == (wpc[w] == W_DONE),
                          z3.Implies(odd(w), z3.And(s["freedT"][w] == s["released"][w + 1],
                                                    z3.Implies(s["freedT"][w], s["ended"][w]))))),
        "gate": z3.And(z3.Implies(z3.Not(s["gateOpen"]), z3.And(in_w(gh), holds_gate(s, gh))),
                       fw(z3.Implies(holds_gate(s, w), z3.And(w == gh, z3.Not(s["gateOpen"]))))),
        "pending": z3.And(
            z3.Implies(s["pending"] != 0, z3.And(s["pending"] == gh, z3.Not(s["gateOpen"]))),
            z3.Implies(z3.And(z3.Not(s["gateOpen"]), wpc[gh] >= W_APPEND,
                              z3.Not(z3.And(st[gh] == R_TAKEN, fphase[s["where"][gh]] == COPIED))),
                       s["pending"] == gh),
            z3.Implies(z3.And(z3.Not(s["gateOpen"]), wpc[gh] == W_STORE), s["pending"] == 0),
            z3.Implies(z3.And(z3.Not(s["gateOpen"]), st[gh] == R_TAKEN, fphase[s["where"][gh]] == COPIED),
                       s["pending"] == 0)),
        "event_for_queued": z3.Implies(z3.And(q != 0, wpc[q] >= W_RETURN), z3.Or(s["syncEvent"], mpc == TAKE)),
        "wakeup_for_queued": z3.Implies(z3.And(q != 0, wpc[q] >= W_RETURN),
                                        z3.Or(s["wakeMsg"], mpc == TURN, z3.And(mpc == TAKE, depth == 1))),
    }


def all_ended(s):
    w = z3.Int("w")
    return z3.ForAll([w], z3.Implies(in_w(w), z3.And(s["wpc"][w] == W_DONE,
                                                      z3.Implies(odd(w), s["freedT"][w]))))


def measure(s):
    """the main thread's lexicographic measure, most significant first"""
    d, mpc = s["depth"], s["mpc"]
    place = z3.If(mpc == TURN, 4, z3.If(z3.Or(mpc == TAKE, mpc == LOOP), 3, z3.If(mpc == AFTER, 2, 1)))
    in_top = z3.If(mpc == TAKE, 4,
                   z3.If(s["fpos"][d] == s["fcount"][d], 0,
                         z3.If(s["fphase"][d] == NS, 3, z3.If(s["fphase"][d] == COPIED, 2, 1))))
    b = lambda x: z3.If(x, 1, 0)  # noqa: E731
    last_pass = b(z3.Or(s["ran"] > 0, z3.And(z3.Or(mpc == TAKE, mpc == LOOP), s["fcount"][1] == 1)))
    return [b(s["wakeMsg"]), b(s["syncEvent"]), b(s["q"] != 0), last_pass, place,
            z3.If(z3.Or(mpc == TAKE, mpc == LOOP), d, 0), z3.If(z3.Or(mpc == TAKE, mpc == LOOP), in_top, 0)]


def lex_less(a, b):
    if not a:
        return z3.BoolVal(False)
    return z3.Or(a[0] < b[0], z3.And(a[0] == b[0], lex_less(a[1:], b[1:])))


# ---- the checks --------------------------------------------------------------

# every query is bounded: z3 stops at this time (ms) and this much memory (MB), and a query it
# gives up on is counted as not proved, never as proved nor as refuted
TIMEOUT_MS = 120000
MUTANT_TIMEOUT_MS = 10000
MEMORY_MB = 1500
# ... and the whole process, z3 with Python, stops at this much address space (MB), whatever z3 does
ADDRESS_SPACE_MB = 4096


def bound_memory():
    """z3's own memory bound for every query, and a hard one for the process"""
    import resource
    z3.set_param("memory_max_size", MEMORY_MB)
    limit = ADDRESS_SPACE_MB << 20
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY or soft > limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))


class Prover:
    def __init__(self, verbose, only=None):
        self.verbose = verbose
        self.failed = []
        self.count = 0
        self.only = only            # prove only the obligation of this name (a broken variant's)
        self.results = {}           # name -> (z3's answer, its model when it found one)

    def prove(self, name, hyps, goal, timeout_ms=None):
        if self.only is not None and name != self.only:
            return
        solver = z3.Solver()
        solver.set("timeout", timeout_ms or (MUTANT_TIMEOUT_MS if MUTANT else TIMEOUT_MS))
        solver.add(*hyps)
        solver.add(z3.Not(goal))
        started = time.time()
        r = solver.check()
        self.count += 1
        self.results[name] = (r, solver.model() if r == z3.sat else None)
        if self.verbose:
            print("  %-60s %s (%.1f s)" % (name, "proved" if r == z3.unsat else str(r), time.time() - started))
        if r != z3.unsat:
            self.failed.append("%s: %s" % (name, "a counterexample" if r == z3.sat else
                                           "z3 gave up (%s)" % solver.reason_unknown()))

    def satisfiable(self, name, hyps, timeout_ms=TIMEOUT_MS):
        if self.only is not None:
            return
        solver = z3.Solver()
        solver.set("timeout", timeout_ms)
        solver.add(*hyps)
        r = solver.check()
        self.count += 1
        if self.verbose:
            print("  %-60s %s" % (name, "yes" if r == z3.sat else str(r)))
        if r != z3.sat:
            self.failed.append("%s: %s" % (name, "no such state" if r == z3.unsat else "z3 gave up (%s)" % r))


def show_model(model, s):
    """the state s in z3's counterexample: N, the scalars, the arrays at 0..2N+1"""
    n = model.eval(N, model_completion=True).as_long()
    parts = ["N=%d" % n]
    for k in SCALARS:
        parts.append("%s=%s" % (k, model.eval(s[k], model_completion=True)))
    for k in ARRAYS:
        vals = [str(model.eval(s[k][i], model_completion=True)) for i in range(0, min(2 * n + 2, 12))]
        parts.append("%s=[%s]" % (k, ",".join(vals)))
    return " ".join(parts)


def concrete_bad_state(mutant):
    """a bad state of the broken variant reached at 1 or 2 pairs (encoding_states.py's search of
    this encoding, run as a program), or None"""
    import encoding_states
    encoding_states.enc.MUTANT = mutant
    for pairs in (1, 2):
        found = encoding_states.find_bad_state(pairs)
        if found:
            why, path, env = found
            return pairs, why, path, encoding_states.show_state(env, pairs)
    return None


def judge_mutant(p, s, wall):
    """A broken variant is refuted only by a concrete counterexample: z3's model of the negated
    obligation that the fault breaks (a counterexample to induction, or to "no dead end"), or a
    bad state that the encoding reaches at 1 or 2 pairs. z3's "unknown" or a time-out proves
    nothing, and the check fails then unless the search finds the bad state."""
    expected = MUTANT_BREAKS[MUTANT]
    answer, model = p.results.get(expected, (None, None))
    if answer == z3.unsat:
        print("FAIL: for the variant %s, \"%s\" was proved" % (MUTANT, expected))
        return 1
    said = []
    if answer == z3.sat:
        said.append("z3 refutes \"%s\" with a counterexample:\n    %s" % (expected, show_model(model, s)))
    else:
        said.append("z3 neither proves nor refutes \"%s\" within its bounds (%s); that decides nothing"
                    % (expected, answer))
    bad = concrete_bad_state(MUTANT)
    if bad:
        pairs, why, path, state = bad
        said.append("the encoding reaches a bad state at %d pair(s): %s\n    %s\n    run (%d steps): %s"
                    % (pairs, why, state, len(path), ", ".join(path)))
    if answer != z3.sat and not bad:
        print("FAIL: no counterexample for the variant %s: %s" % (MUTANT, said[0]))
        return 1
    print("PASS: the variant %s is refuted (%.1f s):\n  %s" % (MUTANT, wall, "\n  ".join(said)))
    return 0


def main(argv):
    global MUTANT
    global TIMEOUT_MS, MUTANT_TIMEOUT_MS
    verbose = "--verbose" in argv
    if "--z3-timeout-ms" in argv:
        TIMEOUT_MS = MUTANT_TIMEOUT_MS = int(argv[argv.index("--z3-timeout-ms") + 1])
    if "--mutant" in argv:
        MUTANT = argv[argv.index("--mutant") + 1]
        if MUTANT not in MUTANTS:
            print("unknown mutant %r; there are: %s" % (MUTANT, ", ".join(MUTANTS)))
            return 2
    started = time.time()
    bound_memory()
    p = Prover(verbose, MUTANT_BREAKS[MUTANT] if MUTANT else None)
    s, t = state(""), state("'")
    inv_s, inv_t = invariant(s), invariant(t)
    w = z3.Int("actor")

    for name, conj in inv_s.items():
        p.prove("init => " + name, [init(s)], conj)
    # not vacuous: an initial state exists, so the invariant is not false
    p.satisfiable("an initial state exists", [init(s)])

    steps = dict(("worker " + k, z3.And(in_w(w), v)) for k, v in worker_steps(s, t, w).items())
    steps.update(("main " + k, v) for k, v in main_steps(s, t).items())
    for sname, rel in steps.items():
        for name, conj in inv_t.items():
            p.prove("%s keeps %s" % (sname, name), list(inv_s.values()) + [rel], conj)

    # no dead end: if no step is possible, every pair has ended
    v = z3.Int("v")
    # a step can be taken exactly when its guard holds (its update is a function of the state)
    any_t = state("_any")
    guards_w = lambda x: z3.Or(*[guard_of(r) for r in worker_steps(s, any_t, x).values()])  # noqa: E731
    main_guard = z3.Or(*[guard_of(r) for r in main_steps(s, any_t).values()])
    stuck = [z3.Not(main_guard), z3.ForAll([v], z3.Implies(in_w(v), z3.Not(guards_w(v))))]
    p.prove("no dead end before every pair has ended", list(inv_s.values()) + stuck, all_ended(s))

    # progress
    x = z3.Int("x")
    for sname, rel in worker_steps(s, t, w).items():
        p.prove("worker %s raises only its own progress" % sname, list(inv_s.values()) + [in_w(w), rel],
                z3.And(t["wpc"][w] > s["wpc"][w], t["wpc"][w] <= W_DONE,
                       z3.ForAll([x], z3.Implies(x != w, t["wpc"][x] == s["wpc"][x])), t["mi"] == s["mi"]))
    # the measure needs only these parts of the invariant
    for_measure = [inv_s[k] for k in ("main_place", "depth", "ran", "click", "frame_shape", "fresh_frame_on_take",
                                           "frames_above_cleared")]
    for sname, rel in main_steps(s, t).items():
        if sname == "click_makes":
            p.prove("main click_makes makes the next worker", list(inv_s.values()) + [rel],
                    z3.And(t["mi"] == s["mi"] + 1, t["mi"] <= 2 * N + 1, t["mpc"] == CLICK))
            continue
        if sname == "click_returns":
            p.prove("main click_returns leaves the click handler", [rel],
                    z3.And(s["mpc"] == CLICK, t["mpc"] != CLICK))
            continue
        p.prove("main %s lowers the measure" % sname, for_measure + [rel],
                z3.And(lex_less(measure(t), measure(s)), *[c >= 0 for c in measure(t)],
                       t["wpc"] == s["wpc"], s["mpc"] != CLICK, t["mpc"] != CLICK))

    wall = time.time() - started
    if MUTANT:
        return judge_mutant(p, s, wall)
    if p.failed:
        print("FAIL: %d of %d obligations not proved:\n  %s" % (len(p.failed), p.count, "\n  ".join(p.failed)))
        return 1
    print("PASS: %d obligations proved for every number of pairs N >= 1 (z3 %s, %.1f s)"
          % (p.count, z3.get_version_string(), wall))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
