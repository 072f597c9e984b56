#!/usr/bin/env python3
"""SafeSyncLock's futex gate with any number of waiters, checked by z3.

GateProtocol.pml checks the gate (GateOps.pml) for a fixed number of waiters
(3 with 2 rounds, 4 in the default label, 5 as a long check). The waiters all
run the same code and meet only in the shared words (W, S, Z, the futex
queue on W, the count of holders), so a state of any number of them is, up to
the order of the waiters, the number of waiters at each point of Acquire (a
counter abstraction), the shared words and the releaser's own state. This
script states GateProtocol.pml's configuration with the releaser (the main
thread opening the gate for the worker that holds it; every waiter takes the
gate again and again, for ever) as a transition system over those counts with
the number of waiters N a free symbol, and has z3 prove, for every N >= 1:

  1. INIT:        the initial state (every waiter about to take the gate, the
                  gate open) satisfies the invariant Inv;
  2. STEP:        every step from a state that satisfies Inv leads to one that
                  satisfies Inv (per step and per conjunct); Inv holds no
                  error, so no two threads hold the gate at once and the
                  releaser opens only a closed gate;
  3. NO DEAD END: in a state that satisfies Inv some step can be taken; in
                  particular nobody sleeps on an open gate with nothing left
                  to move (GateProtocol.pml's Stalemate assertion), for the
                  lost wake-up is exactly such a state.

Each step is one atomic step of GateOps.pml (a step that only tests a local,
like the `if` on the value that S.fetch_add returned, is merged into the step
before it). The futex queue is the count of waiters at SLEEP; a wake takes one
of them, any one, as futexWake() does. Not covered here: `all_through` (every
acquirer gets through under weak fairness), which SPIN checks at fixed sizes;
with waiters that take the gate for ever a waiter may lose every race, so it
holds only for finitely many rounds, which the counts do not keep.

Usage: gate_any_n.py [--verbose] [--spurious]   exit 0 when every obligation is proved
       gate_any_n.py --variant no_recheck        the gate without the CAS after announcing,
                                                 which must be proved as well (harmless)
       gate_any_n.py --mutant NAME               exit 0 when the broken variant NAME is refuted
                                                 by a concrete counterexample: a bad state that the
                                                 variant reaches with 1 to 3 waiters, found by a
                                                 search of this same transition system, with the
                                                 run to it; z3's answer on the obligation the fault
                                                 breaks is shown beside it and refutes nothing by
                                                 itself. NAME: load_before_store (Release reads S
                                                 and Z before it opens W), release_store (Release's
                                                 store of W waits in an x86 store buffer), or
                                                 unchanged (the gate itself, which nothing may
                                                 refute)
       --z3-timeout-ms MS                        each query's time limit (default 60000)
"""

import collections
import os
import sys
import time

try:
    import z3
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
    try:
        import z3
    except ImportError:
        print("FAIL: the z3 Python module is not installed (Debian: apt-get install python3-z3)")
        sys.exit(2)

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pairs_any_n import bound_memory  # noqa: E402  (one set of bounds for every z3 run)

MAX_SPINNERS = 2     # GateOps.pml's MAX_SPINNERS
SPIN_READS = 2       # ... and SPIN_READS

# Where a waiter is in Acquire (one count each):
#   START   about to CAS the word (the fast path)
#   FAA     about to S.fetch_add(1)
#   SPINk   spinning, k looks at W done;  SCASk  saw W == 0, about to CAS it
#   SDEC    about to S.fetch_sub(1), gate not taken;  SDECG  the same, gate taken
#   ANN     about to announce (Z.fetch_add(1));  RECHECK  about to CAS after announcing
#   ZDECG   took the gate in the re-check, about to Z.fetch_sub(1)
#   FW      about to futex_wait(&W, 1);  SLEEP  in the futex queue
#   WOKE    back from futex_wait, about to Z.fetch_sub(1);  CAS2  about to CAS after it
#   GOT     holds the gate, about to count itself a holder
SPINS = ["SPIN%d" % k for k in range(SPIN_READS + 1)]
SCASES = ["SCAS%d" % k for k in range(SPIN_READS)]
LOCS = ["START", "FAA"] + SPINS + SCASES + ["SDEC", "SDECG", "ANN", "RECHECK", "ZDECG", "FW", "SLEEP",
                                           "WOKE", "CAS2", "GOT"]
S_REGION = SPINS + SCASES + ["SDEC", "SDECG"]          # counted in S
Z_REGION = ["RECHECK", "ZDECG", "FW", "SLEEP", "WOKE"]  # counted in Z
# The releaser: R0 waits for a holder; R1 about to open W; R2 about to read S; R3 about to read Z
# (S was 0); R4 about to wake a sleeper or not. With load_before_store: R1 reads S, R2 reads Z,
# R3 opens W. With release_store, R1 puts W = 0 into the store buffer, which drains at a later step.
SHARED = ["W", "S", "Z", "holders", "R", "s", "z", "buffered"]

MUTANTS = ("load_before_store", "release_store", "unchanged")
VARIANTS = ("no_recheck",)


# ---- the steps, written once for z3 terms and for concrete numbers -----------

class Ops:
    """z3's connectives, or Python's for a concrete state"""

    def __init__(self, symbolic):
        self.symbolic = symbolic

    def and_(self, *xs):
        return z3.And(*xs) if self.symbolic else all(xs)

    def or_(self, *xs):
        return z3.Or(*xs) if self.symbolic else any(xs)

    def not_(self, x):
        return z3.Not(x) if self.symbolic else not x

    def ite(self, c, a, b):
        return z3.If(c, a, b) if self.symbolic else (a if c else b)

    def true(self):
        return z3.BoolVal(True) if self.symbolic else True


def steps(v, o, mutant=None, variant=None, spurious=False):
    """name -> (guard, updates) from state v (a dict of counts c_LOC, the shared words, err, N)"""
    out = {}
    c = lambda loc: v["c_" + loc]  # noqa: E731

    def move(name, frm, to, guard, **upd):
        u = dict(upd)
        if frm != to:
            u["c_" + frm] = c(frm) - 1
            u["c_" + to] = c(to) + 1 if "c_" + to not in u else u["c_" + to]
        out[name] = (o.and_(c(frm) > 0, guard), u)

    W, S, Z = v["W"], v["S"], v["Z"]
    t = o.true()
    move("fast path takes the gate", "START", "GOT", W == 0, W=1)
    move("fast path finds it closed", "START", "FAA", W != 0)
    move("S.fetch_add, may spin", "FAA", "SPIN0", S < MAX_SPINNERS, S=S + 1)
    move("S.fetch_add, too many spinners", "FAA", "SDEC", S >= MAX_SPINNERS, S=S + 1)
    for k in range(SPIN_READS):
        move("spin look %d sees it open" % k, SPINS[k], SCASES[k], W == 0)
        move("spin look %d sees it closed" % k, SPINS[k], SPINS[k + 1], W != 0)
        move("spin CAS %d takes the gate" % k, SCASES[k], "SDECG", W == 0, W=1)
        move("spin CAS %d fails" % k, SCASES[k], SPINS[k + 1], W != 0)
    for k in range(SPIN_READS + 1):
        move("spin time %d is up" % k, SPINS[k], "SDEC", t)
    move("S.fetch_sub", "SDEC", "ANN", t, S=S - 1)
    move("S.fetch_sub, gate taken", "SDECG", "GOT", t, S=S - 1)
    move("announce", "ANN", "FW" if variant == "no_recheck" else "RECHECK", t, Z=Z + 1)
    move("re-check takes the gate", "RECHECK", "ZDECG", W == 0, W=1)
    move("re-check fails", "RECHECK", "FW", W != 0)
    move("Z.fetch_sub after the re-check", "ZDECG", "GOT", t, Z=Z - 1)
    move("futex_wait sleeps", "FW", "SLEEP", W == 1)
    move("futex_wait returns at once", "FW", "WOKE", W != 1)
    if spurious:
        move("a spurious wake-up", "SLEEP", "WOKE", t)
    move("Z.fetch_sub after the wait", "WOKE", "CAS2", t, Z=Z - 1)
    move("CAS after the wait takes the gate", "CAS2", "GOT", W == 0, W=1)
    move("CAS after the wait fails", "CAS2", "ANN", W != 0)
    move("holder counted", "GOT", "START", t, holders=v["holders"] + 1,
         err=o.or_(v["err"], v["holders"] != 0))

    R, s, z, holders = v["R"], v["s"], v["z"], v["holders"]
    out["releaser: a holder, gate to open"] = (o.and_(R == 0, holders == 1), dict(holders=holders - 1, R=1))
    opened = dict(err=o.or_(v["err"], W != 1, v["buffered"] != 0))
    if mutant == "load_before_store":
        out["releaser reads S"] = (R == 1, dict(s=S, R=o.ite(S == 0, 2, 3)))
        out["releaser reads Z"] = (R == 2, dict(z=Z, R=3))
        out["releaser opens W"] = (R == 3, dict(opened, W=0, R=4))
    else:
        if mutant == "release_store":
            out["releaser stores W = 0 into its store buffer"] = (R == 1, dict(opened, buffered=1, R=2))
            out["the store buffer drains: W = 0"] = (v["buffered"] == 1, dict(W=0, buffered=0))
        else:
            out["releaser opens W"] = (R == 1, dict(opened, W=0, R=2))
        out["releaser reads S"] = (R == 2, dict(s=S, R=o.ite(S == 0, 3, 4)))
        out["releaser reads Z"] = (R == 3, dict(z=Z, R=4))
    wake = o.and_(s == 0, z > 0)
    done = dict(R=0, s=0, z=0)
    out["releaser wakes a sleeper"] = (o.and_(R == 4, wake, c("SLEEP") > 0),
                                       dict(done, c_SLEEP=c("SLEEP") - 1, c_WOKE=c("WOKE") + 1))
    out["releaser's wake finds nobody"] = (o.and_(R == 4, wake, c("SLEEP") == 0), dict(done))
    out["releaser wakes nobody"] = (o.and_(R == 4, o.not_(wake)), dict(done))
    return out


# ---- the invariant -----------------------------------------------------------

def invariant(v):
    c = lambda loc: v["c_" + loc]  # noqa: E731
    total = lambda locs: z3.Sum([c(x) for x in locs])  # noqa: E731
    W, R, s, z, N = v["W"], v["R"], v["s"], v["z"], v["N"]
    awake = N - c("SLEEP")
    owners = total(["SDECG", "ZDECG", "GOT"]) + v["holders"] + z3.If(R == 1, 1, 0)
    return {
        "no error": z3.Not(v["err"]),
        "counts": z3.And(N >= 1, total(LOCS) == N, *[c(x) >= 0 for x in LOCS]),
        "ranges": z3.And(z3.Or(W == 0, W == 1), v["holders"] >= 0, R >= 0, R <= 4, s >= 0, z >= 0,
                         v["buffered"] == 0),
        "S counts the spinners": v["S"] == total(S_REGION),
        "Z counts the announced": v["Z"] == total(Z_REGION),
        "one owner, exactly when the word is closed": z3.And(owners <= 1, (W == 1) == (owners == 1)),
        "releaser's locals": z3.And(z3.Implies(R <= 3, z3.And(s == 0, z == 0)),
                                    z3.Implies(z3.And(R == 4, s > 0), z == 0)),
        # the lost wake-up excluded: a sleeper on the open word has an awake waiter beside it (which
        # will CAS the open word before it can sleep), or a releaser that will still wake one
        "a sleeper on the open gate is not alone":
            z3.Implies(z3.And(W == 0, c("SLEEP") > 0),
                       z3.Or(awake > 0, R == 2, R == 3, z3.And(R == 4, s == 0, z > 0))),
        "a spinner seen by the releaser is awake": z3.Implies(z3.And(W == 0, R == 4, s > 0), awake > 0),
        "no announced waiter seen: nobody sleeps":
            z3.Implies(z3.And(W == 0, R == 4, s == 0, z == 0), c("SLEEP") == 0),
    }


def symbolic_state(tag):
    v = {"c_" + x: z3.Int("c_%s%s" % (x, tag)) for x in LOCS}
    v.update({k: z3.Int(k + tag) for k in SHARED})
    v["err"] = z3.Bool("err" + tag)
    v["N"] = z3.Int("N")
    return v


def init(v):
    return z3.And(v["N"] >= 1, v["c_START"] == v["N"], *[v["c_" + x] == 0 for x in LOCS if x != "START"],
                  *[v[k] == 0 for k in SHARED], z3.Not(v["err"]))


def relation(v, t, guard, upd):
    return z3.And(guard, *[t[k] == (upd[k] if k in upd else v[k]) for k in v if k != "N"])


# ---- z3's proof ----------------------------------------------------------------

TIMEOUT_MS = 60000


def query(hyps, goal, timeout_ms):
    solver = z3.Solver()
    solver.set("timeout", timeout_ms)
    solver.add(*hyps)
    solver.add(z3.Not(goal))
    answer = solver.check()
    return answer, (solver.model() if answer == z3.sat else None)


def obligations(mutant, variant, spurious):
    """(name, hypotheses, goal) of every obligation"""
    v, t = symbolic_state(""), symbolic_state("'")
    inv_v, inv_t = invariant(v), invariant(t)
    o = Ops(True)
    out = [("init => " + n, [init(v)], g) for n, g in inv_v.items()]
    for sname, (guard, upd) in steps(v, o, mutant, variant, spurious).items():
        rel = relation(v, t, guard, upd)
        out += [("%s keeps %s" % (sname, n), list(inv_v.values()) + [rel], g) for n, g in inv_t.items()]
    enabled = z3.Or(*[g for g, _ in steps(v, o, mutant, variant, spurious).values()])
    out.append(("no dead end (nobody sleeps on an open gate with nothing left to move)",
                list(inv_v.values()), enabled))
    return out, v


def prove(args):
    bound_memory()
    started = time.time()
    obs, v = obligations(None, args["variant"], args["spurious"])
    failed = []
    for name, hyps, goal in obs:
        t0 = time.time()
        answer, _ = query(hyps, goal, args["timeout"])
        if args["verbose"]:
            print("  %-90s %s (%.2f s)" % (name, "proved" if answer == z3.unsat else answer, time.time() - t0))
        if answer != z3.unsat:
            failed.append("%s: %s" % (name, "a counterexample" if answer == z3.sat else "z3 gave up"))
    # not vacuous: an initial state exists
    solver = z3.Solver()
    solver.set("timeout", args["timeout"])
    solver.add(init(v))
    if solver.check() != z3.sat:
        failed.append("no initial state")
    # the same steps run as a program: no bad state with 1 to 3 waiters
    reached = []
    for n in (1, 2, 3):
        found, count = find_bad_state(n, None, args["variant"], args["spurious"])
        reached.append("%d with %d" % (count, n))
        if found:
            failed.append("with %d waiter(s) the steps reach a bad state: %s (run: %s)" % (n, found[0], "; ".join(found[1])))
    what = "the gate" + (" without the re-check after announcing" if args["variant"] else "") + \
        (", with spurious wake-ups" if args["spurious"] else "")
    if failed:
        print("FAIL: %s: %d of %d obligations not proved:\n  %s" % (what, len(failed), len(obs), "\n  ".join(failed)))
        return 1
    print("PASS: %s: %d obligations proved for every number of waiters N >= 1 (z3 %s, %.1f s); "
          "the same steps run as a program reach no bad state (states: %s waiter(s))"
          % (what, len(obs), z3.get_version_string(), time.time() - started, ", ".join(reached)))
    return 0


# ---- a concrete search of the same steps ---------------------------------------------

def concrete_start(n):
    v = {"c_" + x: 0 for x in LOCS}
    v.update({k: 0 for k in SHARED})
    v.update(c_START=n, err=False, N=n)
    return v


def bad(v, enabled):
    if v["err"]:
        return "a failed assertion: two holders at once, or the releaser opened an open gate"
    if not enabled:
        return ("nothing can move, and %d waiter(s) sleep on the gate with W = %d"
                % (v["c_SLEEP"], v["W"]))
    return None


def find_bad_state(n, mutant, variant=None, spurious=False, limit=2000000):
    """breadth-first over the steps with N = n: ((why, run, state) of the first bad state, or None;
    the number of states reached)"""
    o = Ops(False)
    keys = sorted(concrete_start(n))
    freeze = lambda v: tuple(v[k] for k in keys)  # noqa: E731
    start = freeze(concrete_start(n))
    parent = {start: None}
    queue = collections.deque([start])
    while queue:
        key = queue.popleft()
        v = dict(zip(keys, key))
        succ = [(name, upd) for name, (g, upd) in steps(v, o, mutant, variant, spurious).items() if g]
        why = bad(v, succ)
        if why:
            run, k = [], key
            while parent[k] is not None:
                k, name = parent[k]
                run.append(name)
            return (why, list(reversed(run)), v), len(parent)
        for name, upd in succ:
            w = dict(v)
            w.update(upd)
            wk = freeze(w)
            if wk not in parent:
                if len(parent) >= limit:
                    raise RuntimeError("more than %d states with %d waiters" % (limit, n))
                parent[wk] = (key, name)
                queue.append(wk)
    return None, len(parent)


def show(v):
    counts = ", ".join("%s=%d" % (x, v["c_" + x]) for x in LOCS if v["c_" + x])
    return "waiters at %s; W=%d S=%d Z=%d holders=%d releaser at R%d (s=%d z=%d)%s" % (
        counts, v["W"], v["S"], v["Z"], v["holders"], v["R"], v["s"], v["z"],
        " W = 0 still buffered" if v["buffered"] else "")


def refute(args):
    """a broken variant must be refuted by a bad state that it reaches"""
    mutant = args["mutant"]
    bound_memory()
    obs, _ = obligations(None if mutant == "unchanged" else mutant, None, args["spurious"])
    answers = [(name, query(hyps, goal, args["timeout"])[0]) for name, hyps, goal in obs]
    broken = [name for name, a in answers if a == z3.sat]
    unknown = [name for name, a in answers if a != z3.sat and a != z3.unsat]
    said = ["z3 with the gate's invariant: %d of %d obligations have a counterexample%s%s" % (
        len(broken), len(obs), " (the first: %s)" % broken[0] if broken else "",
        "; %d unknown, which decides nothing" % len(unknown) if unknown else "")]
    for n in (1, 2, 3):
        found, _ = find_bad_state(n, None if mutant == "unchanged" else mutant, None, args["spurious"])
        if found:
            why, run, v = found
            print("PASS: the variant %s is refuted with %d waiter(s): %s\n  the state: %s\n  the run to it "
                  "(%d steps): %s\n  %s" % (mutant, n, why, show(v), len(run), "; ".join(run), said[0]))
            return 0
    print("FAIL: no counterexample for the variant %s with 1 to 3 waiters; %s" % (mutant, said[0]))
    return 1


def main(argv):
    args = dict(verbose="--verbose" in argv, spurious="--spurious" in argv, timeout=TIMEOUT_MS,
                mutant=None, variant=None)
    for flag, key, allowed in (("--mutant", "mutant", MUTANTS), ("--variant", "variant", VARIANTS)):
        if flag in argv:
            i = argv.index(flag)
            if i + 1 >= len(argv) or argv[i + 1] not in allowed:
                print("%s needs one of: %s" % (flag, ", ".join(allowed)))
                return 2
            args[key] = argv[i + 1]
    if "--z3-timeout-ms" in argv:
        i = argv.index("--z3-timeout-ms")
        if i + 1 >= len(argv) or not argv[i + 1].isdigit() or int(argv[i + 1]) < 1:
            print("--z3-timeout-ms needs a whole number of milliseconds, at least 1")
            return 2
        args["timeout"] = int(argv[i + 1])
    if args["mutant"]:
        return refute(args)
    return prove(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
