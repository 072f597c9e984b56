#!/usr/bin/env python3
"""Draws a trace written by `deadlock-lab --trace` or `deadlock-demo --trace` as a timeline.

    python3 scripts/render_trace.py TRACE.json OUT      # writes OUT.png and OUT.svg

The main thread is on top with its nested slices (passes, the requests they run, WaitFor and
its wait slices, the passes a wait runs), the workers below it (their Execute, each Synchronize
from queueing to release, the wait at the SafeSynchronize gate). Each pass that took more than
one request shows its batch as a row of cells at its start, one per position: run, running,
held. A held request and a wait that can never end have colours of their own; arrows go from
each worker's queueing to the run of its request, or, for a held one, to the pass that took it.

Long stretches where nothing begins or ends (a frozen main thread waits for ever) are cut out of
the time axis and drawn as a break with their length, so the short moments that matter (the
click, the batch, the run that waits) stay readable next to seconds of waiting.
"""

import argparse
import json
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.patches as mpatches  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402

# One colour per kind of slice; the held request and the never-ending wait stand out.
COLOURS = {
    "pass": "#4c72b0",
    "request": "#55a868",
    "waitfor": "#dd8452",
    "wait": "#f5c89f",
    "never": "#d62728",
    "sleep": "#64b5cd",
    "execute": "#d9d9d9",
    "synchronize": "#9fb4d9",
    "held": "#8e24aa",
    "held_other": "#d7a8e0",
    "gate": "#e6c229",
    "click": "#bfbfbf",
}
LEGEND = [
    ("click", "click handler: makes and resumes the pairs"),
    ("pass", "pass (takes the whole queue as its batch)"),
    ("request", "request running on the main thread"),
    ("waitfor", "WaitFor on the main thread"),
    ("wait", "one wait slice (up to 1000 ms)"),
    ("never", "WaitFor that can never end"),
    ("sleep", "Sleep"),
    ("execute", "worker's Execute"),
    ("synchronize", "worker blocked in Synchronize"),
    ("gate", "worker waiting at the gate"),
    ("held", "held request the stuck WaitFor needs"),
    ("held_other", "other held request"),
]


def kind_of(e):
    cat = e.get("cat", "")
    args = e.get("args", {})
    if args.get("never_ends"):
        return "never"
    if args.get("held"):
        return "held" if args.get("awaited_by_stuck_wait") else "held_other"
    if cat == "thread":
        return "execute"
    for k in ("pass", "request", "waitfor", "wait", "sleep", "synchronize", "gate"):
        if cat.split(",")[0] == k:
            return k
    return "execute"


class Trace:
    def __init__(self, doc):
        events = doc["traceEvents"]
        self.names, order = {}, {}
        for e in events:
            if e.get("ph") == "M" and e.get("name") == "thread_name":
                self.names[e["tid"]] = e["args"]["name"]
            if e.get("ph") == "M" and e.get("name") == "thread_sort_index":
                order[e["tid"]] = e["args"]["sort_index"]
        self.slices = [e for e in events if e.get("ph") == "X"]
        self.frozen = [e for e in events if e.get("ph") == "i" and e.get("name") == "FROZEN"]
        self.made = [e for e in events if e.get("ph") == "i" and e.get("cat") == "thread"
                     and e.get("name", "").startswith(("made ", "resumed "))]
        starts = {e["id"]: e for e in events if e.get("ph") == "s"}
        self.flows = [(starts[e["id"]], e) for e in events
                      if e.get("ph") == "f" and e["id"] in starts]
        used = {e["tid"] for e in self.slices}
        self.tracks = sorted((t for t in self.names if t in used),
                             key=lambda t: (order.get(t, 1 << 30), t))
        self.main = next((t for t in self.tracks if self.names[t] == "main"), None)
        self.clicks = clusters([e["ts"] for e in self.made if e["tid"] == self.main], 1000.0)
        self.end = max([e["ts"] + e["dur"] for e in self.slices] +
                       [e["ts"] for e in self.frozen] + [0.0])


def clusters(times, within):
    """Runs of moments each within `within` us of the one before: (first, last)."""
    out = []
    for t in sorted(times):
        if out and t - out[-1][1] <= within:
            out[-1][1] = t
        else:
            out.append([t, t])
    return out


def depths(slices):
    """Nesting depth of each slice on one track (0 outermost)."""
    out, stack = {}, []
    for e in sorted(slices, key=lambda e: (e["ts"], -e["dur"])):
        while stack and stack[-1]["ts"] + stack[-1]["dur"] < e["ts"] + e["dur"] - 1e-6:
            stack.pop()
        out[id(e)] = len(stack)
        stack.append(e)
    return out


class Axis:
    """Maps trace time (us) to drawing x, cutting out long empty stretches."""

    def __init__(self, times, end):
        times = sorted(set([0.0, end] + times))
        gaps = [b - a for a, b in zip(times, times[1:])]
        positive = sorted(g for g in gaps if g > 0)
        median = positive[len(positive) // 2] if positive else 1.0
        linear = sum(positive) or 1.0
        # A stretch is cut when it is long against the activity around it.
        cut = max(2000.0, 40 * median)
        kept = sum(g for g in gaps if g <= cut) or linear
        self.break_width = 0.18 * kept
        self.points, self.breaks = [(times[0], 0.0)], []
        x = 0.0
        for a, b in zip(times, times[1:]):
            g = b - a
            if g > cut:
                self.breaks.append((x, x + self.break_width, g))
                x += self.break_width
            else:
                x += g
            self.points.append((b, x))
        self.width = x or 1.0

    def x(self, t):
        pts = self.points
        if t <= pts[0][0]:
            return pts[0][1]
        lo, hi = 0, len(pts) - 1
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if pts[mid][0] <= t:
                lo = mid
            else:
                hi = mid
        (t0, x0), (t1, x1) = pts[lo], pts[hi]
        if t >= t1:
            return x1
        return x0 + (x1 - x0) * (t - t0) / (t1 - t0)


def fmt_ms(us):
    ms = us / 1000.0
    if ms >= 100:
        return "%.0f ms" % ms
    if ms >= 1:
        return "%.1f ms" % ms
    return "%.2f ms" % ms


def render(trace, out, title):
    per_track = {t: [e for e in trace.slices if e["tid"] == t] for t in trace.tracks}
    track_depth = {t: depths(s) for t, s in per_track.items()}
    rows_of = {t: (max(track_depth[t].values()) + 1 if track_depth[t] else 1)
               for t in trace.tracks}
    times = [e["ts"] for e in trace.slices] + [e["ts"] + e["dur"] for e in trace.slices]
    times += [f["ts"] for pair in trace.flows for f in pair]
    times += [t for c in trace.clicks for t in c]
    axis = Axis(times, trace.end)

    # Rows from the top: the main thread's rows, then each worker's.
    row_h, gap_h = 1.0, 0.6
    base, y = {}, 0.0
    for t in trace.tracks:
        base[t] = y
        y += rows_of[t] * row_h + gap_h
    total_h = y

    height = min(40, 1.2 + 0.24 * total_h)
    fig, ax = plt.subplots(figsize=(15, height))
    ax.set_xlim(-0.01 * axis.width, axis.width * 1.01)
    ax.set_ylim(total_h, -0.3)

    def row_y(tid, depth):
        return base[tid] + depth * row_h

    px_per_unit = 15 * 0.80 * 110 / axis.width  # roughly, for deciding where labels fit

    for t in trace.tracks:
        if t != trace.tracks[0]:
            ax.axhline(base[t] - gap_h / 2, color="#eeeeee", lw=0.8, zorder=0)
        for e in per_track[t]:
            k = kind_of(e)
            x0, x1 = axis.x(e["ts"]), axis.x(e["ts"] + e["dur"])
            d = track_depth[t][id(e)]
            yy = row_y(t, d)
            w = max(x1 - x0, axis.width * 0.0015)
            hatch = "////" if k in ("never", "held") else None
            ax.add_patch(mpatches.Rectangle(
                (x0, yy + 0.08), w, row_h - 0.16, facecolor=COLOURS[k],
                edgecolor="#333333" if k in ("never", "held", "request") else "none",
                lw=1.2 if k in ("never", "held") else 0.4, hatch=hatch, zorder=2 + d))
            label = e["name"]
            if k in ("execute", "synchronize") or label.startswith("wait "):
                label = "" if k == "execute" else label
            if k == "synchronize":
                label = ""
            skip = 0.0
            if k == "pass" and len(e.get("args", {}).get("batch", [])) >= 2:
                skip = batch_width(axis, e["args"]["batch"])  # the cells go first
            chars = int((w - skip) * px_per_unit / 6.5)
            if label and chars >= 6:
                text = label if len(label) <= chars else label[:chars - 1] + "…"
                ax.text(x0 + skip + (w - skip) / 2, yy + row_h / 2, text, ha="center", va="center",
                        fontsize=7.5, color="white" if k in ("pass", "never", "held") else "black",
                        zorder=20, clip_on=True)
        # The batch of each pass that took several requests: a cell per position.
        for e in per_track[t]:
            if kind_of(e) != "pass":
                continue
            batch = e.get("args", {}).get("batch", [])
            if len(batch) < 2:
                continue
            draw_batch(ax, trace, axis, e, batch, row_y(t, track_depth[t][id(e)]), row_h)

    if trace.main is not None:
        for first, last in trace.clicks:
            x0, x1 = axis.x(first), axis.x(last)
            w = max(x1 - x0, axis.width * 0.004)
            ax.add_patch(mpatches.Rectangle((x0, base[trace.main] + 0.08), w, row_h - 0.16,
                                            facecolor=COLOURS["click"], edgecolor="none",
                                            zorder=2))
            if w * px_per_unit > 60:
                ax.text(x0 + w / 2, base[trace.main] + row_h / 2, "click", ha="center",
                        va="center", fontsize=7.5, zorder=20)
        for e in trace.made:
            if e["tid"] == trace.main:
                xm = axis.x(e["ts"])
                ax.plot([xm, xm], [base[trace.main] + 0.1, base[trace.main] + 0.3],
                        color="#555555", lw=0.6, zorder=3)

    for start, end in trace.flows:
        if start["tid"] not in base or end["tid"] not in base:
            continue
        held = "held" in start.get("cat", "")
        ys = row_y(start["tid"], 1) + row_h / 2
        ye = row_y(end["tid"], 0) + row_h * (0.95 if held else 1.5)
        ax.annotate("", xy=(axis.x(end["ts"]), ye), xytext=(axis.x(start["ts"]), ys),
                    arrowprops=dict(arrowstyle="-|>", lw=1.3 if held else 0.6,
                                    ls="--" if held else "-",
                                    color=COLOURS["held"] if held else "#777777",
                                    shrinkA=0, shrinkB=0, alpha=0.9 if held else 0.45),
                    zorder=15)

    for x0, x1, g in axis.breaks:
        ax.axvspan(x0, x1, color="#f4f4f4", zorder=0.5)
        for xb in (x0, x1):
            ax.axvline(xb, color="#bbbbbb", lw=0.6, ls=(0, (2, 2)), zorder=1)
        ax.text((x0 + x1) / 2, total_h - 0.15, "≈ %s" % fmt_ms(g), ha="center", va="bottom",
                fontsize=8, color="#555555", zorder=30)

    for f in trace.frozen:
        xf = axis.x(f["ts"])
        ax.axvline(xf, color=COLOURS["never"], lw=2, zorder=25)
        ax.text(xf, -0.25, "FROZEN", ha="right", va="bottom", fontsize=10, weight="bold",
                color=COLOURS["never"])

    ax.set_yticks([base[t] + rows_of[t] * row_h / 2 for t in trace.tracks])
    ax.set_yticklabels([trace.names[t] for t in trace.tracks], fontsize=8)
    for label, t in zip(ax.get_yticklabels(), trace.tracks):
        if t == trace.main:
            label.set_weight("bold")
    ticks = tick_times(axis, trace.end)
    ax.set_xticks([axis.x(t) for t in ticks])
    ax.set_xticklabels([fmt_ms(t) for t in ticks], fontsize=8)
    ax.set_xlabel("time since the first event (long empty stretches cut out and marked ≈)")
    ax.spines[["top", "right"]].set_visible(False)
    handles = [mpatches.Patch(facecolor=COLOURS[k], edgecolor="#333333", lw=0.4,
                              hatch="////" if k in ("never", "held") else None, label=text)
               for k, text in LEGEND if k in used_kinds(trace) or (k == "click" and trace.clicks)]
    handles.append(plt.Line2D([], [], color="#777777", lw=0.8, marker=">", markersize=4,
                              label="queued → run on the main thread"))
    if any("held" in s.get("cat", "") for s, _ in trace.flows):
        handles.append(plt.Line2D([], [], color=COLOURS["held"], lw=1.3, ls="--",
                                  label="queued → taken into the batch, never run"))
    ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, -0.7 / height - 0.02),
              ncol=4, fontsize=8, frameon=False)
    ax.set_title(title, fontsize=11, loc="left")
    fig.tight_layout()
    fig.savefig(out + ".png", dpi=110, bbox_inches="tight")
    fig.savefig(out + ".svg", bbox_inches="tight")
    plt.close(fig)


def batch_width(axis, batch):
    return axis.width * (0.008 + 0.022 * len(batch))


def draw_batch(ax, trace, axis, e, batch, yy, row_h):
    """The pass's batch as cells along its row, from the pass's start."""
    cell = axis.width * 0.022
    x = axis.x(e["ts"]) + axis.width * 0.004
    running = {s["args"].get("position") for s in trace.slices
               if s.get("cat") == "request" and s["args"].get("pass") == e["args"]["pass"]
               and s["args"].get("unfinished")}
    held_needed = {s["args"].get("position") for s in trace.slices
                   if s["args"].get("held") and s["args"].get("awaited_by_stuck_wait")
                   and s["args"].get("pass") == e["args"]["pass"]}
    for entry in batch:
        pos = entry["position"]
        if entry.get("held"):
            colour = COLOURS["held"] if pos in held_needed else COLOURS["held_other"]
        else:
            colour = COLOURS["request"]
        ax.add_patch(mpatches.Rectangle(
            (x, yy + 0.2), cell * 0.9, row_h - 0.4, facecolor=colour,
            edgecolor="black" if pos in running else "white", lw=1.6 if pos in running else 0.8,
            zorder=40))
        ax.text(x + cell * 0.45, yy + row_h / 2, str(pos), ha="center", va="center",
                fontsize=7, color="white", weight="bold", zorder=41)
        x += cell


def used_kinds(trace):
    return {kind_of(e) for e in trace.slices}


def tick_times(axis, end):
    """A few round times in each linear stretch between breaks."""
    segments, start = [], 0.0
    for x0, x1, g in axis.breaks:
        t0 = time_at(axis, x0)
        segments.append((start, t0))
        start = t0 + g
    segments.append((start, end))
    ticks = []
    for a, b in segments:
        span = b - a
        if span <= 0:
            ticks.append(a)
            continue
        step = nice_step(span / 4)
        t = (a // step) * step
        while t <= b + 1e-9:
            if t >= a - 1e-9:
                ticks.append(t)
            t += step
    xs, out = [], []
    for t in sorted(set(ticks)):
        x = axis.x(t)
        if all(abs(x - o) > axis.width * 0.05 for o in xs):
            xs.append(x)
            out.append(t)
    return out


def time_at(axis, x):
    for (t0, x0), (t1, x1) in zip(axis.points, axis.points[1:]):
        if x0 <= x <= x1 and x1 > x0:
            return t0 + (t1 - t0) * (x - x0) / (x1 - x0)
        if x == x0:
            return t0
    return axis.points[-1][0]


def nice_step(raw):
    step = 1.0
    while step * 10 <= raw:
        step *= 10
    for m in (1, 2, 5, 10):
        if step * m >= raw:
            return step * m
    return step * 10


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("trace", help="a Chrome trace event file from deadlock-lab/deadlock-demo --trace")
    p.add_argument("out", help="output path without extension: OUT.png and OUT.svg are written")
    p.add_argument("--title", default=None)
    a = p.parse_args()
    with open(a.trace) as f:
        trace = Trace(json.load(f))
    if not trace.tracks:
        sys.exit("render_trace: %s holds no slices" % a.trace)
    render(trace, a.out, a.title or a.trace)


if __name__ == "__main__":
    main()
