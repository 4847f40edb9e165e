"""Ctrl-C during a long call made from the main thread: the call stops its
work within a fraction of a second and raises what Python's signal handler
raised (KeyboardInterrupt by default, a handler's own exception otherwise);
a handler that does not raise lets the work go on to its normal result.
Each program runs in a process of its own, which is sent SIGINT once its
call has started; a call that ignored the signal would run for minutes, so
a generous timeout tells the two apart without timing anything."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import tamrel_core as tc

NETWORKS = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "networks")

PROGRAM = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[5])
    import numpy as np
    import tamrel_core as tc
    from random_play import random_positions

    nets, kind, models = sys.argv[2], sys.argv[3], sys.argv[4]
    plans = [f"{nets}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    hidden = [32, 40, 40, 40, 40]
    start = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    after = tc.possible_moves(start, 3, 1)[0]

    def rollout(threads):
        # Its million rows of dice are made by the call, which stops
        # between blocks of them too.
        r = tc.create_rollout_5nn(*plans, *hidden, n_trials=64, truncation_depth=0, n_threads=threads)
        r.config().n_trials = 10**6
        r.evaluate_board(after, start, None)

    def batch(threads):
        m = tc.create_multipy_5nn(*plans, *hidden, n_plies=3)
        items = [(b, 1, tc.CubeOwner.CENTERED) for b in random_positions(20000, seed=5)]
        tc.batch_evaluate_positions(items, m, n_threads=threads)

    def games(threads):
        tc.play_games_5nn_vs_self(*plans, *hidden, n_games=10**7, n_threads=threads)

    work = {
        "td_train": lambda: tc.td_train(n_games=10**7, n_hidden=8, benchmark_interval=50, models_dir=models,
                                        model_name="net"),
        "td_train_gameplan": lambda: tc.td_train_gameplan(
            n_games=10**7, n_hidden_purerace=4, n_hidden_racing=4, n_hidden_attacking=4, n_hidden_priming=4,
            n_hidden_anchoring=4, benchmark_interval=50, models_dir=models, model_name="plan"),
        "game series on one thread": lambda: games(1),
        "game series on two threads": lambda: games(2),
        "N-ply batch on one thread": lambda: batch(1),
        "N-ply batch on two threads": lambda: batch(2),
        "rollout on one thread": lambda: rollout(1),
        "rollout on the pool": lambda: rollout(4),
        "supervised training": lambda: tc.supervised_train(
            np.array([start] * 2000, np.int32), np.full((2000, 5), 0.5, np.float32), n_hidden=64, epochs=10**6),
    }[kind]
    # The trainers' progress lines go to the null device: only what the test
    # reads is printed.
    marks = os.fdopen(os.dup(1), "w")
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    # Signalled from here on: set-up that takes the interpreter lock before
    # the call begins sees it at once, the call at its next boundary.
    print("start", file=marks, flush=True)
    try:
        work()
        print("returned", file=marks)
    except KeyboardInterrupt:
        print("KeyboardInterrupt", file=marks)
""")

KINDS = ["td_train", "td_train_gameplan", "game series on one thread", "game series on two threads",
         "N-ply batch on one thread", "N-ply batch on two threads", "rollout on one thread", "rollout on the pool",
         "supervised training"]


def module_dir():
    return os.path.dirname(os.path.abspath(tc.__file__))


def start_program(program, *args, wait=True):
    """Starts a program that prints "start" once its call begins."""
    p = subprocess.Popen([sys.executable, "-c", program, module_dir(), *args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    if wait:
        started(p)
    return p


def started(p):
    assert p.stdout.readline() == "start\n", p.stderr.read()


def finish(p, timeout=60):
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        pytest.fail(f"still running {timeout} s after the signal")
    return out, err


def test_ctrl_c_stops_every_long_call_with_keyboard_interrupt(tmp_path):
    # All kinds at once, each interrupted once its call has begun.
    procs = {}
    for i, kind in enumerate(KINDS):
        models = tmp_path / str(i)
        models.mkdir()
        procs[kind] = (start_program(PROGRAM, NETWORKS, kind, str(models), os.path.dirname(__file__), wait=False),
                       models)
    for p, _ in procs.values():
        started(p)
    time.sleep(0.5)
    for p, _ in procs.values():
        p.send_signal(signal.SIGINT)
    failures = []
    for kind, (p, models) in procs.items():
        out, err = finish(p)
        if (p.returncode, out) != (0, "KeyboardInterrupt\n"):
            failures.append(f"{kind}: status {p.returncode}, printed {out!r}\n{err[-1500:]}")
    assert not failures, "\n\n".join(failures)
    # Training files stay whole: the last complete checkpoint's network loads.
    net = tc.NeuralNetwork(8, 196)
    assert net.load_weights(str(procs["td_train"][1] / "net.weights"))
    for plan, hidden, inputs in (("purerace", 4, 196), ("priming", 4, 244)):
        assert tc.NeuralNetwork(hidden, inputs).load_weights(str(procs["td_train_gameplan"][1] / f"plan_{plan}.weights"))


HANDLERS = textwrap.dedent("""
    import signal, sys, time
    sys.path.insert(0, sys.argv[1])
    import tamrel_core as tc

    class Stop(Exception):
        pass

    seen = []
    def raising(signum, frame):
        raise Stop("handler raised")
    def counting(signum, frame):
        seen.append(signum)

    signal.signal(signal.SIGINT, {"raising": raising, "counting": counting}[sys.argv[2]])
    games = int(sys.argv[3])
    print("start", flush=True)
    try:
        stats = tc.play_games_pubeval(games, 7, n_threads=int(sys.argv[4]))
        print("returned", stats.n_games, stats.p1_wins + stats.p1_gammons + stats.p1_backgammons, len(seen) > 0)
    except Stop as e:
        print("raised", e)
""")


@pytest.mark.parametrize("threads", [1, 2])
def test_a_handlers_own_exception_is_raised(threads):
    p = start_program(HANDLERS, "raising", str(10**8), str(threads))
    time.sleep(0.3)
    p.send_signal(signal.SIGINT)
    out, err = finish(p)
    assert (p.returncode, out) == (0, "raised handler raised\n"), err


@pytest.mark.parametrize("threads", [1, 2])
def test_a_handler_that_does_not_raise_lets_the_work_finish(threads):
    # The series gives exactly what an uninterrupted one gives.
    games = 3000
    expected = tc.play_games_pubeval(games, 7, n_threads=threads)
    p = start_program(HANDLERS, "counting", str(games), str(threads))
    for _ in range(5):
        time.sleep(0.05)
        p.send_signal(signal.SIGINT)
    out, err = finish(p)
    wins = expected.p1_wins + expected.p1_gammons + expected.p1_backgammons
    assert (p.returncode, out) == (0, f"returned {games} {wins} True\n"), err


def test_other_threads_never_run_handlers_and_are_not_interrupted():
    # The signal interrupts the main thread's wait; work in another thread
    # runs on to its full result.
    program = textwrap.dedent("""
        import sys, threading, time
        sys.path.insert(0, sys.argv[1])
        import tamrel_core as tc
        out = {}
        def work():
            out["stats"] = tc.play_games_pubeval(4000, 3, n_threads=2)
        t = threading.Thread(target=work)
        t.start()
        print("start", flush=True)
        try:
            while t.is_alive():
                time.sleep(0.01)
        except KeyboardInterrupt:
            t.join()
            print("main interrupted; other played", out["stats"].n_games)
    """)
    p = start_program(program)
    time.sleep(0.2)
    p.send_signal(signal.SIGINT)
    out, err = finish(p)
    assert (p.returncode, out) == (0, "main interrupted; other played 4000\n"), err
