"""A load or a save blocked on a file that the module does not control never
holds up Ctrl-C or the program's exit: a load from a named pipe that no
program writes (opening it for reading waits for a writer), a save to a
pipe whose reader opened it and reads nothing (the save fills the pipe and
waits for room).

On the main thread, SIGINT ends the blocked call with what the handler
raised (KeyboardInterrupt, or the handler's own exception), as Python's own
open() and write() do. In a daemon thread, the blocked call does not keep
the interpreter from exiting: the call gives up (it answers False or raises
its file error, a RuntimeError) and the program ends with its own status.

The calls are every loader and saver of the tables the save tests share
(savers.py). Each case runs in a process of its own (signals and exits are
the process's), all of them at once; a call that ignored the signal or the
exit would wait for ever, so a generous timeout tells the two apart."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tamrel_core as tc
from savers import LOADERS, NAMES

pytestmark = pytest.mark.process

TESTS = os.path.dirname(os.path.abspath(__file__))

PROGRAM = textwrap.dedent("""
    import os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[8])
    import tamrel_core as tc
    from call_watch import announce_inside, run as call
    from savers import make, make_loader

    files, db_file, kind, name, handler, where = sys.argv[2:8]
    work = os.path.join(files, f"work-{os.getpid()}")
    os.mkdir(work)
    target = os.path.join(work, "target")
    # The program's lines go to standard output, what the module prints (a
    # trainer's progress) to standard error.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)

    class Stop(Exception):
        pass

    def raising(signum, frame):
        raise Stop("handler raised")

    if handler == "own exception":
        signal.signal(signal.SIGINT, raising)

    # Everything the call needs is made before the signal is armed, the call
    # itself as the module's own callable (savers.py), so that the call's
    # frame is the watched one.
    if kind == "load":
        fifo, ready = target, make_loader(name, work)(target)
    else:
        db = tc.BearoffDB()
        assert db.load(db_file)
        saver = make(name, work, db)
        fifo, ready = saver.files(target)[0], saver.call(target)
    os.mkfifo(fifo)
    if kind == "save":
        # A reader that opened the pipe and reads nothing.
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)

    def run():
        # The line made whole first: a daemon thread may be ended between
        # two writes.
        try:
            line = f"returned {call(ready)}"
        except KeyboardInterrupt:
            line = f"KeyboardInterrupt {time.monotonic()}"
        except Stop as e:
            line = f"raised {e} {time.monotonic()}"
        except RuntimeError:
            line = "RuntimeError"
        print(line, file=out, flush=True)

    if where == "main thread":
        announce_inside(out)  # once the call has surely begun
        run()
    else:
        threading.Thread(target=run, daemon=True).start()
        print("start", file=out, flush=True)
        time.sleep(0.3)
        sys.exit(0)
""")

# Every loader, and every saver whose main file fills a pipe (larger than
# the 64 KiB a pipe holds), so that a reader that reads nothing blocks it:
# td_train's network of two hidden units fits in one. Some functions are
# both (they read one file and write another).
CALLS = [("load", name) for name in LOADERS] + [("save", name) for name in NAMES if name != "td_train"]
CALL_IDS = [" ".join(call) for call in CALLS]
HANDLERS = ["KeyboardInterrupt", "own exception"]

# How long a child may run before it counts as hung: far above the tenth of
# a second the fix takes; without it the call waits for ever.
GUARD = 30
# The seconds from the signal to the exception. The fault waits for ever;
# the programs are signalled all at once, so on one loaded CPU an answer may
# queue behind the others for seconds: the bound is far from both.
ANSWER_WITHIN = GUARD / 3


def module_dir():
    return os.path.dirname(os.path.abspath(tc.__file__))


@pytest.fixture(scope="module")
def files(tmp_path_factory, bearoff_db_file):
    """A directory for the programs' files, and the database BearoffDB.save
    writes."""
    return tmp_path_factory.mktemp("blocked_files"), bearoff_db_file


def start(files, call, handler, where):
    return subprocess.Popen([sys.executable, "-c", PROGRAM, module_dir(), *map(str, files), *call, handler, where,
                             TESTS], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(procs):
    """(status, stdout, stderr) of each process; status None for one still
    running GUARD seconds from now, which is then killed."""
    deadline = time.monotonic() + GUARD
    results = {}
    for key, p in procs.items():
        try:
            out, err = p.communicate(timeout=max(0.1, deadline - time.monotonic()))
            results[key] = (p.returncode, out, err)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            results[key] = (None, out, err)
    return results


@pytest.fixture(scope="module")
def interrupted(files):
    """Every call with every handler, on the main thread, signalled once it
    has waited a while: (status, lines printed after "start", seconds from
    the signal to the exception, stderr)."""
    cases = [(call, handler) for call in CALLS for handler in HANDLERS]
    procs = {case: start(files, *case, "main thread") for case in cases}
    for p in procs.values():
        if p.stdout.readline() != "start\n":
            for q in procs.values():
                q.kill()
            pytest.fail(f"a program did not start: {p.communicate()[1][-2000:]}")
    time.sleep(0.5)  # each call is blocked in its file by now
    signalled = {}
    for case, p in procs.items():
        signalled[case] = time.monotonic()
        p.send_signal(signal.SIGINT)
    results = {}
    for case, (status, out, err) in finish(procs).items():
        words = out.split()
        # Both clocks are the system's monotonic clock.
        seconds = float(words[-1]) - signalled[case] if words and words[-1][0].isdigit() else None
        results[case] = (status, " ".join(words[:-1]) if seconds is not None else out.strip(), seconds, err)
    return results


@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize("call", CALLS, ids=CALL_IDS)
def test_ctrl_c_ends_a_call_blocked_on_a_pipe(interrupted, call, handler):
    status, printed, seconds, err = interrupted[(call, handler)]
    assert status is not None, f"still running {GUARD} s after the signal"
    expected = "KeyboardInterrupt" if handler == "KeyboardInterrupt" else "raised handler raised"
    assert (status, printed) == (0, expected), err[-2000:]
    assert seconds < ANSWER_WITHIN, f"raised {seconds:.2f} s after the signal"


@pytest.fixture(scope="module")
def exits(files):
    """Every call blocked in a daemon thread while the program exits:
    (status, what the thread printed, stderr)."""
    return finish({call: start(files, call, "-", "daemon thread") for call in CALLS})


@pytest.mark.parametrize("call", CALLS, ids=CALL_IDS)
def test_a_call_blocked_on_a_pipe_in_a_daemon_thread_does_not_hold_up_the_exit(exits, call):
    status, out, err = exits[call]
    assert status is not None, f"still running after {GUARD} s"
    assert status == 0, err[-2000:]
    assert "Fatal Python error" not in err and "terminate called" not in err, err[-2000:]
    # The call gave up as the exit came: it answers False or raises its file
    # error (RuntimeError).
    lines = out.splitlines()
    assert lines[0] == "start"
    assert lines[1:] in ([], ["returned False"], ["RuntimeError"]), out


# td_train keeps the interpreter lock for its run, but not while it reads
# its resume file: blocked on a pipe no program has opened yet, in a daemon
# thread, it leaves the main thread running (it ticks), Ctrl-C raising
# there, and then either the program's exit or a writer that is a thread of
# the same program (which needs the lock to write), after which the run goes
# on from what was written: its first checkpoint saves the network it read.
LOCK_KEEPER = textwrap.dedent("""
    import os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import tamrel_core as tc
    from call_watch import run, wait_inside

    work, ending = sys.argv[3], sys.argv[4]
    # The program's lines go to standard output, the trainer's to standard
    # error.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    source = os.path.join(work, "source.weights")
    assert tc.NeuralNetwork(8, 196, 0.3, 1).save_weights(source)
    fifo = os.path.join(work, "resume.weights")
    os.mkfifo(fifo)
    done = {}

    def train():
        try:
            done["result"] = run(tc.td_train, n_games=0, n_hidden=8, models_dir=work, model_name="resumed",
                                resume_from=fifo)
        except RuntimeError as e:
            done["error"] = e

    trainer = threading.Thread(target=train, daemon=True)
    trainer.start()
    wait_inside(trainer.ident)
    ticks, until = 0, time.monotonic() + 0.3
    while time.monotonic() < until:
        ticks += 1
        time.sleep(0.001)
    try:
        print("ticked", ticks, file=out, flush=True)
        while True:
            time.sleep(0.01)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", trainer.is_alive(), file=out, flush=True)
    if ending == "writer":
        def write():
            with open(fifo, "wb") as f, open(source, "rb") as g:
                f.write(g.read())

        threading.Thread(target=write).start()
        trainer.join()
        with open(os.path.join(work, "resumed.weights"), "rb") as f, open(source, "rb") as g:
            print("resumed", done["result"].games_played, f.read() == g.read(), file=out, flush=True)
""")


@pytest.mark.parametrize("ending", ["exit", "writer"])
def test_td_train_waiting_for_its_resume_file_keeps_no_lock(ending, tmp_path):
    p = subprocess.Popen([sys.executable, "-c", LOCK_KEEPER, module_dir(), TESTS, str(tmp_path), ending],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The first line comes once the main thread has run beside the blocked
    # call: a call that kept the lock lets it print nothing.
    line = finish_within(p, p.stdout.readline)
    assert line.startswith("ticked"), line + p.stderr.read()
    assert int(line.split()[1]) > 20, line
    p.send_signal(signal.SIGINT)
    status, out, err = finish({ending: p})[ending]
    assert status == 0, f"status {status}: {out!r} {err[-2000:]}"
    want = ["KeyboardInterrupt True"] + (["resumed 0 True"] if ending == "writer" else [])
    assert out.splitlines() == want, err[-2000:]


def finish_within(p, read):
    """read() from the running process p, or "" (with p killed) when it
    gives nothing within GUARD seconds."""
    got = []
    reader = threading.Thread(target=lambda: got.append(read()), daemon=True)
    reader.start()
    reader.join(GUARD)
    if not got:
        p.kill()
        return ""
    return got[0]
