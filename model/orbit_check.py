#!/usr/bin/env python3
"""The guard on SyncProtocols.pml's symmetry reduction (-DSYMMETRY).

The reduced search renames the pairs after each step (canon()). It is sound
only if that renaming moves every piece of a pair's own data and renames every
stored worker number. This check does not trust the model's renaming: it
searches the model twice, with the renaming (the reduced search) and without
it (-DNO_RENAME), has pan print every state after every renaming step
(-DORBIT_DUMP, a c_code hook), and compares the two sets of states modulo all
P! orders of the pairs, with a renaming of its own. They must be the same
orbits.

Its renaming acts on the whole state vector, as pan.h declares it: every
global field and every process's locals. Each global must have a role in the
model's "orbit roles" comment:
  indexed   an array indexed by worker number (a pair's own data): moved
  worker    holds worker numbers (0: none): renamed
  neither   neither of the two: left alone
A global with no role fails the check, so a new variable cannot go into the
state unnoticed; one whose role canon() does not honour makes the two sets of
orbits differ. Process locals are left alone (the worker processes are bound
to slots, not to pairs; Main's locals hold no worker number).

No partial-order reduction (-DNOREDUCE): it may pick different interleavings
in the two searches, and the sets compared are the reachable states.
"""

import itertools
import os
import re
import subprocess

ROLE_BLOCK = re.compile(r"/\* orbit roles:.*?\*/", re.S)


class OrbitFailure(Exception):
    pass


def read_roles(model_path):
    """role by global name ("fr.batch" for a field of the frames) from the model"""
    text = open(model_path).read()
    m = ROLE_BLOCK.search(text)
    if not m:
        raise OrbitFailure("no 'orbit roles' comment in " + model_path)
    roles = {}
    for line in m.group(0).splitlines():
        m2 = re.match(r"\s*(indexed|worker|neither):(.*)", line)
        if m2:
            for name in m2.group(2).replace("*/", "").split():
                roles[name] = m2.group(1)
    return roles


def struct_fields(header, start, end):
    """(name, count) of the fields between two lines of pan.h; count None for a
    scalar; struct-typed fields as (name, count, struct name)"""
    fields = []
    for line in header[start:end]:
        line = line.strip()
        if line.startswith("#") or line.startswith("/*") or not line.endswith(";"):
            continue
        m = re.match(r"(?:struct (\w+)|unsigned|uchar|short|int|char|ulong|unsigned short)\s+(\w+)"
                     r"(?:\[(\d+)\])?\s*(?::\s*\d+)?;", line)
        if m:
            fields.append((m.group(2), int(m.group(3)) if m.group(3) else None, m.group(1)))
    return fields


def layout(pan_h):
    """the globals of State and the fields of each user struct and proctype"""
    header = open(pan_h).read().splitlines()
    def find(pattern, frm=0):
        for i in range(frm, len(header)):
            if re.match(pattern, header[i]):
                return i
        raise OrbitFailure("pan.h has no line matching " + pattern)
    s0 = find(r"typedef struct State \{")
    # pan's own fields start with an underscore; the model's globals follow them
    globals_ = [f for f in struct_fields(header, s0 + 1, find(r"#ifdef TRIX", s0)) if not f[0].startswith("_")]
    structs = {}
    for i, line in enumerate(header):
        m = re.match(r"struct (\w+) \{ /\* user defined type \*/", line)
        if m:
            structs[m.group(1)] = struct_fields(header, i + 1, find(r"\};", i))
    procs = {}
    for i, line in enumerate(header):
        m = re.match(r"typedef struct P(\d+) \{ /\* (\w+) \*/", line)
        if m:
            fields = [f for f in struct_fields(header, i + 1, find(r"\} P%s;" % m.group(1), i))
                      if f[0] not in ("_pid", "_t", "_priority")]
            procs[int(m.group(1))] = (m.group(2), fields)
    return globals_, structs, procs


def c_print(expr, name, count):
    if count is None:
        return '  printf(" %s=%%d", (int)(%s));' % (name, expr)
    return ('  { int k; printf(" %s="); for (k = 0; k < %d; k++) printf("%%d,", (int)(%s[k])); }'
            % (name, count, expr))


def dump_source(globals_, structs, procs):
    """C source of orbit_dump(): one line "@O name=value ..." of the whole state"""
    out = ["void orbit_dump(void)", "{", '  int pid;', '  printf("@O");']
    for name, count, struct in globals_:
        if struct:
            for d in range(count or 1):
                base = "now.%s[%d]" % (name, d) if count else "now." + name
                for fname, fcount, _ in structs[struct]:
                    out.append(c_print("%s.%s" % (base, fname), "%s[%d].%s" % (name, d, fname), fcount))
        else:
            out.append(c_print("now." + name, name, count))
    out.append("  for (pid = 0; pid < now._nr_pr; pid++) {")
    out.append("    switch (((P0 *)pptr(pid))->_t) {")
    for t, (pname, fields) in sorted(procs.items()):
        out.append("    case %d:" % t)
        for fname, fcount, _ in fields:
            expr = "((P%d *)pptr(pid))->%s" % (t, fname)
            if fcount is None:
                out.append('      printf(" p%%d.%s=%%d", pid, (int)(%s));' % (fname, expr))
            else:
                out.append('      { int k; printf(" p%%d.%s=", pid); for (k = 0; k < %d; k++) '
                           'printf("%%d,", (int)(%s[k])); }' % (fname, fcount, expr))
        out.append("      break;")
    out.append("    }")
    out.append("  }")
    out.append('  printf("\\n");')
    out.append("}")
    return "\n".join(out) + "\n"


def global_roles(globals_, structs, roles):
    """role of each dumped name; fails on a global that has none"""
    by_name, missing = {}, []
    for name, count, struct in globals_:
        if struct:
            for fname, _, _ in structs[struct]:
                key = "%s.%s" % (name, fname)
                if key not in roles:
                    missing.append(key)
                for d in range(count or 1):
                    by_name["%s[%d].%s" % (name, d, fname)] = roles.get(key)
        else:
            if name not in roles:
                missing.append(name)
            by_name[name] = roles.get(name)
    if missing:
        raise OrbitFailure("globals with no orbit role (say in the model's 'orbit roles' comment "
                           "whether each is indexed by a worker number, holds one, or neither): "
                           + ", ".join(missing))
    return by_name


def parse_states(output):
    states = set()
    for line in output.splitlines():
        if line.startswith("@O "):
            states.add(tuple(line[3:].split()))
    return states


def permuter(by_name, pairs):
    """f(state, perm) -> the state with pair p renamed to perm[p-1] (1-based)"""
    def apply(state, perm):
        new_of = {}
        for p in range(1, pairs + 1):
            q = perm[p - 1]
            new_of[2 * p - 1], new_of[2 * p] = 2 * q - 1, 2 * q
        out = []
        for item in state:
            name, value = item.split("=", 1)
            role = by_name.get(name, "neither")
            if role == "neither":
                out.append(item)
                continue
            vals = [int(v) for v in value.rstrip(",").split(",")] if value else []
            if role == "worker":
                vals = [new_of.get(v, v) for v in vals]
            else:
                moved = list(vals)
                for old, new in new_of.items():
                    moved[new] = vals[old]
                vals = moved
            out.append("%s=%s" % (name, ",".join(str(v) for v in vals) + ("," if "," in value else "")))
        return tuple(out)
    return apply


def orbit_reps(states, by_name, pairs):
    apply = permuter(by_name, pairs)
    perms = list(itertools.permutations(range(1, pairs + 1)))
    return {min(apply(s, perm) for perm in perms) for s in states}


def run_search(workdir, spin, cc, defines, log, pan_flags):
    """the safety search with every renaming step's state printed"""
    def run(cmd):
        r = subprocess.run(cmd, cwd=workdir, capture_output=True, text=True)
        with open(log, "a") as f:
            f.write("$ %s\n%s\n" % (" ".join(cmd), (r.stdout + r.stderr)[-3000:]))
        if r.returncode != 0 and cmd[0] != "./pan_orbit":
            raise OrbitFailure("%s failed:\n%s" % (cmd[0], r.stdout + r.stderr))
        return r.stdout + r.stderr
    run([spin] + ["-D" + d for d in defines] + ["-a", "SyncProtocols.pml"])
    globals_, structs, procs = layout(os.path.join(workdir, "pan.h"))
    with open(os.path.join(workdir, "orbit_pan.c"), "w") as f:
        f.write('#include "pan.c"\n\n' + dump_source(globals_, structs, procs))
    run([cc, "-O2", "-w", "-DSAFETY", "-DNOCLAIM", "-DNOREDUCE", "-o", "pan_orbit", "orbit_pan.c"])
    out = run(["./pan_orbit", "-m1000000"] + list(pan_flags))
    if not re.search(r"errors: 0", out) or "Search not completed" in out:
        raise OrbitFailure("the search for the orbit check did not end cleanly:\n" + out[-2000:])
    stored = re.search(r"([\d.e+]+) states, stored", out)
    return parse_states(out), (globals_, structs), float(stored.group(1)) if stored else 0


def compare(workdir, spin, cc, defines, pairs, log, pan_flags=()):
    """the orbit check; returns a line of figures, raises OrbitFailure. pan_flags: -A -E for a
    model whose assertions fail (the plain protocol), so that the search goes on"""
    reduced_dir = os.path.join(workdir, "reduced")
    full_dir = os.path.join(workdir, "renaming_off")
    for d in (reduced_dir, full_dir):
        os.makedirs(d, exist_ok=True)
        for f in os.listdir(workdir):
            if f.endswith(".pml"):
                with open(os.path.join(workdir, f)) as src, open(os.path.join(d, f), "w") as dst:
                    dst.write(src.read())
    base = defines + ["SYMMETRY", "ORBIT_DUMP", "PAIRS=%d" % pairs]
    reduced, (globals_, structs), n_red = run_search(reduced_dir, spin, cc, base, log, pan_flags)
    full, _, n_full = run_search(full_dir, spin, cc, base + ["NO_RENAME"], log, pan_flags)
    by_name = global_roles(globals_, structs, read_roles(os.path.join(workdir, "SyncProtocols.pml")))
    r, f = orbit_reps(reduced, by_name, pairs), orbit_reps(full, by_name, pairs)
    if r != f:
        only_r, only_f = sorted(r - f), sorted(f - r)
        sample = (only_r or only_f)[0]
        raise OrbitFailure("the reduced search and the search without renaming reach different orbits "
                           "(%d only in the reduced one, %d only in the other); one of them:\n  %s"
                           % (len(only_r), len(only_f), " ".join(sample)))
    return ("%d orbits in both (reduced search: %d states stored, %d states after a renaming step; "
            "renaming off: %d stored, %d after such a step)" % (len(r), n_red, len(reduced), n_full, len(full)))
