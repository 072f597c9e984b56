#!/usr/bin/env python3
"""The z3 encoding of pairs_any_n.py run as a program: its reachable states at
a fixed number of pairs, compared with SPIN's.

pairs_any_n.py proves the safe protocol for every number of pairs on a hand
translation of SyncProtocols.pml. This script checks that translation
mechanically at small sizes. It takes the steps exactly as pairs_any_n.py
builds them for z3 (each an And of guard terms and one update), compiles the
z3 terms into Python functions (compile_term), and searches breadth-first from
the initial state with N fixed. Then it runs SPIN on SyncProtocols.pml
(-DSAFE -DSYMMETRY -DNO_RENAME: the workers' progress and the main thread's
frames are data; no renaming; no partial-order reduction) with a process that
prints every state the search expands, and compares the two sets of states
projected on the data both describe:

  wpc, released, ended, freedT of every worker; the queue (one request at
  most in the safe protocol); the gate; PendingMethod; the synchronize
  event; the wake-up message; the depth of the main thread's stack and each
  frame's request, count, position, and what it is doing (not started, its
  method copied, inside WaitFor).

What is left out is the main thread's own control (its program counter and
locals, and the ghosts gh, st, where of the encoding): the encoding merges
steps that change only those, so they cannot be compared one for one.

  encoding_states.py --pairs P --spin PATH --cc PATH --dir BUILD_DIR
      exits 0 when both sets are equal; otherwise names the first state (in
      the breadth-first order of the side it is on) that the other side does
      not reach, with the steps that lead to it
  encoding_states.py --pairs P --mutant NAME --against-spin --spin PATH --cc PATH --dir DIR
      exits 0 when the comparison above finds the broken variant NAME of the
      encoding different from SPIN's model, as it must
  encoding_states.py --pairs P --mutant NAME
      exits 0 when the broken variant NAME of the encoding reaches a bad state
      at P pairs (the error flag set by a failed assertion of the model, or a
      state with no step before every pair has ended), and prints the run to it
"""

import argparse
import collections
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import pairs_any_n as enc  # noqa: E402

z3 = enc.z3

# bounds of the concrete arrays: worker numbers and frame depths stay below this
# at the sizes searched here; a store beyond it is an error, a read beyond it
# gives the array's initial value (the arrays are unbounded in the encoding)
ARRAY_LEN = 16


class Failure(Exception):
    pass


class StatesDiffer(Failure):
    """the comparison ran to its end and the two sides reach different states"""


# ---- z3 terms as Python functions -------------------------------------------

def _store(a, i, v):
    if not 0 <= i < len(a):
        raise Failure("a store at index %d, beyond the concrete arrays" % i)
    return a[:i] + (v,) + a[i + 1:]


def _select(a, i):
    return a[i] if 0 <= i < len(a) else (False if isinstance(a[0], bool) else 0)


def _mod(a, b):
    return a % b    # z3's mod and Python's agree for a positive divisor


def compile_term(e):
    """a function env -> value computing the z3 term e; env maps each free
    constant's name to its value (ints, bools, tuples for arrays)"""
    k = e.decl().kind()
    args = [compile_term(c) for c in e.children()]
    if z3.is_int_value(e):
        v = e.as_long()
        return lambda env: v
    if z3.is_true(e):
        return lambda env: True
    if z3.is_false(e):
        return lambda env: False
    if k == z3.Z3_OP_UNINTERPRETED and not args:
        name = e.decl().name()
        return lambda env: env[name]
    if k == z3.Z3_OP_AND:
        return lambda env: all(a(env) for a in args)
    if k == z3.Z3_OP_OR:
        return lambda env: any(a(env) for a in args)
    binary = {z3.Z3_OP_EQ: lambda x, y: x == y, z3.Z3_OP_LT: lambda x, y: x < y,
              z3.Z3_OP_LE: lambda x, y: x <= y, z3.Z3_OP_GT: lambda x, y: x > y,
              z3.Z3_OP_GE: lambda x, y: x >= y, z3.Z3_OP_SUB: lambda x, y: x - y,
              z3.Z3_OP_MOD: _mod, z3.Z3_OP_SELECT: _select,
              z3.Z3_OP_IMPLIES: lambda x, y: (not x) or y}
    if k in binary and len(args) == 2:
        f, (a, b) = binary[k], args
        return lambda env: f(a(env), b(env))
    if k == z3.Z3_OP_NOT:
        (a,) = args
        return lambda env: not a(env)
    if k == z3.Z3_OP_DISTINCT and len(args) == 2:
        a, b = args
        return lambda env: a(env) != b(env)
    if k == z3.Z3_OP_ADD:
        return lambda env: sum(a(env) for a in args)
    if k == z3.Z3_OP_MUL:
        def mul(env):
            r = 1
            for a in args:
                r *= a(env)
            return r
        return mul
    if k == z3.Z3_OP_UMINUS:
        (a,) = args
        return lambda env: -a(env)
    if k == z3.Z3_OP_ITE:
        c, a, b = args
        return lambda env: a(env) if c(env) else b(env)
    if k == z3.Z3_OP_STORE:
        a, i, v = args
        return lambda env: _store(a(env), i(env), v(env))
    raise Failure("the compiler of z3 terms does not know %s (in %s)" % (e.decl(), e))


def equalities(e):
    """the equalities of a conjunction, nested conjunctions flattened"""
    if z3.is_and(e):
        return [q for c in e.children() for q in equalities(c)]
    return [e]


class Step:
    """one step of the encoding: its guard and its update, compiled"""

    def __init__(self, name, rel, s):
        parts = rel.children()
        assert parts[-1].get_id() in enc.STEP_NODES, "a step must end with step(...)"
        self.name = name
        self.guard = compile_term(z3.And(*parts[:-1])) if len(parts) > 1 else (lambda env: True)
        self.update = {}
        for eq in equalities(parts[-1]):
            lhs, rhs = eq.children()
            if z3.is_const(rhs) and rhs.decl().name().endswith("'"):
                lhs, rhs = rhs, lhs     # z3 puts a numeral first
            target = lhs.decl().name()
            assert target.endswith("'") and target[:-1] in s, "an update must set a variable of t"
            if not rhs.eq(s[target[:-1]]):
                self.update[target[:-1]] = compile_term(rhs)

    def successor(self, env):
        if not self.guard(env):
            return None
        new = dict(env)
        for k, f in self.update.items():
            new[k] = f(env)
        return new


def encoding_steps():
    """(worker steps, main steps) of the encoding as it stands (enc.MUTANT included)"""
    s, t = enc.state(""), enc.state("'")
    actor = z3.Int("actor")
    workers = [Step("worker " + k, v, s) for k, v in enc.worker_steps(s, t, actor).items()]
    main = [Step("main " + k, v, s) for k, v in enc.main_steps(s, t).items()]
    return workers, main


def initial_env(pairs):
    env = {k: (False if v == enc.B else 0) for k, v in enc.SCALARS.items()}
    env.update({k: ((False,) if v == enc.B else (0,)) * ARRAY_LEN for k, v in enc.ARRAYS.items()})
    env.update(mpc=enc.CLICK, mi=1, gateOpen=True, N=pairs)
    return env


def all_ended(env, pairs):
    return all(env["wpc"][w] == enc.W_DONE and (w % 2 == 0 or env["freedT"][w]) for w in range(1, 2 * pairs + 1))


STATE_KEYS = sorted(set(enc.SCALARS) | set(enc.ARRAYS))


def freeze(env):
    return tuple(env[k] for k in STATE_KEYS)


def thaw(key, pairs):
    env = dict(zip(STATE_KEYS, key))
    env["N"] = pairs
    return env


def search(pairs, on_state=None):
    """breadth-first over the encoding at N = pairs. on_state(env, parent key, step
    name, successors) may stop the search by returning a value. Returns
    (states in order, parent map, stop value)."""
    workers, main = encoding_steps()
    start = initial_env(pairs)
    order, parent = [freeze(start)], {freeze(start): None}
    queue = collections.deque(order)
    while queue:
        key = queue.popleft()
        env = thaw(key, pairs)
        succ = []
        for st in main:
            n = st.successor(env)
            if n is not None:
                succ.append((st.name, n))
        for w in range(1, 2 * pairs + 1):
            env["actor"] = w
            for st in workers:
                n = st.successor(env)
                if n is not None:
                    succ.append(("%s %d" % (st.name, w), n))
        del env["actor"]
        if on_state:
            stop = on_state(env, key, succ)
            if stop is not None:
                return order, parent, stop
        for name, n in succ:
            n.pop("actor", None)
            k = freeze(n)
            if k not in parent:
                parent[k] = (key, name)
                order.append(k)
                queue.append(k)
    return order, parent, None


def path_to(parent, key):
    steps = []
    while parent[key] is not None:
        key, name = parent[key]
        steps.append(name)
    return list(reversed(steps))


# ---- the projection ----------------------------------------------------------

PHASE_NAMES = {0: "not started", 1: "inside WaitFor", 2: "method copied"}


def project_encoding(env, pairs):
    nw = 2 * pairs
    frames = []
    for d in range(1, env["depth"] + 1):
        frames.append((env["fbm"][d], env["fcount"][d], env["fpos"][d], env["fphase"][d], env["fmethod"][d]))
    for d in range(env["depth"] + 1, ARRAY_LEN):
        if (env["fbm"][d], env["fcount"][d], env["fpos"][d], env["fphase"][d], env["fmethod"][d]) != (0,) * 5:
            raise Failure("the encoding has a frame above the top that is not cleared")
    return (tuple(env["wpc"][1:nw + 1]), tuple(env["released"][1:nw + 1]), tuple(env["ended"][1:nw + 1]),
            tuple(env["freedT"][1:nw + 1]), env["q"], env["gateOpen"], env["pending"], env["syncEvent"],
            env["wakeMsg"], env["depth"], tuple(frames))


PROJECTION_NAMES = ("wpc", "released", "ended", "freedT", "queue", "gate open", "PendingMethod",
                    "synchronize event", "wake-up message", "depth", "frames (request, count, position, phase, method)")


def describe(p):
    return "; ".join("%s=%s" % (n, v) for n, v in zip(PROJECTION_NAMES, p))


# ---- SPIN's side -------------------------------------------------------------

DUMPER = """
/* appended by encoding_states.py: prints every state the search expands */
c_decl { void state_dump(void); }
active proctype StateDump()
{
end_dump:
  do
  :: c_code { state_dump(); }
  od
}
"""


def spin_states(pairs, spin, cc, workdir):
    """the projected states of SyncProtocols.pml's safe pairs, every one SPIN reaches"""
    os.makedirs(workdir, exist_ok=True)
    log = os.path.join(workdir, "spin.log")

    def run(cmd):
        r = subprocess.run(cmd, cwd=workdir, capture_output=True, text=True)
        with open(log, "a") as f:
            f.write("$ %s\n%s\n" % (" ".join(cmd), (r.stdout + r.stderr)[-3000:]))
        if r.returncode != 0 and not cmd[0].startswith("./"):
            raise Failure("%s failed:\n%s" % (cmd[0], r.stdout + r.stderr))
        return r.stdout

    for f in os.listdir(HERE):
        if f.endswith(".pml"):
            with open(os.path.join(HERE, f)) as src, open(os.path.join(workdir, f), "w") as dst:
                dst.write(src.read() + (DUMPER if f == "SyncProtocols.pml" else ""))
    nw, maxd = 2 * pairs, pairs + 1
    run([spin, "-DSAFE", "-DSYMMETRY", "-DNO_RENAME", "-DPAIRS=%d" % pairs, "-a", "SyncProtocols.pml"])
    fields = ["now.wpc[%d]" % w for w in range(1, nw + 1)]
    fields += ["now.released[%d]" % w for w in range(1, nw + 1)]
    fields += ["now.ended[%d]" % w for w in range(1, nw + 1)]
    fields += ["now.freedT[%d]" % w for w in range(1, nw + 1)]
    fields += ["now.qlen"] + ["now.queue[%d]" % i for i in range(nw)]
    fields += ["now.gateOpen", "now.pendingMethod", "now.syncEvent", "now.wakeMsg", "now.depth"]
    for d in range(1, maxd + 1):
        fields += ["now.fr[%d].batch[%d]" % (d, i) for i in range(nw)]
        fields += ["now.fr[%d].%s" % (d, f) for f in ("count", "pos", "phase", "method")]
    source = ('#include "pan.c"\nvoid state_dump(void)\n{\n  printf("@S");\n'
              + "".join('  printf(" %%d", (int)(%s));\n' % f for f in fields)
              + '  printf("\\n");\n}\n')
    with open(os.path.join(workdir, "dump_pan.c"), "w") as f:
        f.write(source)
    run([cc, "-O2", "-w", "-DSAFETY", "-DNOCLAIM", "-DNOREDUCE", "-DMEMLIM=2000", "-o", "pan_dump", "dump_pan.c"])
    out = run(["./pan_dump", "-m1000000"])
    if "Search not completed" in out or "errors: 0" not in out:
        raise Failure("SPIN's search did not end cleanly:\n" + out[-2000:])
    states, order = set(), []
    for line in out.splitlines():
        if not line.startswith("@S "):
            continue
        v = [int(x) for x in line[3:].split()]
        p = project_spin(v, pairs)
        if p not in states:
            states.add(p)
            order.append(p)
    return order


def project_spin(v, pairs):
    nw, maxd = 2 * pairs, pairs + 1
    it = iter(v)
    take = lambda n: [next(it) for _ in range(n)]  # noqa: E731
    wpc, rel, end, freed = take(nw), take(nw), take(nw), take(nw)
    qlen, queue = next(it), take(nw)
    gate, pending, event, wake, depth = take(5)
    if qlen > 1:
        raise Failure("SPIN's safe model has %d requests in the queue" % qlen)
    frames = []
    for d in range(1, maxd + 1):
        batch = take(nw)
        count, pos, phase, method = take(4)
        if d > depth:
            continue
        if any(batch[1:]):
            raise Failure("SPIN's safe model has a batch of more than one request")
        # the encoding says "copied" where the model has copied the method and not started it
        ph = 2 if (phase == 0 and method != 0) else phase
        frames.append((batch[0] if count else 0, count, pos, ph, method))
    return (tuple(wpc), tuple(bool(x) for x in rel), tuple(bool(x) for x in end), tuple(bool(x) for x in freed),
            queue[0] if qlen else 0, bool(gate), pending, bool(event), bool(wake), depth, tuple(frames))


# ---- the checks --------------------------------------------------------------

def compare(pairs, spin, cc, workdir):
    order, parent, _ = search(pairs)
    enc_proj, first_key = [], {}
    for key in order:
        p = project_encoding(thaw(key, pairs), pairs)
        if p not in first_key:
            first_key[p] = key
            enc_proj.append(p)
    spin_proj = spin_states(pairs, spin, cc, workdir)
    enc_set, spin_set = set(enc_proj), set(spin_proj)
    only_enc = [p for p in enc_proj if p not in spin_set]
    only_spin = [p for p in spin_proj if p not in enc_set]
    if only_enc or only_spin:
        lines = ["the encoding and SPIN reach different states at %d pair(s): %d only in the encoding, "
                 "%d only in SPIN's search" % (pairs, len(only_enc), len(only_spin))]
        if only_enc:
            lines.append("first state only in the encoding (breadth-first order): " + describe(only_enc[0]))
            lines.append("  reached by: " + ", ".join(path_to(parent, first_key[only_enc[0]])))
        if only_spin:
            lines.append("first state only in SPIN's search (its search order): " + describe(only_spin[0]))
        raise StatesDiffer("\n".join(lines))
    return ("%d projected states in both (the encoding: %d states; SPIN's search printed %d distinct "
            "projections)" % (len(enc_set), len(order), len(spin_set)))


def find_bad_state(pairs):
    """a reachable state of the encoding with the error flag set, or with no step
    before every pair has ended; None if there is none"""
    def bad(env, key, succ):
        if env["err"]:
            return key, "a failed assertion of the model (the error flag is set)"
        if not succ and not all_ended(env, pairs):
            return key, "no step can be taken, and not every pair has ended"
        return None
    _, parent, found = search(pairs, bad)
    if found is None:
        return None
    key, why = found
    return why, path_to(parent, key), thaw(key, pairs)


def show_state(env, pairs):
    nw = 2 * pairs
    return ("wpc=%s released=%s ended=%s freedT=%s q=%d gateOpen=%s pending=%d syncEvent=%s wakeMsg=%s "
            "main place=%d depth=%d"
            % (list(env["wpc"][1:nw + 1]), [int(x) for x in env["released"][1:nw + 1]],
               [int(x) for x in env["ended"][1:nw + 1]], [int(x) for x in env["freedT"][1:nw + 1]], env["q"],
               env["gateOpen"], env["pending"], env["syncEvent"], env["wakeMsg"], env["mpc"], env["depth"]))


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pairs", type=int, choices=(1, 2), required=True)
    ap.add_argument("--mutant", choices=enc.MUTANTS)
    ap.add_argument("--spin", default="spin")
    ap.add_argument("--cc", default="cc")
    ap.add_argument("--dir", help="scratch directory for SPIN's verifier")
    ap.add_argument("--against-spin", action="store_true",
                    help="with --mutant: the comparison with SPIN must find the variant different")
    args = ap.parse_args(argv)
    if (args.against_spin or not args.mutant) and not args.dir:
        ap.error("give --dir for SPIN's verifier")
    try:
        if args.mutant and args.against_spin:
            enc.MUTANT = args.mutant
            try:
                figures = compare(args.pairs, args.spin, args.cc, os.path.abspath(args.dir))
            except StatesDiffer as e:
                # only a difference found by a comparison that ran to its end refutes the variant:
                # a SPIN that did not run, or a search cut short, says nothing about it
                print("PASS: the variant %s of the encoding is not SPIN's model, as the comparison must "
                      "find:\n%s" % (args.mutant, e))
                return 0
            print("FAIL: the variant %s of the encoding reaches the same states as SPIN: %s" % (args.mutant, figures))
            return 1
        if args.mutant:
            enc.MUTANT = args.mutant
            found = find_bad_state(args.pairs)
            if found is None:
                print("FAIL: the variant %s reaches no bad state at %d pair(s)" % (args.mutant, args.pairs))
                return 1
            why, path, env = found
            print("PASS: the variant %s reaches a bad state at %d pair(s): %s" % (args.mutant, args.pairs, why))
            print("  the state: " + show_state(env, args.pairs))
            print("  the run to it (%d steps): %s" % (len(path), ", ".join(path)))
            return 0
        print("PASS: " + compare(args.pairs, args.spin, args.cc, os.path.abspath(args.dir)))
        return 0
    except Failure as e:
        print("FAIL: %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
