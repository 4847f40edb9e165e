"""Cubeful N-ply values and cube decisions from Python.

Independent facts: exact values of positions whose tree needs no network,
the database's own answers in bear-offs, the 1-ply conversion done here
with the module's cube arithmetic, a plain-Python 2-ply search over
possible_moves, flip_board and evaluate_board, money-play invariants, and
the equity and decision functions checked against each other. Tiny random
networks stand in for trained ones."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tamrel_core as tc
from error_texts import assert_error
from play_nets import five_kwargs, plan_nets, zero_nets
from nply_ref import borne_off, cubeless32, invert, trim, two_ply_probs
from random_play import START, make_board

C = tc.CubeOwner.CENTERED
PLAYER = tc.CubeOwner.PLAYER
OPPONENT = tc.CubeOwner.OPPONENT

DECISION_KEYS = ["probs", "cubeless_equity", "equity_nd", "equity_dt", "equity_dp", "should_double",
                 "should_take", "optimal_equity", "is_beaver", "n_plies"]


# --- fixtures ----------------------------------------------------------------


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    return plan_nets(tmp_path_factory.mktemp("cubeful_five"), "plan", 5, 210)


@pytest.fixture(scope="module")
def pair_files(tmp_path_factory):
    return plan_nets(tmp_path_factory.mktemp("cubeful_pair"), "pair", 17, 240)


@pytest.fixture(scope="module")
def five_strategy(five):
    return tc.GamePlanStrategy(*five[0], *five[1])


@pytest.fixture(scope="module")
def pair_strategy(pair_files):
    return tc.GamePlanPairStrategy(*pair_files)


@pytest.fixture(scope="module")
def contact(random_positions):
    return [b for b in random_positions if not tc.is_race(b)]


# Every roll bears off the last two checkers and wins a gammon.
GAMMON_IN_ONE = make_board({1: 2}, {13: 15})
# The side on roll has lost a gammon: the opponent has borne off all.
LOST_GAMMON = make_board({13: 15}, {})
SMALL_BEAROFFS = [
    make_board({3: 1, 5: 2}, {23: 1, 21: 1, 20: 1}),
    make_board({1: 1, 6: 1}, {24: 2, 19: 1}),
    make_board({2: 3}, {22: 2, 19: 2}),
]


# --- plain-Python references ---------------------------------------------------


def efficiency(p, c):
    own, opp = tc.pip_counts(c)
    return tc.cube_efficiency(p, tc.is_race(c), own, opp)


def money_choice(cube_owner, jacoby):
    return lambda p, c: tc.cl2cf(p, 1, cube_owner, efficiency(p, c), 0, 0, False, jacoby)


def cubeless_choice(p, c):
    return float(cubeless32(p))


# --- exact cases ---------------------------------------------------------------


@pytest.mark.parametrize("n_plies", [2, 3])
def test_gammon_in_one_roll(five_strategy, five, n_plies):
    eq = lambda **kw: tc.cubeful_equity_nply(GAMMON_IN_ONE, kw.pop("owner", C), five_strategy, n_plies=n_plies, **kw)
    assert eq(jacoby=False) == 2.0  # too good to double
    assert eq(jacoby=True) == 1.0  # double, pass
    assert eq(jacoby=True, owner=OPPONENT) == 2.0
    assert tc.cubeful_probs_nply(GAMMON_IN_ONE, C, five_strategy, n_plies=n_plies) == [1.0, 1.0, 0.0, 0.0, 0.0]

    d = tc.cube_decision_nply(GAMMON_IN_ONE, n_plies=n_plies, **five_kwargs(five))
    assert list(d) == DECISION_KEYS
    # Under the Jacoby rule the undoubled cube is worth exactly a cash.
    assert (d["equity_nd"], d["equity_dt"], d["equity_dp"]) == (1.0, 4.0, 1.0)
    assert not d["should_double"] and not d["should_take"] and d["optimal_equity"] == 1.0
    assert d["probs"] == [1.0, 1.0, 0.0, 0.0, 0.0] and d["cubeless_equity"] == 2.0 and d["n_plies"] == n_plies


@pytest.mark.parametrize("n_plies", [1, 2, 3])
def test_lost_gammon(five_strategy, n_plies):
    kw = dict(n_plies=n_plies)
    assert tc.cubeful_equity_nply(LOST_GAMMON, C, five_strategy, jacoby=False, **kw) == -2.0
    assert tc.cubeful_equity_nply(LOST_GAMMON, C, five_strategy, jacoby=True, **kw) == -1.0
    assert tc.cubeful_equity_nply(LOST_GAMMON, PLAYER, five_strategy, jacoby=True, **kw) == -2.0
    r = tc.cubeful_probs_and_equity_nply(LOST_GAMMON, C, five_strategy, jacoby=False, **kw)
    assert list(r) == ["probs", "equity"]
    assert r == {"probs": [0.0, 0.0, 0.0, 1.0, 0.0], "equity": -2.0}


@pytest.mark.parametrize("n_plies", [1, 2, 3])
def test_bearoffs_give_the_database_answers(bearoff_db, five_strategy, n_plies):
    for b in SMALL_BEAROFFS:
        assert bearoff_db.is_bearoff(b)
        got = tc.cubeful_probs_nply(b, C, five_strategy, n_plies=n_plies, bearoff_db=bearoff_db)
        assert got == pytest.approx(bearoff_db.lookup_probs(b, post_move=False), abs=2e-5)


def test_unloaded_database_is_ignored(five_strategy):
    b = SMALL_BEAROFFS[0]
    plain = tc.cubeful_probs_and_equity_nply(b, C, five_strategy, n_plies=2)
    assert tc.cubeful_probs_and_equity_nply(b, C, five_strategy, n_plies=2, bearoff_db=tc.BearoffDB()) == plain


def test_one_ply_is_the_janowski_conversion(five_strategy, five, contact, random_positions):
    for b in contact[:8] + random_positions[-8:]:
        f = tc.flip_board(b)
        p = trim(b, invert(five_strategy.evaluate_board(f, f)["probs"]))
        x = efficiency(p, b)
        for owner in (C, PLAYER, OPPONENT):
            for jacoby in (False, True):
                e = tc.cubeful_equity_nply(b, owner, five_strategy, n_plies=1, jacoby=jacoby)
                assert e == tc.cl2cf_money(p, owner, x, jacoby and owner == C)
        e = tc.cubeful_equity_nply(b, C, five_strategy, n_plies=1, away1=5, away2=3)
        assert e == tc.cl2cf(p, 1, C, x, 5, 3, False, True)
        d = tc.cube_decision_nply(b, n_plies=1, beaver=False, **five_kwargs(five))
        r = tc.cube_decision_1ply(p, 1, C, x)
        assert (d["equity_nd"], d["equity_dt"], d["should_double"], d["should_take"], d["optimal_equity"]) == (
            r.equity_nd, r.equity_dt, r.should_double, r.should_take, r.optimal_equity)


def test_one_ply_roads_agree_where_a_side_has_borne_off(five, five_strategy, random_positions):
    """The decision from files and the N-ply decision at one ply both value
    the networks' probabilities without the outcomes the board rules out,
    and so does the batch: the three agree where a side has borne off."""
    bearing_off = [b for b in random_positions if borne_off(b, 1) or borne_off(b, -1)][::40][:8]
    assert len(bearing_off) == 8
    items = [(b, 1, C) for b in bearing_off]
    for b, batch in zip(bearing_off, tc.batch_evaluate_positions(items, five_strategy, beaver=False)):
        f = tc.flip_board(b)
        p = trim(b, tc.invert_probs_py(five_strategy.evaluate_board(f, f)["probs"]))
        one = tc.evaluate_cube_decision(b, beaver=False, **five_kwargs(five))
        nply = tc.cube_decision_nply(b, n_plies=1, beaver=False, **five_kwargs(five))
        assert one["probs"] == batch["probs"] == nply["probs"] == p
        assert one["cubeless_equity"] == pytest.approx(nply["cubeless_equity"], abs=1e-6)
        assert [one[k] for k in ONE_PLY_FIELDS] == [nply[k] for k in ONE_PLY_FIELDS]
        assert [one[k] for k in ONE_PLY_FIELDS[:3]] == [batch[k] for k in ONE_PLY_FIELDS[:3]]


# --- a plain-Python 2-ply search -----------------------------------------------


def test_two_ply_probs_match_a_plain_python_search(five_strategy, contact, random_positions):
    probs_of = lambda c: five_strategy.evaluate_board(c, c)["probs"]
    for b in contact[:3] + random_positions[-2:]:
        for owner, jacoby in ((C, True), (PLAYER, False)):
            got = tc.cubeful_probs_nply(b, owner, five_strategy, n_plies=2, jacoby=jacoby)
            want = two_ply_probs(b, probs_of, money_choice(owner, jacoby))
            assert got == pytest.approx(want, abs=2e-6)


def test_two_ply_cubeless_search_matches_a_plain_python_search(tmp_path, contact):
    path = str(tmp_path / "nn.w")
    tc.NeuralNetwork(6, 196, 0.3, 99).save_weights(path)
    nn = tc.NNStrategy(path, 6, 196)
    search = tc.create_multipy_nn(path, 6, 196, n_plies=2)
    probs_of = lambda c: nn.evaluate_board(c, c)["probs"]
    for pre in contact[:4]:
        for post in tc.possible_moves(pre, 5, 2)[:2]:
            got = search.evaluate_board(post, pre)["probs"]
            want = trim(post, invert(two_ply_probs(tc.flip_board(post), probs_of, cubeless_choice)))
            assert got == pytest.approx(want, abs=2e-6)


def test_an_evaluator_that_searches_itself(tmp_path, contact):
    # Every candidate is valued by a 2-ply search that runs its own cubeful
    # recursion on the same thread, in the middle of the outer one.
    path = str(tmp_path / "nn.w")
    tc.NeuralNetwork(5, 196, 0.3, 7).save_weights(path)
    search = tc.create_multipy_nn(path, 5, 196, n_plies=2)
    probs_of = lambda c: search.evaluate_board(c, c)["probs"]
    b = contact[20]
    got = tc.cubeful_probs_nply(b, C, search, n_plies=2, jacoby=False)
    assert got == pytest.approx(two_ply_probs(b, probs_of, money_choice(C, False)), abs=2e-6)


# --- invariants and cross-checks -----------------------------------------------


def test_money_decisions_on_random_positions(five, five_strategy, random_positions):
    for i, b in enumerate(random_positions[100:124]):
        owner = (C, PLAYER)[i % 2]
        jacoby = i % 3 == 0
        d = tc.cube_decision_nply(b, owner=owner, jacoby=jacoby, n_plies=2, **five_kwargs(five))
        nd, dt = d["equity_nd"], d["equity_dt"]
        assert d["equity_dp"] == 1.0
        assert d["should_double"] == (min(1.0, dt) > nd)
        assert d["should_take"] == (dt <= 1.0)
        assert d["is_beaver"] == (dt < 0)
        # The equity function applies the same root cube action to the same
        # tree: it equals the decision's optimal equity exactly.
        assert tc.cubeful_equity_nply(b, owner, five_strategy, n_plies=2, jacoby=jacoby) == d["optimal_equity"]
        assert d["cubeless_equity"] == pytest.approx(
            2 * d["probs"][0] - 1 + d["probs"][1] - d["probs"][3] + d["probs"][2] - d["probs"][4], abs=1e-6)
    d = tc.cube_decision_nply(random_positions[0], owner=OPPONENT, **five_kwargs(five))
    assert not d["should_double"] and d["should_take"] and d["optimal_equity"] == d["equity_nd"]


def test_match_decisions(pair_files, random_positions):
    paths, sizes = pair_files
    for b in random_positions[200:204]:
        # After the Crawford game the trailer doubles whatever the position.
        d = tc.cube_decision_nply_pair(b, away1=4, away2=1, weight_paths=paths, hidden_sizes=sizes)
        assert d["should_double"] and d["optimal_equity"] == min(d["equity_dp"], d["equity_dt"])
        d = tc.cube_decision_nply_pair(b, away1=1, away2=4, is_crawford=True, weight_paths=paths,
                                       hidden_sizes=sizes)
        assert not d["should_double"] and d["should_take"] and d["optimal_equity"] == d["equity_nd"]


def test_overloads_agree(five, five_strategy, pair_files, pair_strategy, contact):
    b = contact[5]
    plan_search = tc.create_multipy_5nn(*five[0], *five[1], n_plies=1)
    kw = dict(n_plies=2, away1=5, away2=4)
    assert tc.cubeful_equity_nply(b, C, plan_search, **kw) == tc.cubeful_equity_nply(b, C, five_strategy, **kw)
    pair_search = tc.create_multipy_pair(*pair_files, n_plies=1)
    assert tc.cubeful_equity_nply(b, C, pair_search, **kw) == tc.cubeful_equity_nply(b, C, pair_strategy, **kw)
    # Both probability overloads and the combined function agree.
    both = tc.cubeful_probs_and_equity_nply(b, C, pair_strategy, **kw)
    assert tc.cubeful_probs_nply(b, C, pair_strategy, **kw) == both["probs"]
    assert tc.cubeful_probs_nply(b, C, five_strategy, **kw) == tc.cubeful_probs_nply(b, C, plan_search, **kw)


def test_away_values(five_strategy, contact):
    b = contact[7]
    money = tc.cubeful_equity_nply(b, C, five_strategy)
    # Any away value below 1 is a money game for the equity.
    assert tc.cubeful_equity_nply(b, C, five_strategy, away1=3, away2=0, is_crawford=True) == money
    assert tc.cubeful_equity_nply(b, C, five_strategy, away1=-3, away2=5) == money
    # Negative away values are raised to 0 for the probabilities.
    assert tc.cubeful_probs_nply(b, C, five_strategy, away1=-2, away2=-1) == tc.cubeful_probs_nply(b, C, five_strategy)


def test_one_ply_decision_functions(five, pair_files, random_positions):
    b = random_positions[300]
    by_five = tc.evaluate_cube_decision(b, **five_kwargs(five))
    assert list(by_five) == ["probs", "cubeless_equity", "cube_x", "equity_nd", "equity_dt", "equity_dp",
                             "should_double", "should_take", "optimal_equity", "is_beaver", "is_race"]
    assert by_five == tc.evaluate_cube_decision_unified(b, strategy_type="5nn", weight_paths=five[0],
                                                        hidden_sizes=five[1])
    assert by_five["is_race"] == tc.is_race(b)
    assert tc.evaluate_cube_decision(b, cube_x_override=0.5, **five_kwargs(five))["cube_x"] == 0.5
    assert tc.evaluate_cube_decision(b, cube_x_override=0.0, **five_kwargs(five))["cube_x"] == 0.0
    by_pair = tc.evaluate_cube_decision_pair(b, weight_paths=pair_files[0], hidden_sizes=pair_files[1])
    assert by_pair == tc.evaluate_cube_decision_unified(b, strategy_type="pair", weight_paths=pair_files[0],
                                                        hidden_sizes=pair_files[1])
    p = by_pair["probs"]
    assert by_pair["cubeless_equity"] == pytest.approx(2 * p[0] - 1 + p[1] - p[3] + p[2] - p[4], abs=1e-6)


def dead_double(probs, cube_value, away1, away2, crawford):
    """The double/take equity of a double that reaches the cap, worked from
    the table: the doubled cube is dead, so the game is played out at it.
    Money: twice the cubeless equity. Match: the cubeless match winning
    chance at the doubled cube, on the equity scale of the current one."""
    p, wg, wbg, lg, lbg = probs
    if not away1:
        return 2 * (2 * p - 1 + wg + wbg - lg - lbg)
    # A score after this game reads the table after the Crawford game when
    # this game is the Crawford game or comes after it.
    post = crawford or away1 == 1 or away2 == 1

    def met(a1, a2):
        return 1.0 if a1 <= 0 else 0.0 if a2 <= 0 else tc.get_met(a1, a2, post)

    c = 2 * cube_value
    mwc = ((p - wg) * met(away1 - c, away2) + (wg - wbg) * met(away1 - 2 * c, away2) + wbg * met(away1 - 3 * c, away2)
           + (1 - p - lg) * met(away1, away2 - c) + (lg - lbg) * met(away1, away2 - 2 * c)
           + lbg * met(away1, away2 - 3 * c))
    w, l = met(away1 - cube_value, away2), met(away1, away2 - cube_value)
    return (2 * mwc - (w + l)) / (w - l)


ONE_PLY_FIELDS = ["equity_nd", "equity_dt", "equity_dp", "should_double", "should_take", "optimal_equity",
                  "is_beaver"]


@pytest.mark.parametrize("away1, away2, crawford", [(0, 0, False), (5, 3, False), (3, 7, False), (1, 4, True),
                                                    (4, 1, False), (9, 9, False)])
def test_one_ply_double_to_the_cap_is_valued_with_a_dead_cube(five, pair_files, contact, away1, away2, crawford):
    """A cube of 1 capped at 2, and a 2-cube capped at 4: the one-ply
    double/take is the dead doubled cube's value, by every one-ply road that
    takes a cap (the decision from files of each network set, and the N-ply
    decision at one ply), with beavers allowed (none past the cap) and the
    rest of the decision following from it. Contact positions without a
    borne-off checker, so the reported probabilities are the ones decided
    on."""
    paths, sizes = pair_files
    for i, b in enumerate(contact[:8]):
        cube_value, owner = ((1, C), (2, PLAYER))[i % 2]
        kw = dict(cube_value=cube_value, owner=owner, away1=away1, away2=away2, is_crawford=crawford,
                  max_cube_value=2 * cube_value)
        pair = dict(weight_paths=paths, hidden_sizes=sizes)
        roads = [
            (tc.evaluate_cube_decision(b, **kw, **five_kwargs(five)),
             tc.cube_decision_nply(b, n_plies=1, **kw, **five_kwargs(five)),
             tc.evaluate_cube_decision_unified(b, **kw, strategy_type="5nn", weight_paths=five[0],
                                               hidden_sizes=five[1]),
             tc.cube_decision_nply_unified(b, n_plies=1, **kw, strategy_type="5nn", weight_paths=five[0],
                                           hidden_sizes=five[1])),
            (tc.evaluate_cube_decision_pair(b, **kw, **pair),
             tc.cube_decision_nply_pair(b, n_plies=1, **kw, **pair),
             tc.evaluate_cube_decision_unified(b, **kw, strategy_type="pair", **pair),
             tc.cube_decision_nply_unified(b, n_plies=1, **kw, strategy_type="pair", **pair)),
        ]
        for one_ply, *others in roads:
            dt = dead_double(one_ply["probs"], cube_value, away1, away2, crawford)
            assert one_ply["equity_dt"] == pytest.approx(dt, abs=2e-5)
            assert not one_ply["is_beaver"]
            for d in others:
                assert [d[k] for k in ONE_PLY_FIELDS] == [one_ply[k] for k in ONE_PLY_FIELDS]
            nd, dp = one_ply["equity_nd"], one_ply["equity_dp"]
            assert one_ply["should_take"] == (one_ply["equity_dt"] <= dp)
            # Judged on the values wherever the rules leave the double open
            # (not the trailer's automatic double after the Crawford game).
            judged = not away1 or (tc.can_double_match(away1, away2, cube_value, owner, crawford)
                                   and not (away1 > 1 and away2 == 1))
            if judged:
                assert one_ply["should_double"] == (min(one_ply["equity_dt"], dp) > nd)


def outcome32(p):
    """The cubeless equity in the form a dead cube is valued at one ply:
    2 p0 - 1 + p1 + p2 - p3 - p4, left to right in single precision."""
    p = [np.float32(v) for v in p]
    return ((((np.float32(2) * p[0] - np.float32(1)) + p[1]) + p[2]) - p[3]) - p[4]


# A beaver turns the cube twice over (to four times its value). Past the cap
# never; at the cap the beavered cube is dead, worth four times the cubeless
# equity to the doubler; below it, twice the taken double. The taker beavers
# only where that leaves the doubler less than the take.
BEAVER_CAPS = [(1, C, 2), (1, C, 3), (1, C, 4), (1, C, 8), (2, PLAYER, 4), (2, PLAYER, 6), (2, PLAYER, 8)]


def beavered(cube_value, cap, dt_taken, cubeless):
    """The value of the beaver to the doubler, None where the cap forbids it."""
    if cap and 4 * cube_value > cap:
        return None
    if cap and 4 * cube_value == cap:
        return np.float32(4) * np.float32(cubeless)
    return np.float32(2) * np.float32(dt_taken)


def expect_beaver_rule(with_beaver, without, cube_value, cap, cubeless):
    b = beavered(cube_value, cap, without["equity_dt"], cubeless)
    if b is None:
        assert with_beaver == without
        return
    assert with_beaver["is_beaver"] == bool(b < without["equity_dt"])
    assert with_beaver["equity_dt"] == (float(b) if with_beaver["is_beaver"] else without["equity_dt"])
    dt, nd = with_beaver["equity_dt"], with_beaver["equity_nd"]
    assert with_beaver["should_take"] == (dt <= 1.0)
    assert with_beaver["should_double"] == (min(dt, 1.0) > nd)


@pytest.fixture(scope="module")
def underdog(tmp_path_factory):
    """Networks that give the side on roll, before its roll, 5% to win and
    30% to lose a gammon (the opponent, as the side that has just moved,
    95% and 30% gammons) in every position: a double it makes is a beaver,
    and where the beaver brings the cube to its cap the dead cube and the
    live one are worth different amounts."""
    nets = zero_nets(tmp_path_factory.mktemp("cubeful_underdog"), 5, outcome=(0.95, 0.3, 0, 0, 0))
    return nets, [3] * 5


@pytest.mark.parametrize("nets", ["five", "underdog"])
@pytest.mark.parametrize("cube_value, owner, cap", BEAVER_CAPS)
def test_a_money_beaver_reaches_the_cap_at_most_and_there_the_cube_is_dead(request, contact, nets, cube_value,
                                                                          owner, cap):
    """Each one-ply road, and the N-ply decision at two plies where the
    beaver brings the cube to the cap (the doubled cube's own redouble is
    then dead, so the take is the same with beavers allowed or not; the
    cubeless equity is that of the same tree's probabilities). The random
    networks' doubles are takes at the cap (the opening among them: the
    beavered 4-cube is dead and worth more to the doubler than the take);
    the underdog's one-ply doubles are beavers, worth the dead cube (the
    networks' answers make the side that has just moved the favourite, so
    at two plies the side on roll is one)."""
    paths, sizes = request.getfixturevalue(nets)
    strategy = tc.GamePlanStrategy(*paths, *sizes)
    beavers = positions = 0
    for b in [START] + contact[:7]:
        kw = dict(cube_value=cube_value, owner=owner, max_cube_value=cap, **five_kwargs((paths, sizes)))
        one = {bv: tc.evaluate_cube_decision(b, beaver=bv, **kw) for bv in (True, False)}
        expect_beaver_rule(one[True], one[False], cube_value, cap, outcome32(one[True]["probs"]))
        for d in (tc.cube_decision_nply(b, n_plies=1, beaver=True, **kw),
                  tc.evaluate_cube_decision_unified(b, beaver=True, cube_value=cube_value, owner=owner,
                                                    max_cube_value=cap, strategy_type="5nn", weight_paths=paths,
                                                    hidden_sizes=sizes)):
            assert [d[k] for k in ONE_PLY_FIELDS] == [one[True][k] for k in ONE_PLY_FIELDS]
        positions += 1
        beavers += one[True]["is_beaver"]
        if cap == 4 * cube_value:
            two = {bv: tc.cube_decision_nply(b, n_plies=2, beaver=bv, **kw) for bv in (True, False)}
            p = tc.cubeful_probs_nply(b, owner, strategy, n_plies=2, cube_value=cube_value)
            expect_beaver_rule({k: two[True][k] for k in ONE_PLY_FIELDS}, {k: two[False][k] for k in ONE_PLY_FIELDS},
                               cube_value, cap, cubeless32(p))
            if two[True]["is_beaver"]:
                # The live cube's value would be another.
                assert two[True]["equity_dt"] != 2 * two[False]["equity_dt"]
        elif 4 * cube_value > cap:
            for plies in (2, 3):
                assert (tc.cube_decision_nply(b, n_plies=plies, beaver=True, **kw)
                        == tc.cube_decision_nply(b, n_plies=plies, beaver=False, **kw))
    if nets == "underdog" and 4 * cube_value <= cap:
        assert beavers == positions
    if nets == "five" and (cube_value, cap) == (1, 4):
        assert beavers == 0


# --- threads -------------------------------------------------------------------


def test_parallel_equals_serial(pair_strategy, pair_files, contact):
    for b in contact[10:12]:
        kw = dict(n_plies=3, away1=3, away2=6)
        serial = tc.cubeful_probs_and_equity_nply(b, C, pair_strategy, n_threads=1, **kw)
        for threads in (2, 8):
            assert tc.cubeful_probs_and_equity_nply(b, C, pair_strategy, n_threads=threads, **kw) == serial
    b = contact[12]
    args = dict(strategy_type="pair", weight_paths=pair_files[0], hidden_sizes=pair_files[1], n_plies=3)
    assert tc.cube_decision_nply_unified(b, n_threads=4, **args) == tc.cube_decision_nply_unified(b, n_threads=1,
                                                                                                   **args)


# --- counters ------------------------------------------------------------------


def test_counters(five_strategy, contact):
    tc.reset_cubeful_counters()
    zero = {"leaf_count": 0, "internal_count": 0, "cache_hit_count": 0, "move_gen_count": 0, "total_candidates": 0}
    assert tc.get_cubeful_counters() == zero
    assert list(tc.get_cubeful_counters()) == list(zero)
    tc.cubeful_equity_nply(contact[0], C, five_strategy, n_plies=2)
    tc.cubeful_probs_and_equity_nply(contact[0], C, five_strategy, n_plies=3)
    assert tc.get_cubeful_counters() == zero


# --- errors --------------------------------------------------------------------


@pytest.mark.parametrize("fn", [tc.cubeful_equity_nply, tc.cubeful_probs_nply, tc.cubeful_probs_and_equity_nply])
def test_none_strategy_is_a_type_error(fn, start):
    with pytest.raises(TypeError):
        fn(start, C, None)


def test_match_cube_below_one_is_refused(five, five_strategy, pair_files, start):
    with pytest.raises(ValueError, match="cube_value"):
        tc.cubeful_equity_nply(start, C, five_strategy, cube_value=0, away1=3, away2=3)
    with pytest.raises(ValueError, match="cube_value"):
        tc.cubeful_probs_nply(start, C, five_strategy, cube_value=-1, away1=3)
    with pytest.raises(ValueError, match="cube_value"):
        tc.cube_decision_nply(start, cube_value=0, away1=2, away2=5, **five_kwargs(five))
    with pytest.raises(ValueError, match="cube_value"):
        tc.evaluate_cube_decision_unified(start, cube_value=0, away2=1, strategy_type="pair",
                                          weight_paths=pair_files[0], hidden_sizes=pair_files[1])
    # So is a money cube below 1.
    with pytest.raises(ValueError, match="^cube_value must be at least 1, got 0$"):
        tc.cubeful_equity_nply(start, C, five_strategy, n_plies=1, cube_value=0)


def test_shared_guards(five, five_strategy, pair_files, start):
    bad_owner = tc.CubeOwner(7)
    with pytest.raises(ValueError, match="owner"):
        tc.cubeful_equity_nply(start, bad_owner, five_strategy)
    with pytest.raises(ValueError, match="owner"):
        tc.cube_decision_nply_pair(start, owner=bad_owner, weight_paths=pair_files[0], hidden_sizes=pair_files[1])
    with pytest.raises(ValueError, match="NUL"):
        tc.cube_decision_nply(start, **{**five_kwargs(five), "racing_weights": "x\0y"})
    with pytest.raises(ValueError, match="NUL"):
        tc.evaluate_cube_decision_unified(start, strategy_type="pair", weight_paths=["a\0"] * 17,
                                          hidden_sizes=[4] * 17)
    with pytest.raises(ValueError, match="cube_x_override"):
        tc.evaluate_cube_decision(start, cube_x_override=float("inf"), **five_kwargs(five))
    # NaN, like any negative value, has the efficiency computed.
    computed = tc.evaluate_cube_decision(start, **five_kwargs(five))
    assert tc.evaluate_cube_decision(start, cube_x_override=float("nan"), **five_kwargs(five)) == computed


def test_decision_argument_errors(five, start):
    # The depth test comes before the board's length.
    with pytest.raises(ValueError, match=r"^incl_2ply_details requires n_plies >= 2 \(analysis depth"):
        tc.cube_decision_nply([0] * 5, n_plies=1, incl_2ply_details=True)
    with pytest.raises(ValueError, match=r"^incl_2ply_details requires n_plies >= 2$"):
        tc.cube_decision_nply_unified([0] * 5, n_plies=1, strategy_type="pair", weight_paths=[], hidden_sizes=[],
                                      incl_2ply_details=True)
    assert "details" not in tc.cube_decision_nply(start, n_plies=1, **five_kwargs(five))
    # No paths given: the first network's empty path does not load.
    for decide in (tc.cube_decision_nply, tc.evaluate_cube_decision):
        with pytest.raises(RuntimeError) as info:
            decide(start)
        assert_error(info, "Failed to load purerace weights: ", ["no such file"])
    with pytest.raises(RuntimeError, match=r"requires exactly 17 weight paths and hidden sizes, got 0/0$"):
        tc.cube_decision_nply_pair(start)
    with pytest.raises(ValueError, match="^Unknown strategy type: 6nn. Valid types: 5nn, pair, backgame_pair$"):
        tc.cube_decision_nply_unified(start, strategy_type="6nn", weight_paths=[], hidden_sizes=[])
    with pytest.raises(IndexError):
        tc.evaluate_cube_decision_unified(start, strategy_type="5nn", weight_paths=five[0][:4],
                                          hidden_sizes=five[1][:4])


# --- environment ---------------------------------------------------------------

ENV_SCRIPT = textwrap.dedent(
    """
    import json, sys
    import tamrel_core as tc
    from random_play import random_positions
    paths, sizes = json.loads(sys.argv[1])
    contact = [b for b in random_positions(300, seed=5) if not tc.is_race(b)][:12]
    search = tc.create_multipy_5nn(*paths, *sizes, n_plies=3, filter_max_moves=6, filter_threshold=10.0)
    choices = [search.best_move_index(tc.possible_moves(b, 3, 1), b) for b in contact]
    plain = tc.GamePlanStrategy(*paths, *sizes)
    values = [tc.cubeful_probs_and_equity_nply(b, tc.CubeOwner.CENTERED, plain, n_plies=3) for b in contact[:3]]
    print(json.dumps({"choices": choices, "values": values}))
    """
)


def run_with_env(five, **env):
    import json

    full = {k: v for k, v in os.environ.items() if not k.startswith("TAMREL_CUBEFUL_")}
    full.update(env)
    here = os.path.dirname(os.path.abspath(__file__))
    full["PYTHONPATH"] = os.pathsep.join([here, full.get("PYTHONPATH", "")])
    out = subprocess.run([sys.executable, "-c", ENV_SCRIPT, json.dumps(five)], env=full, capture_output=True,
                         text=True, check=True)
    return json.loads(out.stdout)


@pytest.mark.process
def test_environment_tunes_only_the_deep_prescreen(five):
    default = run_with_env(five)
    narrow = run_with_env(five, TAMREL_CUBEFUL_DEEP_THRESHOLD="0", TAMREL_CUBEFUL_DEEP_KEEP="1")
    wide = run_with_env(five, TAMREL_CUBEFUL_DEEP_THRESHOLD="1000")
    # The module's cubeful functions never use the tuned pre-screen.
    assert narrow["values"] == default["values"] == wide["values"]
    # The search's move choices do.
    assert narrow["choices"] != default["choices"]
    assert wide["choices"] != default["choices"]
    # A keep count below 1, or one that is not a number, keeps one move.
    for keep in ("0", "-4", "many"):
        assert run_with_env(five, TAMREL_CUBEFUL_DEEP_THRESHOLD="0", TAMREL_CUBEFUL_DEEP_KEEP=keep) == narrow
