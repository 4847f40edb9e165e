"""Inputs no game can have are refused with ValueError before any work
wherever a position or a cube is analysed: boards with more than 15
checkers of a side or none on either side or a negative count on a bar,
match scores that are neither
money (both 0) nor a match of 1 to 25 points, cube values below 1 in money
play as in a match, efficiency overrides above 1, and NaN or infinite
benchmark errors and rollout equities. The encoders and feature functions
still take any counts, and the functions that give such a score a meaning
of their own keep it."""
import math
import re

import numpy as np
import pytest

import tamrel_core as tc
from play_nets import five_kwargs, plan_nets
from random_play import START, make_board

C = tc.CubeOwner.CENTERED
CONTACT = tc.possible_moves(START, 3, 1)[0]
CROWDED = make_board(own={6: 16}, opp={19: 15})    # a sixteenth checker of the mover
CROWDED_OPP = make_board(own={6: 15}, opp={19: 15}, opp_bar=1)
EMPTY = [0] * 26
NEGATIVE_OPP_BAR = [-1] + START[1:]
NEGATIVE_OWN_BAR = START[:25] + [-1]
TOO_MANY = "has more than 15 checkers on a side"
NONE = "has no checkers on either side"
SCORE_RULE = r"away1 and away2 must both be 0 \(money\) or both between 1 and 25, got "
OVERRIDE_RULE = r"cube_x_override must be at most 1 \(negative to compute it from the position\), got "


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    return plan_nets(tmp_path_factory.mktemp("impossible_five"), "plan", 5, 900)


@pytest.fixture(scope="module")
def pair(tmp_path_factory):
    return plan_nets(tmp_path_factory.mktemp("impossible_pair"), "pair", 17, 930)


@pytest.fixture(scope="module")
def five_strategy(five):
    return tc.GamePlanStrategy(*five[0], *five[1])


@pytest.fixture(scope="module")
def search(five):
    return tc.create_multipy_5nn(*five[0], *five[1], n_plies=2)


@pytest.fixture(scope="module")
def rollout(five):
    return tc.create_rollout_5nn(*five[0], *five[1], n_trials=4, truncation_depth=1, n_threads=2)


@pytest.fixture(scope="module")
def calls(five, pair, five_strategy, search, rollout):
    """Every analysis of a pre-roll or post-move board, by name, as a
    function of (board, keyword overrides of the cube state)."""
    fk = five_kwargs(five)
    pk = dict(weight_paths=pair[0], hidden_sizes=pair[1])
    quick = dict(n_trials=4, truncation_depth=1, n_threads=2)
    return {
        "evaluate_cube_decision": lambda b, **k: tc.evaluate_cube_decision(b, **fk, **k),
        "evaluate_cube_decision_pair": lambda b, **k: tc.evaluate_cube_decision_pair(b, **pk, **k),
        "evaluate_cube_decision_unified": lambda b, **k: tc.evaluate_cube_decision_unified(
            b, strategy_type="pair", **pk, **k),
        "cube_decision_nply": lambda b, **k: tc.cube_decision_nply(b, **fk, **k),
        "cube_decision_nply details": lambda b, **k: tc.cube_decision_nply(b, incl_2ply_details=True, **fk, **k),
        "cube_decision_nply_pair": lambda b, **k: tc.cube_decision_nply_pair(b, **pk, **k),
        "cube_decision_nply_unified details": lambda b, **k: tc.cube_decision_nply_unified(
            b, strategy_type="pair", incl_2ply_details=True, **pk, **k),
        "cube_decision_rollout": lambda b, **k: tc.cube_decision_rollout(b, **fk, **quick, **k),
        "RolloutStrategy.cube_decision": lambda b, **k: rollout.cube_decision(b, owner=C, **k),
        "RolloutStrategy.cubeful_evaluate_board": lambda b, **k: rollout.cubeful_evaluate_board(b, [], owner=C, **k),
    }


CUBE_CALLS = ["evaluate_cube_decision", "evaluate_cube_decision_pair", "evaluate_cube_decision_unified",
              "cube_decision_nply", "cube_decision_nply details", "cube_decision_nply_pair",
              "cube_decision_nply_unified details", "cube_decision_rollout", "RolloutStrategy.cube_decision",
              "RolloutStrategy.cubeful_evaluate_board"]


# --- Positions ----------------------------------------------------------------


def board_calls(five, search, rollout, five_strategy, calls, out_dir):
    moves = tc.possible_moves(START, 3, 1)
    scenario_set = tc.ScenarioSet()

    def decision(b):
        return [{"board": b, "dice": [3, 1], "candidates": moves[:2], "rollout_equities": [0.1, 0.0]}]

    return {
        **{name: (lambda b, name=name: calls[name](b)) for name in CUBE_CALLS},
        "MultiPlyStrategy.evaluate_board": lambda b: search.evaluate_board(b, START),
        "MultiPlyStrategy.evaluate_board (pre-move)": lambda b: search.evaluate_board(CONTACT, b),
        "MultiPlyStrategy.best_move_index": lambda b: search.best_move_index([moves[0], b], START),
        "MultiPlyStrategy.best_move_index (pre-move)": lambda b: search.best_move_index(moves[:2], b),
        "cubeful_equity_nply": lambda b: tc.cubeful_equity_nply(b, C, five_strategy),
        "cubeful_probs_nply": lambda b: tc.cubeful_probs_nply(b, C, search),
        "cubeful_probs_and_equity_nply": lambda b: tc.cubeful_probs_and_equity_nply(b, C, search),
        "RolloutStrategy.rollout_position": lambda b: rollout.rollout_position(b),
        "RolloutStrategy.evaluate_board": lambda b: rollout.evaluate_board(b, []),
        "ScenarioSet.add": lambda b: scenario_set.add(b, 3, 1, [], []),
        "make_scenario": lambda b: tc.make_scenario(b, 3, 1, [], []),
        "score_benchmark_pr_1ply": lambda b: tc.score_benchmark_pr_1ply(decision(b), *five[0], *five[1]),
        "supervised_train": lambda b: tc.supervised_train(np.array([START, b]), np.full((2, 5), 0.5), n_hidden=2,
                                                          epochs=1),
        "td_train_tirvo": lambda b: tc.td_train_tirvo(n_games=0, n_hidden=2, models_dir=str(out_dir), start_board=b,
                                                      bench_boards=[], bench_targets=[]),
        "batch_evaluate_positions": lambda b: tc.batch_evaluate_positions([(b, 1, C)], five_strategy),
        "batch_evaluate_post_move": lambda b: tc.batch_evaluate_post_move([(b, C)], search),
        "batch_checker_play": lambda b: tc.batch_checker_play(
            [{"board": b, "die1": 3, "die2": 1, "cube_value": 1, "cube_owner": C}], five_strategy, search),
    }


BOARD_CALL_NAMES = CUBE_CALLS + [
    "MultiPlyStrategy.evaluate_board", "MultiPlyStrategy.evaluate_board (pre-move)", "MultiPlyStrategy.best_move_index",
    "MultiPlyStrategy.best_move_index (pre-move)", "cubeful_equity_nply", "cubeful_probs_nply",
    "cubeful_probs_and_equity_nply", "RolloutStrategy.rollout_position", "RolloutStrategy.evaluate_board",
    "ScenarioSet.add", "make_scenario", "score_benchmark_pr_1ply", "supervised_train", "td_train_tirvo",
    "batch_evaluate_positions", "batch_evaluate_post_move", "batch_checker_play"]


@pytest.mark.parametrize("name", BOARD_CALL_NAMES)
@pytest.mark.parametrize("board, rule", [(CROWDED, TOO_MANY), (CROWDED_OPP, TOO_MANY), (EMPTY, NONE),
                                         (NEGATIVE_OPP_BAR, "has a negative bar count: index 0 holds -1$"),
                                         (NEGATIVE_OWN_BAR, "has a negative bar count: index 25 holds -1$")],
                         ids=["mover 16", "opponent 16", "empty", "opponent's bar -1", "own bar -1"])
def test_positions_no_game_can_have_are_refused(five, search, rollout, five_strategy, calls, tmp_path, name, board,
                                                rule):
    with pytest.raises(ValueError, match=rule):
        board_calls(five, search, rollout, five_strategy, calls, tmp_path)[name](board)
    assert list(tmp_path.iterdir()) == []


def test_the_empty_board_is_refused_by_rollouts_and_cube_decisions_alike(five, rollout, bearoff_db):
    # Analysed, it would get two contradicting answers: a rollout with the
    # database says the mover has won a gammon, the cube decision of the
    # same board that he has lost.
    tc.rollout_set_bearoff_db(rollout, bearoff_db)
    try:
        for call in (lambda: rollout.evaluate_board(EMPTY, []),
                     lambda: tc.evaluate_cube_decision(EMPTY, bearoff_db=bearoff_db, **five_kwargs(five))):
            with pytest.raises(ValueError, match=NONE):
                call()
    finally:
        tc.rollout_set_bearoff_db(rollout, None)


def test_finished_games_are_still_analysed(rollout, search):
    # One side without checkers is a game that has ended: answered as before.
    won = make_board(opp={20: 15})
    assert rollout.evaluate_board(won, [])["equity"] == 2.0
    assert search.evaluate_board(won, START)["probs"] == [1.0, 1.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("board", [CROWDED, CROWDED_OPP, EMPTY, [15] * 26, NEGATIVE_OPP_BAR, NEGATIVE_OWN_BAR])
def test_encoders_and_features_take_any_counts(board):
    assert len(tc.compute_tesauro_inputs(board)) == 196
    assert len(tc.compute_extended_contact_inputs(board)) == 244
    assert tc.encode_boards_batch(np.array([board]), 196).shape == (1, 196)
    tc.classify_game_plan(board)
    tc.classify_game_plans_batch(np.array([board]))
    tc.pip_counts(board)
    tc.flip_board(board)
    tc.timing_feature(board)
    tc.mobility_feature(board)


# --- Match scores ---------------------------------------------------------------

BAD_SCORES = [(-1, -1), (0, 5), (5, 0), (26, 26), (100, 100), (2**31 - 1, 2**31 - 1)]


@pytest.mark.parametrize("name", CUBE_CALLS)
@pytest.mark.parametrize("away1, away2", BAD_SCORES)
def test_scores_no_match_can_have_are_refused(calls, name, away1, away2):
    with pytest.raises(ValueError, match=f"^{SCORE_RULE}{away1} and {away2}$"):
        calls[name](START, away1=away1, away2=away2)


@pytest.mark.parametrize("away1, away2", BAD_SCORES)
def test_the_one_ply_decision_and_the_conversion_refuse_them_too(away1, away2):
    probs = [0.7, 0.2, 0.01, 0.05, 0.001]
    with pytest.raises(ValueError, match=f"^{SCORE_RULE}{away1} and {away2}$"):
        tc.cube_decision_1ply(probs, 1, C, 0.68, away1, away2)
    with pytest.raises(ValueError, match=f"^{SCORE_RULE}{away1} and {away2}$"):
        tc.cl2cf(probs, 1, C, 0.68, away1, away2)
    # The bounds are scores of a match: analysed, with a double/pass value
    # of their own and finite equities, and a conversion of the match's own
    # (at 25-away/25-away close to money's, but not money's).
    money = tc.cl2cf(probs, 1, C, 0.68)
    for a1, a2 in [(1, 1), (25, 25), (1, 25), (25, 1)]:
        d = tc.cube_decision_1ply(probs, 1, C, 0.68, a1, a2)
        assert d.equity_dp != 0.0 and math.isfinite(d.equity_nd)
        assert math.isfinite(tc.cl2cf(probs, 1, C, 0.68, a1, a2))
    assert tc.cl2cf(probs, 1, C, 0.68, 25, 25) not in (0.0, money)


@pytest.mark.parametrize("name", ["cube_decision_nply", "RolloutStrategy.cube_decision"])
def test_scores_of_a_match_are_analysed(calls, name):
    for a1, a2 in [(1, 1), (25, 25), (2, 25)]:
        d = calls[name](START, away1=a1, away2=a2)
        assert math.isfinite(d["equity_nd"]) and d["equity_dp"] != 0.0


def test_cubeful_values_keep_the_meaning_their_functions_give_a_score(five_strategy, search):
    money = tc.cubeful_equity_nply(START, C, five_strategy, n_plies=1)
    # The equity function evaluates a money game when either value is below 1.
    for a1, a2 in [(0, 5), (5, 0), (-1, -1), (-3, 30)]:
        assert tc.cubeful_equity_nply(START, C, five_strategy, n_plies=1, away1=a1, away2=a2) == money
    # The probability functions raise negative values to 0 and pass a lone 0 on.
    money_probs = tc.cubeful_probs_nply(START, C, search, n_plies=1)
    assert tc.cubeful_probs_nply(START, C, search, n_plies=1, away1=-2, away2=-1) == money_probs
    tc.cubeful_probs_nply(START, C, search, n_plies=1, away1=3, away2=0)
    # Anything else beyond the match equity table is refused by all of them.
    for a1, a2 in [(26, 26), (3, 100), (2**31 - 1, 2**31 - 1), (0, 26)]:
        for fn, s in [(tc.cubeful_probs_nply, search), (tc.cubeful_probs_and_equity_nply, search)]:
            with pytest.raises(ValueError, match=f"^{SCORE_RULE}{a1} and {a2}$"):
                fn(START, C, s, n_plies=1, away1=a1, away2=a2)
        if a1 >= 1 and a2 >= 1:
            with pytest.raises(ValueError, match=f"^{SCORE_RULE}{a1} and {a2}$"):
                tc.cubeful_equity_nply(START, C, five_strategy, n_plies=1, away1=a1, away2=a2)
    # The match equity table keeps its own rules.
    assert tc.get_met(30, 40) == tc.get_met(25, 25) and tc.get_met(0, 5) == 1.0


# --- Cube values ----------------------------------------------------------------


@pytest.mark.parametrize("name", CUBE_CALLS)
@pytest.mark.parametrize("cube_value", [0, -1, -2, -(2**31)])
@pytest.mark.parametrize("match", [False, True])
def test_cube_values_below_one_are_refused_in_money_play_as_in_a_match(calls, name, cube_value, match):
    score = dict(away1=5, away2=3) if match else {}
    with pytest.raises(ValueError, match=f"^cube_value must be at least 1, got {cube_value}$"):
        calls[name](START, cube_value=cube_value, **score)


@pytest.mark.parametrize("cube_value", [0, -1, -(2**31)])
def test_the_one_ply_and_cubeful_functions_refuse_them_too(five_strategy, search, cube_value):
    message = f"^cube_value must be at least 1, got {cube_value}$"
    for call in (lambda: tc.cube_decision_1ply([0.6, 0.1, 0, 0.1, 0], cube_value),
                 lambda: tc.cl2cf([0.6, 0.1, 0, 0.1, 0], cube_value, C, 0.68),
                 lambda: tc.cubeful_equity_nply(START, C, five_strategy, n_plies=1, cube_value=cube_value),
                 lambda: tc.cubeful_probs_nply(START, C, search, n_plies=1, cube_value=cube_value),
                 lambda: tc.cubeful_probs_and_equity_nply(START, C, search, n_plies=1, cube_value=cube_value)):
        with pytest.raises(ValueError, match=message):
            call()


# --- Efficiency overrides -------------------------------------------------------


@pytest.mark.parametrize("name", CUBE_CALLS)
@pytest.mark.parametrize("override, shown", [(1.001, "1.001"), (1e30, "1e+30"), (float("inf"), "inf")])
def test_efficiency_overrides_above_one_are_refused(calls, name, override, shown):
    with pytest.raises(ValueError, match=f"^{OVERRIDE_RULE}{re.escape(shown)}$"):
        calls[name](START, cube_x_override=override)


@pytest.mark.parametrize("name", CUBE_CALLS)
def test_a_negative_override_minus_infinity_included_has_it_computed(calls, name):
    computed = calls[name](START)
    for x in (-1e30, -float("inf")):
        assert calls[name](START, cube_x_override=x) == computed, x


def test_efficiency_overrides_up_to_one_and_the_computed_one(calls):
    decide = calls["evaluate_cube_decision"]
    computed = decide(START)
    # A negative override, and NaN, have the efficiency computed.
    assert decide(START, cube_x_override=-0.5) == computed
    assert decide(START, cube_x_override=float("nan")) == computed
    assert decide(START, cube_x_override=-1e30) == computed
    for x in (0.0, 0.5, 1.0):
        d = decide(START, cube_x_override=x)
        assert d["cube_x"] == x and abs(d["equity_nd"]) < 3.0


# --- Benchmark and rating values ------------------------------------------------


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_benchmark_errors_are_refused_where_the_scenario_is_added(bad):
    moves = [tc.flip_board(m) for m in tc.possible_moves(START, 3, 1)[:2]]
    s = tc.ScenarioSet()
    s.add(START, 3, 1, moves, [0.0, 0.1])
    with pytest.raises(ValueError, match=r"^Scenario ranked_errors must hold finite numbers, got -?(nan|inf) at index 1$"):
        s.add(START, 3, 1, moves, [0.0, bad])
    assert len(s) == 1
    with pytest.raises(ValueError, match="ranked_errors must hold finite numbers"):
        tc.make_scenario(START, 3, 1, moves, [bad, 0.1, 0.2])


@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_rollout_equities_are_refused_where_the_decision_is_converted(five, bad):
    moves = tc.possible_moves(START, 3, 1)
    good = {"board": START, "dice": [3, 1], "candidates": moves[:2], "rollout_equities": [0.1, 0.0]}
    bad_decision = {**good, "rollout_equities": [0.1, bad]}
    for pr in (lambda d: tc.score_benchmark_pr_1ply(d, *five[0], *five[1]),
               lambda d: tc.score_benchmark_pr_nply(d, *five[0], *five[1])):
        with pytest.raises(ValueError, match=r"^Decision 1: Decision rollout_equities must hold finite numbers"):
            pr([good, bad_decision])
        r = pr([good])
        assert math.isfinite(r["overall_pr"]) and r["total_decisions"] == 1
