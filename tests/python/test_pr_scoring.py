"""Performance-rating scoring from Python: totals per plan worked out by hand
for a strategy that plays the first legal move (all-zero networks), the
result dict, the decision conversion and its refusals."""
import pytest

import tamrel_core as tc
from error_texts import assert_board_length_error
from play_nets import random_nets, zero_nets
from random_play import START

PLANS = ["purerace", "racing", "attacking", "priming", "anchoring"]
RACE = [0, 0, 0, 0, 5, 5, 5] + [0] * 12 + [-5, -5, -5, 0, 0, 0, 0]


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    d = tmp_path_factory.mktemp("pr")
    return {"zero": zero_nets(d, 5), "random": random_nets(d, 5, 4, 60)}


def pr_1ply(decisions, paths, **kw):
    return tc.score_benchmark_pr_1ply(decisions, *paths, 3, 3, 3, 3, 3, **kw)


def first_move(board, d1, d2):
    return tc.possible_moves(board, d1, d2)[0]


def other_moves(board, d1, d2, k):
    return tc.possible_moves(board, d1, d2)[1 : 1 + k]


def test_hand_worked_totals_per_plan(nets):
    contact = tc.classify_game_plan(START)
    assert contact in PLANS[1:] and tc.classify_game_plan(RACE) == "purerace"
    o31 = other_moves(START, 3, 1, 2)
    decisions = [
        # The chosen (first) move is the best: error 0, not an error decision.
        {"board": START, "dice": [3, 1], "candidates": [first_move(START, 3, 1)] + o31,
         "rollout_equities": [0.1, -0.05, 0.02]},
        # 0.3 - 0.1; a third die value is ignored.
        {"board": START, "dice": [6, 5, 4], "candidates": other_moves(START, 6, 5, 1) + [first_move(START, 6, 5)],
         "rollout_equities": [0.3, 0.1]},
        # Not a candidate: best - worst = 0.2 - (-0.1), counted outside.
        {"board": START, "dice": (4, 2), "candidates": other_moves(START, 4, 2, 2), "rollout_equities": [0.2, -0.1]},
        # One candidate: skipped.
        {"board": RACE, "dice": [2, 1], "candidates": [first_move(RACE, 2, 1)], "rollout_equities": [0.4]},
        # Pure race, 0.45 - 0.40, given as key-value pairs.
        [("board", RACE), ("dice", [2, 1]), ("candidates", [first_move(RACE, 2, 1)] + other_moves(RACE, 2, 1, 1)),
         ("rollout_equities", [0.40, 0.45]), ("ignored", None)],
    ]
    r = pr_1ply(decisions, nets["zero"], n_threads=2)
    assert list(r) == ["overall_pr", "total_decisions", "total_error", "n_outside", "n_skipped", "per_plan_pr",
                       "per_plan_n", "per_plan_n_with_error"]
    assert r["total_decisions"] == 4
    assert r["n_skipped"] == 1 and r["n_outside"] == 1
    assert r["total_error"] == pytest.approx(0.55, abs=1e-12)
    assert r["overall_pr"] == pytest.approx(0.55 / 4 * 500)
    for key in ("per_plan_pr", "per_plan_n", "per_plan_n_with_error"):
        assert list(r[key]) == PLANS
    expected_n = {p: 0 for p in PLANS} | {contact: 3, "purerace": 1}
    expected_err = {p: 0 for p in PLANS} | {contact: 2, "purerace": 1}
    assert r["per_plan_n"] == expected_n
    assert r["per_plan_n_with_error"] == expected_err
    assert r["per_plan_pr"][contact] == pytest.approx(0.5 / 3 * 500)
    assert r["per_plan_pr"]["purerace"] == pytest.approx(0.05 * 500)
    assert all(r["per_plan_pr"][p] == 0.0 for p in PLANS if p not in (contact, "purerace"))


def test_ten_decisions_with_a_total_error_of_two_tenths_rate_ten(nets):
    cands = [first_move(START, 5, 2)] + other_moves(START, 5, 2, 1)
    decisions = [{"board": START, "dice": [5, 2], "candidates": cands, "rollout_equities": [0.48, 0.5]}] * 10
    r = pr_1ply(decisions, nets["zero"])
    assert r["overall_pr"] == pytest.approx(10.0)


def test_empty_list(nets, tmp_path):
    r = pr_1ply([], nets["zero"])
    assert r == {"overall_pr": 0.0, "total_decisions": 0, "total_error": 0.0, "n_outside": 0, "n_skipped": 0,
                 "per_plan_pr": {p: 0.0 for p in PLANS}, "per_plan_n": {p: 0 for p in PLANS},
                 "per_plan_n_with_error": {p: 0 for p in PLANS}}
    # The weights are still loaded.
    with pytest.raises(RuntimeError, match="^Failed to load purerace weights: "):
        pr_1ply([], [str(tmp_path / "none.w")] + nets["zero"][1:])


def test_n_ply_with_every_move_kept_at_one_ply_agrees_with_one_ply(nets):
    import random

    from random_play import random_positions

    rng = random.Random(4)
    decisions = []
    for b in random_positions(150, seed=8):
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        moves = tc.possible_moves(b, d1, d2)
        decisions.append({"board": b, "dice": [d1, d2], "candidates": moves,
                          "rollout_equities": [rng.random() for _ in moves]})
    one = tc.score_benchmark_pr_1ply(decisions, *nets["random"], 4, 4, 4, 4, 4, n_threads=1)
    n = tc.score_benchmark_pr_nply(decisions, *nets["random"], 4, 4, 4, 4, 4, n_plies=1, filter_max_moves=100,
                                   filter_threshold=100.0, n_threads=3)
    assert one["total_decisions"] == n["total_decisions"] > 100
    assert n["n_outside"] == 0
    assert n["total_error"] == pytest.approx(one["total_error"], abs=1e-9)


def good(**change):
    d = {"board": START, "dice": [3, 1], "candidates": tc.possible_moves(START, 3, 1)[:2],
         "rollout_equities": [0.1, 0.0]}
    d.update(change)
    return d


@pytest.mark.parametrize(
    "decision, error, match",
    [
        (good(dice="ab"), RuntimeError, "^Unable to cast Python instance of type"),
        (good(dice=[3]), ValueError, "dice"),
        (good(dice=[0, 3]), ValueError, "dice"),
        (good(dice=[3, 7]), ValueError, "dice"),
        (good(rollout_equities=[0.1]), ValueError, "rollout equity"),
        ({"board": START, "dice": [3, 1], "candidates": []}, KeyError, "rollout_equities"),
        (5, TypeError, None),
    ],
)
def test_bad_decisions_are_refused_before_any_weights_file_is_read(tmp_path, decision, error, match):
    missing = [str(tmp_path / "none.w")] * 5
    with pytest.raises(error, match=match):
        tc.score_benchmark_pr_1ply([good(), decision], *missing)
    with pytest.raises(error, match=match):
        tc.score_benchmark_pr_nply([good(), decision], *missing)


@pytest.mark.parametrize("decision, length", [(good(candidates=[START[:25]]), 25), (good(board=START + [0]), 27)],
                         ids=["candidate", "board"])
def test_a_board_of_another_length_is_refused_before_any_weights_file_is_read(tmp_path, decision, length):
    missing = [str(tmp_path / "none.w")] * 5
    for score in (tc.score_benchmark_pr_1ply, tc.score_benchmark_pr_nply):
        with pytest.raises(RuntimeError) as info:
            score([good(), decision], *missing)
        assert_board_length_error(info, length)


def test_arguments_refused(nets):
    with pytest.raises(TypeError):
        tc.score_benchmark_pr_1ply((good(),), *nets["zero"])
    for kw in ({"filter_max_moves": 0}, {"filter_threshold": -0.01}):
        with pytest.raises(ValueError, match="^filter_"):
            tc.score_benchmark_pr_nply([good()], *nets["zero"], n_plies=1, **kw)


def test_signatures():
    doc = tc.score_benchmark_pr_1ply.__doc__.rstrip()
    assert doc.endswith("Score 1-ply strategy against benchmark PR data (parallel)")
    doc = tc.score_benchmark_pr_nply.__doc__
    assert "n_plies: typing.SupportsInt | typing.SupportsIndex = 2" in doc
    assert "filter_threshold: typing.SupportsFloat | typing.SupportsIndex = 0.07999999821186066" in doc
