#!/usr/bin/env python3
"""Builds deadlock-bench in the release preset, runs it pinned, and reports ratios.

Every measurement runs next to its reference in the same process (one process per group of
benchmarks, below), and every process is pinned to the same few cores (--cpus, default 0,1,2),
so a measurement and its reference share cores, caches and neighbours. The round trips run once
per pair of those cores, each pair in processes of their own pinned to it, where every round
trip and every reference puts its main thread on the pair's first core and its worker on the
second; each pair gets rows of its own, and the table says where each side was seen. The whole run is made
--processes times (default 3) in fresh processes; the table shows, per row, the median over the
processes of each process's median (of --repetitions repetitions), and the ratio's minimum,
median and maximum over the processes. Beside each time it shows the CPU time per operation
(the whole process, all threads: Google Benchmark's process CPU time) and the cores kept busy
(CPU time / wall time).

Some groups run twice: as built, and with deadlock-bench's --no-spin, which turns the thread
layer's spins off (rows marked "no spin"). The queue's worker still makes its brief poll before
it sleeps for its answer with the spins off, so a no-spin round trip is compared with a
reference whose sides wait the same way (the same-wait ping-pong; Qt's queued call with the same
wait), and, marked "unlike", with the references that sleep at once (the condition variable,
Qt's blocking invoke).

The throughput rows compare safe with plain within one of the throughput's two states (see
throughput_states), and say which. After the groups, each process counts under perf the wake-ups
of sleeping threads the main thread pays for in a few clicks and floors (count_wakeups; skipped
with --no-wakeups or without perf). The table starts with the machine's own costs: a Sleep(1), a
wake-up's cost and latency, a thread creation.

A group in which a benchmark hangs (deadlock-bench ends itself with exit code 3 and a picture of
the main thread) is run again; the hang is listed under the table, because a hang is a finding.

    python3 bench/run_bench.py                  # build, run (about 25 minutes), table, plot
    python3 bench/run_bench.py --processes 5 --repetitions 5 --cpus 0-3
    python3 bench/run_bench.py -- --benchmark_min_time=0.2    # flags for deadlock-bench
    python3 bench/run_bench.py --from-json build/release/bench/bench-p*.json   # report only
    python3 bench/run_bench.py --no-build --groups 'machine|clicks$'     # only these groups
    python3 bench/run_bench.py --build-dir /some/build --no-build    # another build folder

Output goes into the build folder's bench/ (build/release/bench, or DIR/bench for --build-dir
DIR, which must already hold bench/deadlock-bench) and nowhere else: bench-p<N>.json (one per
process, Google Benchmark's JSON), bench-console.log (the program's own output),
bench-build.log (the build's), bench-table.md (the table), bench-ratios.dat and bench.gp (the
plot's data and script) and bench.png (the plot). Progress goes to standard error when it is a
terminal, and nowhere else. Standard library only; the plot needs gnuplot.
"""

import argparse
import json
import math
import os
import re
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_BUILD = os.path.join(ROOT, "build", "release")
# Set by use_build_dir: the build folder's bench directory (everything the script writes goes
# there) and the program in it.
OUT = os.path.join(DEFAULT_BUILD, "bench")
PROGRAM = os.path.join(OUT, "deadlock-bench")

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
NOSPIN = "nospin:"  # the prefix of the benchmarks of a run with --no-spin

# (label, short label for the plot, measurement, reference, kind, aim)
#   kind "time":       ratio = measurement time / reference time; aim: ratio <= aim
#   kind "throughput": ratio = measurement throughput / reference throughput; aim: ratio >= aim
#   kind "cpu_per_op": ratio = measurement CPU per operation / reference's; aim: ratio <= aim
#   kind "linear":     ratio = click cost over its Sleep floor per pair, measurement size /
#                      reference size (1: linear); aim: ratio <= aim
#   kind "peak":       peak resident size per pair, measurement / reference; aim: <= aim
#   kind "cpu":        measurement's CPU as a fraction of one core; aim: <= aim
#   kind "memory":     resident size after the last checkpoint / after the first; aim: <= aim
# An aim of None marks a row that is there to be read, not judged.
ROWS = [
    # The round trips: every row below runs in a process of its own per pair of cores (PAIRED),
    # its main thread on the pair's first core, its worker on the second, measurement and
    # reference alike. "Like": the reference waits as ours does. "Unlike": it does not.
    ("Synchronize, WaitFor, spinning / same-wait ping-pong", "WaitFor rt / same-wait", "rt/waitfor/Synchronize", "rt/samewait_pingpong", "time", 1.5),
    ("SafeSynchronize, WaitFor, spinning / same-wait ping-pong", "WaitFor rt safe / same-wait", "rt/waitfor/SafeSynchronize", "rt/samewait_pingpong", "time", None),
    ("Synchronize, WaitFor, spinning / condvar ping-pong (unlike: sleeps at once)", "WaitFor rt / condvar (unlike)", "rt/waitfor/Synchronize", "rt/condvar_pingpong", "time", None),
    ("Synchronize, WaitFor, spinning / atomic ping-pong (unlike: polls, then sleeps)", "WaitFor rt / atomic (unlike)", "rt/waitfor/Synchronize", "rt/atomic_pingpong", "time", None),
    ("SafeSynchronize / Synchronize, WaitFor, spinning", "WaitFor rt: safe / plain", "rt/waitfor/SafeSynchronize", "rt/waitfor/Synchronize", "time", None),
    ("Synchronize, WaitFor, no spin (poll kept) / same-wait ping-pong", "no spin: WaitFor rt / same-wait", NOSPIN + "rt/waitfor/Synchronize", NOSPIN + "rt/samewait_pingpong", "time", 1.0),
    ("SafeSynchronize, WaitFor, no spin (poll kept) / same-wait ping-pong", "no spin: WaitFor rt safe / same-wait", NOSPIN + "rt/waitfor/SafeSynchronize", NOSPIN + "rt/samewait_pingpong", "time", None),
    ("Synchronize, WaitFor, no spin (poll kept) / condvar ping-pong (unlike: sleeps at once)", "no spin: WaitFor rt / condvar (unlike)", NOSPIN + "rt/waitfor/Synchronize", NOSPIN + "rt/condvar_pingpong", "time", None),
    ("Same-wait ping-pong, no spin / condvar ping-pong (the poll's worth)", "no spin: same-wait / condvar", NOSPIN + "rt/samewait_pingpong", NOSPIN + "rt/condvar_pingpong", "time", None),
    ("Synchronize, loop, spinning / Qt queued call + same wait", "loop rt / Qt queued + same wait", "rt/loop/Synchronize", "rt/qt/QueuedConnection_samewait", "time", None),
    ("SafeSynchronize, loop, spinning / Qt queued call + same wait", "loop rt safe / Qt queued + same wait", "rt/loop/SafeSynchronize", "rt/qt/QueuedConnection_samewait", "time", None),
    ("Synchronize, loop, spinning / Qt blocking invoke (unlike: sleeps at once)", "loop rt / Qt blocking (unlike)", "rt/loop/Synchronize", "rt/qt/BlockingQueuedConnection", "time", None),
    ("SafeSynchronize / Synchronize, loop, spinning", "loop rt: safe / plain", "rt/loop/SafeSynchronize", "rt/loop/Synchronize", "time", None),
    ("Synchronize, loop, no spin (poll kept) / Qt queued call + same wait", "no spin: loop rt / Qt queued + same wait", NOSPIN + "rt/loop/Synchronize", NOSPIN + "rt/qt/QueuedConnection_samewait", "time", 0.8),
    ("SafeSynchronize, loop, no spin (poll kept) / Qt queued call + same wait", "no spin: loop rt safe / Qt queued + same wait", NOSPIN + "rt/loop/SafeSynchronize", NOSPIN + "rt/qt/QueuedConnection_samewait", "time", None),
    ("Synchronize, loop, no spin (poll kept) / Qt blocking invoke (unlike: sleeps at once)", "no spin: loop rt / Qt blocking (unlike)", NOSPIN + "rt/loop/Synchronize", NOSPIN + "rt/qt/BlockingQueuedConnection", "time", None),
    ("Qt queued call + same wait, no spin / Qt blocking invoke (the poll's worth)", "no spin: Qt queued + same wait / Qt blocking", NOSPIN + "rt/qt/QueuedConnection_samewait", NOSPIN + "rt/qt/BlockingQueuedConnection", "time", None),
    ("Throughput safe / plain, 2 workers", "throughput safe / plain, 2", "throughput/SafeSynchronize/2", "throughput/Synchronize/2", "throughput", 1.0),
    ("Throughput safe / plain, 8 workers", "throughput safe / plain, 8", "throughput/SafeSynchronize/8", "throughput/Synchronize/8", "throughput", 1.0),
    ("Throughput safe / plain, 32 workers", "throughput safe / plain, 32", "throughput/SafeSynchronize/32", "throughput/Synchronize/32", "throughput", 1.0),
    ("CPU per request safe / plain, 2 workers", "CPU/request safe / plain, 2", "throughput/SafeSynchronize/2", "throughput/Synchronize/2", "cpu_per_op", 1.5),
    ("CPU per request safe / plain, 8 workers", "CPU/request safe / plain, 8", "throughput/SafeSynchronize/8", "throughput/Synchronize/8", "cpu_per_op", 1.5),
    ("CPU per request safe / plain, 32 workers", "CPU/request safe / plain, 32", "throughput/SafeSynchronize/32", "throughput/Synchronize/32", "cpu_per_op", 1.5),
    ("Click, 10 safe pairs / 10 x Sleep(1)", "click 10 / Sleep floor", "click/safe_pairs/10", "click/sleep_floor/10", "time", 1.10),
    ("Click, 10 safe pairs / its true floor", "click 10 / true floor", "click/safe_pairs/10", "click/true_floor/10", "time", 1.03),
    ("Click, 10 safe pairs / its serial floor", "click 10 / serial floor", "click/safe_pairs/10", "click/serial_floor/10", "time", None),
    ("True floor, 10 pairs / 10 x Sleep(1)", "true floor 10 / Sleep floor", "click/true_floor/10", "click/sleep_floor/10", "time", None),
    ("Serial floor, 10 pairs / 10 x Sleep(1)", "serial floor 10 / Sleep floor", "click/serial_floor/10", "click/sleep_floor/10", "time", None),
    ("Click, 100 safe pairs / 100 x Sleep(1)", "click 100 / Sleep floor", "click/safe_pairs/100", "click/sleep_floor/100", "time", None),
    ("Click, 1000 safe pairs / 1000 x Sleep(1)", "click 1000 / Sleep floor", "click/safe_pairs/1000", "click/sleep_floor/1000", "time", 1.12),
    ("Click, 1000 safe pairs / its true floor", "click 1000 / true floor", "click/safe_pairs/1000", "click/true_floor/1000", "time", None),
    ("Click, 5000 safe pairs / 5000 x Sleep(1)", "click 5000 / Sleep floor", "click/safe_pairs/5000", "click/sleep_floor/5000", "time", None),
    ("Click, 5000 safe pairs / its true floor", "click 5000 / true floor", "click/safe_pairs/5000", "click/true_floor/5000", "time", None),
    ("Click, 10 safe pairs, no spin / its true floor", "no spin: click 10 / true floor", NOSPIN + "click/safe_pairs/10", NOSPIN + "click/true_floor/10", "time", None),
    ("Click, 1000 safe pairs, no spin / 1000 x Sleep(1)", "no spin: click 1000 / Sleep floor", NOSPIN + "click/safe_pairs/1000", NOSPIN + "click/sleep_floor/1000", "time", None),
    ("Click cost over Sleep floor per pair, 5000 / 100 pairs", "click excess per pair, 5000 / 100", "safe_pairs/5000", "safe_pairs/100", "linear", 1.15),
    ("Click cost over Sleep floor per pair, 5000 / 1000 pairs", "click excess per pair, 5000 / 1000", "safe_pairs/5000", "safe_pairs/1000", "linear", None),
    ("True floor over Sleep floor per pair, 5000 / 100 pairs", "true floor excess per pair, 5000 / 100", "true_floor/5000", "true_floor/100", "linear", None),
    ("Peak resident per pair, click / serial floor, 5000 pairs", "peak RSS per pair 5000, click / serial floor", "click/safe_pairs/5000", "click/serial_floor/5000", "peak", None),
    ("CPU of an idle window, share of one core", "CPU idle / one core", "cpu/idle_window", None, "cpu", 0.002),
    ("CPU of a frozen window, share of one core", "CPU frozen / one core", "cpu/frozen_window", None, "cpu", 0.002),
    ("Resident size, after last / first checkpoint of safe clicks", "RSS 1000 / 10 clicks", "memory/safe_clicks", None, "memory", 1.05),
]


def fail(text):
    """Ends the script with one line on standard error."""
    sys.stderr.write("run_bench.py: %s\n" % text)
    raise SystemExit(2)


def use_build_dir(build_dir):
    """Points OUT and PROGRAM into `build_dir`, a build folder that must already hold the program
    (BUILD/bench/deadlock-bench); refuses any other folder in one line, before anything is
    written."""
    global OUT, PROGRAM
    out = os.path.join(os.path.abspath(build_dir), "bench")
    program = os.path.join(out, "deadlock-bench")
    if not os.path.isdir(build_dir):
        fail("--build-dir %s: not a folder" % build_dir)
    if not (os.path.isfile(program) and os.access(program, os.X_OK)):
        fail("--build-dir %s: no benchmark program bench/deadlock-bench in it" % build_dir)
    OUT, PROGRAM = out, program


def run_logged(command, log, cwd):
    progress("+ " + " ".join(command))
    log.write("+ %s\n" % " ".join(command))
    log.flush()
    if subprocess.run(command, cwd=cwd, stdout=log, stderr=subprocess.STDOUT).returncode != 0:
        fail("%s failed; see %s" % (" ".join(command[:3]), log.name))


def build(build_dir):
    """The release preset's configure and build, or, for a --build-dir, that folder's build of
    the program alone; the build's own output goes to bench-build.log beside the results."""
    if build_dir is None:
        os.makedirs(OUT, exist_ok=True)
        with open(os.path.join(OUT, "bench-build.log"), "w") as log:
            run_logged(["cmake", "--preset", "release"], log, ROOT)
            run_logged(["cmake", "--build", "--preset", "release", "--target", "deadlock-bench"], log, ROOT)
    else:
        with open(os.path.join(OUT, "bench-build.log"), "w") as log:
            run_logged(["cmake", "--build", os.path.abspath(build_dir), "--target", "deadlock-bench"], log, OUT)
    if not os.access(PROGRAM, os.X_OK):
        fail("the build made no %s" % PROGRAM)


# Each group runs in one process: every measurement shares its process with its reference.
# (name, filter, deadlock-bench's own arguments, prefix given to its benchmarks' names, paired)
# A paired group runs once per pair of the --cpus, in a process pinned to that pair alone
# (taskset -c A,B), where every round trip and reference puts its main thread on A and its worker
# on B; its benchmarks' names get pair_prefix((A, B)) in front. The others run on all the --cpus.
GROUPS = [
    ("machine costs", "^machine/", [], "", False),
    ("round trips, WaitFor servicing", "^rt/(condvar|atomic|samewait|waitfor)", [], "", True),
    ("round trips, WaitFor servicing, no spin", "^rt/(condvar|samewait|waitfor)", ["--no-spin"], NOSPIN, True),
    ("round trips, message loop", "^rt/(qt|loop)", [], "", True),
    ("round trips, message loop, no spin", "^rt/(qt|loop)", ["--no-spin"], NOSPIN, True),
    ("throughput", "^throughput/", [], "", False),
    ("clicks", "^click/", [], "", False),
    ("clicks, no spin", "^click/(safe_pairs|true_floor|sleep_floor)/(10|1000)/", ["--no-spin"], NOSPIN, False),
    ("CPU and memory", "^(cpu|memory)/", [], "", False),
]


def pair_prefix(pair):
    return "cores %d+%d: " % pair


def parse_cpus(text):
    """The cores of a taskset list ("0,1,2", "0-3", "0-2,5"), in order; None if it is not one."""
    cores = []
    for part in text.split(","):
        found = re.fullmatch(r"\s*(\d+)\s*(?:-\s*(\d+)\s*)?", part)
        if not found:
            return None
        first, last = int(found.group(1)), int(found.group(2) or found.group(1))
        if last < first or last - first > 1024:
            return None
        cores.extend(c for c in range(first, last + 1) if c not in cores)
    return cores


def core_pairs(cores):
    return [(a, b) for i, a in enumerate(cores) for b in cores[i + 1:]]
GROUP_FILTER = None  # --groups
HANG_EXIT = 3  # deadlock-bench's exit code when a benchmark has not ended in time
ATTEMPTS = 3


def progress(text):
    if sys.stderr.isatty():
        sys.stderr.write("\r\033[K" + text)
        sys.stderr.flush()


def run_group(console, cpus, pattern, own, part, repetitions, extra):
    """One process of deadlock-bench on one group; returns (exit code, its standard error)."""
    command = ["taskset", "-c", cpus, PROGRAM] + own + ["--benchmark_filter=" + pattern,
               "--benchmark_out=" + part, "--benchmark_out_format=json",
               "--benchmark_repetitions=%d" % repetitions,
               "--benchmark_display_aggregates_only=true"] + extra
    console.write("+ %s\n" % " ".join(command))
    console.flush()
    done = subprocess.run(command, cwd=OUT, stdout=console, stderr=subprocess.PIPE, text=True)
    console.write(done.stderr)
    return done.returncode, done.stderr


# The clicks whose wake-ups the main thread pays for are counted under perf: every FUTEX_WAKE of
# the main thread (the thread whose id is the process's) that returns more than 0 woke a thread
# that was waiting in the kernel, and every thread a click makes is a clone3 of the main thread,
# two a pair. A wake-up through a futex word is the only way the thread layer, the C++ library and
# the floors wake a thread. The wake-ups are split three ways by the call's own arguments:
#   "library": shared futex words, which only the C++ library's atomic notify uses here (a
#              worker's answer; a thread's end);
#   "one word": the private word woken most often (in a click: SafeSyncLock's gate, the one
#              word every request passes);
#   "others":  every other private word (the start gate of each new thread, mutexes,
#              condition variables; in the floors their semaphores).
WAKEUP_RUNS = [
    ("click 10", "^click/safe_pairs/10/"),
    ("true floor 10", "^click/true_floor/10/"),
    ("click 1000", "^click/safe_pairs/1000/"),
    ("true floor 1000", "^click/true_floor/1000/"),
]
FUTEX_WAKE, FUTEX_PRIVATE = 1, 128


def main_thread_wakeups(script_text):
    """(threads made, {"library", "one word", "others": wake-ups}) of the main thread, from
    `perf script -F pid,tid,event,trace` of sys_enter_futex, sys_exit_futex and sys_exit_clone3."""
    threads, entered, woke = 0, None, {}
    for line in script_text.splitlines():
        found = re.match(r"\s*(\d+)/(\d+)\s+(\S+):\s*(.*)", line)
        if not found or found.group(1) != found.group(2):
            continue
        event, fields = found.group(3), found.group(4)
        if "clone3" in event:
            threads += 1
        elif "enter_futex" in event:
            op = re.search(r"op: (0x[0-9a-f]+)", fields)
            address = re.search(r"uaddr: (0x[0-9a-f]+)", fields)
            entered = (int(op.group(1), 16), address.group(1)) if op and address else None
        elif "exit_futex" in event and entered is not None:
            op, address = entered
            entered = None
            result = int(fields.strip(), 16)
            if op & 0x7F == FUTEX_WAKE and 0 < result < 2 ** 31:
                key = address if op & FUTEX_PRIVATE else "library"
                woke[key] = woke.get(key, 0) + 1
    private = sorted(((n, a) for a, n in woke.items() if a != "library"), reverse=True)
    split = {"library": woke.get("library", 0), "one word": private[0][0] if private else 0,
             "others": sum(n for n, _ in private[1:])}
    return threads, split


def count_wakeups(cpus, console):
    """{label: {"wakes", "threads", "per_pair", "split"}} for WAKEUP_RUNS, or {} without perf."""
    perf = shutil.which("perf")
    if perf is None:
        console.write("perf not found: wake-ups not counted\n")
        return {}
    counts = {}
    data = os.path.join(OUT, "bench-wakeups.perf")
    for label, pattern in WAKEUP_RUNS:
        command = [perf, "record", "-q", "-o", data,
                   "-e", "syscalls:sys_enter_futex", "-e", "syscalls:sys_exit_futex",
                   "-e", "syscalls:sys_exit_clone3", "--filter", "ret > 0",
                   "--", "taskset", "-c", cpus, PROGRAM, "--benchmark_filter=" + pattern,
                   "--benchmark_min_time=0.5"]
        console.write("+ " + " ".join(command) + "\n")
        console.flush()
        done = subprocess.run(command, cwd=OUT, stdout=console, stderr=subprocess.PIPE, text=True)
        script = subprocess.run([perf, "script", "-i", data, "-F", "pid,tid,event,trace"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if done.returncode != 0 or script.returncode != 0:
            console.write(done.stderr + "perf failed: wake-ups of %s not counted\n" % label)
            continue
        threads, split = main_thread_wakeups(script.stdout)
        if threads >= 2:
            wakes = sum(split.values())
            counts[label] = {"wakes": wakes, "threads": threads, "per_pair": 2.0 * wakes / threads,
                             "split": {k: 2.0 * v / threads for k, v in split.items()}}
    if os.path.exists(data):
        os.remove(data)
    return counts


def group_runs(cpus):
    """(group's name for progress and hangs, filter, own arguments, name prefix, cores) of every
    process a whole run makes, in order."""
    runs = []
    for group, pattern, own, prefix, paired in GROUPS:
        if GROUP_FILTER and not re.search(GROUP_FILTER, group):
            continue
        if paired:
            for pair in core_pairs(parse_cpus(cpus)):
                runs.append(("%s, cores %d+%d" % ((group,) + pair), pattern, own,
                             pair_prefix(pair) + prefix, "%d,%d" % pair))
        else:
            runs.append((group, pattern, own, prefix, cpus))
    return runs


def run_process(index, total, cpus, repetitions, extra, console, wakeups=True):
    """Every group once, each in a fresh process, pinned to `cpus` (a paired group to each pair
    of them in turn); merges their JSON output into bench-p<index>.json, with the hangs seen and
    the load average at each group's start."""
    merged, hangs, loads = None, [], []
    runs = group_runs(cpus)
    for number, (group, pattern, own, prefix, cores) in enumerate(runs, 1):
        part = os.path.join(OUT, "bench-group.json")
        for attempt in range(1, ATTEMPTS + 1):
            progress("process %d/%d, group %d/%d: %s%s" % (
                index, total, number, len(runs), group, " (again)" if attempt > 1 else ""))
            loads.append({"group": group, "load_avg": list(os.getloadavg())})
            code, stderr = run_group(console, cores, pattern, own, part, repetitions, extra)
            if code == 0:
                break
            if code < 0:  # ended by a signal from outside (another user's kill): run it again
                hangs.append((group, "killed by signal %d, not a hang; run again" % -code))
                if attempt == ATTEMPTS:
                    fail("%s was killed %d times in a row" % (group, ATTEMPTS))
                continue
            if code != HANG_EXIT:
                fail("deadlock-bench failed (exit code %d) in %s; see %s" % (code, group, console.name))
            report = [l.strip() for l in stderr.splitlines() if "has not ended in time" in l or l.startswith("  ")]
            hangs.append((group, " / ".join(report)))
            if attempt == ATTEMPTS:
                fail("%s hung %d times in a row" % (group, ATTEMPTS))
        with open(part) as f:
            data = json.load(f)
        os.remove(part)
        for b in data.get("benchmarks", []):
            for key in ("name", "run_name"):
                if key in b:
                    b[key] = prefix + b[key]
        if merged is None:
            merged = data
        else:
            merged["benchmarks"].extend(data.get("benchmarks", []))
    if merged is None:
        merged = {"benchmarks": []}
    if wakeups:
        progress("process %d/%d: wake-ups under perf" % (index, total))
        loads.append({"group": "wake-ups", "load_avg": list(os.getloadavg())})
        merged["wakeups"] = count_wakeups(cpus, console)
    merged["hangs"] = [{"group": g, "report": r} for g, r in hangs]
    merged["cpus"] = cpus
    merged["pairs"] = core_pairs(parse_cpus(cpus))
    merged["loads"] = loads
    path = os.path.join(OUT, "bench-p%d.json" % index)
    with open(path, "w") as f:
        json.dump(merged, f, indent=1)
    return path


def base_name(run_name):
    """The name a benchmark was registered with, without what Google Benchmark appends."""
    return re.sub(r"(/(iterations|repeats):\d+|/manual_time|/process_time)+$", "", run_name)


def load_medians(json_path):
    """Per benchmark of one process: the median of its repetitions, or its only run; times per
    operation in seconds (wall: "seconds", CPU of the process: "cpu_seconds")."""
    with open(json_path) as f:
        data = json.load(f)
    medians, singles = {}, {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = base_name(b.get("run_name", b["name"]))
        entry = dict(b)
        scale = UNIT_SECONDS[b.get("time_unit", "ns")]
        entry["seconds"] = b["real_time"] * scale
        entry["cpu_seconds"] = b["cpu_time"] * scale
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = entry
        else:
            singles.setdefault(name, entry)
    for name, entry in singles.items():
        medians.setdefault(name, entry)
    for b in data.get("benchmarks", []):  # each repetition, for the throughput's states
        if b.get("run_type") == "iteration" and not b.get("error_occurred"):
            name = base_name(b.get("run_name", b["name"]))
            if name in medians:
                scale = UNIT_SECONDS[b.get("time_unit", "ns")]
                medians[name].setdefault("reps", []).append(
                    {"seconds": b["real_time"] * scale, "cpu_seconds": b["cpu_time"] * scale,
                     "switches_per_request": b.get("switches_per_request")})
    return data, medians


# --- the throughput's two states ---------------------------------------------------------------
#
# Many workers asking one main thread settle into one of two states, and a process may move from
# one to the other between repetitions or inside one: a fast one (about 2 M requests/s on the
# reference machine, about 1.3 us of CPU a request) and a slow one (about 0.6 M/s, 3 to 5 us of
# CPU a request, several times the context switches). Comparing a safe run in one state with a
# plain run in the other says nothing about either, so every repetition is put in a state and
# safe is compared with plain within one state.
# The states are found in the data: two clusters of the rates (log scale) of all throughput
# repetitions of the run; if their centres differ by at least STATE_GAP, a repetition in the
# cluster's outer two thirds towards its centre is "fast" or "slow", one in the middle third
# between the centres "mixed" (a repetition that changed state on its way).
STATE_GAP = 1.8


def throughput_states(processes):
    """(log of the slow centre, log of the fast centre), or None when there is one state."""
    logs = sorted(math.log(1 / r["seconds"]) for m in processes for name, e in m.items()
                  if name.startswith("throughput/") for r in e.get("reps", []))
    if len(logs) < 4:
        return None
    low, high = logs[0], logs[-1]
    for _ in range(50):  # two-means in one dimension
        middle = (low + high) / 2
        lows, highs = [x for x in logs if x <= middle], [x for x in logs if x > middle]
        if not lows or not highs:
            return None
        low, high = statistics.mean(lows), statistics.mean(highs)
    return (low, high) if high - low >= math.log(STATE_GAP) else None


def state_of(rep, states):
    if states is None:
        return "one"
    low, high = states
    x = math.log(1 / rep["seconds"])
    third = (high - low) / 3
    return "slow" if x < low + third else "fast" if x > high - third else "mixed"


def throughput_in_one_state(m, r, threshold):
    """safe / plain throughput of one process within the state both have most repetitions in:
    (ratio, state, counts text), or None when they share no state."""
    def by_state(e):
        groups = {}
        for rep in e.get("reps", []) or [e]:
            groups.setdefault(state_of(rep, threshold), []).append(1 / rep["seconds"])
        return groups
    ms, rs = by_state(m), by_state(r)
    common = [s for s in ms if s in rs]
    if not common:
        return None
    state = max(common, key=lambda s: (s != "mixed", len(ms[s]) + len(rs[s]), s == "slow"))
    counts = "safe %s, plain %s" % tuple(
        " ".join("%d %s" % (len(g[s]), s) for s in sorted(g)) for g in (ms, rs))
    safe, plain = statistics.median(ms[state]), statistics.median(rs[state])
    return safe / plain, state, counts, safe, plain


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def click_excess_per_pair(medians, pairs, kind="safe_pairs"):
    m, r = medians.get("click/%s/%d" % (kind, pairs)), medians.get("click/sleep_floor/%d" % pairs)
    if m is None or r is None:
        return None
    return (m["seconds"] - r["seconds"]) / pairs


def row_values(kind, name, ref, medians, threshold=None):
    """One process's figures for one row: (ratio, measurement, reference) or None; a throughput
    row's ratio is taken within one state, its state put into the measurement's "state"."""
    if kind == "linear":
        big, small = (click_excess_per_pair(medians, int(n.split("/")[1]), n.split("/")[0]) for n in (name, ref))
        if big is None or small is None or small <= 0:
            return None
        return big / small, big, small
    m = medians.get(name)
    r = medians.get(ref) if ref else None
    if m is None or (ref and r is None):
        return None
    if kind == "time":
        return m["seconds"] / r["seconds"], m, r
    if kind == "throughput":
        within = throughput_in_one_state(m, r, threshold)
        if within is None:
            return None
        m = dict(m, state=within[1], state_counts=within[2], state_rate=within[3])
        r = dict(r, state_rate=within[4])
        return within[0], m, r
    if kind == "cpu_per_op":
        return m["cpu_seconds"] / r["cpu_seconds"], m, r
    if kind == "peak":
        if "peak_kb_per_pair" not in m or not r.get("peak_kb_per_pair"):
            return None
        return m["peak_kb_per_pair"] / r["peak_kb_per_pair"], m, r
    if kind == "cpu":
        return m["cpu_pct"] / 100.0, m, None
    if kind == "memory":
        return m["rss_last_kb"] / m["rss_first_kb"], m, None
    raise ValueError(kind)


def median_of(entries, key):
    values = [e[key] for e in entries if e is not None and key in e]
    return statistics.median(values) if values else float("nan")


def cpu_text(entries):
    """CPU per operation and cores busy, medians over the processes."""
    cpu = median_of(entries, "cpu_seconds")
    busy = statistics.median([e["cpu_seconds"] / e["seconds"] for e in entries])
    return fmt_time(cpu), "%.2f" % busy


def is_paired(name):
    return name.startswith("rt/") or name.startswith(NOSPIN + "rt/")


def paired_rows(pairs):
    """ROWS with each round-trip row once per pair of cores (label and names marked with it)."""
    out = []
    for label, short, name, ref, kind, aim in ROWS:
        if not is_paired(name) or not pairs:
            out.append((label, short, name, ref, kind, aim))
            continue
        for pair in pairs:
            p = pair_prefix(pair)
            out.append(("%s, cores %d+%d" % ((label,) + pair), "%s, %d+%d" % ((short,) + pair),
                        p + name, p + ref, kind, aim))
    return out


def run_pairs(datas):
    """The pairs of cores the round trips ran on (the same in every process of one run)."""
    return [tuple(p) for p in datas[0].get("pairs", [])] if datas else []


def evaluate(processes, pairs):
    """One dict per row that has its data in every process: texts, ratios, aim, met."""
    rows = []
    threshold = throughput_states(processes)
    for label, short, name, ref, kind, aim in paired_rows(pairs):
        per = [row_values(kind, name, ref, medians, threshold) for medians in processes]
        if kind == "throughput":  # a process whose safe and plain runs share no state says nothing
            per = [p for p in per if p is not None]
        if not per or any(p is None for p in per):
            continue
        ratios = [p[0] for p in per]
        ms, rs = [p[1] for p in per], [p[2] for p in per]
        row = {"label": label, "short": short, "aim": aim, "kind": kind,
               "min": min(ratios), "median": statistics.median(ratios), "max": max(ratios),
               "cpu": "-", "busy": "-", "state": "-"}
        if kind in ("time", "cpu_per_op"):
            row["value"] = fmt_time(median_of(ms, "seconds"))
            row["reference"] = fmt_time(median_of(rs, "seconds"))
            (mc, mb), (rc, rb) = cpu_text(ms), cpu_text(rs)
            row["cpu"], row["busy"] = "%s / %s" % (mc, rc), "%s / %s" % (mb, rb)
            if kind == "cpu_per_op":
                row["value"], row["reference"] = mc, rc
        elif kind == "throughput":
            row["state"] = "; ".join("p%d %s (%s)" % (i, m["state"], m["state_counts"]) for i, m in enumerate(ms, 1))
            if len(per) < len(processes):
                row["state"] += "; %d process(es) without a shared state left out" % (len(processes) - len(per))
            row["value"] = "%.0fk/s" % (1e-3 * median_of(ms, "state_rate"))
            row["reference"] = "%.0fk/s" % (1e-3 * median_of(rs, "state_rate"))
            (mc, mb), (rc, rb) = cpu_text(ms), cpu_text(rs)
            row["cpu"], row["busy"] = "%s / %s" % (mc, rc), "%s / %s" % (mb, rb)
        elif kind == "linear":
            row["value"] = fmt_time(statistics.median(ms)) + "/pair"
            row["reference"] = fmt_time(statistics.median(rs)) + "/pair"
        elif kind == "peak":
            row["value"] = "%.1f kB/pair" % median_of(ms, "peak_kb_per_pair")
            row["reference"] = "%.1f kB/pair" % median_of(rs, "peak_kb_per_pair")
        elif kind == "cpu":
            row["value"] = "%.3f%% of a core" % median_of(ms, "cpu_pct")
            row["reference"] = "one core, %s" % fmt_time(median_of(ms, "seconds"))
        elif kind == "memory":
            row["value"] = "%.0f kB after %d" % (median_of(ms, "rss_last_kb"), ms[0]["clicks_last"])
            row["reference"] = "%.0f kB after %d" % (median_of(ms, "rss_first_kb"), ms[0]["clicks_first"])
        if aim is None:
            row["aim_text"], row["met"] = "-", None
        elif kind == "throughput":
            row["aim_text"], row["met"] = ">= %gx" % aim, row["median"] >= aim
        elif kind == "cpu":
            row["aim_text"], row["met"] = "< %g%%" % (100 * aim), row["median"] < aim
        else:
            row["aim_text"], row["met"] = "<= %gx" % aim, row["median"] <= aim
        rows.append(row)
    return rows


def fmt_ratio(kind, x):
    return ("%.2g" if kind == "cpu" else "%.2f") % x


# (label, benchmark, counter): context switches per operation, shown under the table.
ROUND_TRIP_SWITCH_LINES = [
    ("WaitFor spinning", "rt/waitfor/Synchronize", "switches_per_op"),
    ("WaitFor no spin", NOSPIN + "rt/waitfor/Synchronize", "switches_per_op"),
    ("safe spinning", "rt/waitfor/SafeSynchronize", "switches_per_op"),
    ("safe no spin", NOSPIN + "rt/waitfor/SafeSynchronize", "switches_per_op"),
]
SWITCH_LINES = [
    ("per request, %s %d workers" % (kind, n) if kind == "plain" and n == 2 else "%s %d" % (kind, n),
     "throughput/%s/%d" % ("Synchronize" if kind == "plain" else "SafeSynchronize", n), "switches_per_request")
    for n in (2, 8, 32) for kind in ("plain", "safe")
] + [
    ("per pair, click %d" % n if n == 10 else "click %d" % n, "click/safe_pairs/%d" % n, "switches_per_pair")
    for n in (10, 1000, 5000)
] + [
    ("true floor %d" % n, "click/true_floor/%d" % n, "switches_per_pair") for n in (10, 1000, 5000)
]


def switch_lines(pairs):
    rt = [("per round trip, cores %d+%d: %s" % (pair + (label,)) if i == 0 else label,
           pair_prefix(pair) + name, counter)
          for pair in pairs for i, (label, name, counter) in enumerate(ROUND_TRIP_SWITCH_LINES)]
    return rt + SWITCH_LINES


def placement_lines(processes, pairs):
    """Where each paired benchmark's two sides were seen (the counters main_cpu, worker_cpu)."""
    wrong = []
    for i, m in enumerate(processes, 1):
        for pair in pairs:
            p = pair_prefix(pair)
            for name, e in sorted(m.items()):
                if not name.startswith(p):
                    continue
                seen = (e.get("main_cpu"), e.get("worker_cpu"))
                if seen != (float(pair[0]), float(pair[1])):
                    wrong.append("p%d %s: main thread on %s, worker on %s" % (
                        i, name, *("?" if x is None else "%g" % x for x in seen)))
    if not pairs:
        return []
    if not wrong:
        return ["Placement: in every process, every round trip and reference of cores A+B ran its "
                "main thread on core A and its worker on core B for the whole of every batch "
                "(counters main_cpu, worker_cpu); pairs: %s." % ", ".join("%d+%d" % p for p in pairs)]
    return ["Placement NOT as asked (-1: seen on more than one core): " + "; ".join(wrong) + "."]


def extra_lines(processes, core_pairs_run):
    """Click cost per pair, the spin reference's sleeps: medians over the processes."""
    lines = []
    parts = []
    for pairs in (10, 100, 1000, 5000):
        excess = [click_excess_per_pair(m, pairs) for m in processes]
        handler = [m.get("click/safe_pairs/%d" % pairs, {}).get("handler_ms") for m in processes]
        if any(e is None for e in excess) or any(h is None for h in handler):
            continue
        parts.append("%d pairs %s (of which the handler %s)" % (
            pairs, fmt_time(statistics.median(excess)), fmt_time(statistics.median(handler) / 1e3 / pairs)))
    if parts:
        lines.append("Click cost over its Sleep floor, per pair: " + ", ".join(parts) + ".")
    switches = []
    for label, name, counter in switch_lines(core_pairs_run):
        values = [m.get(name, {}).get(counter) for m in processes]
        if values and all(v is not None for v in values):
            switches.append("%s %.3g" % (label, statistics.median(values)))
    if switches:
        lines.append("Context switches (all threads; every sleep is one), medians: " + "; ".join(switches) + ".")
    parts = []
    for pair in core_pairs_run:
        sleeps = [m.get(pair_prefix(pair) + "rt/samewait_pingpong", {}).get("sleeps_per_1k") for m in processes]
        if sleeps and all(s is not None for s in sleeps):
            parts.append("cores %d+%d %s" % (pair + (", ".join("%.3g" % s for s in sleeps),)))
    if parts:
        lines.append("Same-wait ping-pong, spinning: waits that slept, per 1000 round trips, per process: %s." % "; ".join(parts))
    return lines


def machine_line(processes):
    """The machine's own costs, medians over the processes."""
    def median(name, key="seconds"):
        values = [m[name][key] for m in processes if name in m and key in m[name]]
        return statistics.median(values) if values else None
    sleep, wake = median("machine/sleep_1ms"), median("machine/wakeup")
    latency, create = median("machine/wakeup", "latency_us"), median("machine/thread_create")
    if None in (sleep, wake, latency, create):
        return None
    return ("This machine, pinned as below (medians over the processes): a Sleep(1) takes %s; a "
            "wake-up of a thread asleep on a futex costs the waker %s, and the woken thread runs "
            "%s after the waker's store; a thread creation (pthread_create, 64 KiB stack) costs "
            "its maker %s." % (fmt_time(sleep), fmt_time(wake), fmt_time(latency * 1e-6), fmt_time(create)))


def wakeup_lines(datas):
    """The wake-ups the main thread paid for, per pair (perf), medians over the processes."""
    names = sorted({n for d in datas for n in d.get("wakeups", {})})
    parts = []
    for name in names:
        entries = [d["wakeups"][name] for d in datas if name in d.get("wakeups", {})]
        text = "%s %.2f" % (name, statistics.median(e["per_pair"] for e in entries))
        if all("split" in e for e in entries):
            text += " (%s)" % ", ".join("%s %.2f" % (k, statistics.median(e["split"][k] for e in entries))
                                         for k in ("library", "one word", "others"))
        parts.append(text)
    if not parts:
        return []
    return ["Wake-ups of sleeping threads paid by the main thread, per pair (FUTEX_WAKE calls of the "
            "main thread that woke a waiter, counted by perf; split: the C++ library's notifies, the "
            "private futex word woken most, all other private words; medians over %d processes): %s." % (
                len(datas), "; ".join(parts))]


def state_lines(rows, processes):
    states = throughput_states(processes)
    out = [r for r in rows if r["kind"] == "throughput"]
    if not out:
        return []
    if states is None:
        head = "Throughput states: all repetitions in one state (no two clusters of rates %gx apart)." % STATE_GAP
    else:
        low, high = (math.exp(x) * 1e-3 for x in states)
        switches = {}
        for m in processes:
            for name, e in m.items():
                if name.startswith("throughput/"):
                    for r in e.get("reps", []):
                        if r.get("switches_per_request") is not None:
                            switches.setdefault(state_of(r, states), []).append(r["switches_per_request"])
        head = ("Throughput states: the rates of all throughput repetitions cluster at %.0fk (slow) and "
                "%.0fk requests/s (fast); a repetition in the middle third between them is mixed. Context "
                "switches per request, medians: %s. Safe and plain are compared within the state both "
                "have most repetitions in (fast or slow before mixed), per process:" % (
                    low, high, ", ".join("%s %.3g" % (k, statistics.median(v)) for k, v in sorted(switches.items()))))
    return [head] + ["  - %s: %s" % (r["label"], r["state"]) for r in out]


def table(rows, processes, datas):
    head = ["Measurement / reference", "Median", "Reference", "Ratio min / median / max",
            "CPU per op", "Cores busy", "Aim", "Met"]
    body = []
    for row in rows:
        k = row["kind"]
        ratio = "%s / **%s** / %s" % (fmt_ratio(k, row["min"]), fmt_ratio(k, row["median"]), fmt_ratio(k, row["max"]))
        met = {None: "-", True: "yes", False: "NO"}[row["met"]]
        body.append([row["label"], row["value"], row["reference"], ratio, row["cpu"], row["busy"],
                     row["aim_text"], met])
    widths = [max(len(str(x)) for x in col) for col in zip(head, *body)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    machine = machine_line(processes)
    lines = ([machine, ""] if machine else []) + [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(b) for b in body]
    lines.append("")
    lines.append("Ratio: per process, the measurement's median over the reference's median (of the "
                 "repetitions); min / median / max over %d processes. Median, Reference, CPU per op "
                 "and Cores busy: medians over the processes; CPU per op is the CPU time of the whole "
                 "process per operation (measurement / reference), Cores busy its CPU time / wall time."
                 % len(processes))
    lines.append("")
    lines.extend(placement_lines(processes, run_pairs(datas)))
    lines.extend(extra_lines(processes, run_pairs(datas)))
    lines.extend(state_lines(rows, processes))
    lines.extend(wakeup_lines(datas))
    hangs = [h for d in datas for h in d.get("hangs", [])]
    lines.append("")
    if hangs:
        lines.append("Hangs and interruptions (a benchmark that did not end in time, or a process killed from outside; its group was run again):")
        for h in hangs:
            lines.append("  - %s: %s" % (h["group"], h["report"]))
    else:
        lines.append("Hangs: none.")
    lines.append("")
    for i, d in enumerate(datas, 1):
        c = d.get("context", {})
        loads = [x["load_avg"][0] for x in d.get("loads", [])]
        lines.append("Process %d: %s, pinned to cores %s of %s (the round trips to each pair of them), "
                     "load average %s at its first group's start, %s over its groups' starts "
                     "(Google Benchmark library: %s build)." % (
            i, c.get("date", "?"), d.get("cpus", "?"), c.get("num_cpus", "?"),
            " ".join("%.2f" % x for x in c.get("load_avg", [])) or "?",
            "%.1f-%.1f (1 minute)" % (min(loads), max(loads)) if loads else "not recorded",
            c.get("library_build_type", "?")))
    return "\n".join(lines)


FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def terminal(bars):
    """gnuplot's plain png terminal with the font file itself where it is there: its cairo
    terminal draws no text at all where fontconfig finds no usable font. Wide enough for `bars`."""
    width = max(1400, 22 * bars + 200)
    if os.path.exists(FONT):
        return 'png size %d,900 font "%s" 10' % (width, FONT)
    return 'pngcairo size %d,900 font "DejaVu Sans,10"' % width


def plot(rows, png_path):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("gnuplot not found: no plot", file=sys.stderr)
        return
    dat = os.path.join(OUT, "bench-ratios.dat")
    with open(dat, "w") as f:
        f.write("# index median min max aim colour label\n")
        for i, row in enumerate(rows):
            colour = {None: 0x888888, True: 0x2e8b57, False: 0xc0392b}[row["met"]]
            aim = row["aim"] if row["aim"] is not None else float("nan")
            short = row["short"].replace('"', "'")
            f.write('%d %.6g %.6g %.6g %s %d "%s"\n' % (
                i, row["median"], row["min"], row["max"], "NaN" if math.isnan(aim) else "%.6g" % aim, colour, short))
    gp = os.path.join(OUT, "bench.gp")
    with open(gp, "w") as f:
        f.write("""set terminal %s
set output "%s"
set title "deadlock-bench, pinned: each measurement / its reference (median over processes, bars: min to max), log scale\\ngreen: aim met, red: aim missed, grey: no aim; black squares: the aim"
set logscale y
set yrange [0.0000005:50]
set format y "%%g"
set ylabel "ratio"
set grid ytics
set style fill solid 0.8 border -1
set boxwidth 0.7
set bmargin 20
set xtics rotate by 60 right font ",9"
set xrange [-0.7:%g]
unset key
plot "%s" using 1:2:6:xtic(7) with boxes lc rgb variable, \\
     "%s" using 1:2:3:4 with yerrorbars lc rgb "black" pt -1, \\
     "%s" using 1:5 with points pt 5 ps 1.2 lc rgb "black", \\
     "%s" using 1:4:(sprintf("%%.3g", $2)) with labels offset 0,0.8 font ",8"
""" % (terminal(len(rows)), png_path, len(rows) - 0.3, dat, dat, dat, dat))
    done = subprocess.run([gnuplot, gp], stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:  # else only font warnings
        sys.stderr.write(done.stderr)
        raise SystemExit("gnuplot failed")
    print("plot: " + png_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cpus", default="0,1,2", help="cores every process is pinned to (taskset -c; default 0,1,2)")
    parser.add_argument("--processes", type=int, default=3, help="fresh processes of the whole run (default 3)")
    parser.add_argument("--repetitions", type=int, default=3, help="repetitions of each timed benchmark in a process (default 3)")
    parser.add_argument("--from-json", nargs="+", help="skip building and running; report these per-process JSON files")
    parser.add_argument("--no-build", action="store_true", help="run the program as it is built")
    parser.add_argument("--build-dir", help="a build folder holding bench/deadlock-bench (default: build/release, "
                        "made by the release preset); everything the script writes goes into its bench/")
    parser.add_argument("--no-wakeups", action="store_true", help="do not count the main thread's wake-ups under perf")
    parser.add_argument("--groups", help="run only the groups whose names match this regular expression")
    parser.add_argument("extra", nargs="*", help="further flags for deadlock-bench (after --)")
    args = parser.parse_args()
    if args.processes < 1 or args.repetitions < 1:
        fail("--processes and --repetitions must be at least 1")
    cores = parse_cpus(args.cpus)
    if cores is None or len(cores) < 2:
        fail("--cpus %s: not a list of at least two cores (as taskset -c takes them: 0,1,2 or 0-2)" % args.cpus)
    if args.groups is not None:
        try:
            re.compile(args.groups)
        except re.error as error:
            fail("--groups %s: not a regular expression (%s)" % (args.groups, error))
    global GROUP_FILTER
    GROUP_FILTER = args.groups
    if args.build_dir is not None:
        use_build_dir(args.build_dir)

    paths = args.from_json
    if not paths:
        if not args.no_build:
            build(args.build_dir)
        elif not os.access(PROGRAM, os.X_OK):
            fail("no %s: build it, or give --build-dir" % PROGRAM)
        paths = []
        with open(os.path.join(OUT, "bench-console.log"), "w") as console:
            for index in range(1, args.processes + 1):
                paths.append(run_process(index, args.processes, args.cpus, args.repetitions, args.extra,
                                         console, wakeups=not args.no_wakeups))
        progress("")
    os.makedirs(OUT, exist_ok=True)  # only the default build/release/bench can be missing here
    loaded = [load_medians(p) for p in paths]
    datas, processes = [d for d, _ in loaded], [m for _, m in loaded]
    rows = evaluate(processes, run_pairs(datas))
    text = table(rows, processes, datas)
    print()
    print(text)
    with open(os.path.join(OUT, "bench-table.md"), "w") as f:
        f.write(text + "\n")
    plot(rows, os.path.join(OUT, "bench.png"))


if __name__ == "__main__":
    main()
