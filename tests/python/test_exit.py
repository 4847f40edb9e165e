"""A program that exits while the module's work runs in a daemon thread
ends with its own exit status: the module's exit hook stops the work
(rollouts with and without a progress callback, parallel searches, game
series, batch analysis, training) and waits for the calls in flight before
the interpreter finalizes, so that no thread of the module calls into an
exiting interpreter. Once the hook has run, work that would release the
interpreter lock is refused. Each program runs in a process of its own."""
import os
import subprocess
import sys
import textwrap

import pytest

import tamrel_core as tc

pytestmark = pytest.mark.process

NETWORKS = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "networks")

PROGRAM = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import tamrel_core as tc

    nets = sys.argv[2]
    plans = [f"{nets}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    hidden = [32, 40, 40, 40, 40]
    start = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    after = tc.possible_moves(start, 3, 1)[0]
    started = threading.Event()

    def progress(done, total):
        started.set()

    def rollout(threads, callback):
        r = tc.create_rollout_5nn(*plans, *hidden, n_trials=20000, truncation_depth=0, n_threads=threads)
        started.set()
        r.evaluate_board(after, start, progress if callback else None)

    def search():
        m = tc.create_multipy_5nn(*plans, *hidden, n_plies=3, parallel_evaluate=True, parallel_threads=4)
        while True:
            m.clear_cache()
            started.set()
            m.best_move_index(tc.possible_moves(start, 3, 1), start)

    def games():
        s = tc.GamePlanStrategy(*plans, *hidden)
        started.set()
        tc.play_games_5nn_vs_self(*plans, *hidden, n_games=10**7, n_threads=2)

    def batch():
        s = tc.GamePlanStrategy(*plans, *hidden)
        items = [(start, 1, tc.CubeOwner.CENTERED)] * 20000
        started.set()
        while True:  # the exit may also come between two calls
            tc.batch_evaluate_positions(items, s, n_threads=2)

    def training():
        boards = np.array([start] * 2000, np.int32)
        started.set()
        tc.supervised_train(boards, np.full((2000, 5), 0.5, np.float32), n_hidden=64, epochs=10**6)

    work = {
        "rollout on one thread": lambda: rollout(1, False),
        "rollout on the pool": lambda: rollout(4, False),
        "rollout with a progress callback": lambda: rollout(4, True),
        "rollout on one thread with a progress callback": lambda: rollout(1, True),
        "parallel search": search,
        "game series": games,
        "batch analysis": batch,
        "supervised training": training,
    }[sys.argv[3]]
    def thread():
        try:
            work()
        finally:
            print("the call returned into its thread", flush=True)

    threading.Thread(target=thread, daemon=True).start()
    started.wait(60)
    time.sleep(float(sys.argv[4]))
    sys.exit(3)
""")

WORK = ["rollout on one thread", "rollout on the pool", "rollout with a progress callback",
        "rollout on one thread with a progress callback", "parallel search", "game series", "batch analysis",
        "supervised training"]


def module_dir():
    return os.path.dirname(os.path.abspath(tc.__file__))


def test_exiting_while_work_runs_ends_with_the_programs_own_status():
    # Several exits of each kind, at different moments of the work, all
    # started at once.
    runs = [(work, delay) for work in WORK for delay in (0.05, 0.3, 0.6)]
    procs = [subprocess.Popen([sys.executable, "-c", PROGRAM, module_dir(), NETWORKS, work, str(delay)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for work, delay in runs]
    failures = []
    for (work, delay), p in zip(runs, procs):
        try:
            out, err = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            failures.append(f"{work} after {delay} s: still running after 120 s")
            continue
        # The stopped call never returns into its thread: an error raised
        # there would be reported as the interpreter finalizes, and Python
        # aborts if it stops the thread while it holds sys.stderr's lock.
        returned = "the call returned into its thread" in out
        if p.returncode != 3 or returned or any(sign in err for sign in ("Fatal Python error", "terminate called",
                                                                          "Sanitizer")):
            failures.append(f"{work} after {delay} s: status {p.returncode}\n{out}{err[-2000:]}")
    assert not failures, "\n\n".join(failures)


def test_a_program_without_work_in_flight_exits_as_before():
    program = "import sys; sys.path.insert(0, sys.argv[1]); import tamrel_core as tc; tc.possible_moves([0] * 26, 3, 1)"
    r = subprocess.run([sys.executable, "-c", program, module_dir()], capture_output=True, text=True, timeout=60)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


def test_exit_handlers_run_after_the_hook_are_served_and_other_threads_refused():
    # Exit handlers run last registered first: one registered before the
    # module was imported runs after the module's own hook, on the thread
    # that runs the exit handlers. Its calls are served (on the pool too);
    # a call from any other thread is refused.
    program = textwrap.dedent("""
        import atexit, sys, tempfile, threading
        sys.path.insert(0, sys.argv[1])
        START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]

        def late():
            import tamrel_core as tc
            print(tc.play_games_pubeval(10, 1).n_games, tc.play_games_pubeval(12, n_threads=4).n_games)
            print(tc.encode_boards_batch([START]).shape)
            nets = sys.argv[2]
            plans = [f"{nets}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
            m = tc.create_multipy_5nn(*plans, 32, 40, 40, 40, 40, n_plies=2, parallel_evaluate=True,
                                      parallel_threads=4)
            print(m.best_move_index(tc.possible_moves(START, 3, 1), START) >= 0)
            # Training too, the trainer that keeps the interpreter lock included.
            print(tc.td_train(n_games=3, n_hidden=4, benchmark_interval=10, models_dir=tempfile.mkdtemp()).games_played)

            def other():
                try:
                    tc.encode_boards_batch([START])
                except RuntimeError as e:
                    print("refused:", e)
            t = threading.Thread(target=other)
            t.start()
            t.join()

        atexit.register(late)
        import tamrel_core
    """)
    r = subprocess.run([sys.executable, "-c", program, module_dir(), NETWORKS], capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    lines = [line for line in r.stdout.splitlines() if not line.startswith("Game ")]  # the trainer's progress
    assert lines == ["10 12", "(1, 244)", "True", "3", "refused: work stopped: the process is exiting"]


def test_the_programs_of_the_tests_run_with_buffered_standard_streams():
    # As a user's program runs: an abort on a buffered stream's lock at exit
    # shows only there (conftest.py clears PYTHONUNBUFFERED).
    program = "import sys; print(type(sys.stdout.buffer).__name__, type(sys.stderr.buffer).__name__)"
    r = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert r.stdout.split() == ["BufferedWriter", "BufferedWriter"], r.stderr
