"""Cubeful rollouts from Python: RolloutStrategy.cube_decision,
RolloutStrategy.cubeful_evaluate_board and cube_decision_rollout. Bear-offs
whose every game ends by the second roll give exact values (money and match,
live and dead cubes) and the cube action they call for; after the Crawford game
a trailer too good to double plays on inside the trials, at every cube
level; identities for cubes that cannot be turned; batched decisions;
guards, cancellation, callbacks and the interpreter lock."""
import numpy as np
import pytest

import tamrel_core as tc
from lockcheck import ticks_during
from play_nets import five_kwargs, random_nets, rollout_maker, zero_nets
from random_play import START, make_board

C = tc.CubeOwner
CUBE_KEYS = [
    "probs", "prob_std_errors", "cubeless_equity", "cubeless_se", "equity_nd", "equity_nd_se", "equity_dt",
    "equity_dt_se", "equity_dp", "should_double", "should_take", "optimal_equity", "is_beaver", "is_race",
]
CUBEFUL_KEYS = ["probs", "equity", "std_error", "prob_std_errors", "scalar_vr_equity", "scalar_vr_se",
                "cubeful_equity", "cubeful_se"]

CONTACT = tc.possible_moves(START, 3, 1)[0]
# Pre-roll bear-offs, the opponent with one checker on its 1-point: it wins
# with its first roll unless the side on roll bears off first, which it does
# with every roll but 1-2 (STRONG) or only with 3-3 to 6-6 (WEAK).
STRONG = make_board(own={1: 1, 3: 1}, opp={24: 1})
WEAK = make_board(own={6: 2}, opp={24: 1})


def mean_of(k, n, a, b):
    return (k * a + (n - k) * b) / n


def se_of(k, n, a, b):
    m = mean_of(k, n, a, b)
    return ((k * a * a + (n - k) * b * b) / n - m * m) ** 0.5 / n**0.5


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    return random_nets(tmp_path_factory.mktemp("cube_rollout_nets"), 5, 3, 700)


@pytest.fixture
def make(five):
    return rollout_maker(five, n_threads=2)


@pytest.fixture
def exact(make, bearoff_db):
    s = make(n_trials=36, truncation_depth=0)
    tc.rollout_set_bearoff_db(s, bearoff_db)
    return s


# --- exact bear-offs ----------------------------------------------------------------


@pytest.mark.parametrize(
    "board, wins, double, take, optimal, beaver",
    [
        # Too good to be taken: double, pass, worth exactly one point.
        (STRONG, 34, True, False, 1.0, False),
        # Double/take is negative: a beaver would double it again.
        (WEAK, 4, False, True, -7 / 9, True),
    ],
)
def test_exact_money_decision(exact, board, wins, double, take, optimal, beaver):
    d = exact.cube_decision(board, owner=C.CENTERED)
    assert list(d) == CUBE_KEYS
    beaver_factor = 2 if beaver else 1
    assert d["equity_nd"] == pytest.approx(mean_of(wins, 36, 1, -1), abs=1e-6)
    assert d["equity_dt"] == pytest.approx(beaver_factor * mean_of(wins, 36, 2, -2), abs=1e-6)
    # Errors are passed on as rolled out, beaver or not.
    assert d["equity_nd_se"] == pytest.approx(se_of(wins, 36, 1, -1), abs=1e-6)
    assert d["equity_dt_se"] == pytest.approx(se_of(wins, 36, 2, -2), abs=1e-6)
    assert d["equity_dp"] == 1.0
    assert (d["should_double"], d["should_take"], d["is_beaver"]) == (double, take, beaver)
    assert d["optimal_equity"] == pytest.approx(optimal, abs=1e-6)
    assert d["probs"][0] == pytest.approx(wins / 36, abs=1e-6)
    assert d["cubeless_equity"] == pytest.approx(mean_of(wins, 36, 1, -1), abs=1e-6)
    assert d["is_race"] is True


def test_exact_post_move_value(exact):
    # The opponent of the mover is on roll in STRONG: no double 8/9, double/take 16/9.
    post = tc.flip_board(STRONG)
    for owner in (C.CENTERED, C.OPPONENT):  # the opponent may double: it cashes
        d = exact.cubeful_evaluate_board(post, [], owner=owner)
        assert list(d) == CUBEFUL_KEYS
        assert d["cubeful_equity"] == -1.0 and d["cubeful_se"] == 0.0
    owned = exact.cubeful_evaluate_board(post, [], owner=C.PLAYER)  # the mover holds the cube
    assert owned["cubeful_equity"] == pytest.approx(-8 / 9, abs=1e-6)
    assert owned["cubeful_se"] == pytest.approx(se_of(34, 36, 1, -1), abs=1e-6)
    assert owned["equity"] == pytest.approx(-8 / 9, abs=1e-6)
    assert owned["probs"][0] == pytest.approx(2 / 36, abs=1e-6)


@pytest.mark.parametrize("max_cube_value", [0, 1])
def test_exact_match_decision(exact, max_cube_value):
    # 5-away each; with max_cube_value 1 both cubes are dead and the values
    # are still winning chances, double/take counting two points.
    d = exact.cube_decision(STRONG, owner=C.CENTERED, away1=5, away2=5, max_cube_value=max_cube_value)
    nd = mean_of(34, 36, tc.get_met(4, 5), tc.get_met(5, 4))
    dt = mean_of(34, 36, tc.get_met(3, 5), tc.get_met(5, 3))
    assert tc.eq2mwc(d["equity_nd"], 5, 5) == pytest.approx(nd, abs=1e-5)
    assert tc.eq2mwc(d["equity_dt"], 5, 5) == pytest.approx(dt, abs=1e-5)
    assert d["equity_dp"] == pytest.approx(1.0, abs=1e-6)
    if max_cube_value:
        assert (d["should_double"], d["should_take"]) == (False, True)
        assert d["optimal_equity"] == d["equity_nd"]
    else:
        assert (d["should_double"], d["should_take"]) == (True, False)
        assert d["optimal_equity"] == pytest.approx(1.0, abs=1e-6)
    assert d["is_beaver"] is False


@pytest.mark.parametrize("cube", [dict(), dict(max_cube_value=1), dict(owner=C.OPPONENT, cube_value=2)])
def test_match_values_are_winning_chances(make, cube):
    s = make(n_trials=16, truncation_depth=3)
    kw = dict(owner=C.CENTERED, away1=4, away2=3)
    kw.update(cube)
    cv = kw.get("cube_value", 1)
    d = s.cube_decision(CONTACT, **kw)
    for key in ("equity_nd", "equity_dt"):
        assert 0.0 <= tc.eq2mwc(d[key], 4, 3, cv) <= 1.0


# --- identities -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cube",
    [dict(owner=C.OPPONENT), dict(owner=C.CENTERED, cube_value=2, max_cube_value=2), dict(owner=C.PLAYER, cube_value=4,
                                                                                          max_cube_value=4)],
)
def test_money_cube_that_cannot_be_turned(make, cube):
    d = make(n_trials=16, truncation_depth=3).cube_decision(CONTACT, **cube)
    assert (d["should_double"], d["should_take"], d["is_beaver"]) == (False, True, False)
    assert d["equity_dp"] == 1.0
    assert d["optimal_equity"] == d["equity_nd"]


def test_trailer_after_crawford_always_doubles(make):
    d = make(n_trials=16, truncation_depth=3).cube_decision(CONTACT, owner=C.CENTERED, away1=3, away2=1)
    assert d["should_double"] is True
    assert d["optimal_equity"] == min(d["equity_dt"], d["equity_dp"])


# After the Crawford game the trailer (on roll, four checkers on its 1-point)
# wins for sure, with a gammon unless the leader (15 checkers on its 6-point)
# bears one off first: too good to double, and so at its every turn in the
# trials. A doubled-out trailer would settle for the cash.
TOO_GOOD = make_board(own={1: 4}, opp={19: 15})


@pytest.mark.parametrize("away1", [2, 4])
@pytest.mark.parametrize("level", [None, tc.TrialEvalConfig(2), tc.TrialEvalConfig(0, 36, 0, 1)],
                         ids=["1-ply", "2-ply", "nested rollout"])
def test_a_too_good_trailer_plays_on_inside_the_trials(five, make, bearoff_db, away1, level):
    s = make(n_trials=36, truncation_depth=0, **({"cube": level} if level else {}))
    tc.rollout_set_bearoff_db(s, bearoff_db)
    score = dict(away1=away1, away2=1)
    d = s.cube_decision(TOO_GOOD, owner=C.CENTERED, **score)
    nd = tc.eq2mwc(d["equity_nd"], away1, 1)
    se = tc.eq2mwc(d["equity_nd_se"], away1, 1) - tc.eq2mwc(0.0, away1, 1)
    gammon, single = (tc.cubeless_mwc(p, away1, 1, 1) for p in ([1, 1, 0, 0, 0], [1, 0, 0, 0, 0]))
    # By hand: a double ends the game at once (6 rolls in 36); otherwise the
    # leader bears a checker off with 17 rolls of 36 (a 6, 5-1, 4-2, 3-3, 2-2).
    exact = (6 * gammon + 30 * (19 * gammon + 17 * single) / 36) / 36
    assert nd == pytest.approx(exact, abs=1e-5)
    # Never doubling, valued from the trials' own probabilities, and the
    # cubeful search (which plays on at every node) agree.
    assert nd == pytest.approx(tc.cubeless_mwc(d["probs"], away1, 1, 1), abs=1e-5)
    search = tc.BearoffStrategy(tc.GamePlanStrategy(*five, 3, 3, 3, 3, 3), bearoff_db)
    nply = tc.eq2mwc(tc.cubeful_equity_nply(TOO_GOOD, C.CENTERED, search, n_plies=2, **score), away1, 1)
    assert abs(nd - nply) < 3 * se
    # Far above the cash the automatic double would settle for.
    assert nd > tc.eq2mwc(d["equity_dp"], away1, 1) + 0.05
    # The leader's value after its move is that of the trailer playing on.
    post = s.cubeful_evaluate_board(tc.flip_board(TOO_GOOD), [], owner=C.CENTERED, away1=1, away2=away1)
    assert (post["cubeful_equity"], post["cubeful_se"]) == (-d["equity_nd"], d["equity_nd_se"])
    # The reported decision keeps the automatic double.
    assert (d["should_double"], d["should_take"]) == (True, False)
    assert d["optimal_equity"] == d["equity_dp"]


@pytest.mark.parametrize(
    "owner, jacoby, value", [(C.CENTERED, True, 1.0), (C.CENTERED, False, 2.0), (C.PLAYER, True, 2.0)]
)
def test_finished_game_is_exact_without_trials(make, owner, jacoby, value):
    s = make(n_trials=36)
    s.cancel()
    calls = []
    gammon = make_board(opp={20: 15})
    d = s.cubeful_evaluate_board(gammon, [], cube_value=8, owner=owner, jacoby=jacoby,
                                 progress=lambda *a: calls.append(a))
    assert d["cubeful_equity"] == value
    assert d["equity"] == 2.0 and d["probs"] == [1, 1, 0, 0, 0]
    assert d["cubeful_se"] == d["std_error"] == d["scalar_vr_se"] == 0.0
    assert calls == []


@pytest.mark.parametrize("cap, beaver, dt", [(0, True, -28 / 9), (8, True, -28 / 9), (4, True, -28 / 9),
                                             (3, False, -14 / 9), (2, False, -14 / 9)])
def test_a_beaver_goes_to_the_cap_at_most(exact, cap, beaver, dt):
    """WEAK wins 4 games in 36 and no gammon, and every game ends by the
    opponent's roll: a beaver is worth four times the cubeless equity (-7/9)
    wherever the cap lets it be made, below the cap or at it (the beavered
    4-cube is dead there, valued with the cubeless trials and twice their
    error), never past it (with a cap of 3 the doubled 2-cube is a plain
    take)."""
    d = exact.cube_decision(WEAK, owner=C.CENTERED, max_cube_value=cap)
    assert d["is_beaver"] is beaver
    assert d["equity_dt"] == pytest.approx(dt, abs=1e-6)
    assert d["cubeless_equity"] == pytest.approx(-7 / 9, abs=1e-6)
    if cap == 4:
        assert d["equity_dt"] == float(np.float32(4) * np.float32(d["cubeless_equity"]))
        assert d["equity_dt_se"] == float(np.float32(2) * np.float32(d["cubeless_se"]))
    else:
        assert d["equity_dt_se"] == pytest.approx(se_of(4, 36, 2, -2), abs=1e-6)


@pytest.mark.parametrize("level", [None, tc.TrialEvalConfig(2), tc.TrialEvalConfig(0, 4, 2, 1)],
                         ids=["1-ply", "2-ply", "nested rollout"])
@pytest.mark.parametrize("cap", [2, 3])
def test_no_beaver_passes_the_cap_inside_the_trials(make, level, cap):
    """Where the cap leaves no room for a beaver (a 1-cube doubled to 2
    under a cap of 2 or 3), allowing beavers changes nothing: not the
    decision at the root, nor any cube action inside the trials, at every
    cube level, nor the value of a post-move board."""
    kw = {} if level is None else dict(cube=level)
    found = {}
    for beaver in (True, False):
        s = make(n_trials=16, truncation_depth=4, **kw)
        found[beaver] = (s.cube_decision(CONTACT, owner=C.CENTERED, max_cube_value=cap, beaver=beaver),
                         s.cubeful_evaluate_board(CONTACT, START, owner=C.CENTERED, max_cube_value=cap,
                                                  beaver=beaver))
    assert found[True] == found[False]
    assert not found[True][0]["is_beaver"]


# Money, the cube capped where it stands (dead), the Jacoby rule on or off:
# the side to play has one checker on its 6-point and one on its 1-point,
# the opponent fifteen far from home. With 6-5, 6/off 1/off wins a gammon at
# once, 6/1 1/off wins one at its next roll for sure: a cube that can never
# be turned leaves the Jacoby rule nothing to do, and both plays are worth
# the gammon. The networks call every position a gammon win for the side
# that has just moved: the truth wherever the side to play here has moved,
# so the rollouts and the two-ply search are exact.
LAST_TWO_FAR = make_board(own={6: 1, 1: 1}, opp={13: 5, 14: 5, 15: 5})


@pytest.fixture(scope="module")
def winners(tmp_path_factory):
    return zero_nets(tmp_path_factory.mktemp("cube_rollout_winners"), 5, outcome=(1, 1, 0, 0, 0))


@pytest.mark.parametrize("jacoby", [True, False])
@pytest.mark.parametrize("cube_value", [1, 4])
def test_a_dead_money_cube_counts_a_gammon_finished_or_not(winners, jacoby, cube_value):
    cube = dict(cube_value=cube_value, owner=C.CENTERED, jacoby=jacoby, max_cube_value=cube_value)
    s = rollout_maker(winners, n_threads=2)(n_trials=36, truncation_depth=0)
    plays = tc.possible_moves(LAST_TWO_FAR, 6, 5)
    finished = [b for b in plays if tc.check_game_over(b) == 2]
    assert len(plays) == 2 and len(finished) == 1
    for after in plays:
        d = s.cubeful_evaluate_board(after, LAST_TWO_FAR, **cube)
        assert d["cubeful_equity"] == 2.0
        assert d["equity"] == 2.0
    # The side facing the gammon, before its roll, rolled out; the side to
    # play, before its roll, searched (each finished roll of the search's
    # details included).
    for after in plays:
        facing = tc.flip_board(after)
        if tc.check_game_over(facing):
            continue
        assert s.cube_decision(facing, **cube)["equity_nd"] == -2.0
    d = tc.cube_decision_nply(LAST_TWO_FAR, n_plies=2, **five_kwargs((winners, [3] * 5)), **cube,
                              incl_2ply_details=True)
    assert d["equity_nd"] == d["optimal_equity"] == 2.0
    rolls = d["details"]["nd"]
    assert sum(tc.check_game_over(r["checkers"]) == 2 for r in rolls) == 10
    assert {r["cubeful_equity"] for r in rolls} == {2.0}


# --- batches and threads ------------------------------------------------------------------


def test_batches_stop_at_the_target_or_the_limit(make):
    s = make(n_trials=12, truncation_depth=3, n_threads=1)
    plain = s.cube_decision(CONTACT, owner=C.CENTERED)

    def batches(target, limit):
        s.config().target_se = target
        s.config().max_batches = limit
        complete = []
        d = s.cube_decision(CONTACT, owner=C.CENTERED, progress=lambda done, total: complete.append(done == total))
        return d, sum(complete)

    # A target every batch meets: one batch, the plain decision's dice.
    d, n = batches(10.0, 5)
    assert n == 1 and d == plain
    # A target no batch meets: the limit.
    d, n = batches(1e-12, 3)
    assert n == 3 and d != plain
    s.config().target_se = 0.0
    assert s.cube_decision(CONTACT, owner=C.CENTERED) == plain


def test_same_result_on_one_and_four_threads(make):
    one = make(n_trials=24, truncation_depth=4, n_threads=1)
    four = make(n_trials=24, truncation_depth=4, n_threads=4)
    assert one.cube_decision(CONTACT, owner=C.CENTERED) == four.cube_decision(CONTACT, owner=C.CENTERED)
    post = tc.possible_moves(tc.flip_board(CONTACT), 6, 4)[0]
    assert one.cubeful_evaluate_board(post, [], owner=C.PLAYER) == four.cubeful_evaluate_board(post, [],
                                                                                               owner=C.PLAYER)


# --- cube_decision_rollout -------------------------------------------------------------------


def test_module_function_equals_the_method(five):
    kw = dict(n_trials=16, truncation_depth=3, n_threads=1, seed=5)
    d = tc.cube_decision_rollout(CONTACT, 1, C.CENTERED, *five, 3, 3, 3, 3, 3, away1=3, away2=4, **kw)
    s = tc.create_rollout_5nn(*five, 3, 3, 3, 3, 3, **kw)
    assert list(d) == CUBE_KEYS
    assert d == s.cube_decision(CONTACT, owner=C.CENTERED, away1=3, away2=4)
    # The owner has a default here.
    opp = tc.cube_decision_rollout(CONTACT, owner=C.OPPONENT, purerace_weights=five[0], racing_weights=five[1],
                                   attacking_weights=five[2], priming_weights=five[3], anchoring_weights=five[4],
                                   n_hidden_purerace=3, n_hidden_racing=3, n_hidden_attacking=3,
                                   n_hidden_priming=3, n_hidden_anchoring=3, **kw)
    assert (opp["should_double"], opp["should_take"], opp["equity_dp"]) == (False, True, 1.0)
    assert opp["optimal_equity"] == opp["equity_nd"]


def test_module_function_errors(five):
    with pytest.raises(RuntimeError, match="Failed to load"):
        tc.cube_decision_rollout(CONTACT)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        tc.cube_decision_rollout(CONTACT[:25])
    with pytest.raises(ValueError, match="n_trials"):
        tc.cube_decision_rollout(CONTACT, 1, C.CENTERED, *five, 3, 3, 3, 3, 3, n_trials=0)
    with pytest.raises(TypeError):
        tc.cube_decision_rollout(CONTACT, owner=1)
    # A search deeper than the engine runs is refused, not started.
    with pytest.raises(ValueError, match="n_plies must be at most 16"):
        tc.cube_decision_rollout(CONTACT, 1, C.CENTERED, *five, 3, 3, 3, 3, 3, decision_ply=2**31 - 1)


# --- guards, cancellation, callbacks, lock -------------------------------------------------------


def test_argument_guards(make):
    s = make(n_trials=8)
    for call in (s.cube_decision, lambda *a, **k: s.cubeful_evaluate_board(a[0], [], *a[1:], **k)):
        with pytest.raises(TypeError):
            call(CONTACT)  # owner has no default
        with pytest.raises(TypeError):
            call(CONTACT, owner=0)
        with pytest.raises(ValueError, match="owner"):
            call(CONTACT, owner=C(7))
        with pytest.raises(ValueError, match="cube_value"):
            call(CONTACT, cube_value=0, owner=C.CENTERED)
        with pytest.raises(ValueError, match="cube_x_override"):
            call(CONTACT, owner=C.CENTERED, cube_x_override=float("inf"))
        with pytest.raises(RuntimeError, match="26"):
            call(CONTACT[:25], owner=C.CENTERED)
    s.config().n_trials = 0
    with pytest.raises(ValueError, match="n_trials must be at least 1"):
        s.cube_decision(CONTACT, owner=C.CENTERED)
    with pytest.raises(ValueError, match="n_trials must be at least 1"):
        s.cubeful_evaluate_board(CONTACT, [], owner=C.CENTERED)


def test_cancellation_and_callback_errors(make):
    s = make(n_trials=64, truncation_depth=3)
    s.cancel()
    with pytest.raises(tc.RolloutCancelled):
        s.cube_decision(CONTACT, owner=C.CENTERED)
    with pytest.raises(tc.RolloutCancelled):
        s.cubeful_evaluate_board(CONTACT, [], owner=C.CENTERED)
    s.reset_cancel()
    calls = []

    def report(done, total):
        calls.append(done)
        if len(calls) == 2:
            raise KeyError("stop")

    with pytest.raises(KeyError, match="stop"):
        s.cube_decision(CONTACT, owner=C.CENTERED, progress=report)
    assert len(calls) == 2
    with pytest.raises(RuntimeError, match="inside its own rollout"):
        s.cube_decision(CONTACT, owner=C.CENTERED, progress=lambda d, t: s.cube_decision(CONTACT, owner=C.CENTERED))
    assert list(s.cube_decision(CONTACT, owner=C.CENTERED)) == CUBE_KEYS


def test_decisions_run_without_the_interpreter_lock(make):
    s = make(n_trials=600, truncation_depth=4, n_threads=1)
    ticks, seconds = ticks_during(lambda: s.cube_decision(CONTACT, owner=C.CENTERED))
    assert seconds > 0.2, "the rollout was too short to tell"
    assert len(ticks) > 20
