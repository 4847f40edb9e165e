"""The caller's own code that a call runs (a progress callable, a signal
handler run by the main thread's poll) runs outside that call: its module
calls are calls of their own (they never poll the call around them, which
would wait for a lock their own thread holds), it reads data as published
now, and a process forked there ends at once, with a message, when it comes
back into the call. Its module calls are still the call's children: Ctrl-C
that interrupts the call stops them too. Each program runs in a process of
its own, with a timeout that turns a hang into a failure."""
import os
import subprocess
import sys
import textwrap

import pytest

import tamrel_core as tc
from call_watch import STOP_WITHIN

pytestmark = pytest.mark.process

HERE = os.path.dirname(os.path.abspath(__file__))
NETWORKS = os.path.join(HERE, "..", "..", "examples", "networks")
FORKED_CHILD_MESSAGE = ("tamrel_core: a process forked inside a progress callable or a signal handler cannot "
                        "return into the module's call it was forked from; end it there (os._exit, or an exec)")


def module_dir():
    return os.path.dirname(os.path.abspath(tc.__file__))


def run(program, *args, timeout=90):
    try:
        return subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(program), module_dir(), *args],
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s")


# What every program starts with: the module, a rollout of the game-plan
# networks and a position to roll out, a database loaded from a.db, and
# module calls a callable or handler makes (`inside`), each answering the
# same inside a call as outside one.
PRELUDE = textwrap.dedent("""
    import os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import tamrel_core as tc

    NETS, A, B = sys.argv[2:5]
    PLANS = [f"{NETS}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    HIDDEN = [32, 40, 40, 40, 40]
    START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    AFTER = tc.possible_moves(START, 3, 1)[0]
    # The side that moved holds 15 checkers on its 1-point: a.db and b.db differ.
    BEAROFF = [0, 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3, 0, 0, 0, 0, 0]

    def rollout(n_trials, n_threads):
        return tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=n_trials, truncation_depth=2, n_threads=n_threads)

    db = tc.BearoffDB()
    assert db.load(A)

    def inside(what):
        if what == "factory":
            # Builds its dice table in blocks that ask whether to stop.
            r = rollout(36, 1)
            return r.evaluate_board(AFTER, START)
        if what == "generate":
            fresh = tc.BearoffDB()
            before = fresh.is_loaded()
            fresh.generate()
            return before, fresh.is_loaded(), fresh.lookup_probs(BEAROFF, True)
        if what == "reload":
            first = db.lookup_probs(BEAROFF, True)
            assert db.load(B)
            second = db.lookup_probs(BEAROFF, True)
            assert db.load(A)
            return first, second
        raise ValueError(what)
""")


CALLABLE = """
    what, n_threads = sys.argv[5], int(sys.argv[6])
    expected = inside(what)
    first, seen = [], []

    def progress(done, total):
        if not first:  # once, on whichever thread reports first
            first.append(done)
            time.sleep(0.15)  # past the poll interval of the call around it
            seen.append(inside(what))

    r = rollout(72, n_threads)
    got = r.evaluate_board(AFTER, START, progress)
    print(seen == [expected], got == rollout(72, n_threads).evaluate_board(AFTER, START), flush=True)
"""


@pytest.mark.parametrize("what", ["factory", "generate", "reload"])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_module_calls_inside_a_progress_callable_answer_as_outside(two_files, what, n_threads):
    r = run(CALLABLE, NETWORKS, *two_files, what, str(n_threads))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True"]


INTERRUPTED_CHILD = """
    # A rollout on three threads made on the main thread, whose first report
    # off the main thread makes a long call there. Ctrl-C comes once that
    # call runs and every other report has returned: the outer call's poll
    # sees it (the main thread runs no more of the callable), the inner call
    # is its child and stops, and the callable lets its error through.
    sys.path.insert(0, sys.argv[5])
    from call_watch import from_the_call, inside_run, run
    inner_kind = sys.argv[6]
    # From 200 to 899 trials a report is due at most every 8 trials, so
    # every chunk of 8 reports: 100 reports.
    OUTER_TRIALS = 800
    main = threading.get_ident()
    inner_rollout = rollout(50000, 2)
    worker, returned, sent, inner = [], [], [], []

    def inner_call():
        if inner_kind == "rollout":
            return run(inner_rollout.evaluate_board, AFTER, START)
        return run(tc.cube_decision_nply, tc.flip_board(AFTER), 1, tc.CubeOwner.CENTERED, 5, *PLANS, *HIDDEN,
                   n_threads=1)

    def progress(done, total):
        if worker or threading.get_ident() == main:
            returned.append(done)
            return
        worker.append(threading.get_ident())
        try:
            inner_call()
            inner.append("returned")
        except RuntimeError as e:
            inner.extend([type(e).__name__, str(e), time.monotonic() - sent[0]])
            raise

    def interrupter():
        while not (worker and len(returned) == OUTER_TRIALS // 8 - 1 and
                   inside_run(sys._current_frames().get(worker[0]))):
            time.sleep(0.002)
        time.sleep(0.2)  # past the main thread's last return from the callable
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    outer = rollout(OUTER_TRIALS, 3)
    threading.Thread(target=interrupter, daemon=True).start()
    try:
        run(outer.evaluate_board, AFTER, START, progress)
        print("outer returned", flush=True)
    except KeyboardInterrupt as e:
        print("outer", "from the call" if from_the_call(e) else "elsewhere", time.monotonic() - sent[0], flush=True)
    print(*inner, sep="|", flush=True)
"""


@pytest.mark.parametrize("inner", ["rollout", "cube_decision_nply"])
def test_ctrl_c_stops_a_long_call_made_inside_a_progress_callable_on_a_worker(two_files, inner):
    # The outer call raises the handler's exception, not the callable's
    # error that the interruption made; both within a fraction of a second.
    r = run(INTERRUPTED_CHILD, NETWORKS, *two_files, HERE, inner, timeout=60)
    assert r.returncode == 0, r.stderr
    outer, inner_line = r.stdout.splitlines()
    outer, inner_line = outer.split(), inner_line.split("|")
    assert outer[:4] == ["outer", "from", "the", "call"], r.stdout
    assert inner_line[:2] == ["RuntimeError", INNER_STOPPED], r.stdout
    assert float(inner_line[2]) <= STOP_WITHIN and float(outer[4]) <= STOP_WITHIN, r.stdout


# What a call made inside an interrupted (or abandoned) call raises.
INNER_STOPPED = "work interrupted: the call it was made inside was interrupted"

CALLABLE_ON_MAIN_ENDS_THE_CALL = """
    # As above, but the call ends from the main thread's own report, held
    # until the inner call runs on the worker: Ctrl-C comes there (Python
    # raises KeyboardInterrupt in the callable, as its error), or the
    # callable raises an error of its own. Either ends the outer call, which
    # stops the inner one.
    sys.path.insert(0, sys.argv[5])
    from call_watch import inside_run, run
    ending = sys.argv[6]
    main = threading.get_ident()
    inner_rollout = rollout(60000, 2)  # seconds to its end
    worker, sent, inner = [], [], []

    def progress(done, total):
        if threading.get_ident() == main:
            deadline = time.monotonic() + 20
            while not sent and time.monotonic() < deadline:
                if worker and inside_run(sys._current_frames().get(worker[0])):
                    sent.append(time.monotonic())
                    if ending == "error":
                        raise ValueError("from the main thread's callable")
                    os.kill(os.getpid(), signal.SIGINT)
                    time.sleep(30)  # the handler raises first
                time.sleep(0.002)
            return
        if worker:
            return
        worker.append(threading.get_ident())
        try:
            run(inner_rollout.evaluate_board, AFTER, START)
            inner.append("returned")
        except RuntimeError as e:
            inner.append(str(e))
            raise
        finally:
            inner.append(time.monotonic() - sent[0])

    try:
        rollout(800, 3).evaluate_board(AFTER, START, progress)
        print("outer returned", flush=True)
    except (KeyboardInterrupt, ValueError) as e:
        print("outer", type(e).__name__, time.monotonic() - sent[0], flush=True)
    print(*inner, sep="|", flush=True)
"""


@pytest.mark.parametrize("ending,raised", [("ctrl-c", "KeyboardInterrupt"), ("error", "ValueError")])
def test_a_call_ended_from_its_callable_on_the_main_thread_stops_a_long_call_made_on_a_worker(
        two_files, ending, raised):
    # The outer call raises its callable's first error; the inner call, run
    # by a callable on a worker, stops instead of running to its end.
    r = run(CALLABLE_ON_MAIN_ENDS_THE_CALL, NETWORKS, *two_files, HERE, ending, timeout=60)
    assert r.returncode == 0, r.stderr
    outer, inner_line = r.stdout.splitlines()
    assert outer.split()[:2] == ["outer", raised], r.stdout
    inner, delay = inner_line.split("|")
    assert inner == INNER_STOPPED and float(delay) <= STOP_WITHIN, r.stdout
    assert float(outer.split()[2]) <= STOP_WITHIN, r.stdout


def test_the_answers_inside_differ_between_the_files(two_files):
    # The reload case shows something only if the two files answer apart.
    r = run("print(inside('reload')[0] != inside('reload')[1])", NETWORKS, *two_files)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True"]


HANDLER = """
    # A SIGINT handler that does not raise, run by the poll of a long call
    # made on the main thread, makes module calls; the call goes on to its
    # complete result.
    what = sys.argv[5]
    expected = inside(what)
    ran, reports_after = [], []

    def handler(signum, frame):
        time.sleep(0.15)
        ran.append(inside(what))

    signal.signal(signal.SIGINT, handler)
    calling = threading.Event()
    r = rollout(8000, 3)

    def progress(done, total):
        calling.set()  # announced from inside the call
        if ran:
            reports_after.append(done)  # the handler ran during the call

    def interrupter():
        calling.wait(60)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupter, daemon=True).start()
    got = r.evaluate_board(AFTER, START, progress)
    same = got == rollout(8000, 3).evaluate_board(AFTER, START)
    print(ran == [expected], len(reports_after) > 0, same, flush=True)
"""


@pytest.mark.parametrize("what", ["factory", "generate", "reload"])
def test_module_calls_inside_a_signal_handler_that_does_not_raise(two_files, what):
    r = run(HANDLER, NETWORKS, *two_files, what)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "True"]


FORK_IN_CALLABLE = """
    # A child forked inside a progress callable: ending there works; coming
    # back into the call (returning, raising) ends it at once with a message.
    ending, n_threads = sys.argv[5], int(sys.argv[6])
    children, forking = [], []

    def progress(done, total):
        # Once: fork may let the interpreter lock go, and another thread's
        # report come in meanwhile.
        if forking:
            return
        forking.append(True)
        pid = os.fork()
        if pid:
            children.append(pid)
            return
        print("child runs", flush=True)
        if ending == "os._exit":
            os._exit(0)
        if ending == "sys.exit":
            sys.exit(0)
        if ending == "raise":
            raise ValueError("from the child")
        # "return": back into the call

    r = rollout(72, n_threads)
    got = r.evaluate_board(AFTER, START, progress)
    deadline = time.time() + 30
    while True:
        done, status = os.waitpid(children[0], os.WNOHANG)
        if done:
            print("child status", os.waitstatus_to_exitcode(status), flush=True)
            break
        if time.time() > deadline:
            os.kill(children[0], 9)
            print("child hung", flush=True)
            break
        time.sleep(0.02)
    print("parent", got == rollout(72, n_threads).evaluate_board(AFTER, START), flush=True)
"""


@pytest.mark.parametrize("ending,status,n_threads", [
    ("os._exit", 0, 3), ("return", 1, 1), ("return", 1, 3), ("sys.exit", 1, 3), ("raise", 1, 3)])
def test_a_child_forked_inside_a_progress_callable_never_hangs(two_files, ending, status, n_threads):
    r = run(FORK_IN_CALLABLE, NETWORKS, *two_files, ending, str(n_threads))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["child runs", f"child status {status}", "parent True"]
    assert (FORKED_CHILD_MESSAGE in r.stderr) == (status != 0), r.stderr


FORK_ON_A_WORKER = """
    # A child forked inside a progress callable on a pool worker, while the
    # call was made by a thread the child does not have: the child's new
    # threads may be given that thread's stack, where the call lived. The
    # child's own calls (after threads that scribble over such stacks) must
    # not take that call for the one around them.
    caller, children, forking = [], [], []

    def scribble(n):
        return 0 if n == 0 else 1 + scribble(n - 1)

    def progress(done, total):
        if forking or threading.get_ident() in caller:
            return
        forking.append(True)
        pid = os.fork()
        if pid:
            children.append(pid)
            return
        for _ in range(3):
            threads = [threading.Thread(target=scribble, args=(300,)) for _ in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            got = rollout(72, 3).evaluate_board(AFTER, START)
        print("child", got == expected, flush=True)
        os._exit(0)

    expected = rollout(72, 3).evaluate_board(AFTER, START)

    def work():
        caller.append(threading.get_ident())
        rollout(720, 3).evaluate_board(AFTER, START, progress)

    t = threading.Thread(target=work, daemon=True)
    t.start()
    t.join()
    _, status = os.waitpid(children[0], 0)
    print("child status", os.waitstatus_to_exitcode(status), flush=True)
"""


def test_a_child_forked_on_a_worker_makes_calls_of_its_own(two_files):
    r = run(FORK_ON_A_WORKER, NETWORKS, *two_files)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["child True", "child status 0"], r.stderr


FORK_IN_HANDLER = """
    # A child forked inside a SIGINT handler that the poll of a call on
    # three threads runs: coming back into the call ends it with a message.
    ending = sys.argv[5]
    children = []
    calling = threading.Event()

    def handler(signum, frame):
        pid = os.fork()
        if pid:
            children.append(pid)
            return
        if ending == "sys.exit":
            sys.exit(0)
        # "return": back into the call

    signal.signal(signal.SIGINT, handler)
    r = rollout(8000, 3)

    def progress(done, total):
        calling.set()  # announced from inside the call

    def interrupter():
        calling.wait(60)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupter, daemon=True).start()
    got = r.evaluate_board(AFTER, START, progress)
    _, status = os.waitpid(children[0], 0)
    print("child status", os.waitstatus_to_exitcode(status), flush=True)
    print("parent", got == rollout(8000, 3).evaluate_board(AFTER, START), flush=True)
"""


@pytest.mark.parametrize("ending", ["return", "sys.exit"])
def test_a_child_forked_inside_a_signal_handler_never_hangs(two_files, ending):
    r = run(FORK_IN_HANDLER, NETWORKS, *two_files, ending, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["child status 1", "parent True"]
    assert FORKED_CHILD_MESSAGE in r.stderr
