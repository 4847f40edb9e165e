"""Ctrl-C during a deep N-ply search made from the main thread: the search
stops within a fraction of a second, on one thread, on the pool and under a
narrowed CPU mask, and raises KeyboardInterrupt; the next call on the same
threads answers as a fresh process does. A program that exits while such a
search runs in a daemon thread ends as soon. Calls that keep the
interpreter lock around such work (the base class's evaluation on a search,
alone or inside a bearoff wrapper, and a rollout factory's table of dice)
poll for signals as well. Each search runs in a process of its own, one
at a time, signalled or ended once its call has surely started: searches
this deep take minutes, so a search that stopped only between its root's
rolls (or not at all, on one thread) would end seconds later or never."""
import json
import os
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tamrel_core as tc
from call_watch import STOP_WITHIN
from cpus import available_cpus

pytestmark = pytest.mark.process

TESTS = os.path.dirname(os.path.abspath(__file__))
NETWORKS = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "networks")
PLANS = [os.path.join(NETWORKS, f"gameplan_{p}.weights")
         for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
HIDDEN = [32, 40, 40, 40, 40]

# The starting position after 3-1, the opponent on roll (contact), and the
# candidates of its 2-1.
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
BOARD = tc.flip_board(tc.possible_moves(START, 3, 1)[0])
WIDE = dict(filter_max_moves=8, filter_threshold=2.0)

PROGRAM = textwrap.dedent("""
    import json, os, sys, time
    cpus = int(sys.argv[4])
    if cpus:
        # Before the module reads the mask: the pool is as large as it allows.
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:cpus])
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[6])
    import tamrel_core as tc
    from call_watch import announce_inside, run

    plans, hidden, board, wide = json.loads(sys.argv[2])
    kind, threads = sys.argv[3], int(sys.argv[5])

    def decision(depth):
        # The module's callable and its arguments: the call's frame is the watched one.
        return (tc.cube_decision_nply, board, 1, tc.CubeOwner.CENTERED, depth, *plans, *hidden), dict(n_threads=threads)

    def choice(depth):
        m = tc.create_multipy_5nn(*plans, *hidden, n_plies=depth, **wide, parallel_evaluate=threads > 1,
                                  parallel_threads=threads)
        return (m.best_move_index, tc.possible_moves(board, 2, 1), board), {}

    def answer(depth):
        if kind == "decision":
            (fn, *args), kwargs = decision(depth)
            return fn(*args, **kwargs)
        (fn, candidates, _), _ = choice(depth)
        i = fn(candidates, board)
        return [i, fn.__self__.evaluate_board(candidates[i], board)]

    (fn, *args), kwargs = {"decision": decision, "choice": choice}[kind](6)
    announce_inside(sys.stdout)  # once the search has surely begun
    try:
        run(fn, *args, **kwargs)
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.monotonic(), flush=True)
    print(json.dumps(answer(3)), flush=True)
""")

def cases():
    """(search, threads, CPUs of the mask; 0 keeps the process's own)."""
    return [("decision", 1, 0), ("decision", 3, 0), ("choice", 1, 0), ("choice", 3, 0),
            ("decision", 3, min(2, available_cpus()))]


def expected(kind):
    """What the next call gives in this process (a search's answer depends
    on nothing a stopped search could leave behind)."""
    if kind == "decision":
        return tc.cube_decision_nply(BOARD, 1, tc.CubeOwner.CENTERED, 3, *PLANS, *HIDDEN, n_threads=1)
    m = tc.create_multipy_5nn(*PLANS, *HIDDEN, n_plies=3, **WIDE)
    candidates = tc.possible_moves(BOARD, 2, 1)
    i = m.best_move_index(candidates, BOARD)
    return [i, m.evaluate_board(candidates[i], BOARD)]


def test_ctrl_c_stops_a_deep_search_within_a_fraction_of_a_second():
    # One search at a time: deep searches run at once would share the CPUs
    # (a single one on a narrow mask), and each delay would then measure the
    # others' work beside its own stop.
    module_dir = os.path.dirname(os.path.abspath(tc.__file__))
    setup = json.dumps([PLANS, HIDDEN, BOARD, WIDE])
    failures = []
    for kind, threads, cpus in cases():
        case = f"{kind} on {threads} threads" + (f" on {cpus} CPUs" if cpus else "")
        p = subprocess.Popen([sys.executable, "-c", PROGRAM, module_dir, setup, kind, str(cpus), str(threads), TESTS],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        assert p.stdout.readline() == "start\n", p.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
        try:
            out, err = p.communicate(timeout=STOP_WITHIN + 5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            failures.append(f"{case}: still running {time.monotonic() - sent:.1f} s after the signal")
            continue
        lines = out.splitlines()
        if p.returncode != 0 or len(lines) != 2 or not lines[0].startswith("KeyboardInterrupt "):
            failures.append(f"{case}: status {p.returncode}, printed {out!r}\n{err[-1500:]}")
            continue
        delay = float(lines[0].split()[1]) - sent
        if delay > STOP_WITHIN:
            failures.append(f"{case}: KeyboardInterrupt {delay:.2f} s after the signal")
        fresh = json.dumps(expected(kind))
        if json.loads(lines[1]) != json.loads(fresh):
            failures.append(f"{case}: the next call gave {lines[1]}, a fresh process {fresh}")
    assert not failures, "\n\n".join(failures)


EXIT_PROGRAM = textwrap.dedent("""
    import json, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import tamrel_core as tc

    plans, hidden, board, wide = json.loads(sys.argv[2])
    threads = int(sys.argv[3])
    started = threading.Event()

    def search():
        started.set()
        tc.cube_decision_nply(board, 1, tc.CubeOwner.CENTERED, 6, *plans, *hidden, n_threads=threads)

    threading.Thread(target=search, daemon=True).start()
    started.wait()
    time.sleep(0.5)
    print(time.monotonic(), flush=True)
    sys.exit(3)
""")


def test_a_program_exits_within_a_fraction_of_a_second_while_a_deep_search_runs():
    # The module's exit hook stops the search and waits for it. One program
    # at a time, as above.
    module_dir = os.path.dirname(os.path.abspath(tc.__file__))
    setup = json.dumps([PLANS, HIDDEN, BOARD, WIDE])
    failures = []
    for threads in (1, 3):
        p = subprocess.Popen([sys.executable, "-c", EXIT_PROGRAM, module_dir, setup, str(threads)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            out, err = p.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            failures.append(f"{threads} threads: still running 15 s after the start")
            continue
        ended = time.monotonic()
        if p.returncode != 3:
            failures.append(f"{threads} threads: status {p.returncode}\n{err[-1500:]}")
        elif ended - float(out) > STOP_WITHIN:
            failures.append(f"{threads} threads: ended {ended - float(out):.2f} s after sys.exit")
    assert not failures, "\n\n".join(failures)


HELD_LOCK_PROGRAM = textwrap.dedent("""
    import json, sys, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import tamrel_core as tc
    from call_watch import announce_at_a_poll, from_the_call, run

    plans, hidden, board, wide = json.loads(sys.argv[3])
    kind, db_file = sys.argv[4], sys.argv[5]
    if kind == "rollout factory":
        # Full-game rows (200 moves): a table of about a second, of the size
        # of a two-million-trial table of the default depth.
        fn, args, kwargs = tc.create_rollout_5nn, (*plans, *hidden), dict(n_trials=200000, truncation_depth=0)
    else:
        s = tc.create_multipy_5nn(*plans, *hidden, n_plies=5, **wide)
        if kind == "bearoff wrapper":
            db = tc.BearoffDB()
            assert db.load(db_file)
            s = tc.BearoffStrategy(s, db)
        fn, args, kwargs = tc.Strategy.evaluate_board, (s, tc.possible_moves(board, 2, 1)[0], board), {}
    announcer = announce_at_a_poll(sys.stdout)  # from the call's own poll: it lets no other thread run
    try:
        run(fn, *args, **kwargs)
        print("returned", flush=True)
    except KeyboardInterrupt as e:
        inside = from_the_call(e, handlers=(announcer,))
        print("KeyboardInterrupt", "from the call" if inside else "elsewhere", time.monotonic(), flush=True)
""")


def first_line(p, timeout):
    """The first line of a program started with unbuffered binary output
    (nothing read past the line is lost to a buffer), or "" if it has
    printed none by then."""
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    return p.stdout.readline().decode() if ready else ""


@pytest.mark.parametrize("kind", ["search", "bearoff wrapper", "rollout factory"])
def test_ctrl_c_stops_a_call_that_keeps_the_interpreter_lock(kind, bearoff_db_file):
    # Strategy.evaluate_board on a depth-5 search, alone or inside a bearoff
    # wrapper, and a factory's dice table keep the lock; they poll for
    # signals as released calls do.
    setup = json.dumps([PLANS, HIDDEN, BOARD, WIDE])
    p = subprocess.Popen([sys.executable, "-c", HELD_LOCK_PROGRAM, os.path.dirname(os.path.abspath(tc.__file__)),
                          TESTS, setup, kind, str(bearoff_db_file)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         bufsize=0)
    try:
        line = first_line(p, 60)
        if line == "start\n":
            time.sleep(0.1)  # the handler that printed it has returned into the call
            sent = time.monotonic()
            p.send_signal(signal.SIGINT)
        out, err = (b.decode() for b in p.communicate(timeout=30))
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail(f"still running; its first line {line!r}")
    assert line == "start\n" and p.returncode == 0, f"{line!r}{err}"
    words = out.split()
    assert words[:4] == ["KeyboardInterrupt", "from", "the", "call"], out
    assert float(words[4]) - sent <= STOP_WITHIN, f"KeyboardInterrupt {float(words[4]) - sent:.2f} s after the signal"
