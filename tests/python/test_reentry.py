"""A rollout strategy that a call holds is closed to the caller's code that
call runs: its progress callable (on the calling thread and on the pool's
threads), a signal handler run by its polls, and every call nested under
those, at any depth and on any thread. Each of its methods called there is
refused at once with the strategy's own error, whatever the holder is doing
(building its table of dice, running trials, reporting); reset_cancel,
is_cancelled and config() stay open (and cancel: test_rollout.py cancels
from a callable). The holder then completes
as it would have alone, and every strategy is usable afterwards. Each
program runs in a process of its own, with a timeout: a crash, a hang (a
thread waiting for the call that waits for it) or a fatal error fails the
test, naming the calls begun and not ended."""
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
BAD_ENDINGS = ("Fatal Python error", "terminate called", "Sanitizer", "Segmentation fault")

# The calls on a held strategy that must be refused, by the names the
# programs print; the setters first, since a setter that gets through frees
# what the holder is using.
CALLS = ["set_seed", "set_move_filter", "clear_internal_caches", "rollout_set_bearoff_db",
         "rollout_set_bearoff_db(None)", "evaluate_board", "rollout_position", "cubeful_evaluate_board",
         "cube_decision", "Strategy.evaluate_board", "BearoffStrategy.evaluate_board", "cubeful_equity_nply"]

PRELUDE = textwrap.dedent("""
    import signal, sys, threading
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import tamrel_core as tc
    from call_watch import from_the_call, inside_run, run

    NETS = sys.argv[3]
    PLANS = [f"{NETS}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    HIDDEN = [32, 40, 40, 40, 40]
    START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    AFTER = tc.possible_moves(START, 3, 1)[0]
    REFUSAL = "A rollout strategy cannot be used from inside its own rollout"
    db = tc.BearoffDB()
    lines = threading.Lock()

    def rollout(n_trials, n_threads):
        return tc.create_rollout_5nn(*PLANS, *HIDDEN, n_trials=n_trials, truncation_depth=2, n_threads=n_threads)

    def say(*words):
        # One write per line: threads report at once.
        with lines:
            sys.stdout.write(" ".join(map(str, words)) + "\\n")
            sys.stdout.flush()

    def calls_on(s):
        return {
            "set_seed": lambda: s.set_seed(5),
            "set_move_filter": lambda: s.set_move_filter(tc.PubEval()),
            "clear_internal_caches": lambda: s.clear_internal_caches(),
            "rollout_set_bearoff_db": lambda: tc.rollout_set_bearoff_db(s, db),
            "rollout_set_bearoff_db(None)": lambda: tc.rollout_set_bearoff_db(s, None),
            "evaluate_board": lambda: s.evaluate_board(AFTER, START),
            "rollout_position": lambda: s.rollout_position(AFTER),
            "cubeful_evaluate_board": lambda: s.cubeful_evaluate_board(AFTER, START, 1, tc.CubeOwner.CENTERED),
            "cube_decision": lambda: s.cube_decision(START, 1, tc.CubeOwner.CENTERED),
            "Strategy.evaluate_board": lambda: tc.Strategy.evaluate_board(s, AFTER, START),
            # Not a bear-off: the wrapper asks the strategy.
            "BearoffStrategy.evaluate_board": lambda: tc.Strategy.evaluate_board(tc.BearoffStrategy(s, db), AFTER,
                                                                                 START),
            # The strategy as the leaves of a search.
            "cubeful_equity_nply": lambda: tc.cubeful_equity_nply(START, tc.CubeOwner.CENTERED, s, n_plies=1),
        }

    def attempt(where, held):
        # Every call on every held strategy, each begun and ended on lines of
        # its own, so that a crash or a hang names its call.
        for label, s in held.items():
            s.reset_cancel()
            say(where, label, "open", s.is_cancelled() is False and s.config().n_trials > 0)
            for name, call in calls_on(s).items():
                say("begin", where, label, name)
                try:
                    call()
                    outcome = "returned"
                except Exception as e:
                    outcome = "refused" if type(e) is RuntimeError and str(e) == REFUSAL else f"{type(e).__name__}:{e}"
                say(where, label, name, outcome)
""")


def unfinished(out):
    """The calls a program began and did not end."""
    lines = out.splitlines()
    ended = {tuple(line.split(" ", 3)[:3]) for line in lines if not line.startswith("begin ")}
    return [line[len("begin "):] for line in lines
            if line.startswith("begin ") and tuple(line.split(" ", 3)[1:4]) not in ended]


def judged(program, *args, timeout=60):
    """The lines a program printed; a crash, a hang or an error fails the
    test, naming the calls begun and not ended."""
    command = [sys.executable, "-c", PRELUDE + textwrap.dedent(program), os.path.dirname(os.path.abspath(tc.__file__)),
               HERE, NETWORKS, *map(str, args)]
    try:
        r = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        r = e  # failed below, away from the exception's long text
    if isinstance(r, subprocess.TimeoutExpired):
        out = r.stdout.decode(errors="replace") if isinstance(r.stdout, bytes) else (r.stdout or "")
        pytest.fail(f"hang: still running after {timeout} s; calls begun and not ended: {unfinished(out)}\n"
                    f"{out[-1500:]}")
    if r.returncode < 0:
        pytest.fail(f"crash: {signal.Signals(-r.returncode).name}; calls begun and not ended: "
                    f"{unfinished(r.stdout)}\n{r.stderr[-1500:]}")
    fatal = [sign for sign in BAD_ENDINGS if sign in r.stderr]
    assert r.returncode == 0 and not fatal, f"status {r.returncode} {fatal}\n{r.stdout[-1500:]}\n{r.stderr[-2000:]}"
    return r.stdout.splitlines()


def refusals(lines, where, labels):
    """What went wrong in the calls made from `where` on the strategies
    `labels`: every call refused, the open ones answering."""
    seen = {tuple(line.split(" ", 3)[:3]): line.split(" ", 3)[3] for line in lines
            if not line.startswith("begin ") and len(line.split(" ", 3)) == 4}
    wrong = []
    for label in labels:
        opened = seen.get((where, label, "open"))
        if opened != "True":
            wrong.append(f"{where} on {label}: reset_cancel, is_cancelled or config(): {opened}")
        wrong += [f"{where} on {label}: {name}: {seen.get((where, label, name), 'not made')}"
                  for name in CALLS if seen.get((where, label, name)) != "refused"]
    return wrong


def field(lines, word):
    return [line.split()[1:] for line in lines if line.split()[0] == word]


CHAIN = """
    # Rollouts nested through the caller's code. Level 0 runs on the main
    # thread and reaches level 1 from its progress callable or from a
    # SIGALRM handler its polls run; each deeper level is reached from the
    # callable of the one before. A level on several threads makes its call
    # from a report on a thread other than the main one, where it has such
    # threads, and holds its main thread's report until then. The innermost
    # level's caller code calls every held strategy, once from each kind of
    # thread it reports on.
    threads = [int(t) for t in sys.argv[4].split(",")]
    via = sys.argv[5]
    last = len(threads) - 1
    labels = "ABC"
    trials = [72] * len(threads)
    if via == "handler":
        trials[0] = 1000 * threads[0]  # past a few polls, for the timer
    strategies = [rollout(n, t) for n, t in zip(trials, threads)]
    results, fired, kinds = {}, [], set()
    reports = [[] for _ in threads]
    main = threading.get_ident()
    guard = threading.Lock()

    def held(level):
        return {labels[k]: strategies[k] for k in range(level + 1)}

    def progress_of(level):
        served = set()  # the kinds of thread whose reports were served
        other_began = threading.Event()
        many = threads[level] > 1  # the pool has a worker even on one CPU

        def progress(done, total):
            reports[level].append(done)
            if via == "handler" and level == 0:
                return
            kind = "main" if threading.get_ident() == main else "other"
            if kind == "other":
                other_began.set()
            with guard:
                if level == last:
                    serve = kind not in served
                else:
                    serve = not served and (kind == "other" or not many)
                if serve:
                    served.add(kind)
            if serve and level == last:
                kinds.add(kind)
                attempt(f"{labels[level]}:{kind}", held(level))
            elif serve:
                results[level + 1] = call(level + 1)
            if kind == "main" and many:
                other_began.wait(10)

        return progress

    def call(level):
        return strategies[level].evaluate_board(AFTER, START, progress_of(level))

    def handler(signum, frame):
        if fired or not inside_run(frame):
            return
        signal.setitimer(signal.ITIMER_REAL, 0)
        fired.append(len(reports[0]))
        if last == 0:
            kinds.add("main")
            attempt("A:handler", held(0))
        else:
            results[1] = call(1)

    if via == "handler":
        signal.signal(signal.SIGALRM, handler)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    results[0] = run(strategies[0].evaluate_board, AFTER, START, progress_of(0))
    signal.setitimer(signal.ITIMER_REAL, 0)
    say("kinds", *sorted(kinds))
    say("fired", *fired)
    # Each level's call answered as a strategy of its own does, and each
    # strategy still does.
    for level, s in enumerate(strategies):
        fresh = rollout(trials[level], threads[level]).evaluate_board(AFTER, START)
        say("same", labels[level], results.get(level) == fresh, s.evaluate_board(AFTER, START) == fresh)
"""

# Thread counts of the levels, comma-separated, and how level 0 reaches the
# next level (or, alone, makes the calls itself).
CHAINS = [
    ("1", "callable"), ("3", "callable"), ("1", "handler"), ("3", "handler"),
    # Before the mend: a crash on the thread that holds A, a deadlock on a
    # worker.
    ("1,1", "callable"), ("1,3", "callable"), ("3,1", "callable"), ("3,3", "callable"), ("1,3", "handler"),
    ("1,1,1", "callable"), ("3,1,3", "callable"),
]


def expected_kinds(threads, via):
    """The kinds of thread the innermost level's caller code runs on: level
    0 runs on the main thread, and so does a level reached from it by its
    handler or from a level that has only that thread. A rollout on several
    threads has one of the pool's besides, also on one CPU."""
    if len(threads) == 1 and via == "handler":
        return ["main"]
    on_main = True
    for k in range(1, len(threads)):
        on_main = on_main and ((k == 1 and via == "handler") or threads[k - 1] == 1)
    if not on_main:
        return ["other"]
    return ["main", "other"] if threads[-1] > 1 else ["main"]


@pytest.mark.parametrize("threads,via", CHAINS)
def test_caller_code_inside_a_rollout_is_refused_its_held_strategies(threads, via):
    lines = judged(CHAIN, threads, via)
    levels = threads.split(",")
    labels = "ABC"[:len(levels)]
    kinds = expected_kinds([int(t) for t in levels], via)
    assert field(lines, "kinds") == [kinds], "\n".join(lines)
    wrong = []
    for kind in kinds:
        where = f"{labels[-1]}:{'handler' if via == 'handler' and len(levels) == 1 else kind}"
        wrong += refusals(lines, where, labels)
    assert not wrong, "\n".join(wrong)
    if via == "handler":
        # The handler ran once the trials had begun.
        assert int(field(lines, "fired")[0][0]) > 0, "\n".join(lines)
    assert field(lines, "same") == [[label, "True", "True"] for label in labels], "\n".join(lines)


DICE = """
    # A rollout on the main thread asked for more trials, and longer ones,
    # than its table of dice holds builds the table first: about a second
    # (rows past the stratified moves draw from a generator seeded per row),
    # against a poll every tenth of a second. A SIGALRM handler that the
    # first poll runs calls every method of the strategy and then ends the
    # call by raising (the trials would take minutes).
    form, n_threads = sys.argv[4], int(sys.argv[5])
    r = rollout(72, n_threads)
    r.config().n_trials = 200000
    r.config().truncation_depth = 119
    reports, fired = [], []

    class Enough(Exception):
        pass

    def handler(signum, frame):
        if not inside_run(frame):
            return
        signal.setitimer(signal.ITIMER_REAL, 0)
        fired.append(len(reports))
        attempt("R:handler", {"R": r})
        raise Enough()

    def progress(done, total):
        reports.append(done)

    fn, args, kwargs = {
        "evaluate_board": (r.evaluate_board, (AFTER, START, progress), {}),
        "Strategy.evaluate_board": (tc.Strategy.evaluate_board, (r, AFTER, START), {}),
        "cube_decision": (r.cube_decision, (START, 1, tc.CubeOwner.CENTERED), {"progress": progress}),
    }[form]
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    try:
        run(fn, *args, **kwargs)
        say("ended", "returned")
    except Enough as e:
        say("ended", "by-the-handler" if from_the_call(e, (handler,)) else "elsewhere")
    signal.setitimer(signal.ITIMER_REAL, 0)
    say("fired", *fired)
    # The strategy answers as a fresh one: nothing the handler asked for
    # took effect.
    r.config().n_trials = 72
    r.config().truncation_depth = 2
    say("same", r.evaluate_board(AFTER, START) == rollout(72, n_threads).evaluate_board(AFTER, START))
"""


@pytest.mark.parametrize("form", ["evaluate_board", "Strategy.evaluate_board", "cube_decision"])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_a_signal_handler_is_refused_the_strategy_while_its_rollout_builds_the_dice(form, n_threads):
    lines = judged(DICE, form, n_threads)
    assert not refusals(lines, "R:handler", "R"), "\n".join(refusals(lines, "R:handler", "R"))
    # No trial had reported when the handler ran.
    assert field(lines, "fired") == [["0"]], "\n".join(lines)
    assert field(lines, "ended") == [["by-the-handler"]], "\n".join(lines)
    assert field(lines, "same") == [["True"]], "\n".join(lines)
