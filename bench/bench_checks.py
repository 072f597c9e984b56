#!/usr/bin/env python3
"""Checks of the benchmark setup itself, run by CTest (label bench); they assert no speed.

    bench_checks.py placement DEADLOCK_BENCH
        Every round trip and every reference puts its main thread on the first core the process
        may run on and its worker on the second (run under taskset on two cores), and says so (counters main_cpu, worker_cpu),
        with the spins on and off. Exit code 77 (skipped) with fewer than two cores.
    bench_checks.py build-dir RUN_BENCH_PY
        run_bench.py refuses a --build-dir that does not hold the program in one line, and
        writes nothing there; given one that does, it writes into its bench/ and nowhere else.
"""

import json
import os
import subprocess
import sys
import tempfile

SKIPPED = 77
TIMEOUT = 100  # seconds for any one child; CTest's own TIMEOUT is above it


def fail(text):
    sys.stderr.write("FAILED: %s\n" % text)
    raise SystemExit(1)


def placement(program):
    allowed = sorted(os.sched_getaffinity(0))
    if len(allowed) < 2:
        print("fewer than two cores allowed: nothing to pin")
        return SKIPPED
    first, second = allowed[-2], allowed[-1]  # the last two: benchmark runs use the first
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    for own in ([], ["--no-spin"]):
        command = ["taskset", "-c", "%d,%d" % (first, second), program, "--smoke"] + own + [
            "--benchmark_filter=^rt/", "--benchmark_format=json"]
        done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env, timeout=TIMEOUT)
        if done.returncode != 0:
            fail("%s: exit code %d: %s" % (" ".join(command), done.returncode, done.stderr[-2000:]))
        benchmarks = json.loads(done.stdout)["benchmarks"]
        if len(benchmarks) < 8:
            fail("%s ran %d benchmarks, not every round trip and reference" % (" ".join(command), len(benchmarks)))
        for b in benchmarks:
            seen = (b.get("main_cpu"), b.get("worker_cpu"))
            if seen != (first, second):
                fail("%s %s: main thread on core %s, worker on %s; asked: %d and %d" % (
                    " ".join(own), b["name"], seen[0], seen[1], first, second))
    print("every round trip and reference ran on cores %d (main) and %d (worker)" % (first, second))
    return 0


def listing(root):
    """Every file and folder under root."""
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, ds, fs in os.walk(root) for f in ds + fs)


def build_dir(script):
    script = os.path.abspath(script)
    with tempfile.TemporaryDirectory() as scratch:
        empty = os.path.join(scratch, "empty")
        not_executable = os.path.join(scratch, "not-executable")
        for folder in (empty, os.path.join(not_executable, "bench")):
            os.makedirs(folder)
        with open(os.path.join(not_executable, "bench", "deadlock-bench"), "w") as f:
            f.write("not a program\n")
        cwd = os.path.join(scratch, "cwd")
        os.makedirs(cwd)
        for bad, extra in ((os.path.join(scratch, "missing"), ["--no-build"]), (empty, []),
                           (not_executable, ["--no-build"]), (not_executable, ["--from-json", "x.json"])):
            before = listing(scratch)
            done = subprocess.run([sys.executable, script, "--build-dir", bad] + extra, cwd=cwd,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
            lines = done.stderr.splitlines()
            if done.returncode == 0 or done.stdout or len(lines) != 1 or "--build-dir" not in lines[0]:
                fail("--build-dir %s %s: exit code %d, stdout %r, stderr %r; wanted one line and a refusal" % (
                    bad, " ".join(extra), done.returncode, done.stdout, done.stderr))
            if listing(scratch) != before:
                fail("--build-dir %s: something was written" % bad)

        good = os.path.join(scratch, "good")
        os.makedirs(os.path.join(good, "bench"))
        program = os.path.join(good, "bench", "deadlock-bench")
        with open(program, "w") as f:
            f.write("#!/bin/sh\nexit 1\n")
        os.chmod(program, 0o755)
        saved = os.path.join(scratch, "saved.json")
        with open(saved, "w") as f:
            json.dump({"benchmarks": [], "pairs": [[0, 1]], "cpus": "0,1"}, f)
        done = subprocess.run([sys.executable, script, "--build-dir", good, "--from-json", saved], cwd=cwd,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
        if done.returncode != 0:
            fail("--build-dir %s --from-json: exit code %d: %s" % (good, done.returncode, done.stderr))
        if not os.path.isfile(os.path.join(good, "bench", "bench-table.md")):
            fail("--build-dir %s: no bench/bench-table.md written there" % good)
        written = [p for p in listing(scratch) if p.startswith(("cwd/", "empty/", "not-executable/"))]
        if written != ["not-executable/bench", "not-executable/bench/deadlock-bench"]:
            fail("written outside the build folder given: %s" % written)
    print("--build-dir: bad folders refused in one line, results written into the one given")
    return 0


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("placement", "build-dir"):
        sys.stderr.write("usage: bench_checks.py placement DEADLOCK_BENCH | build-dir RUN_BENCH_PY\n")
        return 2
    return placement(sys.argv[2]) if sys.argv[1] == "placement" else build_dir(sys.argv[2])


if __name__ == "__main__":
    sys.exit(main())
