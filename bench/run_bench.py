#!/usr/bin/env python3
"""Builds deadlock-bench in the release preset, runs it, and reports ratios.

Every measurement runs next to its reference in the same process (one process per group of
benchmarks, below); the table shows each one's median, its reference's median, and the ratio of
the two, against the ratio we aim for. A group in which a benchmark hangs (deadlock-bench ends
itself with exit code 3 and a picture of the main thread) is run again; the hang is listed
under the table, because a hang is a finding in itself.

    python3 bench/run_bench.py                  # build, run (5 repetitions), table, plot
    python3 bench/run_bench.py --repetitions 9
    python3 bench/run_bench.py -- --benchmark_min_time=0.2    # flags for deadlock-bench
    python3 bench/run_bench.py --from-json build/release/bench/bench.json   # table and plot only

Output goes into the build tree: build/release/bench/bench.json (Google Benchmark's JSON),
bench-table.md (the table), bench-ratios.dat and bench.gp (the plot's data and script) and
bench.png (the plot). Standard library only; the plot needs gnuplot.
"""

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "build", "release", "bench")
PROGRAM = os.path.join(OUT, "deadlock-bench")

UNIT_SECONDS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}

# (label, short label for the plot, measurement, reference, kind, aim)
#   kind "time":       ratio = measurement time / reference time; aim: ratio <= aim
#   kind "throughput": ratio = measurement throughput / reference throughput; aim: ratio >= aim
#   kind "cpu":        measurement's CPU as a fraction of one core; aim: <= aim
#   kind "memory":     resident size after the last checkpoint / after the first; aim: <= aim
# An aim of None marks a row that is there to be read, not judged.
ROWS = [
    ("Synchronize, WaitFor servicing / condvar ping-pong", "WaitFor rt / condvar", "rt/waitfor/Synchronize", "rt/condvar_pingpong", "time", 1.3),
    ("Synchronize, WaitFor servicing / atomic ping-pong", "WaitFor rt / atomic", "rt/waitfor/Synchronize", "rt/atomic_pingpong", "time", 2.0),
    ("Synchronize, WaitFor servicing / spin-then-wait ping-pong", "WaitFor rt / spin-then-wait", "rt/waitfor/Synchronize", "rt/spin_pingpong", "time", None),
    ("SafeSynchronize / Synchronize, WaitFor servicing", "WaitFor rt: safe / plain", "rt/waitfor/SafeSynchronize", "rt/waitfor/Synchronize", "time", 1.1),
    ("SafeSynchronize, WaitFor servicing / condvar ping-pong", "WaitFor rt safe / condvar", "rt/waitfor/SafeSynchronize", "rt/condvar_pingpong", "time", None),
    ("Synchronize, message loop / Qt blocking queued invoke", "loop rt / Qt", "rt/loop/Synchronize", "rt/qt/BlockingQueuedConnection", "time", 1.0),
    ("SafeSynchronize, message loop / Qt blocking queued invoke", "loop rt safe / Qt", "rt/loop/SafeSynchronize", "rt/qt/BlockingQueuedConnection", "time", 1.0),
    ("SafeSynchronize / Synchronize, message loop", "loop rt: safe / plain", "rt/loop/SafeSynchronize", "rt/loop/Synchronize", "time", 1.1),
    ("Throughput safe / plain, 2 workers", "throughput safe / plain, 2", "throughput/SafeSynchronize/2", "throughput/Synchronize/2", "throughput", None),
    ("Throughput safe / plain, 8 workers", "throughput safe / plain, 8", "throughput/SafeSynchronize/8", "throughput/Synchronize/8", "throughput", 0.5),
    ("Throughput safe / plain, 32 workers", "throughput safe / plain, 32", "throughput/SafeSynchronize/32", "throughput/Synchronize/32", "throughput", None),
    ("Click, 10 safe pairs / 10 x Sleep(1)", "click 10 / Sleep floor", "click/safe_pairs/10", "click/sleep_floor/10", "time", 1.15),
    ("Click, 100 safe pairs / 100 x Sleep(1)", "click 100 / Sleep floor", "click/safe_pairs/100", "click/sleep_floor/100", "time", None),
    ("Click, 1000 safe pairs / 1000 x Sleep(1)", "click 1000 / Sleep floor", "click/safe_pairs/1000", "click/sleep_floor/1000", "time", 1.2),
    ("CPU of an idle window, share of one core", "CPU idle / one core", "cpu/idle_window", None, "cpu", 0.002),
    ("CPU of a frozen window, share of one core", "CPU frozen / one core", "cpu/frozen_window", None, "cpu", 0.002),
    ("Resident size, after last / first checkpoint of safe clicks", "RSS 1000 / 10 clicks", "memory/safe_clicks", None, "memory", 1.05),
]


def run(command):
    print("+ " + " ".join(command), flush=True)
    subprocess.run(command, cwd=ROOT, check=True)


def build():
    run(["cmake", "--preset", "release"])
    run(["cmake", "--build", "--preset", "release", "--target", "deadlock-bench"])


# Each group runs in one process: every measurement shares its process with its reference.
GROUPS = [
    ("round trips, WaitFor servicing", "^rt/(condvar|atomic|spin|waitfor)"),
    ("round trips, message loop", "^rt/(qt|loop)"),
    ("throughput", "^throughput/"),
    ("clicks", "^click/"),
    ("CPU and memory", "^(cpu|memory)/"),
]
HANG_EXIT = 3  # deadlock-bench's exit code when a benchmark has not ended in time
ATTEMPTS = 3


def run_benchmarks(json_path, repetitions, extra):
    """Runs every group, again if it hung (up to ATTEMPTS times); merges their JSON output.

    Returns the hangs seen, as (group, the program's report)."""
    os.makedirs(OUT, exist_ok=True)
    merged, hangs = None, []
    for index, (group, pattern) in enumerate(GROUPS):
        part = os.path.join(OUT, "bench-part%d.json" % index)
        for attempt in range(1, ATTEMPTS + 1):
            command = [PROGRAM, "--benchmark_filter=" + pattern, "--benchmark_out=" + part,
                       "--benchmark_out_format=json", "--benchmark_repetitions=%d" % repetitions,
                       "--benchmark_report_aggregates_only=true"] + extra
            print("+ " + " ".join(command), flush=True)
            done = subprocess.run(command, cwd=ROOT, stderr=subprocess.PIPE, text=True)
            sys.stderr.write(done.stderr)
            if done.returncode == 0:
                break
            if done.returncode != HANG_EXIT:
                raise SystemExit("deadlock-bench failed (exit code %d) in %s" % (done.returncode, group))
            report = [l.strip() for l in done.stderr.splitlines() if "has not ended in time" in l or l.startswith("  ")]
            hangs.append((group, " / ".join(report)))
            if attempt == ATTEMPTS:
                raise SystemExit("%s hung %d times in a row" % (group, ATTEMPTS))
        with open(part) as f:
            data = json.load(f)
        if merged is None:
            merged = data
        else:
            merged["benchmarks"].extend(data.get("benchmarks", []))
    merged["hangs"] = [{"group": g, "report": r} for g, r in hangs]
    with open(json_path, "w") as f:
        json.dump(merged, f, indent=1)


def base_name(run_name):
    """The name a benchmark was registered with, without what Google Benchmark appends."""
    return re.sub(r"(/(iterations|repeats):\d+|/manual_time)+$", "", run_name)


def load_medians(json_path):
    """Per benchmark: the median of its repetitions, or its only run; times in seconds."""
    with open(json_path) as f:
        data = json.load(f)
    medians, singles, spreads = {}, {}, {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        name = base_name(b.get("run_name", b["name"]))
        entry = dict(b)
        entry["seconds"] = b["real_time"] * UNIT_SECONDS[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                medians[name] = entry
            elif b.get("aggregate_name") == "cv":
                spreads[name] = b["real_time"]  # a fraction
        else:
            singles.setdefault(name, entry)
    for name, entry in singles.items():
        medians.setdefault(name, entry)
    for name, cv in spreads.items():
        if name in medians:
            medians[name]["cv"] = cv
    return data.get("context", {}), medians, data.get("hangs", [])


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def evaluate(medians):
    """One dict per row that has its data: label, values shown, ratio, aim, met."""
    rows = []
    for label, short, name, ref, kind, aim in ROWS:
        m = medians.get(name)
        r = medians.get(ref) if ref else None
        if m is None or (ref and r is None):
            continue
        row = {"label": label, "short": short, "aim": aim, "kind": kind,
               "spread": "/".join("%.0f%%" % (100 * x["cv"]) if "cv" in x else "-" for x in (m, r) if x)}
        if kind == "time":
            row["ratio"] = m["seconds"] / r["seconds"]
            row["value"], row["reference"] = fmt_time(m["seconds"]), fmt_time(r["seconds"])
            row["aim_text"] = "<= %gx" % aim if aim else "-"
        elif kind == "throughput":
            row["ratio"] = r["seconds"] / m["seconds"]
            row["value"] = "%.0fk/s" % (1e-3 / m["seconds"])
            row["reference"] = "%.0fk/s" % (1e-3 / r["seconds"])
            row["aim_text"] = ">= %gx" % aim if aim else "-"
        elif kind == "cpu":
            row["ratio"] = m["cpu_pct"] / 100.0
            row["value"] = "%.3f%% (stat %.2f%%)" % (m["cpu_pct"], m.get("cpu_pct_stat", float("nan")))
            row["reference"] = "one core, %s" % fmt_time(m["seconds"])
            row["aim_text"] = "< %g%%" % (100 * aim)
        elif kind == "memory":
            row["ratio"] = m["rss_last_kb"] / m["rss_first_kb"]
            row["value"] = "%.0f kB after %d" % (m["rss_last_kb"], m["clicks_last"])
            row["reference"] = "%.0f kB after %d" % (m["rss_first_kb"], m["clicks_first"])
            row["aim_text"] = "<= %gx" % aim
        if aim is None:
            row["met"] = None
        elif kind == "throughput":
            row["met"] = row["ratio"] >= aim
        else:
            row["met"] = row["ratio"] <= aim
        rows.append(row)
    return rows


def click_linearity(medians):
    """Per click size: (pairs, overhead over the floor per pair, handler time per pair)."""
    out = []
    for pairs in (10, 100, 1000):
        m, r = medians.get("click/safe_pairs/%d" % pairs), medians.get("click/sleep_floor/%d" % pairs)
        if m and r:
            out.append((pairs, (m["seconds"] - r["seconds"]) / pairs, m.get("handler_ms", 0) / 1e3 / pairs))
    return out


def table(rows, linearity, context, hangs):
    head = ["Measurement / reference", "Median", "Reference median", "CV", "Ratio", "Aim", "Met"]
    body = []
    for row in rows:
        ratio = ("%.2g" if row["kind"] == "cpu" else "%.2f") % row["ratio"]
        met = {None: "-", True: "yes", False: "NO"}[row["met"]]
        body.append([row["label"], row["value"], row["reference"], row["spread"], ratio, row["aim_text"], met])
    widths = [max(len(str(x)) for x in col) for col in zip(head, *body)]
    line = lambda cells: "| " + " | ".join(str(c).ljust(w) for c, w in zip(cells, widths)) + " |"
    lines = [line(head), "|" + "|".join("-" * (w + 2) for w in widths) + "|"] + [line(b) for b in body]
    lines.append("")
    lines.append("CV: the coefficient of variation over the repetitions, measurement/reference.")
    if linearity:
        lines.append("")
        lines.append("Click cost over its Sleep floor, per pair: " + ", ".join(
            "%d pairs %s (of which the handler %s)" % (p, fmt_time(o), fmt_time(h)) for p, o, h in linearity))
    lines.append("")
    if hangs:
        lines.append("Hangs (a benchmark that did not end in time; its group was run again):")
        for h in hangs:
            lines.append("  - %s: %s" % (h["group"], h["report"]))
    else:
        lines.append("Hangs: none.")
    if context:
        lines.append("")
        lines.append("Run: %s, %s CPUs at %s MHz, load average %s (Google Benchmark library: %s build)." % (
            context.get("date", "?"), context.get("num_cpus", "?"), context.get("mhz_per_cpu", "?"),
            " ".join("%.2f" % x for x in context.get("load_avg", [])) or "?",
            context.get("library_build_type", "?")))
    return "\n".join(lines)


def plot(rows, png_path):
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("gnuplot not found: no plot", file=sys.stderr)
        return
    dat = os.path.join(OUT, "bench-ratios.dat")
    with open(dat, "w") as f:
        f.write("# index ratio aim colour label\n")
        for i, row in enumerate(rows):
            colour = {None: 0x888888, True: 0x2e8b57, False: 0xc0392b}[row["met"]]
            aim = row["aim"] if row["aim"] is not None else float("nan")
            short = row["short"].replace('"', "'")
            f.write('%d %.6g %s %d "%s"\n' % (i, row["ratio"], "NaN" if math.isnan(aim) else "%.6g" % aim, colour, short))
    gp = os.path.join(OUT, "bench.gp")
    with open(gp, "w") as f:
        f.write("""set terminal pngcairo size 1200,700 font "DejaVu Sans,10"
set output "%s"
set title "deadlock-bench: each measurement / its reference, log scale\\ngreen: aim met, red: aim missed, grey: no aim; black squares: the aim"
set logscale y
set yrange [0.000005:50]
set format y "%%g"
set ylabel "ratio"
set grid ytics
set style fill solid 0.8 border -1
set boxwidth 0.7
set bmargin 11
set xtics rotate by 60 right font ",9"
set xrange [-0.7:%g]
unset key
plot "%s" using 1:2:4:xtic(5) with boxes lc rgb variable, \\
     "%s" using 1:3 with points pt 5 ps 1.2 lc rgb "black", \\
     "%s" using 1:2:(sprintf("%%.3g", $2)) with labels offset 0,0.8 font ",8"
""" % (png_path, len(rows) - 0.3, dat, dat, dat))
    subprocess.run([gnuplot, gp], check=True)
    print("plot: " + png_path)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repetitions", type=int, default=5, help="repetitions of each timed benchmark (default 5)")
    parser.add_argument("--from-json", help="skip building and running; report this JSON file")
    parser.add_argument("--no-build", action="store_true", help="run the program as it is built")
    parser.add_argument("extra", nargs="*", help="further flags for deadlock-bench (after --)")
    args = parser.parse_args()

    json_path = args.from_json or os.path.join(OUT, "bench.json")
    if not args.from_json:
        if not args.no_build:
            build()
        run_benchmarks(json_path, args.repetitions, args.extra)
    context, medians, hangs = load_medians(json_path)
    rows = evaluate(medians)
    text = table(rows, click_linearity(medians), context, hangs)
    print()
    print(text)
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "bench-table.md"), "w") as f:
        f.write(text + "\n")
    plot(rows, os.path.join(OUT, "bench.png"))


if __name__ == "__main__":
    main()
