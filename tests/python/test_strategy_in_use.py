"""A rollout strategy serves one top-level call at a time, and a call that
waits for it waits in slices that ask whether to stop: Ctrl-C raises from a
main-thread call waiting on a strategy that another thread's rollout holds
(paused in its progress callable, or merely long), and a program exits
while a daemon thread waits so. A call that keeps the interpreter lock for
its work (the base form of evaluate_board) lets it go while it waits, so
that the holder's reports and every other thread go on. The holder is not
disturbed: a paused rollout, released, completes with the answer it would
have given alone. Two strategies used crosswise (each rollout's callable
asks for the other strategy) wait for each other, as two locks taken in
opposite orders do, until Ctrl-C on the main thread or the exit ends the
cycle. Each program runs in a process of its own, with a timeout that
turns a hang into a failure."""
import os
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import tamrel_core as tc
from call_watch import STOP_WITHIN

pytestmark = pytest.mark.process

HERE = os.path.dirname(os.path.abspath(__file__))
NETWORKS = os.path.join(HERE, "..", "..", "examples", "networks")
BAD_ENDINGS = ("Fatal Python error", "terminate called", "Sanitizer", "Segmentation fault")

# The calls that wait for the strategy, by name: the programs' CALLS gives
# each its function and arguments.
CALLS = ["evaluate_board", "rollout_position", "cubeful_evaluate_board", "cube_decision", "set_seed",
         "set_move_filter", "clear_internal_caches", "rollout_set_bearoff_db", "Strategy.evaluate_board",
         "BearoffStrategy.evaluate_board"]

# What every program starts with: the module and the call watch (its
# arguments 1 and 2), rollouts of the committed game-plan networks
# (argument 3) and a position to roll out.
SETUP = textwrap.dedent("""
    import os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import tamrel_core as tc
    from call_watch import from_the_call, run, signal_inside, wait_inside

    nets = sys.argv[3]
    PLANS = [f"{nets}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    HIDDEN = [32, 40, 40, 40, 40]
    START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    AFTER = tc.possible_moves(START, 3, 1)[0]

    def rollout(n_trials=72, n_threads=1):
        return tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=n_trials, truncation_depth=2, n_threads=n_threads)
""")

# A rollout on a daemon thread holds `r`: paused in its progress callable
# until `release` is set, or long (a minute and more) with a callable that
# only says it has begun.
PRELUDE = SETUP + textwrap.dedent("""
    holder_kind = sys.argv[4]
    TRIALS, THREADS = {"paused": (72, 1), "long": (200000, 2)}[holder_kind]
    r = rollout(TRIALS, THREADS)
    holding, release = threading.Event(), threading.Event()
    reports, held = [], []

    def progress(done, total):
        reports.append(done)
        holding.set()
        if holder_kind == "paused":
            release.wait()

    def hold():
        try:
            held.append(r.evaluate_board(AFTER, START, progress))
        except RuntimeError:
            pass  # a long holder is stopped by the exit

    holder = threading.Thread(target=hold, daemon=True)
    holder.start()
    assert holding.wait(60)
    db = tc.BearoffDB()
    CALLS = {
        "evaluate_board": (r.evaluate_board, (AFTER, START)),
        "rollout_position": (r.rollout_position, (AFTER,)),
        "cubeful_evaluate_board": (r.cubeful_evaluate_board, (AFTER, START, 1, tc.CubeOwner.CENTERED)),
        "cube_decision": (r.cube_decision, (START, 1, tc.CubeOwner.CENTERED)),
        "set_seed": (r.set_seed, (7,)),
        "set_move_filter": (r.set_move_filter, (tc.PubEval(),)),
        "clear_internal_caches": (r.clear_internal_caches, ()),
        "rollout_set_bearoff_db": (tc.rollout_set_bearoff_db, (r, db)),
        # The base form keeps the interpreter lock for its work, not for its
        # wait; a bearoff wrapper asks the strategy for any other position.
        "Strategy.evaluate_board": (tc.Strategy.evaluate_board, (r, AFTER, START)),
        "BearoffStrategy.evaluate_board": (tc.Strategy.evaluate_board, (tc.BearoffStrategy(r, db), AFTER, START)),
    }
""")

CTRL_C = """
    for name in sys.argv[5:]:
        fn, args = CALLS[name]
        sent = signal_inside()
        try:
            run(fn, *args)
            print(name, "returned", flush=True)
        except KeyboardInterrupt as e:
            if not sent:  # a signal sent for an earlier call that did not wait
                print(name, "raised before its signal was sent", flush=True)
                continue
            print(name, "from the call" if from_the_call(e) else "elsewhere", time.monotonic() - sent[0],
                  holder.is_alive(), flush=True)
    if holder_kind == "paused":
        # Released, the holder completes with what a strategy of its own
        # gives: the interrupted calls changed nothing.
        release.set()
        holder.join(60)
        print("holder", held == [rollout(TRIALS, THREADS).evaluate_board(AFTER, START)], max(reports) == TRIALS,
              flush=True)
    # A long holder is still at work: the exit stops it.
"""


def command(program, *args):
    return [sys.executable, "-c", PRELUDE + textwrap.dedent(program), os.path.dirname(os.path.abspath(tc.__file__)),
            HERE, NETWORKS, *args]


@pytest.mark.parametrize("holder", ["paused", "long"])
def test_ctrl_c_raises_from_every_call_waiting_for_a_strategy_in_use(holder):
    try:
        r = subprocess.run(command(CTRL_C, holder, *CALLS), capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"still running after 60 s; printed {e.stdout!r}")
    assert r.returncode == 0 and not any(sign in r.stderr for sign in BAD_ENDINGS), r.stderr
    lines = r.stdout.splitlines()
    failures = []
    for name, line in zip(CALLS, lines):
        # The name, where it was raised, how soon, whether the holder still
        # held the strategy then.
        words = line.split()
        if words[:4] != [name, "from", "the", "call"] or words[5:] != ["True"]:
            failures.append(f"{name}: {line!r}")
        elif float(words[4]) > STOP_WITHIN:
            failures.append(f"{name}: KeyboardInterrupt {float(words[4]):.2f} s after the signal")
    assert not failures and len(lines) == len(CALLS) + (holder == "paused"), f"{failures}\n{r.stdout}\n{r.stderr}"
    if holder == "paused":
        assert lines[-1] == "holder True True"


EXIT = """
    # A daemon thread's call waits for the strategy while the program exits.
    name = sys.argv[5]
    fn, args = CALLS[name]

    def wait():
        try:
            run(fn, *args)
        except RuntimeError:
            pass  # stopped: the process is exiting

    waiter = threading.Thread(target=wait, daemon=True)
    waiter.start()
    wait_inside(waiter.ident)
    print(time.monotonic(), flush=True)
    sys.exit(3)
"""


# The seconds from sys.exit to the program's end. A wait that kept the exit
# waiting would wait for ever (the holder never returns); eight programs
# exit at once, so on one loaded CPU each end may queue behind the others'
# for seconds: the bound is far from both.
EXIT_WITHIN = 15


def finish(p, timeout=60):
    """A program's output and the time it ended (None for a hang), read as
    it ends: the test waits for several at once."""
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return None
    return out, err, time.monotonic()


def test_a_program_exits_while_a_daemon_thread_waits_for_a_strategy_in_use():
    # The holder is paused in its callable: the exit leaves it there, and
    # only the waiting call could keep the exit hook waiting.
    procs = {name: subprocess.Popen(command(EXIT, "paused", name), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True) for name in CALLS}
    with ThreadPoolExecutor(len(procs)) as pool:
        ends = dict(zip(procs, pool.map(finish, procs.values())))
    failures = []
    for name, p in procs.items():
        if ends[name] is None:
            failures.append(f"{name}: still running after 60 s")
            continue
        out, err, ended = ends[name]
        if p.returncode != 3 or any(sign in err for sign in BAD_ENDINGS):
            failures.append(f"{name}: status {p.returncode}\n{err[-1500:]}")
        elif ended - float(out) > EXIT_WITHIN:
            failures.append(f"{name}: ended {ended - float(out):.2f} s after sys.exit")
    assert not failures, "\n\n".join(failures)


WITHOUT_THE_LOCK = """
    # The base form, which keeps the interpreter lock for its work, waits
    # for the strategy that the paused holder has: from the main thread or
    # from another one. A watcher sees the waiting call only if the wait let
    # the lock go; it counts a ticking thread's ticks meanwhile, then
    # releases the holder, and the waiting call answers.
    waiter_kind, through = sys.argv[5], sys.argv[6]
    target = r if through == "rollout" else tc.BearoffStrategy(r, db)
    ticks, during, answer = [], [], []

    def tick():
        while True:
            ticks.append(1)
            time.sleep(0.01)

    def watch(thread_id):
        if wait_inside(thread_id):
            before = len(ticks)
            time.sleep(0.3)
            during.append(len(ticks) - before)
        release.set()

    def wait():
        answer.append(run(tc.Strategy.evaluate_board, target, AFTER, START))

    threading.Thread(target=tick, daemon=True).start()
    if waiter_kind == "main":
        threading.Thread(target=watch, args=(threading.get_ident(),), daemon=True).start()
        wait()
    else:
        waiter = threading.Thread(target=wait, daemon=True)
        waiter.start()
        watch(waiter.ident)
        waiter.join(60)
    holder.join(60)
    fresh = rollout(TRIALS, THREADS)
    print("ticks", during[0] > 0, flush=True)
    print("answer", answer == [tc.Strategy.evaluate_board(fresh, AFTER, START)], flush=True)
    print("holder", held == [fresh.evaluate_board(AFTER, START)], flush=True)
"""


@pytest.mark.parametrize("waiter", ["main", "thread"])
@pytest.mark.parametrize("through", ["rollout", "BearoffStrategy"])
def test_a_call_that_keeps_the_interpreter_lock_waits_for_a_strategy_in_use_without_it(waiter, through):
    # Kept while waiting, the lock would stop every other thread, the
    # holder's next report included: the program would hang for good.
    try:
        r = subprocess.run(command(WITHOUT_THE_LOCK, "paused", waiter, through), capture_output=True, text=True,
                           timeout=60)
    except subprocess.TimeoutExpired:
        r = None  # failed below, away from the exception's long text
    if r is None:
        pytest.fail("hang: still running after 60 s (the wait kept the interpreter lock)")
    assert r.returncode == 0 and not any(sign in r.stderr for sign in BAD_ENDINGS), r.stderr
    assert r.stdout.splitlines() == ["ticks True", "answer True", "holder True"], r.stdout


CROSSWISE = """
    ending = sys.argv[4]

    # Each rollout's first report, once both hold their strategies, asks for
    # the other strategy: two locks taken in opposite orders.
    a, b = rollout(), rollout()
    both = threading.Barrier(2)
    asking, ended = {}, {}

    def crosswise(mine, other, name):
        def progress(done, total):
            if name not in asking:
                asking[name] = threading.get_ident()
                both.wait()
                run(other.evaluate_board, AFTER, START)

        try:
            mine.evaluate_board(AFTER, START, progress)
            ended[name] = "returned"
        except BaseException as e:
            ended[name] = type(e).__name__

    def rolls_out_b():
        crosswise(b, a, "b")

    def cycle_waits():
        while len(asking) < 2:
            time.sleep(0.01)
        for ident in asking.values():
            wait_inside(ident)
        time.sleep(0.5)  # neither wait can end by itself
        print("waiting", dict(ended), flush=True)

    if ending == "ctrl-c":
        # The main thread rolls out a; Ctrl-C ends its wait, its rollout
        # raises, and b's wait for a then ends with b's answer.
        def interrupt():
            cycle_waits()
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        sent = []
        other = threading.Thread(target=rolls_out_b, daemon=True)
        other.start()
        threading.Thread(target=interrupt, daemon=True).start()
        crosswise(a, b, "a")
        print("a", ended["a"], time.monotonic() - sent[0], flush=True)
        other.join(60)
        print("b", ended.get("b"), flush=True)
    else:
        # Both roll out on daemon threads, and the program exits.
        threading.Thread(target=crosswise, args=(a, b, "a"), daemon=True).start()
        threading.Thread(target=rolls_out_b, daemon=True).start()
        cycle_waits()
        print(time.monotonic(), flush=True)
        sys.exit(3)
"""


@pytest.mark.parametrize("ending", ["ctrl-c", "exit"])
def test_two_strategies_used_crosswise_wait_for_each_other_until_ctrl_c_or_the_exit(ending):
    # Thread 1 rolls out a and its callable asks for b; thread 2 rolls out
    # b and its callable asks for a. Neither call made in a callable is the
    # other holder's descendant, so each waits its turn: the program's own
    # cycle. The waits ask the stop question, so Ctrl-C on the main thread
    # or the exit ends it.
    p = subprocess.Popen([sys.executable, "-c", SETUP + textwrap.dedent(CROSSWISE), os.path.dirname(os.path.abspath(
        tc.__file__)), HERE, NETWORKS, ending], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    end = finish(p)
    if end is None:
        pytest.fail("still running after 60 s")
    out, err, ended = end
    assert not any(sign in err for sign in BAD_ENDINGS), err
    lines = out.splitlines()
    assert lines[:1] == ["waiting {}"], out + err
    if ending == "ctrl-c":
        assert p.returncode == 0, err
        words = lines[1].split()
        assert words[:2] == ["a", "KeyboardInterrupt"] and float(words[2]) <= STOP_WITHIN, out
        assert lines[2:] == ["b returned"], out
    else:
        assert p.returncode == 3, err
        assert len(lines) == 2 and ended - float(lines[1]) <= EXIT_WITHIN, out
