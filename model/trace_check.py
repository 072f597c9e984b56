#!/usr/bin/env python3
"""Replays a trace that the lab or the window wrote (docs/traces.md) against the
steps of SyncProtocols.pml, and names the first record that no step explains.

The trace is read back into the records the threads made: per worker, its
start and end (the Execute slice), its wait at the gate and the closing of it,
its request queued and released (the Synchronize slice); on the main thread the
click handler's threads made and resumed, the loop's turns, each pass with its
batch, each request started and finished, the gate opened, WaitFor with its
slices and how each ended, the threads freed. Each record is one step of the
model, with the model's guard and effect (the steps below; SyncProtocols.pml
has them as Promela), and the steps it does not record (PendingMethod stored,
the event set) are implied.

Each thread's records are in the order it made them. Across threads the order
is the timestamps', which a record may disagree with by a little: a record is
made just before or just after the action it stands for, and a thread can be
preempted in between. So the replay takes the records in time order, and when
the next one is not a step the model can take it may first take another
thread's record that is at most WINDOW_US later; where the placement of the
records fixes their order (a request is recorded as queued before it is
appended, and its pass after it has taken the batch; a request is recorded as
finished before its worker is answered, and released after), the window cannot
change it. Gate records are taken as the code makes them: the main thread
records the opening after it has opened the gate, so the next worker may record
its closing first.

A trace of a long run keeps only its last records (the rings): the replay then
starts at the first turn of the message loop at which every thread that
recorded anything earlier had ended (a quiescent point), within the span the
trace covers completely.

Checked, besides each step's guard: at most one safe request in the queue and
in a batch (the gate); the method run is the one queued, at its position; only
the main thread opens the gate, for the request it runs, when it is closed; a
source waits for its own target; a target is freed once, after its end; a pass
runs inside a WaitFor only after a slice that the synchronize event ended. At
the end: a trace that says it froze ends with the main thread in a WaitFor for
a thread whose request is held in a batch below it (or at the gate or in the
queue behind it); one that did not freeze ends with every thread ended.

Usage: trace_check.py TRACE.json [--window-us US]   exit 0: accepted; 1: refused
       trace_check.py --lab LAB --dir DIR [--mutate KIND] [--expect-freeze] -- LAB_OPTIONS...
           runs LAB_OPTIONS --trace DIR/trace.json (bounded in time), then checks the
           trace; with --mutate, changes one record of it and requires the replay to
           refuse that; --expect-freeze requires the lab to report a freeze (exit 3)
       trace_check.py TRACE.json --mutate KIND --out FILE
           writes the trace with one record changed (KIND: run_before_queued, the
           first request taken in a pass of several is queued only after its run
           has started; gate_opened_twice, the first gate opening is recorded twice)
"""

import argparse
import copy
import json
import os
import re
import shutil
import subprocess
import sys

WINDOW_US = 5000.0
MAX_TRACE_BYTES = 64 * 1024 * 1024
LAB_SECONDS = 600               # a lab run that takes longer has hung


class Refused(Exception):
    pass


class Record:
    __slots__ = ("ts", "order", "thread", "kind", "args", "index")

    def __init__(self, ts, order, thread, kind, **args):
        self.ts, self.order, self.thread, self.kind, self.args = ts, order, thread, kind, args
        self.index = 0

    def __repr__(self):
        extra = " ".join("%s=%s" % kv for kv in sorted(self.args.items()) if kv[0] != "batch")
        if "batch" in self.args:
            extra += " batch=%s" % self.args["batch"]
        return "record %d (%.3f us, %s: %s%s)" % (self.index, self.ts, self.thread, self.kind,
                                                  " " + extra if extra else "")


# ---- reading -----------------------------------------------------------------

WHO = re.compile(r"^(plain|safe) click (\d+) pair (\d+) (target|source)$")


def load(path):
    if os.path.getsize(path) > MAX_TRACE_BYTES:
        raise Refused("%s is larger than %d MB: not a trace this program writes" % (path, MAX_TRACE_BYTES >> 20))
    with open(path) as f:
        try:
            data = json.load(f)
        except ValueError as e:
            raise Refused("%s is not JSON: %s" % (path, e))
    if not isinstance(data, dict) or not isinstance(data.get("traceEvents"), list):
        raise Refused("%s has no traceEvents list: not a trace this program writes" % path)
    return data


def records_of(data):
    """the threads' records, each thread's in its own order (the order field breaks ties of
    time within a thread: an enclosing slice starts before and ends after what it holds)"""
    events = data["traceEvents"]
    names, main_tid = {}, None
    for e in events:
        if e.get("ph") == "M" and e.get("name") == "thread_name":
            names[e["tid"]] = e["args"]["name"]
            if e["args"]["name"] == "main":
                main_tid = e["tid"]
    if main_tid is None:
        raise Refused("the trace names no main thread")
    out = []

    def add(ts, order, tid, kind, **args):
        out.append(Record(float(ts), order, names.get(tid, "thread %s" % tid), kind, **args))

    for e in events:
        ph, name, cat, tid = e.get("ph"), e.get("name", ""), e.get("cat", ""), e.get("tid")
        args = e.get("args", {})
        if ph == "X":
            ts, end = e["ts"], e["ts"] + e["dur"]
            done = not args.get("unfinished")
            # an enclosing slice starts first and ends last among slices of the same time
            o_start, o_end = -e["dur"], e["dur"]
            if tid == main_tid:
                if cat == "pass":
                    batch = [b["request"] for b in sorted(args.get("batch", []), key=lambda b: b["position"])]
                    if len(batch) != args.get("batch_size", len(batch)):
                        raise Refused("pass %s lists %d requests but says batch of %s"
                                      % (args.get("pass"), len(batch), args.get("batch_size")))
                    add(ts, o_start, tid, "pass started", passno=args["pass"], batch=batch)
                    if done:
                        add(end, o_end, tid, "pass ended", passno=args["pass"])
                elif cat == "request":
                    add(ts, o_start, tid, "request started", request=args["request"], passno=args["pass"],
                        position=args["position"], who=args["thread"])
                    if done:
                        add(end, o_end, tid, "request finished", request=args["request"])
                elif cat.startswith("waitfor"):
                    add(ts, o_start, tid, "WaitFor started", awaited=args["awaited"])
                    if done:
                        add(end, o_end, tid, "WaitFor ended", awaited=args["awaited"])
                elif cat == "wait":
                    add(ts, o_start, tid, "wait slice started", slice=args["slice"])
                    if done:
                        add(end, o_end, tid, "wait slice ended", slice=args["slice"], how=args["ended_by"])
            else:
                if cat == "thread":
                    add(ts, o_start, tid, "thread started")
                    if done:
                        add(end, o_end, tid, "thread ended")
                elif cat.startswith("synchronize"):
                    add(ts, o_start, tid, "request queued", request=args["request"])
                    if done:
                        add(end, o_end, tid, "request released", request=args["request"])
                elif cat == "gate":
                    add(ts, o_start, tid, "gate waiting")
        elif ph == "i":
            if cat == "gate" and name == "gate closed":
                add(e["ts"], 0, tid, "gate closed")
            elif cat == "gate" and name.startswith("gate opened for "):
                add(e["ts"], 0, tid, "gate opened", who=args["thread"])
            elif cat == "thread":
                verb = name.split(" ", 1)[0]
                if verb in ("made", "resumed", "freed"):
                    add(e["ts"], 0, tid, "thread " + verb, who=args["thread"])
            elif cat == "loop":
                add(e["ts"], 0, tid, "loop turn", turn=args.get("turn"))
    # the order of the slices' starts and ends inside a thread: time, then enclosing first for
    # starts and last for ends; an instant at a slice's end (the gate closed) comes after it
    out.sort(key=lambda r: (r.ts, r.order))
    for i, r in enumerate(out):
        r.index = i + 1
    return out


# ---- the model's state and steps ---------------------------------------------

class Worker:
    def __init__(self, name):
        m = WHO.match(name)
        if not m:
            raise Refused("a thread named %r: not a thread of the demonstration's pairs" % name)
        self.name = name
        self.safe = m.group(1) == "safe"
        self.click, self.pair, self.role = int(m.group(2)), int(m.group(3)), m.group(4)
        self.partner = "%s click %s pair %s %s" % (m.group(1), m.group(2), m.group(3),
                                                   "source" if self.role == "target" else "target")
        self.state = "made"
        self.request = None
        self.freed = False


class Frame:
    def __init__(self, passno, batch):
        self.passno, self.batch, self.pos = passno, batch, 0
        self.running = None          # the request being run
        self.gate_opened = False     # ... and the gate opened for it
        self.waitfor = None          # its WaitFor: [awaited, slices, slice open, last slice's end]
        self.waited = False          # its WaitFor has ended


class Model:
    def __init__(self):
        self.workers = {}
        self.gate = None             # the safe worker holding the gate, None when open
        self.gate_pending = None     # a holder whose opening is not recorded yet (the closing came first)
        self.queue = set()           # requests recorded as queued and not yet taken
        self.requests = {}           # request id -> worker
        self.stack = []              # the main thread's passes, outermost first
        self.last_pass = 0

    def worker(self, name):
        w = self.workers.get(name)
        if w is None:
            raise Refused("no thread %r has been made" % name)
        return w

    def top(self):
        return self.stack[-1] if self.stack else None

    def step(self, r):
        """takes record r as a step, or raises Refused with the reason it cannot be one"""
        f = getattr(self, "on_" + r.kind.replace(" ", "_"))
        try:
            f(r)
        except (KeyError, IndexError, TypeError, AttributeError) as e:
            raise Refused("it names what the trace does not have (%s: %s)" % (type(e).__name__, e))

    # -- the main thread
    def on_loop_turn(self, r):
        need(not self.stack, "a turn of the message loop while the main thread is in pass %s"
             % (self.top() and self.top().passno))

    def on_thread_made(self, r):
        need(not self.stack, "a thread made outside the click handler (inside a pass)")
        name = r.args["who"]
        need(name not in self.workers, "%s made twice" % name)
        w = Worker(name)
        if w.role == "source":
            t = self.workers.get(w.partner)
            need(t is not None and t.state != "gone", "%s made before its target" % name)
        self.workers[name] = w

    def on_thread_resumed(self, r):
        w = self.worker(r.args["who"])
        need(w.state == "made", "%s resumed when it is %s" % (w.name, w.state))
        w.state = "resumed"

    def on_thread_freed(self, r):
        name = r.args["who"]
        w = self.worker(name)
        need(w.state == "ended", "%s freed before it has ended" % name)
        need(not w.freed, "%s freed twice" % name)
        if w.role == "target" and r.thread == "main":
            top = self.top()
            src = top and top.running is not None and self.requests[top.running]
            need(src and src.name == w.partner and top.waited,
                 "%s freed on the main thread, not by its source after its WaitFor" % name)
        w.freed = True

    def on_pass_started(self, r):
        top = self.top()
        if top is not None:
            wf = top.waitfor
            need(wf is not None and not top.waited and not wf[2] and wf[3] == "the synchronize event",
                 "a pass inside pass %d, not after a wait slice that the synchronize event ended" % top.passno)
        need(r.args["passno"] > self.last_pass, "pass %d after pass %d" % (r.args["passno"], self.last_pass))
        batch = r.args["batch"]
        for q in batch:
            need(q in self.queue, "pass %d takes request %d, which %s" % (
                r.args["passno"], q, "is not in the queue (taken already)" if q in self.requests
                else "no worker has queued"))
        need(sum(1 for q in batch if self.requests[q].safe) <= 1,
             "pass %d takes %d safe requests: the gate lets one at a time into the queue"
             % (r.args["passno"], sum(1 for q in batch if self.requests[q].safe)))
        # every guard holds: the step is taken (a refused step changes nothing)
        if top is not None:
            top.waitfor[3] = "pass run"
        for q in batch:
            self.queue.discard(q)
            self.requests[q].state = "taken"
        self.last_pass = r.args["passno"]
        self.stack.append(Frame(r.args["passno"], batch))

    def on_request_started(self, r):
        top = self.top()
        need(top is not None, "a request started outside a pass")
        need(top.running is None, "a request started while request %s runs" % top.running)
        need(top.passno == r.args["passno"], "a request of pass %d started in pass %d"
             % (r.args["passno"], top.passno))
        need(top.pos < len(top.batch) and top.batch[top.pos] == r.args["request"]
             and r.args["position"] == top.pos + 1,
             "request %d started at position %d of pass %d, whose next is %s" % (
                 r.args["request"], r.args["position"], top.passno,
                 "position %d, request %d" % (top.pos + 1, top.batch[top.pos]) if top.pos < len(top.batch)
                 else "none (the batch has run)"))
        w = self.requests[r.args["request"]]
        need(w.name == r.args["who"], "request %d is %s's, not %s's" % (r.args["request"], w.name, r.args["who"]))
        top.running, top.gate_opened, top.waitfor, top.waited = r.args["request"], False, None, False
        w.state = "running"

    def on_gate_opened(self, r):
        top = self.top()
        need(top is not None and top.running is not None, "the gate opened with no request running")
        w = self.requests[top.running]
        need(w.name == r.args["who"], "the gate opened for %s while %s's request runs" % (r.args["who"], w.name))
        need(w.safe, "the gate opened for a plain request")
        need(not top.gate_opened, "the gate opened twice for %s's request" % w.name)
        if self.gate_pending == w.name:
            self.gate_pending = None        # its next holder recorded the closing first
        else:
            need(self.gate == w.name, "the gate opened for %s, which does not hold it (%s)"
                 % (w.name, "open" if self.gate is None else "held by " + self.gate))
            self.gate = None
        top.gate_opened = True

    def on_WaitFor_started(self, r):
        top = self.top()
        need(top is not None and top.running is not None, "WaitFor on the main thread outside a request")
        w = self.requests[top.running]
        need(w.role == "source", "WaitFor in a target's method")
        need(r.args["awaited"] == w.partner, "%s waits for %s, not its own target" % (w.name, r.args["awaited"]))
        need(not w.safe or top.gate_opened, "%s's method waits before the gate is opened for it" % w.name)
        need(top.waitfor is None, "a second WaitFor in %s's method" % w.name)
        top.waitfor = [r.args["awaited"], 0, False, None]

    def on_wait_slice_started(self, r):
        top = self.top()
        wf = top and top.waitfor
        need(wf and not top.waited and not wf[2] and wf[3] != "the thread ended",
             "a wait slice outside a WaitFor that goes on")
        need(r.args["slice"] == wf[1] + 1, "wait slice %d after slice %d" % (r.args["slice"], wf[1]))
        wf[1], wf[2], wf[3] = wf[1] + 1, True, None

    def on_wait_slice_ended(self, r):
        top = self.top()
        wf = top and top.waitfor
        need(wf and wf[2], "a wait slice ends that has not started")
        how = r.args["how"]
        if how == "the thread ended":
            need(self.worker(wf[0]).state == "ended", "WaitFor(%s) ends by the thread's end before it ended" % wf[0])
        wf[2], wf[3] = False, how

    def on_WaitFor_ended(self, r):
        top = self.top()
        wf = top and top.waitfor
        need(wf and not wf[2] and wf[3] == "the thread ended", "WaitFor ends but its last slice did not see "
             "the thread's end")
        top.waited = True

    def on_request_finished(self, r):
        top = self.top()
        need(top is not None and top.running == r.args["request"], "request %d finished, not running"
             % r.args["request"])
        w = self.requests[top.running]
        need(not w.safe or top.gate_opened, "%s's request finished and the gate was never opened for it" % w.name)
        need(w.role == "target" or top.waited, "%s's method returns before its WaitFor has ended" % w.name)
        w.state = "answered"
        top.running = None
        top.pos += 1

    def on_pass_ended(self, r):
        top = self.top()
        need(top is not None and top.passno == r.args["passno"], "pass %d ended, not the innermost" % r.args["passno"])
        need(top.running is None and top.pos == len(top.batch), "pass %d ended with its batch not run" % top.passno)
        self.stack.pop()

    # -- the workers
    def own(self, r):
        w = self.workers.get(r.thread)
        need(w is not None, "a record of %s, which has not been made" % r.thread)
        return w

    def on_thread_started(self, r):
        w = self.own(r)
        need(w.state == "resumed", "%s starts when it is %s" % (w.name, w.state))
        w.state = "started"

    def on_gate_waiting(self, r):
        w = self.own(r)
        need(w.safe and w.state == "started", "%s waits at the gate when it is %s" % (w.name, w.state))
        w.state = "at the gate"

    def on_gate_closed(self, r):
        w = self.own(r)
        need(w.state == "at the gate", "%s closes the gate when it is %s" % (w.name, w.state))
        if self.gate is not None:
            # the gate is open in fact if its holder's request has started and the main thread
            # opened it, before recording that (the closing is then recorded first)
            holder = self.worker(self.gate)
            top = self.top()
            need(holder.state == "running" and top is not None and top.running == holder.request
                 and not top.gate_opened and self.gate_pending is None,
                 "%s closes the gate, which %s holds" % (w.name, self.gate))
            self.gate_pending = holder.name
        self.gate = w.name
        w.state = "holds the gate"

    def on_request_queued(self, r):
        w = self.own(r)
        need(w.state == ("holds the gate" if w.safe else "started"),
             "%s queues its request when it is %s" % (w.name, w.state))
        need(not w.safe or self.gate == w.name, "%s queues without holding the gate" % w.name)
        q = r.args["request"]
        need(q not in self.requests, "request %d queued twice" % q)
        if w.safe:
            need(not any(self.requests[x].safe for x in self.queue),
                 "a second safe request in the queue: the gate lets one at a time")
        self.queue.add(q)
        self.requests[q] = w
        w.request, w.state = q, "queued"

    def on_request_released(self, r):
        w = self.own(r)
        need(w.request == r.args["request"] and w.state == "answered",
             "%s returns from Synchronize when its request is %s" % (w.name, w.state))
        w.state = "released"

    def on_thread_ended(self, r):
        w = self.own(r)
        need(w.state in ("released", "started"), "%s ends when it is %s" % (w.name, w.state))
        w.state = "ended"


def need(cond, why):
    if not cond:
        raise Refused(why)


# ---- the replay ----------------------------------------------------------------

AFTER_OWN_RECORD = {"thread started": "started", "gate waiting": "at the gate", "gate closed": "holds the gate",
                    "request queued": "queued", "request released": "released", "thread ended": "ended"}


def start_state(records, data):
    """(the index of the first record to replay, the model's state there). A whole trace starts
    at its beginning. A trace whose main ring lost its oldest records starts at the first turn
    of the message loop in the span it covers completely: the main thread is in no pass there,
    and each worker's state follows from its own records, which are whole (a worker's ring keeps
    far more records than a worker makes); a request that it queued earlier is still in the
    queue if no pass before took it and one later does (or it is never answered), and answered
    otherwise."""
    model = Model()
    other = data.get("otherData", {})
    if other.get("complete", True):
        return 0, model
    since = float(other.get("covers_completely_from_us", 0.0))
    # A thread object whose ring went with the dropped ones can have its records in that span
    # still, named after a later thread at the same address (the names come from the rings): a
    # record that names a thread before the main thread made it. Start after the last of those.
    made_first, named_early = {}, since
    for r in records:
        if r.thread == "main" and r.kind == "thread made" and r.ts >= since:
            made_first.setdefault(r.args["who"], r.ts)
    for r in records:
        who = r.args.get("who")
        if who and r.ts >= since and r.ts < made_first.get(who, -1.0):
            named_early = max(named_early, r.ts)
    since = max(since, named_early)
    # A target whose ring went with the dropped ones (it started before its source, so its ring
    # is older) is named in its source's WaitFor by its address only, and its own records are
    # gone: start after the last record that names a thread so, once that pass is over.
    for r in records:
        if r.ts >= since and any(isinstance(v, str) and v.startswith("thread object ")
                                 for v in r.args.values()):
            since = max(since, r.ts)
    start = next((i for i, r in enumerate(records) if r.thread == "main" and r.kind == "loop turn"
                  and r.ts > since), None)
    if start is None:
        raise Refused("the trace lost records and has no turn of the message loop in the span it covers completely")
    taken_before, taken_after, released = set(), set(), set()
    for i, r in enumerate(records):
        if r.kind == "pass started":
            (taken_before if i < start else taken_after).update(r.args["batch"])
            if i < start:
                model.last_pass = max(model.last_pass, r.args["passno"])
        elif r.kind == "request released":
            released.add(r.args["request"])
    made_at = {r.args["who"]: i for i, r in enumerate(records) if r.kind == "thread made" and r.ts >= since}
    for i, r in enumerate(records):
        if r.thread == "main":
            # the main thread's records before the span it covers completely are not all there,
            # and may name a thread object whose address a later thread took
            if r.kind in ("thread made", "thread resumed", "thread freed") and since <= r.ts and i < start:
                name = r.args["who"]
                if not WHO.match(name) or made_first.get(name, -1.0) > records[start].ts:
                    continue              # a thread whose ring, and so its name, went: misnamed
                if name not in model.workers or r.kind == "thread made":
                    model.workers[name] = Worker(name)      # a new life of that name
                w = model.workers[name]
                if r.kind == "thread resumed":
                    w.state = "resumed" if w.state == "made" else w.state
                elif r.kind == "thread freed":
                    w.freed = True
            continue
        if r.thread not in model.workers and made_at.get(r.thread, -1) < start:
            model.workers[r.thread] = w = Worker(r.thread)
            w.state = "resumed"           # made and resumed before the trace's span
        w = model.workers.get(r.thread)
        if i >= start or w is None:
            continue
        if r.kind in AFTER_OWN_RECORD:
            w.state = AFTER_OWN_RECORD[r.kind]
        if r.kind == "request queued":
            q = r.args["request"]
            w.request = q
            model.requests[q] = w
            if q not in taken_before and (q in taken_after or q not in released):
                model.queue.add(q)
            else:
                w.state = "answered"
    holders = [w.name for w in model.workers.values() if w.safe and (
        w.state == "holds the gate" or (w.state == "queued" and w.request in model.queue))]
    need(len(holders) <= 1, "at the start of the replay %s all hold the gate" % ", ".join(holders))
    model.gate = holders[0] if holders else None
    return start, model


def replay(data, window_us=WINDOW_US):
    records = records_of(data)
    start, model = start_state(records, data)
    heads = {}
    for r in records[start:]:
        heads.setdefault(r.thread, []).append(r)
    for seq in heads.values():
        seq.reverse()             # pop() takes the next one
    taken = 0
    while heads:
        first = min(heads.values(), key=lambda s: (s[-1].ts, s[-1].index))[-1]
        candidates = sorted((s[-1] for s in heads.values() if s[-1].ts <= first.ts + window_us),
                            key=lambda x: (x.ts, x.index))
        why = None
        for c in candidates:
            try:
                model.step(c)
            except Refused as e:
                if c is first:
                    why = str(e)
                continue
            heads[c.thread].pop()
            if not heads[c.thread]:
                del heads[c.thread]
            taken += 1
            break
        else:
            raise Refused("%r: no step of the model explains it: %s" % (first, why))
    final_check(model, data)
    return taken, len(model.workers), model.last_pass, start


def final_check(model, data):
    if data.get("otherData", {}).get("frozen"):
        frames = [f for f in model.stack if f.waitfor and not f.waited]
        need(frames, "the trace says the program froze, and the main thread is in no WaitFor")
        awaited = model.worker(frames[-1].waitfor[0])
        need(awaited.state != "ended", "the trace says the program froze, but %s has ended" % awaited.name)
        held = awaited.request is not None and any(
            awaited.request in f.batch[f.pos + (0 if f.running is None else 1):] for f in model.stack)
        waiting = awaited.state in ("at the gate", "holds the gate", "queued", "started", "resumed")
        need(held or waiting, "the trace says the program froze, but %s is %s" % (awaited.name, awaited.state))
        return
    for w in model.workers.values():
        need(w.state == "ended", "the trace ends with %s %s, and the program did not freeze" % (w.name, w.state))
    need(not model.stack, "the trace ends inside pass %s" % (model.top() and model.top().passno))


# ---- one record changed, for the tests ------------------------------------------

def mutate(data, kind):
    """changes one record of the span that the replay checks"""
    records = records_of(data)
    after = records[start_state(records, data)[0]].ts if records else 0.0
    events = data["traceEvents"]
    if kind == "gate_opened_twice":
        for i, e in enumerate(events):
            if e.get("ph") == "i" and e.get("name", "").startswith("gate opened for ") and e["ts"] > after:
                twin = dict(e)
                twin["ts"] = e["ts"] + 0.001
                events.insert(i + 1, twin)
                return "the gate opening at %.3f us recorded twice" % e["ts"]
        raise Refused("the trace has no gate opening to repeat")
    if kind == "run_before_queued":
        runs = {e["args"]["request"]: e for e in events if e.get("ph") == "X" and e.get("cat") == "request"}
        for e in events:
            if e.get("ph") == "X" and e.get("cat", "").startswith("synchronize") and e["ts"] > after:
                run = runs.get(e["args"]["request"])
                if run is None:
                    continue
                end = e["ts"] + e["dur"]
                new_ts = run["ts"] + 2 * WINDOW_US
                if e["args"].get("unfinished") or new_ts < end:
                    e["ts"], e["dur"] = new_ts, end - new_ts
                    return "request %d queued at %.3f us, after its run started at %.3f us" % (
                        e["args"]["request"], new_ts, run["ts"])
        raise Refused("no request of the trace can be queued after its run within its Synchronize")
    raise Refused("unknown mutation %r" % kind)


def run_lab(lab, workdir, options, expect_freeze):
    """the lab's trace of one run, in workdir (made afresh; the check's own scratch folder)"""
    if os.path.isdir(workdir):
        shutil.rmtree(workdir)
    os.makedirs(workdir)
    trace = os.path.join(workdir, "trace.json")
    cmd = [lab] + options + ["--trace", trace]
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=LAB_SECONDS)
    except subprocess.TimeoutExpired:
        raise Refused("the lab did not end within %d s: %s" % (LAB_SECONDS, " ".join(cmd)))
    with open(os.path.join(workdir, "lab.txt"), "w") as f:
        f.write("$ %s\nexit %d\n%s%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    if r.returncode not in (0, 3) or (expect_freeze and r.returncode != 3):
        raise Refused("the lab exited with %d (%s): %s" % (r.returncode, "a freeze expected" if expect_freeze
                                                          else "0 or 3 expected", (r.stdout + r.stderr)[-800:]))
    print("lab: %s: exit %d (%s)" % (" ".join(cmd), r.returncode, "froze" if r.returncode == 3 else "every pair ended"))
    return trace


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    lab_options = argv[argv.index("--") + 1:] if "--" in argv else []
    argv = argv[:argv.index("--")] if "--" in argv else argv
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("trace", nargs="?")
    ap.add_argument("--window-us", type=float, default=WINDOW_US)
    ap.add_argument("--mutate", choices=("run_before_queued", "gate_opened_twice"))
    ap.add_argument("--out", help="with --mutate and a TRACE: where the changed trace goes (a new file)")
    ap.add_argument("--expect-refused", action="store_true",
                    help="exit 0 only when the trace is refused (for a changed trace)")
    ap.add_argument("--lab", help="the lab to run (its options after --)")
    ap.add_argument("--dir", help="with --lab: the scratch folder for its trace")
    ap.add_argument("--expect-freeze", action="store_true")
    args = ap.parse_args(argv)
    if bool(args.lab) == bool(args.trace) or (args.lab and not args.dir):
        ap.error("give a TRACE, or --lab LAB --dir DIR -- LAB_OPTIONS")
    expect_refused = args.expect_refused
    try:
        if args.lab:
            path = run_lab(args.lab, os.path.abspath(args.dir), lab_options, args.expect_freeze)
            data = load(path)
            if args.mutate:
                # the real trace first: a refusal of the changed one shows something only if the
                # record changed is what the replay cannot explain
                try:
                    taken = replay(copy.deepcopy(data), args.window_us)[0]
                except Refused as e:
                    print("FAIL: the trace as the lab wrote it is refused already, so refusing the "
                          "changed one shows nothing: %s" % e)
                    return 1
                print("unchanged: accepted (%d records)" % taken)
                print("changed: " + mutate(data, args.mutate))
                with open(os.path.join(args.dir, "changed.json"), "w") as f:
                    json.dump(data, f)
                expect_refused = True
        else:
            data = load(args.trace)
            if args.mutate:
                if not args.out:
                    ap.error("--mutate with a TRACE needs --out")
                if os.path.exists(args.out):
                    ap.error("%s exists: give a new file" % args.out)
                said = mutate(data, args.mutate)
                with open(args.out, "x") as f:
                    json.dump(data, f)
                print("changed: " + said)
                return 0
        if args.expect_freeze and not data.get("otherData", {}).get("frozen"):
            raise Refused("the trace does not say the program froze")
        taken, threads, passes, start = replay(data, args.window_us)
    except Refused as e:
        print(("PASS: refused, as it must be: %s" if expect_refused else "REFUSED: %s") % e)
        return 0 if expect_refused else 1
    except (KeyError, TypeError, AttributeError) as e:
        print("REFUSED: an event lacks what a trace of this program has (%s: %s)" % (type(e).__name__, e))
        return 0 if expect_refused else 1
    if expect_refused:
        print("FAIL: the changed trace was accepted (%d records)" % taken)
        return 1
    print("ACCEPTED: %d records replayed as steps of the model (%d threads, up to pass %d%s)"
          % (taken, threads, passes, "; from record %d, the first loop turn of the span covered "
             "completely" % (start + 1) if start else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
