"""Every probability a rollout reports is a probability: each in [0, 1] on
every road to it (a rollout strategy's own calls, the strategy interface, a
bearoff wrapper and the searches over it, the one-call cube rollout),
cubeless and cubeful, with and without the bearoff database, variance
reduction on and off, on one thread and on four. Variance reduction
subtracts a luck that nothing bounds, so near a certain result a mean can
pass 0 or 1: the rollout reports the bound and keeps its equity and errors
as the trials estimate them, and supervised_train takes its probabilities
as targets."""
import json
import os

import numpy as np
import pytest

import tamrel_core as tc

NETS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples",
                    "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
CENTRED = tc.CubeOwner.CENTERED

# Post-move boards of one to four checkers a side, drawn at random. Before
# the rollouts held their probabilities, every road below reported a mean
# past 0 or 1 on at least one of them (variance-reduced rollouts of 36 trials
# of the committed networks), with the database and without, on one thread
# and on four; the search of two plies on the last two.
ENDINGS = [
    [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0],
    [0, 0, 0, 0, 1, -1, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0],
    [0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, -1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0],
    [0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 1, 0, 0, 0, 0],
    [0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 1, 0, 0, 0, 0, 0, 0],
]
# A search of two plies rolls out every reply to every roll: on these few.
SEARCHED = ENDINGS[-2:]


@pytest.fixture(scope="module")
def committed():
    """The five committed game-plan networks: paths, then hidden sizes."""
    with open(os.path.join(NETS, "networks.json")) as f:
        plan = json.load(f)["gameplan"]
    return [os.path.join(NETS, plan["files"][p]) for p in PLANS], [plan["n_hidden"][p] for p in PLANS]


def rollout(committed, db, n_trials=36, **settings):
    paths, hidden = committed
    ro = tc.create_rollout_5nn(*paths, *hidden, n_trials=n_trials, truncation_depth=0, seed=5, **settings)
    if db is not None:
        tc.rollout_set_bearoff_db(ro, db)
    return ro


def roads(ro, board, committed, db, settings):
    """The probabilities every road reports for `board` (post-move) and its
    flip (pre-roll), by road."""
    pre = tc.flip_board(board)
    match = dict(away1=3, away2=5)
    found = {
        "evaluate_board": ro.evaluate_board(board, board)["probs"],
        "rollout_position": ro.rollout_position(board).mean_probs,
        "Strategy.evaluate_board": tc.Strategy.evaluate_board(ro, board, board)["probs"],
        "cubeful_evaluate_board": ro.cubeful_evaluate_board(board, board, owner=CENTRED)["probs"],
        "cubeful_evaluate_board, match": ro.cubeful_evaluate_board(board, board, owner=CENTRED, **match)["probs"],
        "cube_decision": ro.cube_decision(pre, owner=CENTRED)["probs"],
        "cube_decision, match": ro.cube_decision(pre, owner=CENTRED, **match)["probs"],
        # Other cube states play other cube actions inside the trials.
        "cube_decision, cube 2 owned, capped at 4": ro.cube_decision(pre, 2, owner=tc.CubeOwner.PLAYER,
                                                                     max_cube_value=4)["probs"],
        "cube_decision, the Crawford game": ro.cube_decision(pre, owner=CENTRED, away1=1, away2=5,
                                                             is_crawford=True)["probs"],
        "cubeful_evaluate_board, cube 4 the opponent's, match": ro.cubeful_evaluate_board(
            board, board, 4, owner=tc.CubeOwner.OPPONENT, **match)["probs"],
        "cubeful_probs_and_equity_nply, 1 ply": tc.cubeful_probs_and_equity_nply(pre, CENTRED, ro,
                                                                                 n_plies=1)["probs"],
    }
    if board in SEARCHED:
        found["cubeful_probs_nply, 2 plies"] = tc.cubeful_probs_nply(pre, CENTRED, ro, n_plies=2)
    if db is not None:
        found["BearoffStrategy.evaluate_board"] = tc.BearoffStrategy(ro, db).evaluate_board(board, board)["probs"]
    else:
        paths, hidden = committed
        nets = {**{f"{p}_weights": w for p, w in zip(PLANS, paths)},
                **{f"n_hidden_{p}": h for p, h in zip(PLANS, hidden)}}
        found["cube_decision_rollout"] = tc.cube_decision_rollout(pre, 1, CENTRED, **nets, n_trials=36,
                                                                  truncation_depth=0, seed=5, **settings)["probs"]
    # Batches of trials until a target error no rollout reaches: two.
    config = ro.config()
    config.target_se, config.max_batches = 1e-9, 2
    found["cube_decision, batched"] = ro.cube_decision(pre, owner=CENTRED)["probs"]
    config.target_se = 0.0
    return found


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("vr", [True, False], ids=["vr", "no vr"])
@pytest.mark.parametrize("with_db", [True, False], ids=["database", "no database"])
def test_every_probability_of_every_rollout_road_lies_between_0_and_1(committed, bearoff_db, with_db, vr, threads):
    db = bearoff_db if with_db else None
    settings = dict(enable_vr=vr, n_threads=threads)
    outside, held = [], 0
    for board in ENDINGS:
        ro = rollout(committed, db, **settings)
        for road, probs in roads(ro, board, committed, db, settings).items():
            if not all(0.0 <= p <= 1.0 for p in probs):
                outside.append((road, board, probs))
        r = ro.evaluate_board(board, board)
        held += abs(r["equity"] - tc.cubeless_equity(r["probs"])) > 1e-6
    assert not outside, f"{len(outside)} outside [0, 1], the first: {outside[0]}"
    # The equity stays the trials' estimate: beyond its probabilities' value
    # where variance reduction carried a mean past a bound (the positions
    # still meet the fault), and their value exactly where nothing was
    # subtracted.
    assert held > 0 if vr else held == 0


# Two endings whose result is all but certain: the side that moved wins
# all but about 26 games in 100,000, and loses all but about 3, its exact
# win chances (both sides playing for the win, worked out by a plain
# recursion over the 21 rolls, which takes seconds) 0.9997380 and 0.0000286.
# With variance reduction the mean win chance came out at 1.0000325 (with
# the database, 1296 trials) and at -0.0000015 (without, 36 trials).
NEARLY_WON = [0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, -1, -3, 0, 0, -2, 0, 0, 0, 0, 0]
NEARLY_LOST = [0, 0, 1, 2, 0, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0]


@pytest.mark.parametrize("board, with_db, n_trials, exact_win, equity", [
    (NEARLY_WON, True, 1296, 0.9997380, 1.0000650),
    (NEARLY_LOST, False, 36, 0.0000286, -1.0000030),
])
def test_a_mean_past_a_bound_is_reported_as_the_bound_and_trains(committed, bearoff_db, tmp_path, capfd, board,
                                                                 with_db, n_trials, exact_win, equity):
    ro = rollout(committed, bearoff_db if with_db else None, n_trials, n_threads=1)
    r = ro.rollout_position(board)
    # The bound, within the rollout's error of the exact chance; no gammons
    # where each side has borne off.
    assert r.mean_probs == [round(exact_win), 0, 0, 0, 0]
    assert abs(r.mean_probs[0] - exact_win) < 3 * r.prob_std_errors[0]
    # The equity as the trials estimate it, beyond what a probability gives.
    assert r.equity == pytest.approx(equity, abs=5e-8) and abs(r.equity) > 1
    fit = tc.supervised_train(np.array([board], np.int32), np.array([r.mean_probs], np.float32), n_hidden=4,
                              epochs=1, save_path=str(tmp_path / "w"))
    assert fit["epochs"] == 1
    capfd.readouterr()
