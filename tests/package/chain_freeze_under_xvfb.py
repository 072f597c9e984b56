#!/usr/bin/env python3
"""Runs examples/chain_freeze on a private Xvfb and ends it through its explanation window.

  chain_freeze_under_xvfb.py PROGRAM TRACE VIEWER

PROGRAM is the example as built against an installed package; VIEWER is the safesync-explain
installed with it, whose folder goes first on the example's PATH (as /usr/bin is for a user of the
Debian packages). The program's standard output goes to TRACE's folder (chain-stdout.txt), the X
server's to chain-xvfb.txt there, and TMPDIR (and XDG_RUNTIME_DIR, Qt's) to folders made there,
removed again after the run (TMPDIR's only when empty).

Every child (the X server, the program, each xdotool) is tied to this script's life: the kernel
kills it (SIGKILL) when this script ends, however it ends, SIGKILL included, and the viewer is tied
so to the program. SIGTERM (as `timeout` sends) ends the script through its clean-up. The X server
picks a free display itself (-displayfd), so runs in parallel never collide.

Passes when the program, started with --start and --trace TRACE:
  - froze and wrote the diagnosis that names the chain (the frames C1 -> WaitFor(C2) -> C0 ->
    WaitFor(C1) and why the wait for C1 can never end) and its callback's line;
  - started VIEWER as its child, whose window "Why chain_freeze froze" (by its _NET_WM_PID) is
    shown and says so on the program's standard output;
  - answered SIGQUIT with the dump of its three threads and stayed frozen; left the trace;
  - and, once "End the frozen program" is pressed as a person would (Alt+E through XTest, with
    xdotool, to the focused viewer), was killed by it (SIGKILL), its viewer ended with it, the
    viewer's folder is gone, and nothing of the program's session is left running;
  - and its standard error (the viewer's too) holds no sanitizer's report.
Every wait is bounded: 30 s for the X server, 60 s for the diagnosis, 30 s for the viewer and its
window, 30 s for the dump, 20 s for the end after "End", 10 s for what is left and for the X
server to end.
"""
import ctypes
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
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
# How a report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer begins.
SANITIZER_REPORTS = ["ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error: "]
VIEWER_CAPTION = "Why chain_freeze froze"
VIEWER_SHOWN = "explanation window shown"  # the viewer's first line, passed on by the program
PR_SET_PDEATHSIG = 1
LIBC = ctypes.CDLL(None, use_errno=True)


def tied_to_this_script():
    """A preexec_fn: the child is killed (SIGKILL) when this script ends; one whose parent ended
    before that was armed ends at once. Every child is started from the main thread, the only
    one, whose end the kernel watches."""
    parent = os.getpid()

    def arm():
        LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
        if os.getppid() != parent:
            os._exit(127)

    return arm


def end_on_sigterm():
    """SIGTERM (from `timeout`, say) ends this script through its clean-up: the X server is
    stopped with SIGTERM rather than killed, which would leave its socket behind."""
    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)


class Output:
    """What a stream carries, read until a text appears or time is up."""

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

    def drain(self, seconds):
        """Reads what else comes, until the end of output or time is up."""
        self.wait_for("\0never\0", 0, seconds)


def poll(seconds, probe):
    """probe()'s first true value within that long, looked for every 50 ms; None after."""
    deadline = time.monotonic() + seconds
    while True:
        found = probe()
        if found or time.monotonic() > deadline:
            return found or None
        time.sleep(0.05)


def stat_fields(pid):
    """state ppid pgrp session ... of a process; None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def session_processes(sid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = stat_fields(entry)
        # a zombie is gone already
        if fields is not None and int(fields[3]) == sid and fields[0] != "Z":
            found.append(int(entry))
    return found


def session_ended(sid, seconds):
    """What is still running in the session after up to that long."""
    left = poll(seconds, lambda: not session_processes(sid))
    return [] if left else [f"{pid} {argv0(pid)}" for pid in session_processes(sid)]


def argv0(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def viewer_of(parent):
    """The child of `parent` that runs safesync-explain, if any yet (by its argv[0]: a comm holds
    15 characters)."""
    for pid in session_processes(parent):  # the program leads its session
        fields = stat_fields(pid)
        if (fields is not None and int(fields[1]) == parent
                and os.path.basename(argv0(pid)) == "safesync-explain"):
            return pid
    return None


def ended(pid):
    fields = stat_fields(pid)
    return fields is None or fields[0] == "Z"


def start_xvfb(log_path):
    """A private X server on a display it picks; (its process, ":N"), or (it, None) when it did not
    accept connections within 30 s."""
    read_end, write_end = os.pipe()
    with open(log_path, "w") as log:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp"], stdout=log, stderr=subprocess.STDOUT, pass_fds=(write_end,),
            preexec_fn=tied_to_this_script())
    os.close(write_end)
    with os.fdopen(read_end, "rb", buffering=0) as stream:
        number = Output(stream)
        if not number.wait_for("\n", 0, 30):
            return server, None
    return server, ":" + number.text.strip()


def stop_xvfb(server, failures):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        failures.append("the X server did not end within 10 s of SIGTERM")
        server.kill()
        server.wait()


def xdotool(env, *args):
    """xdotool's output, or "" when it found nothing or failed; at most 10 s."""
    try:
        done = subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True,
                              timeout=10, preexec_fn=tied_to_this_script())
    except subprocess.TimeoutExpired:
        return ""
    return done.stdout.strip() if done.returncode == 0 else ""


def viewer_window(env, viewer):
    """The viewer's shown top-level window with its caption, by its _NET_WM_PID."""
    found = xdotool(env, "search", "--onlyvisible", "--pid", str(viewer), "--name",
                    "^" + VIEWER_CAPTION + "$")
    return found.split()[0] if found else None


def file_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def press_end(env, window, program):
    """Alt+E to the focused viewer window ("&End the frozen program"), as a person would press
    it, until the program ends: up to three presses, 20 s in all."""
    for presses in range(1, 4):
        xdotool(env, "windowfocus", "--sync", window)
        xdotool(env, "key", "alt+e")
        try:
            status = program.wait(timeout=20 / 3)
            print(f"chain_freeze_under_xvfb: Alt+E pressed {presses} time(s); the program ended "
                  f"with status {status}")
            return status
        except subprocess.TimeoutExpired:
            continue
    return None


def check_viewer(failures, env, pid, viewer_path, stdout_path):
    """The frozen program's explanation window: its process and its window's id, or None."""
    viewer = poll(30, lambda: viewer_of(pid))
    if viewer is None:
        failures.append("the frozen program started no safesync-explain within 30 s")
        return None, None
    exe = os.path.realpath(f"/proc/{viewer}/exe")
    if exe != os.path.realpath(viewer_path):
        failures.append(f"the viewer started is {exe}, not the installed {viewer_path}")
    window = poll(30, lambda: viewer_window(env, viewer))
    if window is None:
        failures.append(f'no window "{VIEWER_CAPTION}" of the viewer {viewer} shown within 30 s')
    elif not poll(30, lambda: VIEWER_SHOWN in file_text(stdout_path)):
        failures.append("the viewer's window showed but never said so on the program's output")
    else:
        print(f"chain_freeze_under_xvfb: the viewer {exe} (process {viewer}) shows its window "
              f"{window}")
    return viewer, window


def drive(program, out, env, trace, viewer_path, stdout_path, failures):
    """From the freeze to the program's end, by "End" if it can be pressed."""
    if not all(out.wait_for(line, 0, 60) for line in DIAGNOSIS):
        failures.append("no diagnosis that names the chain within 60 s")
    if program.poll() is not None:
        failures.append(f"chain_freeze ended by itself ({program.returncode}): it did not stay "
                        "frozen")
        return
    viewer, window = check_viewer(failures, env, program.pid, viewer_path, stdout_path)
    dump_at = len(out.text)
    program.send_signal(signal.SIGQUIT)
    if not all(out.wait_for(line, dump_at, 30) for line in DUMP):
        failures.append("no dump of the chain's threads on SIGQUIT within 30 s")
    if program.poll() is not None:
        failures.append("chain_freeze did not go on after its dump")
    if not os.path.isfile(trace) or os.path.getsize(trace) == 0:
        failures.append("no trace in " + trace)
    if window is None:
        return
    status = press_end(env, window, program)
    if status is None:
        failures.append('"End the frozen program" left the frozen program running')
    elif status != -signal.SIGKILL:
        failures.append(f"the frozen program ended with status {status}, not by SIGKILL")
    if viewer is not None and not poll(10, lambda: ended(viewer)):
        failures.append("the viewer outlived the frozen program it ended")


def run(program_path, trace, viewer_path, tmp, runtime, folder, failures, seen):
    """Runs it all; what the program wrote to standard error goes into seen["err"]."""
    stdout_path = os.path.join(folder, "chain-stdout.txt")
    xvfb_log = os.path.join(folder, "chain-xvfb.txt")
    server, display = start_xvfb(xvfb_log)
    try:
        if display is None:
            failures.append(f"Xvfb accepted no connections within 30 s (see {xvfb_log})")
            return
        env = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=display, TMPDIR=tmp,
                   XDG_RUNTIME_DIR=runtime,
                   PATH=os.path.dirname(os.path.abspath(viewer_path)) + ":" + os.environ["PATH"])
        for name in ("WAYLAND_DISPLAY", "XAUTHORITY"):
            env.pop(name, None)
        with open(stdout_path, "w") as stdout:
            program = subprocess.Popen([program_path, "--start", "--trace", trace], stdout=stdout,
                                       stderr=subprocess.PIPE, env=env, start_new_session=True,
                                       preexec_fn=tied_to_this_script())
        out = seen["err"] = Output(program.stderr)
        try:
            drive(program, out, env, trace, viewer_path, stdout_path, failures)
        finally:
            if program.poll() is None:
                program.kill()  # ends it, so that its viewer ends too
            program.wait()
            left = session_ended(program.pid, 10)
            if left:
                failures.append(f"processes left running: {left}")
                os.killpg(program.pid, signal.SIGKILL)
            out.drain(1)
    finally:
        stop_xvfb(server, failures)


def main():
    end_on_sigterm()
    program, trace, viewer_path = sys.argv[1], sys.argv[2], sys.argv[3]
    folder = os.path.dirname(os.path.abspath(trace))
    if os.path.exists(trace):
        os.remove(trace)  # the test's own file from an earlier run
    tmp = tempfile.mkdtemp(prefix="chain-tmp.", dir=folder)
    runtime = tempfile.mkdtemp(prefix="chain-runtime.", dir=folder)  # Qt's, private to the run
    failures = []
    seen = {}
    try:
        run(program, trace, viewer_path, tmp, runtime, folder, failures, seen)
    except SystemExit as stop:  # SIGTERM: what was seen so far still says where it stopped
        failures.append(f"stopped before the end, with status {stop.code}")
    finally:
        shutil.rmtree(runtime, ignore_errors=True)
    left = os.listdir(tmp)
    if left:
        failures.append(f"left in TMPDIR {tmp}: {left}")
    else:
        os.rmdir(tmp)
    out = seen.get("err")
    if out is not None:
        print(out.text)
        failures += [f"a sanitizer's report on standard error ({report!r})"
                     for report in SANITIZER_REPORTS if report in out.text]
    print("standard output:\n" + file_text(os.path.join(folder, "chain-stdout.txt")))
    for failure in failures:
        print("chain_freeze_under_xvfb: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
