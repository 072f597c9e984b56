#!/usr/bin/env python3
"""Runs the default model label once and writes its figures into docs/model.md.

  label_figures.py [--preset debug] [--jobs 4] [--doc docs/model.md]

From the repository root, after `cmake --preset PRESET`: runs
`ctest --preset PRESET -L model -LE model-long -j JOBS` under /usr/bin/time
(its wall time, and the largest resident size of any one process it ran), reads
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
import xml.etree.ElementTree as ET

BEGIN, END = "<!-- label figures: begin -->", "<!-- label figures: end -->"


def run_label(root, preset, jobs, out_dir):
    junit = os.path.join(out_dir, "model-label.xml")
    timing = os.path.join(out_dir, "model-label.time")
    for f in (junit, timing):
        if os.path.exists(f):
            os.remove(f)
    cmd = ["/usr/bin/time", "-f", "%e %M", "-o", timing, "ctest", "--preset", preset, "-L", "model",
           "-LE", "model-long", "-j", str(jobs), "--output-junit", junit]
    r = subprocess.run(cmd, cwd=root, capture_output=True, text=True)
    with open(os.path.join(out_dir, "model-label.log"), "w") as f:
        f.write(r.stdout + r.stderr)
    wall, peak_kb = open(timing).read().split()[-2:]
    return r, junit, float(wall), int(peak_kb)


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


def table(tests, checks_dir, wall, peak_kb, jobs, preset, failed_any):
    lines = ["One run of the default label (`python3 model/label_figures.py --preset %s --jobs %d`, which runs "
             "`ctest --preset %s -L model -LE model-long -j %d`): **%d tests, %s, %.0f s of wall time** "
             "(%.0f s of test time); the largest resident size of any one process %.2f GB (`/usr/bin/time`, "
             "on a machine of %d cores shared with other jobs). States are SPIN's stored states of each "
             "search, as the check's `spin.log` has them (safety / liveness, or the searches it runs)."
             % (preset, jobs, preset, jobs, len(tests), "one failed" if failed_any else "all passed", wall,
                sum(t for _, t, _ in tests), peak_kb / 1e6, os.cpu_count() or 0),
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
    r, junit, wall, peak_kb = run_label(root, args.preset, args.jobs, build)
    tests = test_times(junit)
    failed = r.returncode != 0 or any(f for _, _, f in tests)
    text = table(tests, os.path.join(build, "model", "checks"), wall, peak_kb, args.jobs, args.preset, failed)
    head, rest = doc.split(BEGIN, 1)
    _, tail = rest.split(END, 1)
    with open(args.doc, "w") as f:
        f.write(head + BEGIN + "\n" + text + "\n" + END + tail)
    print("%d tests, %.0f s wall, peak %.2f GB%s; %s updated" % (len(tests), wall, peak_kb / 1e6,
                                                                 ", SOME FAILED" if failed else "", args.doc))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
