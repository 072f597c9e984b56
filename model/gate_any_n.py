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
       gate_any_n.py --against-spin --spin PATH --cc PATH --dir DIR [--spurious] [--variant V]
                                                 the hand translation checked: with 1, 2 and 3
                                                 waiters the states the counts reach equal the
                                                 states SPIN reaches in GateProtocol.pml -DFOREVER,
                                                 projected on W, S, Z, the sleepers, the holders
                                                 and the releaser's stage and locals (its stage
                                                 from its state in pan -d); exit 0 when they are
                                                 equal, else the first state on either side only.
                                                 With --mutant NAME: exit 0 when the variant's
                                                 states differ from SPIN's, as they must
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


# ---- the same steps against SPIN's model of the gate ----------------------------------

DUMPER = """
/* appended by gate_any_n.py: prints every state the search expands */
c_decl { void state_dump(void); }
active proctype StateDump()
{
end_dump:
  do
  :: c_code { state_dump(); }
  od
}
"""


def releaser_stages(pan_d):
    """the releaser's states (pan -d) -> its stage: 0..4 as in the counts; "read S" where the
    next stage depends on the S it read (3 if 0, else 4); "done" where only its locals are left
    to clear. Each state is known by the statement it takes next."""
    import re
    block = pan_d.split("proctype Releaser", 1)[1].split("\nproctype", 1)[0].split("\ninit", 1)[0]
    moves = re.findall(r"state\s+(\d+) -\(tr\s+\d+\)-> state\s+(\d+)\s+\[.*?\] \S+ => (.*)", block)
    by_text = [("((holders==1))", 0), ("assert((W==1))", 1), ("s = S", 2), ("((s==0))", "read S"), ("z = Z", 3),
               ("(((s==0)&&(z>0)))", 4), ("(asleep[", 4), ("s = 0", "done")]
    stages = {}
    for src, _, text in moves:
        for pattern, stage in by_text:
            if text.strip().startswith(pattern):
                stages.setdefault(int(src), stage)
    # the states after an else branch, which take a "(1)" next: after the look at S the releaser
    # decides on the wake-up (4); after the wake-up's own else it is done
    for src, dst, text in moves:
        if text.strip() == "else" and int(dst) not in stages:
            before = stages.get(int(src))
            if before == "read S":
                stages[int(dst)] = 4
            elif before == 4:
                stages[int(dst)] = "done"
    missing = sorted(int(a) for a, _, _ in moves if int(a) not in stages)
    if missing:
        raise RuntimeError("the releaser's states %s are not known to the comparison" % missing)
    return stages


def spin_states(n, spin, cc, workdir, spurious, variant=None):
    """the projected states of GateProtocol.pml -DFOREVER with n waiters that SPIN reaches"""
    import re
    import shutil
    import subprocess
    here = os.path.dirname(os.path.abspath(__file__))
    os.makedirs(workdir, exist_ok=True)
    for f in ("GateOps.pml", "GateProtocol.pml"):
        shutil.copy(os.path.join(here, f), workdir)
    with open(os.path.join(workdir, "GateProtocol.pml"), "a") as f:
        f.write(DUMPER)
    log = open(os.path.join(workdir, "spin.log"), "w")

    def run(cmd):
        r = subprocess.run(cmd, cwd=workdir, capture_output=True, text=True, timeout=240)
        log.write("$ %s\n%s\n" % (" ".join(cmd), (r.stdout + r.stderr)[-3000:]))
        if r.returncode != 0 and not cmd[0].startswith("./"):
            raise RuntimeError("%s failed:\n%s" % (cmd[0], r.stdout + r.stderr))
        return r.stdout

    run([spin, "-DFOREVER", "-DWAITERS=%d" % n] + (["-DSPURIOUS_WAKEUPS"] if spurious else []) +
        (["-DMUT_GATE_NO_RECHECK"] if variant == "no_recheck" else []) + ["-a", "GateProtocol.pml"])
    pan_h = open(os.path.join(workdir, "pan.h")).read()
    k = re.search(r"#define PReleaser\s+\(\(P(\d+) \*\)_this\)", pan_h).group(1)
    source = ('#include "pan.c"\nvoid state_dump(void)\n{\n  int i;\n'
              '  printf("@S %d %d %d %d %d", (int)now.W, (int)now.S, (int)now.Z, (int)now.nAsleep,'
              ' (int)now.holders);\n'
              '  for (i = 0; i < (int)now._nr_pr; i++) {\n'
              '    PK *p = (PK *)pptr(i);\n'
              '    if (p->_t == K) {\n'
              '      printf(" %d %d %d", (int)p->_p, (int)p->s, (int)p->z);\n'
              '    }\n  }\n  printf("\\n");\n}\n').replace("K", k)
    with open(os.path.join(workdir, "dump_pan.c"), "w") as f:
        f.write(source)
    run([cc, "-O2", "-w", "-DSAFETY", "-DNOCLAIM", "-DNOREDUCE", "-DMEMLIM=2000", "-o", "pan_dump", "dump_pan.c"])
    out = run(["./pan_dump", "-m1000000"])
    if "errors: 0" not in out or "Search not completed" in out:
        raise RuntimeError("SPIN's search did not end cleanly:\n" + out[-2000:])
    stages = releaser_stages(run(["./pan_dump", "-d"]))
    states = set()
    for line in out.splitlines():
        if not line.startswith("@S "):
            continue
        f = line[3:].split()
        W, S, Z, asleep, holders = (int(x) for x in f[:5])
        pc, s, z = int(f[5]), int(f[6]), int(f[7])
        if pc not in stages:
            raise RuntimeError("the releaser is in state %d, which pan -d does not list" % pc)
        stage = stages[pc]
        if stage == "read S":
            stage = 3 if s == 0 else 4
        if stage == "done":
            stage, s, z = 0, 0, 0      # only its locals are still to be cleared
        states.add((W, S, Z, asleep, holders, stage, s, z))
    return states


def counter_states(n, mutant, variant, spurious):
    """the same projection of every state the counter system reaches with n waiters"""
    o = Ops(False)
    keys = sorted(concrete_start(n))
    start = concrete_start(n)
    seen, queue, out = {tuple(start[k] for k in keys)}, collections.deque([start]), set()
    while queue:
        v = queue.popleft()
        out.add((v["W"], v["S"], v["Z"], v["c_SLEEP"], v["holders"], v["R"], v["s"], v["z"]))
        for g, upd in steps(v, o, mutant, variant, spurious).values():
            if g:
                w = dict(v)
                w.update(upd)
                key = tuple(w[k] for k in keys)
                if key not in seen:
                    seen.add(key)
                    queue.append(w)
    return out, len(seen)


PROJECTION = "W, S, Z, sleepers, holders, releaser's stage, s, z"


def against_spin(args):
    """the counts' reachable states against SPIN's, projected on the shared data and the
    releaser's; a broken variant of the steps must differ"""
    mutant = args["mutant"]
    said = []
    for n in (1, 2, 3):
        ours, count = counter_states(n, mutant, args["variant"], args["spurious"])
        theirs = spin_states(n, args["spin"], args["cc"], os.path.join(args["dir"], "w%d" % n), args["spurious"],
                             args["variant"])
        only_ours, only_spin = sorted(ours - theirs), sorted(theirs - ours)
        if only_ours or only_spin:
            why = ("with %d waiter(s) the counts and SPIN reach different states (%s): %d only in the counts "
                   "(first: %s), %d only in SPIN's search (first: %s)"
                   % (n, PROJECTION, len(only_ours), only_ours[:1], len(only_spin), only_spin[:1]))
            if mutant:
                print("PASS: the variant %s of the steps is not SPIN's gate, as the comparison must find: %s"
                      % (mutant, why))
                return 0
            print("FAIL: " + why)
            return 1
        said.append("%d waiter(s): %d projected states in both (the counts: %d states)" % (n, len(ours), count))
    if mutant:
        print("FAIL: the variant %s of the steps reaches SPIN's states: %s" % (mutant, "; ".join(said)))
        return 1
    print("PASS: the counts reach exactly SPIN's states of GateProtocol.pml -DFOREVER (%s): %s"
          % (PROJECTION, "; ".join(said)))
    return 0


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
    if "--against-spin" in argv:
        for flag in ("--spin", "--cc", "--dir"):
            if flag not in argv or argv.index(flag) + 1 >= len(argv):
                print("--against-spin needs --spin PATH --cc PATH --dir DIR")
                return 2
            args[flag[2:]] = argv[argv.index(flag) + 1]
        if args["mutant"] == "unchanged":
            args["mutant"] = None
        return against_spin(args)
    if args["mutant"]:
        return refute(args)
    return prove(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
