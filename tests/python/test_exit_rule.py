"""The exit rule, in programs that exit while a daemon thread is inside the
module (with buffered standard streams, as a user's program runs): a call in
flight when the exit began never returns into Python, whatever its kind (a
load waiting on a FIFO, a database's generation, a save waiting on a pipe,
a setter waiting for a strategy in use), whether the program exits with
sys.exit, at the end of its script or from a signal handler; its thread
runs none of its own code again (its `finally` block included), so an exit
handler that joins it or takes a lock it held around the call gets nothing
but its timeout. A save in flight finishes its file steps first. A thread
alive at the exit that starts calls after the exit hook gets answers to
its short ones (a one-ply evaluation through Strategy.evaluate_board
included) and never comes back from a long one. Each program runs in a
process of its own."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import pytest

import tamrel_core as tc

pytestmark = pytest.mark.process

HERE = os.path.dirname(os.path.abspath(__file__))
NETWORKS = os.path.join(HERE, "..", "..", "examples", "networks")
BAD_ENDINGS = ("Fatal Python error", "terminate called", "Sanitizer", "Segmentation fault")

# What every program starts with: the module's directory, this one (for the
# call watch) and the committed networks are its first three arguments; the
# exit handler `late` is registered before the module is imported, so it
# runs after the module's exit hook.
PRELUDE = textwrap.dedent("""
    import atexit, os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    from call_watch import run, wait_inside
    NETS = sys.argv[3]
    PLANS = [f"{NETS}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    HIDDEN = [32, 40, 40, 40, 40]
    START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    LATE = []
    atexit.register(lambda: [f() for f in LATE])
    import tamrel_core as tc
    AFTER = tc.possible_moves(START, 3, 1)[0]
""")


def command(program, *args):
    return [sys.executable, "-c", PRELUDE + textwrap.dedent(program), os.path.dirname(os.path.abspath(tc.__file__)),
            HERE, NETWORKS, *map(str, args)]


def run_all(runs, directory):
    """Starts one program per (program, args) at once, each in a directory
    of its own under `directory`; each one's (status, stdout, stderr), or
    None for one still running after a minute."""
    procs = []
    for k, (program, args) in enumerate(runs):
        (directory / str(k)).mkdir()
        procs.append(subprocess.Popen(command(program, *args), cwd=directory / str(k), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True))
    with ThreadPoolExecutor(len(procs)) as pool:
        return list(pool.map(finish, procs))


def finish(p):
    try:
        out, err = p.communicate(timeout=60)
        return p.returncode, out, err
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return None


# The end of a program that exits as `ending` says (a key of ENDINGS).
EXIT_BY_ENDING = """
    if ending == "sys.exit":
        sys.exit(3)
    if ending == "a signal handler's sys.exit":
        signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(5))
        os.kill(os.getpid(), signal.SIGTERM)
        time.sleep(60)
    # Otherwise the script ends here.
"""

IN_FLIGHT = """
    # A daemon thread makes one short call, holding a lock of its own around
    # it, and prints what it got; the program exits while the call is in
    # flight. The exit handler then asks for the lock and joins the thread,
    # each with a timeout.
    what, ending = sys.argv[4], sys.argv[5]
    os.mkfifo("fifo")
    held = []
    if what.startswith("NeuralNetwork.save_weights"):
        os.mkfifo("sink")
        held.append(os.open("sink", os.O_RDONLY | os.O_NONBLOCK))  # a reader that reads nothing
    if what.startswith("RolloutStrategy.set_seed"):
        busy = tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=72, truncation_depth=2, n_threads=1)
        holding = threading.Event()

        def pause(done, total):
            holding.set()
            threading.Event().wait()

        threading.Thread(target=busy.evaluate_board, args=(AFTER, START, pause), daemon=True).start()
        assert holding.wait(60)
    # Each a function of the module and its arguments: the call watch sees
    # the thread inside such a call (wait_inside).
    CALLS = {
        "NeuralNetwork.load_weights from a FIFO no one writes": lambda: (tc.NeuralNetwork(128, 196).load_weights,
                                                                         "fifo"),
        "BearoffDB.load from a FIFO no one writes": lambda: (tc.BearoffDB().load, "fifo"),
        "the NNStrategy constructor reading a FIFO no one writes": lambda: (tc.NNStrategy, "fifo", 128),
        "BearoffDB.generate": lambda: (tc.BearoffDB().generate,),
        "NeuralNetwork.save_weights to a pipe no one reads": lambda: (tc.NeuralNetwork(512, 196).save_weights, "sink"),
        "RolloutStrategy.set_seed waiting for a strategy in use": lambda: (busy.set_seed, 7),
    }
    call = CALLS[what]()
    lock = threading.Lock()

    def thread():
        try:
            with lock:
                got = run(*call)
            print("returned", got, flush=True)
        finally:
            print("finally", flush=True)

    t = threading.Thread(target=thread, daemon=True)
    t.start()
    assert wait_inside(t.ident)

    def late():
        t.join(0.2)
        print("lock taken", lock.acquire(timeout=0.2), "thread alive", t.is_alive(), flush=True)

    LATE.append(late)
""" + EXIT_BY_ENDING

IN_FLIGHT_CALLS = ["NeuralNetwork.load_weights from a FIFO no one writes", "BearoffDB.load from a FIFO no one writes",
                   "the NNStrategy constructor reading a FIFO no one writes", "BearoffDB.generate",
                   "NeuralNetwork.save_weights to a pipe no one reads",
                   "RolloutStrategy.set_seed waiting for a strategy in use"]
ENDINGS = {"sys.exit": 3, "a signal handler's sys.exit": 5, "the end of the script": 0}


def failed_endings(program, kinds, others, lines, directory):
    """Runs `program` for every kind by sys.exit and for the kinds `others`
    by each other ending; what went wrong: a program still running after a
    minute, or one that did not end with its ending's status, without a
    crash, having printed `lines`."""
    runs = [(what, "sys.exit") for what in kinds]
    runs += [(what, ending) for what in others for ending in list(ENDINGS)[1:]]
    ends = run_all([(program, args) for args in runs], directory)
    failures = []
    for (what, ending), end in zip(runs, ends):
        if end is None:
            failures.append(f"{what}, {ending}: still running after 60 s")
            continue
        status, out, err = end
        if status != ENDINGS[ending] or any(sign in err for sign in BAD_ENDINGS) or out.splitlines() != lines:
            failures.append(f"{what}, {ending}: status {status}\n{out}{err[-1500:]}")
    return failures


def test_a_short_call_in_flight_at_the_exit_never_returns_into_python(tmp_path):
    # Every kind with sys.exit; two with each other ending. Returned, the
    # call's thread would print while the interpreter finalizes, which stops
    # it wherever it is: inside the buffered stream's lock, Python aborts
    # ("Fatal Python error").
    failures = failed_endings(IN_FLIGHT, IN_FLIGHT_CALLS, IN_FLIGHT_CALLS[:4:3],
                              ["lock taken False thread alive True"], tmp_path)
    assert not failures, "\n\n".join(failures)


AFTER_THE_HOOK = """
    # A daemon thread alive when the exit began waits for an exit handler
    # that runs after the module's hook, then makes short calls, and a long
    # one: released work (a batch) or work that keeps the interpreter lock
    # (a search through the base class's evaluate_board).
    long_kind = sys.argv[4]
    go, answered = threading.Event(), threading.Event()
    net = tc.NeuralNetwork(128, 196)
    one_ply = tc.GamePlanStrategy(*PLANS, *HIDDEN)
    search = tc.create_multipy_5nn(*PLANS, *HIDDEN, n_plies=2)

    def thread():
        go.wait()
        print("load_weights", net.load_weights(f"{NETS}/single.weights"), flush=True)
        print("one ply through Strategy.evaluate_board", len(tc.Strategy.evaluate_board(one_ply, AFTER, START)),
              flush=True)
        answered.set()
        try:
            if long_kind == "released":
                tc.batch_evaluate_positions([(START, 1, tc.CubeOwner.CENTERED)], one_ply)
            else:
                tc.Strategy.evaluate_board(search, AFTER, START)
            print("the long call returned", flush=True)
        finally:
            print("finally", flush=True)

    t = threading.Thread(target=thread, daemon=True)
    t.start()

    def late():
        go.set()
        answered.wait(30)
        t.join(0.5)
        print("thread alive", t.is_alive(), flush=True)

    LATE.append(late)
    sys.exit(3)
"""


@pytest.mark.parametrize("long_kind", ["released", "keeping the lock"])
def test_a_thread_alive_at_the_exit_gets_answers_to_short_calls_made_after_the_hook_but_never_to_long_ones(
        tmp_path, long_kind):
    (status, out, err), = run_all([(AFTER_THE_HOOK, [long_kind])], tmp_path)
    assert status == 3 and not any(sign in err for sign in BAD_ENDINGS), err
    assert out.splitlines() == ["load_weights True", "one ply through Strategy.evaluate_board 2",
                                "thread alive True"], err


CALLER_CODE = """
    # A daemon thread is in the caller's own Python code that the module runs
    # (an argument's conversion, a progress callable), code that sleeps in
    # short slices, when the program exits: the interpreter ends the thread
    # as it wakes, and the thread must be left as Python leaves its daemon
    # threads, never unwound through the module's frames (whose destructors
    # would release Python objects while the interpreter finalizes).
    import numpy as np
    what, ending = sys.argv[4], sys.argv[5]
    running = threading.Event()

    class Count:
        # A user's own checker count: an int through __index__.
        def __init__(self, n):
            self.n = n

        def __index__(self):
            running.set()
            time.sleep(0.02)
            return self.n

    class SlowBoard:
        # A sequence that reads each entry as it is asked for.
        def __len__(self):
            return 26

        def __getitem__(self, i):
            running.set()
            time.sleep(0.02)
            return START[i]

    def slowly(done, total):
        running.set()
        for _ in range(100):
            time.sleep(0.002)

    class Dropped:
        # A count made for one read, whose __del__ runs as the module drops
        # the last reference to it, and sleeps.
        def __init__(self, n):
            self.n = n

        def __index__(self):
            return self.n

        def __del__(self):
            slowly(0, 0)

    class MadeAsRead:
        # A sequence whose every entry is made as it is asked for.
        def __len__(self):
            return 26

        def __getitem__(self, i):
            if i >= 26:
                raise IndexError(i)
            return Dropped(START[i])

    counts = [Count(n) for n in START]
    CALLS = {
        "pip_counts of a list of Counts": lambda: (tc.pip_counts, counts),
        "possible_moves of a board read slowly": lambda: (tc.possible_moves, SlowBoard(), 3, 1),
        "encode_boards_batch of an object array of Counts": lambda: (
            tc.encode_boards_batch, np.array([counts] * 4, dtype=object)),
        "supervised_train of an object array of Counts": lambda: (
            tc.supervised_train, np.array([counts] * 4, dtype=object), np.full((4, 5), 0.5, np.float32)),
        "batch_evaluate_positions of a board read slowly": lambda: (
            tc.batch_evaluate_positions, [(SlowBoard(), 1, tc.CubeOwner.CENTERED)], tc.GamePlanStrategy(*PLANS, *HIDDEN)),
        "pip_counts of a board whose entries are made as read and sleep as dropped": lambda: (
            tc.pip_counts, MadeAsRead()),
        "pip_counts of a generator of entries that sleep as dropped": lambda: (
            tc.pip_counts, (Dropped(n) for n in START)),
        "a rollout whose progress callable sleeps in slices": lambda: (
            tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=720, truncation_depth=2, n_threads=1).evaluate_board,
            AFTER, START, slowly),
    }
    call = CALLS[what]()

    def thread():
        try:
            run(*call)
            print("returned", flush=True)
        finally:
            print("finally", flush=True)

    t = threading.Thread(target=thread, daemon=True)
    t.start()
    assert running.wait(30)
    LATE.append(lambda: print("thread alive", t.is_alive(), flush=True))
""" + EXIT_BY_ENDING

CALLER_CODE_CALLS = ["pip_counts of a list of Counts", "possible_moves of a board read slowly",
                     "encode_boards_batch of an object array of Counts",
                     "supervised_train of an object array of Counts", "batch_evaluate_positions of a board read slowly",
                     "pip_counts of a board whose entries are made as read and sleep as dropped",
                     "pip_counts of a generator of entries that sleep as dropped",
                     "a rollout whose progress callable sleeps in slices"]


def test_the_callers_code_a_call_runs_is_left_at_the_exit_never_unwound(tmp_path):
    # Every kind with sys.exit; three with each other ending.
    failures = failed_endings(CALLER_CODE, CALLER_CODE_CALLS, CALLER_CODE_CALLS[::7] + CALLER_CODE_CALLS[6:7],
                              ["thread alive True"], tmp_path)
    assert not failures, "\n\n".join(failures)


ARRAY_CALLS = """
    # The first calls of the process that make or read NumPy arrays, made
    # after the exit began: on a daemon thread alive at the exit, or on one
    # an exit handler starts. The handler waits for the short calls and the
    # thread prints what each call did (`wait`); or the handler does not
    # wait, letting the interpreter finalize meanwhile, and the thread
    # prints nothing (a daemon thread's print at that moment may stop inside
    # the stream's lock, which Python's final flush then aborts on).
    where, numpy_first, wait = sys.argv[4], sys.argv[5] == "True", sys.argv[6] == "True"
    report = print if wait else lambda *args, **kwargs: None
    if numpy_first:
        import numpy as np
    strategy = tc.GamePlanStrategy(*PLANS, *HIDDEN)
    CALLS = [  # the short ones, then the long ones
        ("compute_tesauro_inputs", lambda: tc.compute_tesauro_inputs(START)),
        ("classify_game_plans_batch", lambda: tc.classify_game_plans_batch([START])),
        ("encode_boards_batch", lambda: tc.encode_boards_batch([START])),
        ("batch_evaluate_positions", lambda: tc.batch_evaluate_positions([(START, 1, tc.CubeOwner.CENTERED)], strategy)),
    ]
    go, answered = threading.Event(), threading.Event()

    def calls():
        go.wait()
        for k, (name, call) in enumerate(CALLS):
            if k == 2:
                answered.set()
            try:
                report(name, "answered", type(call()).__name__, flush=True)
            except RuntimeError as e:
                report(name, "refused:", e, flush=True)

    def late():
        if where == "alive at the exit":
            go.set()
        else:
            threading.Thread(target=calls, daemon=True).start()
        if wait:
            answered.wait(30)
            time.sleep(0.5)

    if where == "alive at the exit":
        threading.Thread(target=calls, daemon=True).start()
    else:
        go.set()
    LATE.append(late)
    sys.exit(3)
"""

NO_NUMPY = "refused: NumPy arrays unavailable: the process is exiting, and NumPy was not imported before the exit began"
STOPPED = "refused: work stopped: the process is exiting"


@pytest.mark.parametrize("where", ["alive at the exit", "started by an exit handler"])
def test_no_call_loads_the_numpy_interface_once_the_exit_has_begun(tmp_path, where):
    # Where the program imported NumPy, the exit hook loads the interface
    # and the calls answer as the exit rule says (short work answers, long
    # work never returns or is refused); where it did not, a call that
    # would load it refuses in words, and one that reads no array answers
    # as the rule says. Without the wait, the first call meets a
    # finalizing interpreter: it must not crash the program.
    runs = [(where, numpy_first, wait) for numpy_first in (True, False) for wait in (True, False)]
    runs += [(where, True, False)] * 4  # the race with finalization, more often
    ends = run_all([(ARRAY_CALLS, args) for args in runs], tmp_path)
    last = [] if where == "alive at the exit" else [f"batch_evaluate_positions {STOPPED}"]
    want = {True: ["compute_tesauro_inputs answered ndarray", "classify_game_plans_batch answered ndarray"]
            + ([] if where == "alive at the exit" else [f"encode_boards_batch {STOPPED}"]) + last,
            False: [f"{name} {NO_NUMPY}" for name in ("compute_tesauro_inputs", "classify_game_plans_batch",
                                                       "encode_boards_batch")] + last}
    failures = []
    for (_, numpy_first, wait), end in zip(runs, ends):
        if end is None:
            failures.append(f"NumPy imported {numpy_first}, waited {wait}: still running after 60 s")
            continue
        status, out, err = end
        lines = out.splitlines()
        if (status != 3 or any(sign in err for sign in BAD_ENDINGS)
                or lines != (want[numpy_first] if wait else [])):
            failures.append(f"NumPy imported {numpy_first}, waited {wait}: status {status}\n{out}{err[-1500:]}")
    assert not failures, "\n\n".join(failures)


LOADS_IN_FLIGHT = """
    # Eight daemon threads make the process's first array calls, and the
    # program exits while their load of NumPy's array interface is in
    # flight: NumPy's import (held up here, running Python code) and the
    # threads waiting for it. Each load is a call in flight: the exit waits
    # for it to take the interpreter lock back, and its call never returns
    # into Python. A thread still waiting for the lock as the interpreter
    # finalizes (here running an object's __del__) would abort the process.
    ending = sys.argv[5]
    importing = threading.Event()

    class SlowImport:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy":
                importing.set()
                begun = time.perf_counter()
                while time.perf_counter() - begun < 0.2:
                    pass
            return None

    class BusyAtTheEnd:
        def __del__(self):
            begun = time.perf_counter()
            while time.perf_counter() - begun < 0.05:
                pass

    sys.meta_path.insert(0, SlowImport())
    busy = BusyAtTheEnd()

    def thread():
        tc.compute_tesauro_inputs(START)
        time.sleep(60)

    for _ in range(8):
        threading.Thread(target=thread, daemon=True).start()
    assert importing.wait(30)
""" + EXIT_BY_ENDING


def test_a_load_of_the_numpy_interface_in_flight_at_the_exit_is_waited_for_and_its_call_left(tmp_path):
    # Twice by each ending: a lost race aborts most runs, not every one.
    failures = failed_endings(LOADS_IN_FLIGHT, ["eight first array calls"] * 2, ["eight first array calls"] * 2, [],
                              tmp_path)
    assert not failures, "\n\n".join(failures)
