#!/usr/bin/env python3
"""Runs the default model label once and writes its figures into docs/model.md.

  label_figures.py [--preset debug] [--jobs 4] [--doc docs/model.md]

From the repository root, after `cmake --preset PRESET`: runs
`ctest --preset PRESET -L model -LE model-long -j JOBS` under /usr/bin/time
(its wall time, and the largest resident size of any one process it ran; and, sampled,
the largest resident size of all its processes at once), reads
each test's time from CTest's JUnit file and each SPIN check's state counts
from its spin.log (BUILD_DIR/model/checks/<check>/), and replaces the text
between the markers "<!-- label figures: begin -->" and "<!-- label figures:
end -->" in the document with a table of that run. Writes only that part of
that document, and its own files under the build directory.
"""

import argparse
import os
import re
import subprocess
import sys
import threading
import xml.etree.ElementTree as ET

BEGIN, END = "<!-- label figures: begin -->", "<!-- label figures: end -->"


def tree_rss_bytes(root_pid):
    """the resident size of root_pid and all its descendants now, from /proc"""
    parent, rss = {}, {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue                  # it ended meanwhile
        parent[int(name)] = int(fields[1])
        rss[int(name)] = int(fields[21])
    tree, grew = {root_pid}, True
    while grew:
        more = {p for p, pp in parent.items() if pp in tree and p not in tree}
        tree |= more
        grew = bool(more)
    return sum(rss.get(p, 0) for p in tree) * os.sysconf("SC_PAGE_SIZE")


def run_label(root, preset, jobs, out_dir):
    """one run of the label: (result, JUnit file, wall seconds, largest resident size of one
    process in KB, largest resident size of all its processes at once in bytes, sampled every
    0.2 s)"""
    junit = os.path.join(out_dir, "model-label.xml")
    timing = os.path.join(out_dir, "model-label.time")
    for f in (junit, timing):
        if os.path.exists(f):
            os.remove(f)
    cmd = ["/usr/bin/time", "-f", "%e %M", "-o", timing, "ctest", "--preset", preset, "-L", "model",
           "-LE", "model-long", "-j", str(jobs), "--output-junit", junit]
    peak_sum, done = [0], threading.Event()
    with open(os.path.join(out_dir, "model-label.log"), "w") as log:
        proc = subprocess.Popen(cmd, cwd=root, stdout=log, stderr=subprocess.STDOUT)

        def sample():
            while not done.wait(0.2):
                peak_sum[0] = max(peak_sum[0], tree_rss_bytes(proc.pid))
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        proc.wait()
        done.set()
        sampler.join()
    wall, peak_kb = open(timing).read().split()[-2:]
    return proc, junit, float(wall), int(peak_kb), peak_sum[0]


def test_times(junit):
    tests = []
    for case in ET.parse(junit).getroot().iter("testcase"):
        failed = case.find("failure") is not None or case.get("status") not in (None, "run")
        tests.append((case.get("name"), float(case.get("time", 0)), failed))
    return tests


def spin_states(checks_dir, name):
    """states stored by the check's searches, as its spin.log has them"""
    log = os.path.join(checks_dir, name[len("model."):], "spin.log")
    if not os.path.exists(log):
        return ""
    found = re.findall(r"([\d.e+]+) states, stored", open(log).read())
    return " / ".join("{:,}".format(int(float(x))) for x in found)


def table(tests, checks_dir, wall, peak_kb, peak_sum, jobs, preset, failed_any):
    lines = ["One run of the default label (`python3 model/label_figures.py --preset %s --jobs %d`, which runs "
             "`ctest --preset %s -L model -LE model-long -j %d`): **%d tests, %s, %.0f s of wall time** "
             "(%.0f s of test time); the largest resident size of any one process %.2f GB (`/usr/bin/time`), "
             "of all the label's processes at once %.2f GB (sampled every 0.2 s), on a machine of %d cores "
             "shared with other jobs. States are SPIN's stored states of each "
             "search, as the check's `spin.log` has them (safety / liveness, or the searches it runs)."
             % (preset, jobs, preset, jobs, len(tests), "one failed" if failed_any else "all passed", wall,
                sum(t for _, t, _ in tests), peak_kb / 1e6, peak_sum / 1e9, os.cpu_count() or 0),
             "", "| Test | Time | States stored |", "|---|---|---|"]
    for name, t, failed in sorted(tests, key=lambda x: -x[1]):
        lines.append("| `%s`%s | %.1f s | %s |" % (name, " (failed)" if failed else "", t,
                                                  spin_states(checks_dir, name)))
    return "\n".join(lines)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--preset", default="debug")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--doc", default="docs/model.md")
    args = ap.parse_args(argv)
    root = os.getcwd()
    build = os.path.join(root, "build", args.preset)
    if not os.path.isdir(build):
        print("label_figures.py: no build folder %s: run `cmake --preset %s` first" % (build, args.preset))
        return 2
    doc = open(args.doc).read()
    if BEGIN not in doc or END not in doc:
        print("label_figures.py: %s has no markers %s ... %s" % (args.doc, BEGIN, END))
        return 2
    r, junit, wall, peak_kb, peak_sum = run_label(root, args.preset, args.jobs, build)
    tests = test_times(junit)
    failed = r.returncode != 0 or any(f for _, _, f in tests)
    text = table(tests, os.path.join(build, "model", "checks"), wall, peak_kb, peak_sum, args.jobs, args.preset,
                 failed)
    head, rest = doc.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(args.doc, "w") as f:
        f.write(head + BEGIN + "\n" + text + "\n" + END + tail)
    print("%d tests, %.0f s wall, peak %.2f GB in one process, %.2f GB in all at once%s; %s updated"
          % (len(tests), wall, peak_kb / 1e6, peak_sum / 1e9, ", SOME FAILED" if failed else "", args.doc))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
