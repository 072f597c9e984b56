#!/usr/bin/env python3
"""Runs examples/chain_freeze under a private Xvfb and ends it once it has explained its freeze.

  chain_freeze_under_xvfb.py PROGRAM TRACE

Passes when the program, started with --start and --trace TRACE, froze and stayed frozen; wrote
the diagnosis that names the chain (the frames C1 -> WaitFor(C2) -> C0 -> WaitFor(C1) and why the
wait for C1 can never end) and its callback's line; answered SIGQUIT with the dump of its three
threads; left the trace; and, killed, left nothing of its session running. Every wait is bounded:
60 s for the diagnosis, 30 s for the dump, 20 s for the end and 10 s more for the X server.
"""
import os
import selectors
import signal
import subprocess
import sys
import time

DIAGNOSIS = [
    "FROZEN: the main thread has been away from the message loop for ",
    "Main thread, outermost first:\n"
    "  pass 2: batch of 1, running position 1 (chain C1)\n"
    "    WaitFor(chain C2)\n"
    "      pass 3: batch of 1, running position 1 (chain C0)\n"
    "        WaitFor(chain C1)\n",
    "  WaitFor(chain C1): waits for a thread whose own method is an enclosing frame: that thread's "
    "request is the one running at position 1 of the batch of pass 2, below this wait",
    "chain_freeze: frozen for good (1 wait(s) that can never end); trace in ",
]
DUMP = [
    "chain_freeze: dump on SIGQUIT",
    "  chain C1: waiting for its answer: its method runs on the main thread, at position 1 of the "
    "batch of pass 2\n",
    "  chain C0: waiting for its answer: its method runs on the main thread, at position 1 of the "
    "batch of pass 3\n",
    "FROZEN: the main thread is in a WaitFor that can never end.\n",
]


class Output:
    """What the session writes to its standard error, read until a text appears or time is up."""

    def __init__(self, stream):
        self.text = ""
        self.stream = stream
        self.selector = selectors.DefaultSelector()
        self.selector.register(stream, selectors.EVENT_READ)

    def wait_for(self, needle, start, seconds):
        deadline = time.monotonic() + seconds
        while self.text.find(needle, start) < 0:
            left = deadline - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                return False
            chunk = os.read(self.stream.fileno(), 65536)
            if not chunk:
                return self.text.find(needle, start) >= 0
            self.text += chunk.decode(errors="replace")
        return True


def session_processes(sid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # fields: state ppid pgrp session ...; a zombie is gone already
        if int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def session_ended(sid, seconds):
    """What is still running in the session after up to that long: xvfb-run signals its X server
    as it ends and does not wait for it."""
    deadline = time.monotonic() + seconds
    while True:
        left = session_processes(sid)
        if not left or time.monotonic() > deadline:
            return [f"{pid} {comm(pid)}" for pid in left]
        time.sleep(0.05)


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "(gone)"


def program_pid(sid, name):
    for pid in session_processes(sid):
        if comm(pid) == name:
            return pid
    return None


def main():
    program, trace = sys.argv[1], sys.argv[2]
    if os.path.exists(trace):
        os.remove(trace)  # the test's own file from an earlier run
    env = dict(os.environ, QT_QPA_PLATFORM="xcb")
    env.pop("WAYLAND_DISPLAY", None)
    session = subprocess.Popen(
        ["xvfb-run", "-a", "-s", "-screen 0 800x600x24 -nolisten tcp", program, "--start",
         "--trace", trace],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env, start_new_session=True)
    out = Output(session.stderr)
    failures = []
    try:
        if not all(out.wait_for(line, 0, 60) for line in DIAGNOSIS):
            failures.append("no diagnosis that names the chain within 60 s")
        pid = program_pid(session.pid, "chain_freeze")
        if pid is None:
            failures.append("chain_freeze ended by itself: it did not stay frozen")
        else:
            dump_at = len(out.text)
            os.kill(pid, signal.SIGQUIT)
            if not all(out.wait_for(line, dump_at, 30) for line in DUMP):
                failures.append("no dump of the chain's threads on SIGQUIT within 30 s")
            if program_pid(session.pid, "chain_freeze") != pid:
                failures.append("chain_freeze did not go on after its dump")
            if not os.path.isfile(trace) or os.path.getsize(trace) == 0:
                failures.append("no trace in " + trace)
            os.kill(pid, signal.SIGTERM)  # ends it; xvfb-run then ends its server
        try:
            session.wait(timeout=20)
        except subprocess.TimeoutExpired:
            failures.append("the session did not end within 20 s of the kill")
    finally:
        left = session_ended(session.pid, 10)
        if left:
            failures.append(f"processes left running: {left}")
            os.killpg(session.pid, signal.SIGKILL)
        session.wait()
    print(out.text)
    for failure in failures:
        print("chain_freeze_under_xvfb: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
