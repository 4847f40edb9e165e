"""RolloutStrategy from Python: exact answers, the same result on one and on
several threads, progress reports (from pool threads, with the interpreter
lock taken only for the call), cancellation from a callback and from another
thread, exceptions raised by a callback, concurrent callers, and the bearoff
attachment."""
import sys
import threading
import time

import pytest

import tamrel_core as tc
from bearoff_exact import DatabasePlay
from error_texts import assert_dice_table_refusal
from lockcheck import ticks_during
from play_nets import random_nets, rollout_maker, zero_nets
from random_play import START, make_board

KEYS = ["probs", "equity", "std_error", "prob_std_errors", "scalar_vr_equity", "scalar_vr_se"]


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    return random_nets(tmp_path_factory.mktemp("rollout_nets"), 5, 3, 500)


@pytest.fixture
def make(five):
    return rollout_maker(five, n_threads=2)


CONTACT = tc.possible_moves(START, 3, 1)[0]
# The mover has one checker on its 1-point, the opponent (on roll) two on its
# 6-point: only 3-3, 4-4, 5-5 and 6-6 win for the opponent, so the mover's
# equity is 28/36 - 4/36 = 7/9.
DECIDED = make_board(own={1: 1}, opp={19: 2})
# A race the mover wins, by a gammon unless the opponent brings three checkers
# home and bears one off in time; every game ends within a few rolls.
GAMMON_RACE = make_board(own={5: 3, 6: 3}, opp={19: 6, 20: 6, 14: 3})


def equity_of(p):
    return 2 * p[0] - 1 + p[1] + p[2] - p[3] - p[4]


# --- exact answers --------------------------------------------------------------


@pytest.mark.parametrize(
    "board, equity, probs",
    [
        (make_board(opp={20: 15}), 2.0, [1, 1, 0, 0, 0]),
        (make_board(opp={20: 1}), 1.0, [1, 0, 0, 0, 0]),
        (make_board(opp={20: 14, 3: 1}), 3.0, [1, 1, 1, 0, 0]),
    ],
)
def test_finished_game_is_exact_without_progress_even_when_cancelled(make, board, equity, probs):
    s = make()
    s.cancel()
    calls = []
    d = s.evaluate_board(board, board, progress=lambda *a: calls.append(a))
    assert list(d) == KEYS
    assert d["equity"] == equity and d["scalar_vr_equity"] == equity
    assert d["probs"] == probs
    assert d["std_error"] == 0.0 and d["prob_std_errors"] == [0.0] * 5
    assert calls == []


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("vr", [False, True])
def test_bear_off_decided_by_the_first_roll(make, threads, vr):
    r = make(n_trials=36, n_threads=threads, enable_vr=vr).rollout_position(DECIDED)
    assert r.equity == pytest.approx(7 / 9, abs=1e-12)
    assert r.std_error == pytest.approx(((1 - 49 / 81) / 36) ** 0.5, abs=1e-12)
    assert r.mean_probs[0] == pytest.approx(8 / 9, abs=1e-6)
    assert r.mean_probs[1:] == [0.0] * 4


def test_database_and_variance_reduction_give_the_exact_value(make, bearoff_db):
    s = make(n_trials=35)
    tc.rollout_set_bearoff_db(s, bearoff_db)
    r = s.rollout_position(DECIDED)
    assert r.equity == pytest.approx(7 / 9, abs=1e-6)
    assert r.std_error < 1e-6
    # Detaching brings the network's estimates (and their spread) back.
    tc.rollout_set_bearoff_db(s, None)
    assert s.rollout_position(DECIDED).std_error > 1e-3


# The side that has just moved has three checkers on its 6-point, the
# opponent (on roll) one on each of its points 1, 5 and 6 and two on its
# 3-point; neither can be gammoned.
THREE_AGAINST_FIVE = make_board(own={6: 3}, opp={24: 1, 20: 1, 19: 1, 22: 2})
# After the Crawford game's cube, which no one may turn, the trials choose
# their moves for the cube, yet the best move is still the likeliest win.
CRAWFORD = dict(owner=tc.CubeOwner.CENTERED, away1=1, away2=3, is_crawford=True)


@pytest.fixture(scope="module")
def database_play(bearoff_db):
    return DatabasePlay(bearoff_db)


def rolled_out_equities(s, board, cubeful):
    """The cubeless equity of a rollout, and with `cubeful` (the Crawford
    game's cube) its cubeful equity from the same trials too."""
    if not cubeful:
        return [s.rollout_position(board).equity]
    d = s.cubeful_evaluate_board(board, [], **CRAWFORD)
    return [d["equity"], d["cubeful_equity"]]


@pytest.mark.parametrize("cubeful", [False, True])
@pytest.mark.parametrize("n_trials", [35, 36, 144, 145])
def test_a_bear_off_rolls_out_to_the_databases_exact_value(make, bearoff_db, database_play, n_trials, cubeful):
    # Variance reduction skips the first ply of a multiple of 36 trials
    # (their first rolls are balanced); the database plays it all the same.
    exact = database_play.equity(THREE_AGAINST_FIVE)
    s = make(n_trials=n_trials, truncation_depth=0)
    tc.rollout_set_bearoff_db(s, bearoff_db)
    for e in rolled_out_equities(s, THREE_AGAINST_FIVE, cubeful):
        assert e == pytest.approx(exact, abs=2e-3)


@pytest.mark.parametrize("cubeful", [False, True])
@pytest.mark.parametrize("vr", [False, True])
@pytest.mark.parametrize("plies, n_trials", [(1, 36), (2, 1296)])
def test_every_move_of_a_bear_off_is_the_databases(make, bearoff_db, database_play, plies, n_trials, vr, cubeful):
    # Trials as long as the plies whose rolls the trial count balances: the
    # mean is the value of the database's moves on every roll, exactly.
    exact = database_play.equity(THREE_AGAINST_FIVE, plies)
    s = make(n_trials=n_trials, truncation_depth=plies, enable_vr=vr)
    tc.rollout_set_bearoff_db(s, bearoff_db)
    assert rolled_out_equities(s, THREE_AGAINST_FIVE, cubeful)[0] == pytest.approx(exact, abs=1e-6)


# A bear-in: the side on roll (the opponent of this post-move board's side)
# still has checkers on its 7- and 8-points, the other side bears off, with
# the pips even. Networks that rate every unfinished position a sure loss
# for the side that moved play the first legal move; the database's best
# bear-off is worth far more.
BEAR_IN = tc.flip_board(make_board(own={1: 1, 2: 2, 3: 2, 4: 2, 7: 1, 8: 1}, opp={19: 2, 20: 2, 21: 1, 22: 2, 23: 1}))


# The cube states a bear-in is rolled out at: none (cubeless), and cubeful
# for money and at match scores, owned cubes, the Crawford game and a cap.
BEAR_IN_CUBES = {
    "cubeless": None,
    "money, centred cube": dict(cube_value=1, owner=tc.CubeOwner.CENTERED),
    "money, cube of 2 owned by the side that moved, capped at 4":
        dict(cube_value=2, owner=tc.CubeOwner.PLAYER, max_cube_value=4),
    "3-away/5-away, cube of 4 owned by the side on roll": dict(cube_value=4, owner=tc.CubeOwner.OPPONENT, away1=3,
                                                               away2=5),
    "Crawford game, 1-away/4-away": dict(cube_value=1, owner=tc.CubeOwner.CENTERED, away1=1, away2=4,
                                         is_crawford=True),
}


@pytest.mark.parametrize("cube", list(BEAR_IN_CUBES))
@pytest.mark.parametrize("n_trials, plies", [(37, 1), (288, 4), (1296, 2)])
def test_a_bear_in_rolls_out_alike_with_variance_reduction_and_without(tmp_path_factory, bearoff_db, n_trials, plies,
                                                                      cube):
    # Variance reduction never changes the mean: the side bearing in plays
    # the same move whether or not that step ran at the ply (it does not at
    # the first ply of 1296 trials, nor at late odd plies from 288 on, nor
    # anywhere without it), the one the step chooses with the database.
    nets = zero_nets(tmp_path_factory.mktemp("losing_nets"), 5, outcome=(0, 0, 0, 0, 0))
    rolled = {}
    for vr in (True, False):
        s = tc.create_rollout_5nn(*nets, 3, 3, 3, 3, 3, n_trials=n_trials, truncation_depth=plies, enable_vr=vr,
                                  n_threads=2)
        tc.rollout_set_bearoff_db(s, bearoff_db)
        if BEAR_IN_CUBES[cube] is None:
            r = s.rollout_position(BEAR_IN)
            rolled[vr] = (r.equity, r.std_error)
        else:
            d = s.cubeful_evaluate_board(BEAR_IN, [], **BEAR_IN_CUBES[cube])
            rolled[vr] = (d["cubeful_equity"], d["cubeful_se"])
    (on, on_se), (off, off_se) = rolled[True], rolled[False]
    assert abs(on - off) <= 4 * (on_se ** 2 + off_se ** 2) ** 0.5 + 1e-6, (
        f"{on:.4f} +- {on_se:.4f} with variance reduction, {off:.4f} +- {off_se:.4f} without")


def test_whole_outcome_counts_without_variance_reduction(make):
    n = 36
    d = make(n_trials=n, truncation_depth=0, enable_vr=False, n_threads=4).evaluate_board(GAMMON_RACE, [])
    for p in d["probs"]:
        assert abs(p * n - round(p * n)) < 1e-4
    assert 0 < d["probs"][1] < 1  # both single and gammon wins occur
    assert d["equity"] == pytest.approx(equity_of(d["probs"]), abs=1e-5)


# --- threads ----------------------------------------------------------------------


def test_same_seed_same_result_on_one_and_four_threads(make):
    one = make(n_trials=72, n_threads=1).evaluate_board(CONTACT, [])
    four = make(n_trials=72, n_threads=4).evaluate_board(CONTACT, [])
    assert one == four
    other = make(n_trials=72, n_threads=4, seed=43).evaluate_board(CONTACT, [])
    assert other != four


def test_set_seed_and_config_changes_take_effect(make):
    s = make(n_trials=36)
    base = s.evaluate_board(CONTACT, [])
    s.set_seed(7)
    assert s.config().seed == 7
    assert s.evaluate_board(CONTACT, []) == make(n_trials=36, seed=7).evaluate_board(CONTACT, [])
    s.config().n_trials = 72
    assert s.config().n_trials == 72
    assert s.evaluate_board(CONTACT, []) == make(n_trials=72, seed=7).evaluate_board(CONTACT, [])
    s.set_seed(42)
    s.config().n_trials = 36
    assert s.evaluate_board(CONTACT, []) == base
    with pytest.raises(TypeError):
        s.set_seed(-1)


@pytest.mark.parametrize("n_trials", [0, -1])
def test_no_trials_is_refused(make, n_trials):
    s = make()
    s.config().n_trials = n_trials
    with pytest.raises(ValueError, match="n_trials must be at least 1"):
        s.evaluate_board(CONTACT, [])


# A count raised through the config after the factory built its table: the
# rollout's own table of dice could never fit, and every kind of rollout says
# so before allocating it; the strategy keeps working at a sound count.
ROLLOUT_CALLS = {
    "rollout_position": ({}, lambda s: s.rollout_position(CONTACT)),
    "evaluate_board": ({}, lambda s: s.evaluate_board(CONTACT, [])),
    "cube_decision": ({}, lambda s: s.cube_decision(CONTACT, owner=tc.CubeOwner.CENTERED)),
    "cube_decision in batches": ({"target_se": 1e-9, "max_batches": 2},
                                 lambda s: s.cube_decision(CONTACT, owner=tc.CubeOwner.CENTERED)),
}


@pytest.mark.parametrize("settings, call", ROLLOUT_CALLS.values(), ids=ROLLOUT_CALLS.keys())
@pytest.mark.parametrize("n_trials", [10**9, 2**31 - 1])
def test_trial_count_beyond_memory_is_refused_with_its_table_size(make, settings, call, n_trials):
    s = make(n_trials=4, truncation_depth=2)
    for name, value in settings.items():
        setattr(s.config(), name, value)
    call(s)
    s.config().n_trials = n_trials
    with pytest.raises(ValueError) as info:
        call(s)
    assert_dice_table_refusal(info, n_trials, moves=12)
    s.config().n_trials = 4
    call(s)


def test_absurd_trial_length_is_refused(make):
    s = make()
    s.config().truncation_depth = 2**31 - 1
    with pytest.raises(ValueError, match="truncation_depth"):
        s.rollout_position(CONTACT)


# --- progress -----------------------------------------------------------------------


def test_serial_progress_in_order(make):
    calls = []
    make(n_trials=36, n_threads=1, truncation_depth=1).evaluate_board(CONTACT, [], progress=lambda *a: calls.append(a))
    assert calls == [(i, 36) for i in range(1, 37)]


def test_parallel_progress_counts(make):
    calls = []
    make(n_trials=1000, n_threads=4, truncation_depth=1, enable_vr=False).evaluate_board(
        CONTACT, [], lambda *a: calls.append(a)
    )
    expected = [d for d in range(8, 1001, 8) if d % 10 <= 7 or d >= 1000]
    assert sorted(calls) == [(d, 1000) for d in expected]


def test_progress_that_raises_stops_the_rollout(make):
    s = make(n_trials=400, n_threads=4, truncation_depth=2)
    calls = []

    def report(done, total):
        calls.append(done)
        if len(calls) == 3:
            raise KeyError("stop here")

    with pytest.raises(KeyError, match="stop here"):
        s.evaluate_board(CONTACT, [], progress=report)
    assert len(calls) == 3  # never called again after it raised
    # The callback's error wins over a cancellation it requested.
    with pytest.raises(ZeroDivisionError):
        s.evaluate_board(CONTACT, [], progress=lambda d, t: (s.cancel(), 1 / 0))
    s.reset_cancel()
    assert list(s.evaluate_board(CONTACT, [])) == KEYS


def test_progress_that_is_not_callable(make):
    with pytest.raises(TypeError):
        make(n_trials=8, n_threads=1).evaluate_board(CONTACT, [], progress=5)


def test_progress_may_not_reenter_its_strategy(make):
    s = make(n_trials=16)
    with pytest.raises(RuntimeError, match="inside its own rollout"):
        s.evaluate_board(CONTACT, [], progress=lambda d, t: s.rollout_position(CONTACT))
    assert list(s.evaluate_board(CONTACT, [])) == KEYS


# --- cancellation -------------------------------------------------------------------


def test_cancel_flag_round_trip(make):
    s = make()
    assert s.is_cancelled() is False
    s.cancel()
    assert s.is_cancelled() is True
    with pytest.raises(tc.RolloutCancelled, match="^Rollout cancelled$"):
        s.evaluate_board(CONTACT, [])
    try:
        s.rollout_position(CONTACT)
    except RuntimeError:
        pytest.fail("RolloutCancelled must not be a RuntimeError")
    except tc.RolloutCancelled:
        pass
    s.reset_cancel()
    assert s.is_cancelled() is False
    assert list(s.evaluate_board(CONTACT, [])) == KEYS


def test_cancel_from_the_first_report(make):
    s = make(n_trials=200, truncation_depth=3)
    with pytest.raises(tc.RolloutCancelled):
        s.evaluate_board(CONTACT, [], progress=lambda d, t: s.cancel())
    s.reset_cancel()
    s.evaluate_board(CONTACT, [])


def test_one_thread_ignores_the_flag(make):
    s = make(n_trials=8, n_threads=1)
    s.cancel()
    assert list(s.evaluate_board(CONTACT, [])) == KEYS


def test_cancel_from_another_thread(make):
    s = make(n_trials=20000, truncation_depth=3, n_threads=2)
    started = threading.Event()
    outcome = {}

    def run():
        try:
            s.evaluate_board(CONTACT, [], progress=lambda d, t: started.set())
            outcome["result"] = "finished"
        except tc.RolloutCancelled as e:
            outcome["result"] = str(e)

    t = threading.Thread(target=run)
    t.start()
    assert started.wait(60)
    s.cancel()
    t.join(60)
    assert not t.is_alive()
    assert outcome["result"] == "Rollout cancelled"


def test_cancel_and_reset_at_once_never_give_part_of_the_trials(make):
    # Another thread cancels and at once resets, over and over, while
    # rollouts, cube decisions (plain and batched) and cubeful values run on
    # two threads: each call raises RolloutCancelled or gives exactly the
    # result of all its trials, never statistics of the trials done so far.
    C = tc.CubeOwner.CENTERED
    calls = {
        "evaluate_board": lambda s: s.evaluate_board(CONTACT, []),
        "cube_decision": lambda s: s.cube_decision(START, owner=C),
        "cubeful_evaluate_board": lambda s: s.cubeful_evaluate_board(CONTACT, [], owner=C, away1=3, away2=5),
    }

    def strategy(batched):
        s = make(n_trials=24, truncation_depth=2)
        if batched:
            s.config().target_se = 1e-9  # never met: every batch runs
            s.config().max_batches = 3
        return s

    for batched in (False, True):
        s = strategy(batched)
        expected = {name: call(strategy(batched)) for name, call in calls.items()}
        stop = threading.Event()

        def toggle():
            # Bursts of pairs with pauses between them, so that calls both
            # meet the flag and run clear of it.
            while not stop.is_set():
                burst_end = time.perf_counter() + 0.003
                while time.perf_counter() < burst_end:
                    s.cancel()
                    s.reset_cancel()
                time.sleep(0.003)

        toggler = threading.Thread(target=toggle)
        interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-4)  # the calls get the interpreter lock back soon
        toggler.start()
        outcomes = {"same": 0, "cancelled": 0, "other": []}
        try:
            for i in range(45):
                name = list(calls)[i % len(calls)]
                try:
                    got = calls[name](s)
                except tc.RolloutCancelled:
                    outcomes["cancelled"] += 1
                    continue
                if got == expected[name]:
                    outcomes["same"] += 1
                else:
                    outcomes["other"].append(name)
        finally:
            stop.set()
            toggler.join()
            sys.setswitchinterval(interval)
        assert outcomes["other"] == [], outcomes


# --- concurrency ----------------------------------------------------------------------


def test_rollouts_run_without_the_interpreter_lock(make):
    # Long enough on a fast machine to tell a released lock from a held one.
    s = make(n_trials=1200, truncation_depth=4, n_threads=1)
    for call in (lambda: s.evaluate_board(CONTACT, []), lambda: s.rollout_position(CONTACT)):
        ticks, seconds = ticks_during(call)
        assert seconds > 0.2, "the rollout was too short to tell"
        assert len(ticks) > 20


def test_concurrent_callers_wait_their_turn(make):
    s = make(n_trials=96, truncation_depth=4, n_threads=2)
    expected = s.evaluate_board(CONTACT, [])
    results = [None] * 4
    counts = [0] * 4

    def run(i):
        def report(d, t):
            counts[i] += 1

        results[i] = s.evaluate_board(CONTACT, [], progress=report)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert all(not t.is_alive() for t in threads)
    assert results == [expected] * 4
    assert all(c > 0 for c in counts)


# --- setters ----------------------------------------------------------------------------


def test_bearoff_attachment_and_its_refusals(make, bearoff_db):
    # (That the strategy keeps the database alive is tested with the other
    # ways of attaching one, in test_bearoff_strategy.py.)
    s = make(n_trials=8)
    tc.rollout_set_bearoff_db(s, bearoff_db)
    tc.rollout_set_bearoff_db(s, None)
    with pytest.raises(TypeError):
        tc.rollout_set_bearoff_db(None, bearoff_db)
    with pytest.raises(TypeError):
        tc.rollout_set_bearoff_db(tc.PubEval(), bearoff_db)


def test_move_filter_and_cache_clearing(make, five):
    s = make(n_trials=8, decision_ply=1)
    s.set_move_filter(tc.PubEval())
    s.set_move_filter(tc.PubEval(tc.PubEvalWeights.LISTNET))
    with pytest.raises(TypeError):
        s.set_move_filter(tc.GamePlanStrategy(*five, 3, 3, 3, 3, 3))
    with pytest.raises(TypeError):
        s.set_move_filter(None)
    s.clear_internal_caches()
    assert list(s.evaluate_board(CONTACT, [])) == KEYS


def test_pre_move_board_is_not_checked(make):
    s = make(n_trials=8)
    a = s.evaluate_board(CONTACT, [])
    assert s.evaluate_board(CONTACT, [1, 2, 3]) == a
    assert s.evaluate_board(CONTACT, START) == a
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        s.evaluate_board(CONTACT[:25], [])


def test_result_object_and_dict_agree(make):
    s = make(n_trials=36)
    r = s.rollout_position(CONTACT)
    d = s.evaluate_board(CONTACT, [])
    assert [r.equity, r.std_error, r.mean_probs, r.prob_std_errors, r.scalar_vr_equity, r.scalar_vr_se] == [
        d[k] for k in KEYS[1:2] + KEYS[2:3] + KEYS[0:1] + KEYS[3:]
    ]
    assert r.mean_probs is not r.mean_probs  # a new list each read
    with pytest.raises(AttributeError):
        r.equity = 0.0
    assert r.equity == pytest.approx(equity_of(r.mean_probs), abs=1e-5)
    assert r.scalar_vr_equity == r.equity
