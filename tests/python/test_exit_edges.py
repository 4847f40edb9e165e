"""The exit and fork cases around the module's exit hook: work served at
exit reports progress; short work in progress when the hook runs is served
and waited for; loads, saves, constructors and a rollout strategy's
setters answer at exit on every thread; a call waiting on the caller's own code (a paused progress
callable) never keeps the program from exiting; a child forked inside an
exit handler, or one that narrows its CPU mask, starts afresh. Each program
runs in a process of its own, with a timeout that turns a hang into a
failure."""
import os
import subprocess
import sys
import textwrap

import pytest

import tamrel_core as tc
from call_watch import STOP_WITHIN
from cpus import available_cpus

pytestmark = pytest.mark.process

NETWORKS = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "networks")
BAD_ENDINGS = ("Fatal Python error", "terminate called", "Sanitizer", "Segmentation fault")

PRELUDE = textwrap.dedent("""
    import atexit, os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    NETS = sys.argv[2]
    PLANS = [f"{NETS}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    HIDDEN = [32, 40, 40, 40, 40]
    START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
""")


def module_dir():
    return os.path.dirname(os.path.abspath(tc.__file__))


def command(program, *args):
    return [sys.executable, "-c", PRELUDE + textwrap.dedent(program), module_dir(), NETWORKS, *map(str, args)]


def run(program, *args, timeout=90):
    try:
        return subprocess.run(command(program, *args), capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s")


def test_a_rollout_served_at_exit_reports_its_progress():
    # An exit handler registered before the import runs after the module's
    # hook, on the exit thread: its rollout is served, progress included.
    r = run("""
        def late():
            after = tc.possible_moves(START, 3, 1)[0]
            reports = []
            for threads in (1, 3):
                ro = tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=72, truncation_depth=2, n_threads=threads)
                got = ro.evaluate_board(after, START, lambda done, total: reports.append((done, total)))
                print(threads, max(reports) == (72, 72), "equity" in got)
                reports.clear()

        atexit.register(late)
        import tamrel_core as tc
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["1 True True", "3 True True"]


def test_loads_saves_and_constructors_answer_at_exit_on_other_threads(tmp_path, bearoff_db_file):
    # After the hook, on a thread other than the exit thread: each of these
    # answers as at any other time; long work there is still refused. (The
    # program imported NumPy before the exit, so that the batch of arrays
    # meets the exit rule rather than the refusal of a NumPy interface not
    # loaded: test_exit_rule.py.)
    r = run("""
        import numpy
        out, db_file = sys.argv[3], sys.argv[4]
        net = f"{NETS}/single.weights"

        def other():
            n = tc.NeuralNetwork(128, 196)
            print("load_weights", n.load_weights(net))
            print("save_weights", n.save_weights(f"{out}/n.weights"))
            db = tc.BearoffDB()
            print("BearoffDB.load", db.load(db_file), db.is_loaded())
            print("BearoffDB.save", db.save(f"{out}/copy.db"))
            print("NNStrategy", tc.NNStrategy(net, 128) is not None)
            print("GamePlanStrategy", tc.GamePlanStrategy(*PLANS, *HIDDEN) is not None)
            print("create_multipy_5nn", tc.create_multipy_5nn(*PLANS, *HIDDEN, n_plies=1) is not None)
            # A dice table of several blocks, built with the lock held.
            print("create_rollout_5nn", tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=10000) is not None)
            d = tc.evaluate_cube_decision(START, 1, tc.CubeOwner.CENTERED, *PLANS, *HIDDEN)
            print("evaluate_cube_decision", "should_double" in d)
            try:
                tc.encode_boards_batch([START])
            except RuntimeError as e:
                print("long work:", e)
            # The base class's evaluation of a one-ply strategy is short
            # work; of a search, alone or inside a bearoff wrapper, long
            # work (it keeps the lock all the same).
            one_ply = tc.GamePlanStrategy(*PLANS, *HIDDEN)
            print("one ply through Strategy.evaluate_board",
                  len(tc.Strategy.evaluate_board(one_ply, tc.possible_moves(START, 3, 1)[0], START)))
            search = tc.create_multipy_5nn(*PLANS, *HIDDEN, n_plies=5)
            for s in (search, tc.BearoffStrategy(search, db)):
                try:
                    tc.Strategy.evaluate_board(s, tc.possible_moves(START, 3, 1)[0], START)
                except RuntimeError as e:
                    print(type(s).__name__, "through Strategy.evaluate_board:", e)

        def late():
            t = threading.Thread(target=other)
            t.start()
            t.join()

        atexit.register(late)
        import tamrel_core as tc
    """, tmp_path, bearoff_db_file)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "load_weights True", "save_weights True", "BearoffDB.load True True", "BearoffDB.save True",
        "NNStrategy True", "GamePlanStrategy True", "create_multipy_5nn True", "create_rollout_5nn True",
        "evaluate_cube_decision True",
        "long work: work stopped: the process is exiting", "one ply through Strategy.evaluate_board 2",
        "MultiPlyStrategy through Strategy.evaluate_board: work stopped: the process is exiting",
        "BearoffStrategy through Strategy.evaluate_board: work stopped: the process is exiting"]


def test_short_work_in_progress_when_the_hook_runs_is_served_and_waited_for():
    # A daemon thread generates a bearoff database (short work, a quarter of
    # a second without the lock) while the main thread exits. The hook lets
    # it finish and waits for it; the call then never returns into Python,
    # so the database is never published (the tables are built, but put in
    # place with the lock held, on the way back). An exit handler that runs
    # after the hook finds the thread's CPU clock standing still: the work
    # has ended, and the thread is left. A hook that did not wait would let
    # the interpreter finalize while the thread still works.
    r = run("""
        sys.path.insert(0, sys.argv[3])
        from call_watch import run, wait_inside

        def late():
            clock = time.pthread_getcpuclockid(t.ident)
            used = time.clock_gettime(clock)
            time.sleep(0.1)
            still = time.clock_gettime(clock) - used < 0.001
            print("after the hook", db.is_loaded(), "still", still, flush=True)

        atexit.register(late)
        import tamrel_core as tc
        db = tc.BearoffDB()
        t = threading.Thread(target=run, args=(db.generate,), daemon=True)
        t.start()
        wait_inside(t.ident)
        atexit.register(lambda: print("before the hook", db.is_loaded(), flush=True))
        sys.exit(3)
    """, os.path.dirname(os.path.abspath(__file__)))
    assert r.returncode == 3 and not any(sign in r.stderr for sign in BAD_ENDINGS), r.stderr
    assert r.stdout.splitlines() == ["before the hook False", "after the hook False still True"]


SETTERS_AT_EXIT = """
    # After the hook, on a thread other than the exit thread: the setters of
    # a free rollout strategy answer as at any time (short work), its
    # rollouts are long work and refused; the same setters on a strategy
    # that a daemon thread's call holds (paused in its progress callable)
    # stop waiting within a slice, and so does the exit thread's own call
    # (the exit left that holder behind: it never lets go).
    def other():
        for name, call in SETTERS.items():
            print(name, outcome(call, free), flush=True)
        print("seed", free.config().seed, flush=True)
        print("evaluate_board", outcome(lambda s: s.evaluate_board(after, START), free), flush=True)
        for name, call in SETTERS.items():
            began = time.monotonic()
            said = outcome(call, held)
            print(name, "held", time.monotonic() - began, said, flush=True)

    def late():
        t = threading.Thread(target=other)
        t.start()
        t.join()
        began = time.monotonic()
        said = outcome(SETTERS["set_seed"], held)
        print("exit thread set_seed held", time.monotonic() - began, said, flush=True)

    atexit.register(late)
    import tamrel_core as tc

    def outcome(call, s):
        try:
            return f"returned {call(s)}"
        except RuntimeError as e:
            return str(e)

    def rollout():
        return tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=72, truncation_depth=2, n_threads=1)

    after = tc.possible_moves(START, 3, 1)[0]
    db = tc.BearoffDB()
    SETTERS = {
        "set_seed": lambda s: s.set_seed(7),
        "set_move_filter": lambda s: s.set_move_filter(tc.PubEval()),
        "clear_internal_caches": lambda s: s.clear_internal_caches(),
        "rollout_set_bearoff_db": lambda s: tc.rollout_set_bearoff_db(s, db),
        "rollout_set_bearoff_db(None)": lambda s: tc.rollout_set_bearoff_db(s, None),
    }
    free, held = rollout(), rollout()
    holding = threading.Event()

    def progress(done, total):
        holding.set()
        threading.Event().wait()  # paused for good

    threading.Thread(target=held.evaluate_board, args=(after, START, progress), daemon=True).start()
    assert holding.wait(60)
"""


def test_setters_of_a_rollout_strategy_answer_at_exit_on_other_threads():
    r = run(SETTERS_AT_EXIT)
    assert r.returncode == 0 and not any(sign in r.stderr for sign in BAD_ENDINGS), r.stderr
    lines = r.stdout.splitlines()
    setters = ["set_seed", "set_move_filter", "clear_internal_caches", "rollout_set_bearoff_db",
               "rollout_set_bearoff_db(None)"]
    stopped = "work stopped: the process is exiting"
    assert lines[:7] == [f"{name} returned None" for name in setters] + [
        "seed 7", f"evaluate_board {stopped}"], r.stdout
    held = [line.split(" ", 3) for line in lines[7:-1]]
    assert [(name, word, said) for name, word, _, said in held] == [(name, "held", stopped) for name in setters], \
        r.stdout
    exit_thread = lines[-1].split(" ", 5)
    assert exit_thread[:4] + exit_thread[5:] == ["exit", "thread", "set_seed", "held", stopped], r.stdout
    # Within a slice of the wait, not at once nor never: a margin for a
    # loaded machine.
    waits = [float(waited) for _, _, waited, _ in held] + [float(exit_thread[4])]
    assert all(waited <= STOP_WITHIN for waited in waits), r.stdout


WAITING_CALLABLE = """
    # A daemon thread's rollout whose progress callable waits: on an event
    # that is never set (a pause button), or 150 ms at every report (a slow
    # display). The main thread exits meanwhile.
    import tamrel_core as tc
    how, threads, delay = sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
    after = tc.possible_moves(START, 3, 1)[0]
    paused, resume = threading.Event(), threading.Event()

    def progress(done, total):
        paused.set()
        if how == "pause":
            resume.wait()
        else:
            time.sleep(0.15)

    def work():
        r = tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=2000, truncation_depth=2, n_threads=threads)
        r.evaluate_board(after, START, progress)

    threading.Thread(target=work, daemon=True).start()
    paused.wait(60)
    time.sleep(delay)
    sys.exit(3)
"""


def test_a_call_waiting_in_its_progress_callable_never_keeps_the_program_from_exiting():
    runs = [(how, threads, delay) for how in ("pause", "sleep") for threads in (1, 3) for delay in (0.0, 0.2)]
    procs = [subprocess.Popen(command(WAITING_CALLABLE, *run_), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for run_ in runs]
    failures = []
    for run_, p in zip(runs, procs):
        try:
            _, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
            failures.append(f"{run_}: still running after 60 s")
            continue
        if p.returncode != 3 or any(sign in err for sign in BAD_ENDINGS):
            failures.append(f"{run_}: status {p.returncode}\n{err[-2000:]}")
    assert not failures, "\n\n".join(failures)


def test_a_child_forked_inside_an_exit_handler_serves_its_own_threads():
    r = run("""
        def late():
            pid = os.fork()
            if pid:
                _, status = os.waitpid(pid, 0)
                print("child status", os.waitstatus_to_exitcode(status), flush=True)
                return
            result = []

            def work():
                after = tc.possible_moves(START, 3, 1)[0]
                ro = tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=72, truncation_depth=2, n_threads=2)
                result.append("equity" in ro.evaluate_board(after, START))

            t = threading.Thread(target=work)
            t.start()
            t.join()
            print("child", result, flush=True)
            os._exit(0)

        atexit.register(late)
        import tamrel_core as tc
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["child [True]", "child status 0"]


def test_a_child_that_narrows_its_mask_builds_a_pool_for_its_own_cpus():
    if available_cpus() < 2:
        pytest.skip("needs a mask of two or more CPUs to narrow")
    # The parent's pool and CPU count exist before the fork; the child
    # narrows its mask to one CPU before its first parallel call.
    r = run("""
        import tamrel_core as tc
        after = tc.possible_moves(START, 3, 1)[0]
        ro = tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=72, truncation_depth=2, n_threads=4)
        parent = ro.evaluate_board(after, START)
        pid = os.fork()
        if pid == 0:
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            child = ro.evaluate_board(after, START)
            # The child's threads: itself and a pool of one worker.
            print(len(os.listdir("/proc/self/task")), child == parent, flush=True)
            os._exit(0)
        _, status = os.waitpid(pid, 0)
        print("child status", os.waitstatus_to_exitcode(status))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["2 True", "child status 0"]
