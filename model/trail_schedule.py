#!/usr/bin/env python3
"""Turn a SPIN error trail of SyncProtocols.pml into a readable schedule.

The model prints one "@@ EVENT args" line for every step that matters
(queueing, passes, calls, WaitFor, thread ends). This script replays the
trail with ``spin -t -p``, keeps those lines, numbers them as steps of a
schedule, follows the main thread's stack of servicing passes, and ends with
what the final state means: which WaitFor waits for which thread, and where
that thread's request is held.

Usage:
    trail_schedule.py MODEL.pml [-D NAME[=VALUE] ...] [--spin PATH] [-o FILE]
    trail_schedule.py --replay REPLAY.txt --model MODEL.pml [-o FILE]

MODEL.pml is the copy that pan was built from; its trail, MODEL.pml.trail,
must lie beside it. The -D options must be the ones the model was verified
with. Only the Python 3 standard library is used.
"""

import argparse
import os
import re
import subprocess
import sys

WAITFOR_MARKER = "@WAITFOR_WAIT"


class Config:
    """Who the workers are, from the -D switches the model was built with.

    Pairs (the default): worker 2i-1 is target Ti (PauseBriefly), worker 2i
    is source Si (WaitForTarget, which waits for Ti). -DCHAIN=n: worker k+1
    is Ck, whose method waits for C(k+1), except the last one's, which
    pauses. -DMIXED: pair 1 is a plain pair, pair 2 a safe one (with
    -DSAFE_FIRST the other way round)."""

    def __init__(self, defines):
        values = dict((d.split("=", 1) + [""])[:2] for d in defines)
        self.chain = int(values["CHAIN"]) if "CHAIN" in values else 0
        self.mixed = "MIXED" in values
        self.safe_first = "SAFE_FIRST" in values
        self.late_reset = "MUT_RESET_AFTER_TAKE" in values
        self.safe = "SAFE" in values or self.mixed or any(d.startswith("MUT_") for d in values)

    def name(self, w):
        w = int(w)
        if self.chain:
            return "C%d" % (w - 1)
        return "T%d" % ((w + 1) // 2) if w % 2 == 1 else "S%d" % (w // 2)

    def method(self, w):
        w = int(w)
        if self.chain:
            return "%s.%s" % (self.name(w), "PauseBriefly" if w == self.chain else "WaitForNext")
        return "%s.%s" % (self.name(w), "PauseBriefly" if w % 2 == 1 else "WaitForTarget")

    def is_safe(self, w):
        if self.mixed:
            return (int(w) <= 2) == self.safe_first
        return self.safe


CONFIG = Config([])


def worker_name(w):
    return CONFIG.name(w)


def method_name(w):
    return CONFIG.method(w)


def replay(model, defines, spin="spin"):
    """Replay MODEL's trail in its own directory; returns SPIN's output."""
    directory = os.path.dirname(os.path.abspath(model)) or "."
    cmd = [spin, "-t", "-p"] + ["-D" + d for d in defines] + [os.path.basename(model)]
    result = subprocess.run(cmd, cwd=directory, capture_output=True, text=True)
    if result.returncode != 0 or "trail ends after" not in result.stdout:
        raise RuntimeError("replay failed: %s\n%s%s" % (" ".join(cmd), result.stdout[-2000:], result.stderr))
    return result.stdout


EVENT_RE = re.compile(r"@@ ([A-Z_]+)((?: \d+)*)\s*$")
PROC_RE = re.compile(r"^\s*\d+:\s+proc\s+(\d+)\s+\((\w+):\d+\)\s+(\S+):(\d+)\s+\(state \d+\)\s*$")


def parse_replay(text):
    """Returns (events, final_procs, steps): the @@ events in order, the
    location of every process in the trail's last state as
    {pid: (proctype, line)}, and the number of trail steps."""
    events = []
    final = {}
    steps = None
    ended = False
    for line in text.splitlines():
        if "trail ends after" in line:
            ended = True
            m = re.search(r"trail ends after (\d+) steps", line)
            steps = int(m.group(1)) if m else None
            continue
        if ended:
            m = PROC_RE.match(line)
            if m:
                final[int(m.group(1))] = (m.group(2), int(m.group(4)))
            continue
        m = EVENT_RE.search(line)
        if m:
            events.append((m.group(1), [int(x) for x in m.group(2).split()]))
    return events, final, steps


def waitfor_line(model):
    with open(model) as f:
        for number, line in enumerate(f, 1):
            if WAITFOR_MARKER in line:
                return number
    raise RuntimeError("%s has no %s marker" % (model, WAITFOR_MARKER))


def main_blocked_in_waitfor(final, model):
    """True when the trail's last state has the main thread (pid 0) at the
    wait of WaitFor."""
    return final.get(0, (None, None))[1] == waitfor_line(model)


class Schedule:
    """Follows the events and writes one numbered step for each."""

    def __init__(self, config):
        self.config = config
        self.safe = config.safe
        self.steps = []
        self.queue = []
        self.passes = 0
        self.stack = []            # frames: dict(no, batch, pos, waiting)
        self.state = {}            # worker -> what it is doing
        self.pending_take = None   # a PASS_TAKE whose ITEM lines follow
        self.asleep = False        # the message loop sleeps

    def say(self, text):
        self.steps.append(text)

    def where(self, depth):
        if depth == 1:
            return "in the message loop"
        below = self.stack[depth - 2]
        return "inside WaitFor(%s)" % worker_name(below["waiting"])

    def flush_take(self):
        if self.pending_take is None:
            return
        frame = self.pending_take
        self.pending_take = None
        batch = "[" + ", ".join(worker_name(w) for w in frame["batch"]) + "]"
        text = "main: pass %d takes batch %s" % (frame["no"], batch) if frame["batch"] \
            else "main: pass %d takes an empty batch" % frame["no"]
        if frame["batch"]:
            text += "; the queue is empty again"
        self.say(text)

    def event(self, name, args):
        if name != "ITEM":
            self.flush_take()
        handler = getattr(self, "on_" + name.lower(), None)
        if handler is None:
            self.say("(%s %s)" % (name, " ".join(map(str, args))))
        else:
            handler(*args)

    # ---- click handler and workers -------------------------------------
    def on_resume(self, w):
        self.state[w] = "started"
        self.say("main (click handler): %s made and resumed" % worker_name(w))

    def on_click(self, n):
        woken = " (it wakes the sleeping loop)" if self.asleep else ""
        self.asleep = False
        self.say("main (message loop): click %d arrives; its handler runs%s" % (n, woken))

    def on_click_returns(self):
        self.say("main: the click handler returns to the message loop")

    def on_acquire(self, w):
        self.state[w] = "holds SafeSyncLock"
        self.say("worker %s takes SafeSyncLock" % worker_name(w))

    def on_gate_announce(self, w):
        self.say("worker %s announces itself as a sleeper (Z += 1)" % worker_name(w))

    def on_gate_read_s(self, s):
        self.say("main (Release): reads the spinner count S = %d" % s)

    def on_gate_read_z(self, z):
        self.say("main (Release): reads the sleeper count Z = %d%s"
                 % (z, "" if z else ": nobody to wake"))

    def on_gate_sleep(self, w):
        self.state[w] = "asleep on SafeSyncLock"
        self.say("worker %s sleeps on SafeSyncLock (futex wait)" % worker_name(w))

    def on_gate_wake(self, w):
        self.state[w] = "started"
        self.say("SafeSyncLock's Release wakes worker %s" % worker_name(w))

    def on_gate_spurious(self, w):
        self.state[w] = "started"
        self.say("worker %s wakes for no reason (spurious wake-up)" % worker_name(w))

    def on_store(self, w):
        self.say("worker %s stores %s in PendingMethod" % (worker_name(w), method_name(w)))

    def on_queue(self, w, qlen):
        self.queue.append(w)
        self.state[w] = "queued"
        what = "CallPendingMethod" if self.config.is_safe(w) else method_name(w).split(".")[1]
        self.say("worker %s queues %s (queue: [%s])"
                 % (worker_name(w), what, ", ".join(worker_name(x) for x in self.queue)))

    def on_setevent(self, w):
        self.say("worker %s sets the synchronize event, posts the wake-up message and blocks"
                 % worker_name(w))

    def on_returns(self, w):
        self.state[w] = "returned"
        self.say("worker %s: Synchronize returns" % worker_name(w))

    def on_release_by_worker(self, w):
        self.say("worker %s opens SafeSyncLock" % worker_name(w))

    def on_endevent(self, w):
        self.state[w] = "ending"
        self.say("thread %s ends: it sets the synchronize event" % worker_name(w))

    def on_ended(self, w):
        self.state[w] = "ended"
        if self.steps and self.steps[-1].startswith("thread %s ends" % worker_name(w)):
            self.steps[-1] += " and has ended"
        else:
            self.say("thread %s has ended (its handle is signalled)" % worker_name(w))

    # ---- main thread ----------------------------------------------------
    def on_pass_reset(self, depth):
        self.asleep = False
        self.passes += 1
        frame = {"no": self.passes, "batch": [], "pos": 0, "waiting": None}
        self.stack.append(frame)
        assert len(self.stack) == depth
        self.say("main: pass %d starts %s%s" % (self.passes, self.where(depth), "" if self.config.late_reset
                                                 else " and resets the synchronize event"))

    def on_pass_take(self, depth, count):
        self.queue = []
        self.pending_take = self.stack[depth - 1]

    def on_item(self, position, w):
        self.stack[-1]["batch"].append(w)
        self.state[w] = "taken"

    def on_pass_end(self, depth, count):
        frame = self.stack.pop()
        back = "back in WaitFor(%s)" % worker_name(self.stack[-1]["waiting"]) if self.stack \
            else "back in the message loop"
        self.say("main: pass %d ends (%d request%s run); %s"
                 % (frame["no"], count, "" if count == 1 else "s", back))

    def position(self):
        frame = self.stack[-1]
        return "position %d of batch %d" % (frame["pos"] + 1, frame["no"])

    def on_copy(self, w, m):
        self.say("main: CallPendingMethod of %s (%s) copies PendingMethod = %s"
                 % (worker_name(w), self.position(), method_name(m) if m else "empty"))

    def on_release(self, w):
        self.say("main: opens SafeSyncLock (for %s's request)" % worker_name(w))

    def on_run_pause(self, depth, m):
        self.say("main: runs %s (%s)" % (method_name(m), self.position()))

    def on_run_waitfor(self, depth, m, t):
        self.stack[-1]["waiting"] = t
        self.say("main: runs %s (%s) -> WaitFor(%s)" % (method_name(m), self.position(), worker_name(t)))

    def on_waitfor_wakes(self, depth, t):
        self.say("main: WaitFor(%s) wakes on the synchronize event" % worker_name(t))

    def on_waitfor_returns(self, depth, t):
        self.say("main: WaitFor(%s) returns; %s is freed" % (worker_name(t), worker_name(t)))

    def on_finish(self, depth, w):
        frame = self.stack[-1]
        frame["pos"] += 1
        frame["waiting"] = None
        self.state[w] = "released"
        self.say("main: %s's request has run; worker %s is released" % (worker_name(w), worker_name(w)))

    def on_late_reset(self, depth):
        self.say("main: pass %d resets the synchronize event, after taking the queue"
                 % self.stack[-1]["no"])

    def on_waitfor_timeout(self, depth, t):
        self.say("main: WaitFor(%s) times out after 1000 ms and waits again" % worker_name(t))

    def on_sleep(self):
        self.asleep = True
        self.say("main: the message loop has nothing to do and sleeps")

    def on_wake(self):
        self.asleep = False
        self.say("main: the message loop wakes for a wake-up message")

    # ---- what the last state means -------------------------------------
    def held(self):
        """Requests taken in a batch of an open pass but not yet started:
        [(worker, position, pass number)]."""
        out = []
        for frame in self.stack:
            first = frame["pos"] + (1 if frame["waiting"] is not None else 0)
            for index in range(first, len(frame["batch"])):
                out.append((frame["batch"][index], index + 1, frame["no"]))
        return out

    def running(self):
        """The workers whose requests have started and not yet finished: the
        methods on the main thread's stack, outermost first."""
        return [f["batch"][f["pos"]] for f in self.stack if f["waiting"] is not None]

    def freeze_reason(self, in_waitfor):
        """Why the trail ends with requests that never run:
          "held"    the awaited target's request sits, not started, in the
                    batch of an open pass
          "gate"    the awaited target waits for SafeSyncLock
          "queued"  the awaited target's request stands in the queue, and
                    nothing will run a pass for it
          "below"   the awaited thread's own request is started: it is a
                    method lower on the main thread's stack, which cannot
                    return before this WaitFor does
          "asleep"  the main thread sleeps in the message loop while requests
                    stand in the queue
          "other", or None when there is nothing to explain."""
        self.flush_take()
        if not in_waitfor or not self.stack or self.stack[-1]["waiting"] is None:
            if not self.stack and self.asleep and self.queue:
                return "asleep"
            return None
        t = self.stack[-1]["waiting"]
        if any(h[0] == t for h in self.held()):
            return "held"
        if t in self.queue:
            return "queued"
        if t in self.running():
            return "below"
        if self.config.is_safe(t) and self.state.get(t) in ("started", "asleep on SafeSyncLock"):
            return "gate"
        return "other"

    def verdict(self, in_waitfor):
        lines = []
        reason = self.freeze_reason(in_waitfor)
        if reason == "asleep":
            lines.append("FREEZE: the main thread sleeps in the message loop, and no wake-up "
                         "message comes, while %s stand%s in the queue."
                         % (", ".join(worker_name(w) for w in self.queue),
                            "s" if len(self.queue) == 1 else ""))
            return lines
        if reason is None:
            lines.append("The trail ends with the main thread outside WaitFor.")
            return lines
        t = self.stack[-1]["waiting"]
        held = self.held()
        if reason == "held":
            _, pos, no = [h for h in held if h[0] == t][0]
            lines.append("FREEZE: %s's %s is held at position %d of batch %d "
                         "while WaitFor(%s) waits forever."
                         % (worker_name(t), method_name(t).split(".")[1], pos, no, worker_name(t)))
        elif reason == "gate" and self.state.get(t) == "asleep on SafeSyncLock":
            lines.append("FREEZE: %s sleeps on SafeSyncLock, which is open: the wake-up was lost; "
                         "WaitFor(%s) waits forever." % (worker_name(t), worker_name(t)))
        elif reason == "gate":
            lines.append("FREEZE: %s waits for SafeSyncLock, which stays closed, "
                         "while WaitFor(%s) waits forever." % (worker_name(t), worker_name(t)))
        elif reason == "queued":
            lines.append("FREEZE: %s's request stands in the queue, and no pass will take it, "
                         "while WaitFor(%s) waits forever." % (worker_name(t), worker_name(t)))
        elif reason == "below":
            lines.append("FREEZE: WaitFor(%s) waits forever for a thread whose own request, "
                         "%s, is a method lower on the main thread's stack: it returns only "
                         "after this WaitFor does." % (worker_name(t), method_name(t)))
        else:
            lines.append("FREEZE: WaitFor(%s) waits forever; %s is %s."
                         % (worker_name(t), worker_name(t), self.state.get(t, "not started")))
        waits = ["%s: WaitFor(%s) in pass %d" % (method_name(f["batch"][f["pos"]]),
                                                 worker_name(f["waiting"]), f["no"])
                 for f in self.stack if f["waiting"] is not None]
        lines.append("Main thread's stack, outermost first: " + " -> ".join(waits) + ".")
        others = [h for h in held if h[0] != t]
        if others:
            lines.append("Also held, never to run: " + ", ".join(
                "%s at position %d of batch %d" % (worker_name(w), pos, no) for w, pos, no in others) + ".")
        return lines


def render(events, in_waitfor, defines, title=None):
    global CONFIG
    CONFIG = Config(defines)
    schedule = Schedule(CONFIG)
    for name, args in events:
        schedule.event(name, args)
    verdict = schedule.verdict(in_waitfor)
    width = len(str(len(schedule.steps)))
    out = []
    if title:
        out.append(title)
        out.append("")
    for number, text in enumerate(schedule.steps, 1):
        out.append("%*d. %s" % (width, number, text))
    out.append("")
    out.extend(verdict)
    return "\n".join(out) + "\n", schedule


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("model", nargs="?", help="the model copy whose .trail lies beside it")
    parser.add_argument("-D", dest="defines", action="append", default=[], metavar="NAME[=VALUE]")
    parser.add_argument("--spin", default="spin")
    parser.add_argument("--replay", help="parse this saved 'spin -t -p' output instead of replaying")
    parser.add_argument("--model", dest="model_opt", help="the model file (with --replay)")
    parser.add_argument("-o", "--output", help="also write the schedule to this file")
    args = parser.parse_args(argv)
    model = args.model or args.model_opt
    if model is None:
        parser.error("give the model file")
    if args.replay:
        with open(args.replay) as f:
            text = f.read()
    else:
        text = replay(model, args.defines, args.spin)
    events, final, steps = parse_replay(text)
    title = "Schedule of SPIN's trail (%s protocol%s, %d trail steps)" % (
        "safe" if Config(args.defines).safe else "plain",
        "".join(", " + d for d in args.defines), steps or 0)
    out, _ = render(events, main_blocked_in_waitfor(final, model), args.defines, title)
    sys.stdout.write(out)
    if args.output:
        with open(args.output, "w") as f:
            f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
