"""Ctrl-C during a long call made from the main thread: the call stops its
work within a fraction of a second and raises what Python's signal handler
raised (KeyboardInterrupt by default, a handler's own exception otherwise);
a handler that does not raise lets the work go on to its normal result.
Each program runs in a process of its own. It makes every object first and
says it has started only from inside its call (call_watch.py), so the
signal, sent only then, cannot land in its own Python code; and it reports
whether the exception came out of the call itself. A call that ignored the
signal would run for minutes, so a generous timeout tells the two apart
without timing anything."""
import json
import os
import signal
import subprocess
import sys
import textwrap

import pytest

import tamrel_core as tc

pytestmark = pytest.mark.process

HERE = os.path.dirname(os.path.abspath(__file__))
NETWORKS = os.path.join(HERE, "..", "..", "examples", "networks")

PROGRAM = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import numpy as np
    import tamrel_core as tc
    from call_watch import announce_inside, from_the_call, run
    from random_play import random_positions

    nets, kind, models = sys.argv[3], sys.argv[4], sys.argv[5]
    plans = [f"{nets}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    hidden = [32, 40, 40, 40, 40]
    start = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    after = tc.possible_moves(start, 3, 1)[0]

    # Each kind's call, as (function, arguments, keywords), with every object
    # it needs made here.
    def rollout(threads):
        # Its million rows of dice are made by the call, which stops
        # between blocks of them too.
        r = tc.create_rollout_5nn(*plans, *hidden, n_trials=64, truncation_depth=0, n_threads=threads)
        r.config().n_trials = 10**6
        return r.evaluate_board, (after, start, None), {}

    def batch(threads):
        m = tc.create_multipy_5nn(*plans, *hidden, n_plies=3)
        items = [(b, 1, tc.CubeOwner.CENTERED) for b in random_positions(20000, seed=5)]
        return tc.batch_evaluate_positions, (items, m), dict(n_threads=threads)

    def games(threads):
        return tc.play_games_5nn_vs_self, (*plans, *hidden), dict(n_games=10**7, n_threads=threads)

    fn, args, kwargs = {
        "td_train": lambda: (tc.td_train, (), dict(n_games=10**7, n_hidden=8, benchmark_interval=50,
                                                   models_dir=models, model_name="net")),
        "td_train_gameplan": lambda: (tc.td_train_gameplan, (), dict(
            n_games=10**7, n_hidden_purerace=4, n_hidden_racing=4, n_hidden_attacking=4, n_hidden_priming=4,
            n_hidden_anchoring=4, benchmark_interval=50, models_dir=models, model_name="plan")),
        "game series on one thread": lambda: games(1),
        "game series on two threads": lambda: games(2),
        "N-ply batch on one thread": lambda: batch(1),
        "N-ply batch on two threads": lambda: batch(2),
        "rollout on one thread": lambda: rollout(1),
        "rollout on the pool": lambda: rollout(4),
        "supervised training": lambda: (tc.supervised_train, (
            np.array([start] * 2000, np.int32), np.full((2000, 5), 0.5, np.float32)), dict(n_hidden=64,
                                                                                            epochs=10**6)),
    }[kind]()
    # The program prints nothing before its call: its first line comes from
    # inside the call. td_train keeps the interpreter lock for its whole
    # run, so no other thread runs then: its own first progress line (game
    # 0) says it has begun. The other calls release the lock, and a watching
    # thread says "start" once this thread is inside the call.
    if kind != "td_train":
        announce_inside(sys.stdout)
    try:
        run(fn, *args, **kwargs)
        print("returned", flush=True)
    except KeyboardInterrupt as e:
        print("KeyboardInterrupt", "from the call" if from_the_call(e) else "elsewhere", flush=True)
""")

KINDS = ["td_train", "td_train_gameplan", "game series on one thread", "game series on two threads",
         "N-ply batch on one thread", "N-ply batch on two threads", "rollout on one thread", "rollout on the pool",
         "supervised training"]


def module_dir():
    return os.path.dirname(os.path.abspath(tc.__file__))


def start_program(program, *args, wait=True):
    """Starts a program whose first line comes from inside its call; its
    arguments follow the module's directory and this one's."""
    p = subprocess.Popen([sys.executable, "-c", program, module_dir(), HERE, *args], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    if wait:
        started(p)
    return p


def started(p):
    assert p.stdout.readline() != "", p.stderr.read()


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
        procs[kind] = (start_program(PROGRAM, NETWORKS, kind, str(models), wait=False), models)
    for p, _ in procs.values():
        started(p)
    for p, _ in procs.values():
        p.send_signal(signal.SIGINT)
    failures = []
    for kind, (p, models) in procs.items():
        out, err = finish(p)
        # Progress lines of the trainers come before the last line.
        last = out.splitlines()[-1:] or [""]
        if (p.returncode, last) != (0, ["KeyboardInterrupt from the call"]):
            failures.append(f"{kind}: status {p.returncode}, printed {out[-500:]!r}\n{err[-1500:]}")
    assert not failures, "\n\n".join(failures)
    # Training files stay whole: the last complete checkpoint's network loads.
    net = tc.NeuralNetwork(8, 196)
    assert net.load_weights(str(procs["td_train"][1] / "net.weights"))
    for plan, hidden, inputs in (("purerace", 4, 196), ("priming", 4, 244)):
        assert tc.NeuralNetwork(hidden, inputs).load_weights(str(procs["td_train_gameplan"][1] / f"plan_{plan}.weights"))


HANDLERS = textwrap.dedent("""
    import signal, sys, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import tamrel_core as tc
    from call_watch import announce_inside, from_the_call, run

    class Stop(Exception):
        pass

    runs = []  # the process's CPU time at each run of the handler
    def raising(signum, frame):
        raise Stop("handler raised")
    def counting(signum, frame):
        runs.append(time.process_time())

    signal.signal(signal.SIGINT, {"raising": raising, "counting": counting}[sys.argv[3]])
    games, threads = int(sys.argv[4]), int(sys.argv[5])
    announce_inside(sys.stdout)
    began = time.process_time()
    try:
        stats = run(tc.play_games_pubeval, games, 7, n_threads=threads)
        ended = time.process_time()
        counts = [stats.n_games, stats.p1_wins, stats.p1_gammons, stats.p1_backgammons, stats.p2_wins,
                  stats.p2_gammons, stats.p2_backgammons]
        # A handler run at a poll inside the call leaves the rest of the work
        # after it; one run only once the call had returned leaves none.
        after = [(ended - t) / (ended - began) for t in runs]
        print("returned", *counts, "share of the work after each handler run:", *after, flush=True)
    except Stop as e:
        print("raised", e, "from the call" if from_the_call(e, handlers=(raising,)) else "elsewhere", flush=True)
""")


@pytest.mark.parametrize("threads", [1, 2])
def test_a_handlers_own_exception_is_raised(threads):
    p = start_program(HANDLERS, "raising", str(10**8), str(threads))
    p.send_signal(signal.SIGINT)
    out, err = finish(p)
    assert (p.returncode, out) == (0, "raised handler raised from the call\n"), err


@pytest.mark.parametrize("threads", [1, 2])
def test_a_handler_that_does_not_raise_runs_during_the_call_and_lets_the_work_finish(threads):
    # The series gives exactly what an uninterrupted one gives, and the
    # handler ran once, while the call had most of its work still to do
    # (the signal is sent as the call begins and seen at its next poll, a
    # tenth of a second later; the series takes most of a second).
    games = 3000
    s = tc.play_games_pubeval(games, 7, n_threads=threads)
    expected = [s.n_games, s.p1_wins, s.p1_gammons, s.p1_backgammons, s.p2_wins, s.p2_gammons, s.p2_backgammons]
    p = start_program(HANDLERS, "counting", str(games), str(threads))
    p.send_signal(signal.SIGINT)
    out, err = finish(p)
    assert p.returncode == 0, err
    words = out.split()
    assert words[:8] == ["returned"] + [str(c) for c in expected], out
    shares_after = [float(w) for w in out.split(":")[1].split()]
    assert len(shares_after) == 1, out
    assert shares_after[0] > 0.02, out


def test_other_threads_never_run_handlers_and_are_not_interrupted():
    # The signal interrupts the main thread's wait while the other thread's
    # call runs; that call goes on to its full result.
    program = textwrap.dedent("""
        import sys, threading, time
        sys.path.insert(0, sys.argv[1])
        sys.path.insert(0, sys.argv[2])
        import tamrel_core as tc
        from call_watch import run, wait_inside
        out = {}
        def work():
            out["stats"] = run(tc.play_games_pubeval, 4000, 3, n_threads=2)
        t = threading.Thread(target=work)
        t.start()
        wait_inside(t.ident)
        try:
            # Signalled from the moment this line is out: print itself may
            # be where the handler raises.
            print("start", flush=True)
            while True:
                time.sleep(0.01)
        except KeyboardInterrupt:
            in_its_call = t.is_alive()
            t.join()
            print(f"main interrupted while the other was in its call: {in_its_call}; other played "
                  f"{out['stats'].n_games}")
    """)
    p = start_program(program)
    p.send_signal(signal.SIGINT)
    out, err = finish(p)
    assert (p.returncode, out) == (0, "main interrupted while the other was in its call: True; other played 4000\n"), err


# supervised_train prepares its samples (checks and encodes every board)
# before its first epoch, with the interpreter lock kept, for a second or
# more with a million samples on one CPU: that preparation stops for Ctrl-C
# too. The program first measures an uninterrupted preparation (epochs=0),
# then starts a long run; its first line comes from a timer's handler that
# the call's own poll runs (announce_at_a_poll), and the test then sends
# SIGINT. Both are measured in the process's CPU time, the work done, which
# a loaded machine does not stretch as it stretches the clock. One CPU, so
# that the encoding is not shared out.
PREPARING = textwrap.dedent("""
    import json, os, sys, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    from cpus import first_cpus
    os.sched_setaffinity(0, first_cpus(1))
    import numpy as np
    import tamrel_core as tc
    from call_watch import announce_at_a_poll, from_the_call, run
    from random_play import random_positions

    n = int(sys.argv[3])
    boards = np.tile(np.array(random_positions(1000, seed=3), np.int32), (n // 1000, 1))
    targets = np.full((n, 5), 0.5, np.float32)
    began = time.process_time()
    tc.supervised_train(boards, targets, n_hidden=8, n_inputs=244, epochs=0)
    preparation = time.process_time() - began
    announcer = announce_at_a_poll(sys.stdout)
    began = time.process_time()
    try:
        run(tc.supervised_train, boards, targets, n_hidden=8, n_inputs=244, epochs=10**6)
        outcome = "returned"
    except KeyboardInterrupt as e:
        inside = from_the_call(e, handlers=(announcer,))
        outcome = "KeyboardInterrupt from the call" if inside else "KeyboardInterrupt elsewhere"
    print(json.dumps(dict(outcome=outcome, preparation=preparation, raised=time.process_time() - began)), flush=True)
""")


def test_ctrl_c_stops_supervised_training_while_it_prepares_its_samples():
    p = start_program(PREPARING, str(10**6))
    p.send_signal(signal.SIGINT)
    out, err = finish(p)
    assert p.returncode == 0, err
    result = json.loads(out.splitlines()[-1])
    assert result["outcome"] == "KeyboardInterrupt from the call", (out, err)
    # What this shows: the call raised at a poll inside its preparation, not
    # at its end. A call that polled only once it had prepared its samples
    # would raise after doing all that work (whose CPU time varies from run
    # to run by less than a quarter). The call polls every
    # WorkCall::POLL_INTERVAL (0.1 s) of the clock, so it announces itself
    # at its first poll and meets the signal at the next, after 0.1 to 0.2 s
    # of work (less on a loaded machine, where it gets less of the CPU),
    # while the preparation takes over a second of work here: room for a
    # CPU four times faster.
    assert result["raised"] < 0.75 * result["preparation"], result
