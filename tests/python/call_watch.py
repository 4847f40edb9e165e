"""For programs that a test signals while a module call runs. A signal that
landed in the program's own Python code (set-up before the call, a print
after it) would raise there, and a test of the call would pass without the
call ever seeing it. So the call is made on a line of its own (run), a
watching thread announces the start, or sends the signal, only once the
calling thread is inside that call (in a call that keeps the interpreter
lock, a timer's handler run by the call's own poll announces it), and an
exception is checked to have come out of the call itself.

For a load such a program makes (load_on), Program runs the program and
reads what it printed, and the assert_ checks say whether Ctrl-C ended the
load, or the load let the program's exit go."""
import os
import signal
import subprocess
import sys
import threading
import time

TESTS = os.path.dirname(os.path.abspath(__file__))

# The seconds from a signal (or the exit) to the end of the call that a test
# allows: a search stops within a node (milliseconds) after the poll that
# sees the signal (every 0.1 s), a wait within a slice (0.1 s); a search that
# stopped only between its root's rolls would take several seconds at the
# tests' depths.
STOP_WITHIN = 1.5


def run(fn, *args, **kwargs):
    return fn(*args, **kwargs)


RUN_CODE = run.__code__
RUN_LINE = RUN_CODE.co_firstlineno + 1  # the body's one line: the call


def inside_run(frame):
    """Whether a thread whose innermost frame this is stands at run's call,
    asked from another thread that runs Python: no bytecode on that line
    before the call lets the interpreter lock go, so the thread is inside
    the call, with the lock released (or has just come back from it)."""
    return frame is not None and frame.f_code is RUN_CODE and frame.f_lineno == RUN_LINE


def wait_inside(thread_id):
    """Waits until the (started) thread is inside run's call: True; or has
    ended: False."""
    while True:
        frame = sys._current_frames().get(thread_id)
        if frame is None:
            return False
        if inside_run(frame):
            return True
        time.sleep(0.002)


def when_inside(action, thread_id=None):
    """Runs action(), from a daemon thread, once the thread (the main thread
    by default) is inside run's call."""
    thread_id = thread_id if thread_id is not None else threading.main_thread().ident

    def watch():
        if wait_inside(thread_id):
            action()

    threading.Thread(target=watch, daemon=True).start()


def announce_inside(out, thread_id=None, word="start"):
    """Prints word on out, from a daemon thread, once the thread (the main
    thread by default) is inside run's call. A call that keeps the lock for
    its whole run lets no other thread run: it must announce itself
    (announce_at_a_poll)."""
    when_inside(lambda: print(word, file=out, flush=True), thread_id)


def signal_inside(signum=signal.SIGINT, thread_id=None):
    """Sends signum to this process, from a daemon thread, once the thread
    (the main thread by default) is inside run's call. Returns a list that
    then holds the time.monotonic() of the sending."""
    sent = []

    def send():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signum)

    when_inside(send, thread_id)
    return sent


def load_on(where, ready, out):
    """The end of a program that loads a file a test holds up (a pipe that
    keeps sending, a file under another program's lease): the load `ready`
    (the module's call made ready, savers.make_loader) made on the main
    thread, announced once inside it ("start"), or in a daemon thread while
    the main thread exits half a second on (it prints "exiting" and the
    time first). The load prints one line on out: "returned", whether it
    loaded (neither False nor None) and the time; "KeyboardInterrupt" and
    the time; or "RuntimeError"."""
    def load():
        # The line made whole first: a daemon thread may be ended between
        # two writes.
        try:
            got = run(ready)
            line = f"returned {got is not False and got is not None} {time.monotonic()}"
        except KeyboardInterrupt:
            line = f"KeyboardInterrupt {time.monotonic()}"
        except RuntimeError:
            line = "RuntimeError"
        print(line, file=out, flush=True)

    if where == "main thread":
        announce_inside(out)
        load()
    else:
        threading.Thread(target=load, daemon=True).start()
        time.sleep(0.5)  # the load waits or reads by now
        print("exiting", time.monotonic(), file=out, flush=True)
        sys.exit(0)


def module_dir():
    """The directory of the module this process imported: a program of its
    own imports the same one from there."""
    import tamrel_core  # here, not above: the programs that import this file choose when the module comes
    return os.path.dirname(os.path.abspath(tamrel_core.__file__))


class Program:
    """A program around load_on for one loader (source, run with python -c),
    in a directory of its own under directory, its lines followed as they
    come (started: it printed "start"). Its arguments: the module's
    directory, this file's, its own directory, the loader's name, where it
    loads, then args."""

    def __init__(self, source, directory, name, where, *args):
        work = directory / f"{name}-{where}".replace(" ", "_")
        work.mkdir()
        self.work, self.where = work, where
        self.err = open(work / "stderr", "w+")
        self.p = subprocess.Popen([sys.executable, "-c", source, module_dir(), TESTS, str(work), name, where, *args],
                                  stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = []
        self.ended = None  # when its output closed: when it ended
        self.signalled = None  # when interrupt() sent SIGINT
        self.started = threading.Event()
        self.reader = threading.Thread(target=self.follow, daemon=True)
        self.reader.start()

    def follow(self):
        for line in self.p.stdout:
            if line == "start\n":
                self.started.set()
            else:
                self.lines.append(line.split())
        self.ended = time.monotonic()

    def interrupt(self):
        self.signalled = time.monotonic()
        self.p.send_signal(signal.SIGINT)

    def finish(self, deadline):
        """(status, the words of its lines, when it ended, stderr); status
        None: still running at the deadline (it is then killed)."""
        try:
            self.p.wait(timeout=max(0.1, deadline - time.monotonic()))
            status = self.p.returncode
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            status = None
        self.reader.join(5)
        self.err.seek(0)
        text = self.err.read()
        self.err.close()
        return status, self.lines, self.ended, text

    def ending(self, deadline):
        """finish, read by where the load ran: (status, lines, seconds,
        stderr, its directory). On the main thread: each line's first word,
        and the seconds from interrupt() to the KeyboardInterrupt by the
        program's own clock. In a daemon thread: each line but "exiting" by
        its first two words, and the seconds from the main thread's exit
        ("exiting") to the end. Seconds None: no such line, no signal, or
        still running at the deadline."""
        status, lines, ended, err = self.finish(deadline)
        if self.where == "main thread":
            caught = [float(words[1]) for words in lines if words[0] == "KeyboardInterrupt"]
            seconds = caught[0] - self.signalled if caught and self.signalled is not None else None
            return status, [words[0] for words in lines], seconds, err, self.work
        exiting = [float(words[1]) for words in lines if words[0] == "exiting"]
        seconds = ended - exiting[0] if exiting and status is not None else None
        return status, [" ".join(words[:2]) for words in lines if words[0] != "exiting"], seconds, err, self.work


def assert_ended_by_ctrl_c(ending, within):
    """A Program.ending of a load on the main thread, interrupted: the load
    raised KeyboardInterrupt within `within` seconds of the signal, and the
    program exited as usual."""
    status, lines, seconds, err, _ = ending
    assert (status, lines) == (0, ["KeyboardInterrupt"]), err[-2000:]
    assert seconds < within, f"raised {seconds:.2f} s after the signal"


def assert_let_the_exit_go(ending, within, guard, models="."):
    """A Program.ending of a load in a daemon thread: the program ended
    cleanly within `within` seconds of its main thread's exit, the load,
    in flight when the exit began, having given up without ever returning
    into its thread, and a trainer among the loaders started nothing (no
    checkpoint 0 of "resumed" in models, a directory under the
    program's)."""
    status, lines, seconds, err, work = ending
    assert status is not None, f"still running {guard:.0f} s on: the exit waited for the load"
    assert status == 0, err[-2000:]
    assert "Fatal Python error" not in err and "terminate called" not in err, err[-2000:]
    # The load never returned into its thread.
    assert lines == [], lines
    assert seconds < within, f"ended {seconds:.2f} s after the main thread's exit"
    assert sorted(f for f in os.listdir(work / models) if f.startswith("resumed")) == []


def announce_at_a_poll(out, word="start", every=0.02):
    """announce_inside for a call made on the main thread that keeps the
    interpreter lock, so that no other thread runs until it returns: a
    timer's handler, which the call's own poll runs inside the call, prints
    word once the main thread stands in run's call. A call that never polls
    runs the handler only once it has returned, and the word then comes
    after it. A signal sent a moment after the word, once the handler has
    returned into the call, meets the call at its next poll. Set it just
    before the call, so that the timer ticks during that call alone.
    Returns the handler: a signal sent at once may still find it running,
    inside the call, so pass it to from_the_call."""

    def tick(_signum, frame):
        if inside_run(frame):
            signal.setitimer(signal.ITIMER_REAL, 0)
            print(word, file=out, flush=True)

    signal.signal(signal.SIGALRM, tick)
    signal.setitimer(signal.ITIMER_REAL, every, every)
    return tick


def from_the_call(exc, handlers=()):
    """Whether exc came out of run's call: its traceback passes through run
    at the call's line, and after that only through the given functions
    (the signal handler that raised it)."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        entries.append((tb.tb_frame.f_code, tb.tb_lineno))
        tb = tb.tb_next
    codes = [code for code, _ in entries]
    if RUN_CODE not in codes:
        return False
    i = codes.index(RUN_CODE)
    allowed = {h.__code__ for h in handlers}
    return entries[i][1] == RUN_LINE and all(code in allowed for code in codes[i + 1:])
