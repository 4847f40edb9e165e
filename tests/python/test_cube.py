"""Cube state, cube decision results, match equity and cube conversions."""

import math
import pickle

import pytest

import tamrel_core as t

CubeOwner = t.CubeOwner
CENTERED, PLAYER, OPPONENT = CubeOwner.CENTERED, CubeOwner.PLAYER, CubeOwner.OPPONENT


def approx(x, tol=2e-6):
    return pytest.approx(x, abs=tol)


def test_registration_order():
    names = list(vars(t))
    order = ["CubeOwner", "CubeInfo", "CubeDecision", "cubeless_equity", "get_met", "can_double_match",
             "cubeless_mwc", "eq2mwc", "mwc2eq", "cl2cf_money", "cl2cf", "match_live_cash_points",
             "cube_efficiency", "pip_counts", "cube_decision_1ply"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)


# --- CubeOwner -------------------------------------------------------------

def test_cube_owner_members_and_conversions():
    assert list(CubeOwner.__members__) == ["CENTERED", "PLAYER", "OPPONENT"]
    assert [int(m) for m in CubeOwner.__members__.values()] == [0, 1, 2]
    made = CubeOwner(1)
    assert made == PLAYER and made is not PLAYER
    assert hash(OPPONENT) == 2
    assert str(PLAYER) == "CubeOwner.PLAYER" and repr(PLAYER) == "<CubeOwner.PLAYER: 1>"
    assert pickle.loads(pickle.dumps(OPPONENT)) == OPPONENT


def test_cube_owner_is_not_an_int():
    assert (PLAYER == 1) is False and (PLAYER != 1) is True
    assert CENTERED != None  # noqa: E711
    with pytest.raises(TypeError):
        PLAYER < OPPONENT
    for name in ("CENTERED", "PLAYER", "OPPONENT"):
        assert not hasattr(t, name)
    odd = CubeOwner(7)
    assert odd.value == 7 and odd.name == "???" and repr(odd) == "<CubeOwner.???: 7>"
    assert odd not in (CENTERED, PLAYER, OPPONENT)
    for bad in (1.0, 2**31):
        with pytest.raises(TypeError):
            CubeOwner(bad)


# --- CubeInfo and CubeDecision -----------------------------------------------

def test_cube_info_construction_and_properties():
    a, b = t.CubeInfo(), t.CubeInfo(1, CENTERED)
    assert (a.cube_value, a.owner) == (b.cube_value, b.owner) == (1, CENTERED)
    c = t.CubeInfo(2)
    assert c.cube_value == 2 and c.owner == CENTERED
    d = t.CubeInfo(cube_value=4, owner=PLAYER)
    assert d.owner == PLAYER and d.owner is not d.owner  # a fresh copy per read
    d.cube_value = 8
    d.owner = OPPONENT
    assert (d.cube_value, d.owner) == (8, OPPONENT)
    with pytest.raises(TypeError):
        d.owner = 1
    with pytest.raises(TypeError):
        d.cube_value = 2.5
    assert (d.cube_value, d.owner) == (8, OPPONENT)
    with pytest.raises(AttributeError):
        d.away1 = 3


def test_cube_decision_has_no_constructor():
    with pytest.raises(TypeError):
        t.CubeDecision()
    props = ["equity_nd", "equity_dt", "equity_dp", "should_double", "should_take", "optimal_equity"]
    for p in props:
        assert isinstance(getattr(t.CubeDecision, p), property)
    assert not hasattr(t.CubeDecision, "is_beaver")


# --- Match equity table -------------------------------------------------------

ROW1 = [0.5, 0.67736, 0.75076, 0.81436, 0.84179, 0.88731, 0.90724, 0.9325, 0.94402, 0.959275,
        0.966442, 0.975534, 0.979845, 0.985273, 0.987893, 0.99114, 0.99273, 0.99467, 0.99563,
        0.99679, 0.99737, 0.99807, 0.99842, 0.99884, 0.99905]
POST = [0.5, 0.48803, 0.32264, 0.31002, 0.19012, 0.18072, 0.11559, 0.10906, 0.06953, 0.065161,
        0.042069, 0.03906, 0.025371, 0.023428, 0.015304, 0.01405, 0.00924, 0.00842, 0.00556,
        0.00505, 0.00336, 0.00303, 0.00203, 0.00182, 0.00123]


def test_get_met_worked_examples():
    assert t.get_met(1, 4, True) == approx(1 - 0.31002)
    assert t.get_met(1, 4, False) == approx(0.81436)
    assert t.get_met(1, 4) == t.get_met(1, 4, False)
    assert t.get_met(30, 40, False) == 0.5 == t.get_met(25, 25)
    assert t.get_met(0, 5) == 1.0 and t.get_met(5, 0) == 0.0 and t.get_met(0, 0) == 1.0
    assert [t.get_met(1, j) for j in range(1, 26)] == [approx(v) for v in ROW1]
    assert [t.get_met(n, 1, True) for n in range(1, 26)] == [approx(v) for v in POST]


def test_met_is_antisymmetric_through_python():
    for i in range(1, 26, 3):
        for j in range(1, 26, 4):
            assert t.get_met(i, j) + t.get_met(j, i) == approx(1.0)


def test_can_double_match_edge_cases():
    assert t.can_double_match(5, 5, 1, OPPONENT, False) is False
    assert t.can_double_match(5, 5, 1, CENTERED, False) is True
    assert t.can_double_match(5, 5, 1, PLAYER, False) is True
    assert t.can_double_match(5, 5, 1, CENTERED, True) is False
    assert t.can_double_match(2, 2, 2, CENTERED, False) is False
    assert t.can_double_match(2, 2, 1, CENTERED, False) is True
    with pytest.raises(TypeError):
        t.can_double_match(5, 5, 1, 0, False)
    with pytest.raises(TypeError):
        t.can_double_match(5, 5, 1, CENTERED)  # is_crawford has no default


@pytest.mark.parametrize("away1,away2,cube,crawford", [(2, 2, 1, False), (7, 3, 2, False), (4, 1, 1, True),
                                                       (25, 13, 4, False), (13, 25, 2, False)])
@pytest.mark.parametrize("e", [-1.0, -0.42, 0.0, 0.3, 1.0])
def test_eq2mwc_mwc2eq_round_trip(away1, away2, cube, crawford, e):
    mwc = t.eq2mwc(e, away1, away2, cube, crawford)
    assert t.mwc2eq(mwc, away1, away2, cube, crawford) == approx(e, 1e-5)


def test_equity_mwc_scale():
    # Equity +1 and -1 at the cube are the MWC of winning and losing it.
    assert t.eq2mwc(1.0, 3, 4) == approx(t.get_met(2, 4))
    assert t.eq2mwc(-1.0, 3, 4) == approx(t.get_met(3, 3))
    assert t.mwc2eq(0.9, 0, 4) == 0.0  # no spread between winning and losing


def test_cubeless_mwc():
    assert t.cubeless_mwc([1, 0, 0, 0, 0], 5, 4) == approx(t.get_met(4, 4))
    assert t.cubeless_mwc((1, 1, 0, 0, 0), 5, 4, 2) == approx(t.get_met(1, 4))
    assert t.cubeless_mwc([0, 0, 0, 0, 0], 2, 2) == approx(0.32264)


def test_cubeless_equity():
    assert t.cubeless_equity([1, 0, 0, 0, 0]) == 1.0
    assert t.cubeless_equity([0, 0, 0, 0, 0]) == -1.0
    assert t.cubeless_equity([1, 1, 1, 0, 0]) == 3.0
    assert t.cubeless_equity([0.5, 0.2, 0.05, 0.1, 0.01]) == approx(0.14)
    for bad in ([0.5] * 4, [0.5] * 6):
        with pytest.raises(TypeError):
            t.cubeless_equity(bad)


# --- Cash points and conversions -------------------------------------------

def test_match_live_cash_points():
    assert t.match_live_cash_points(2, 2, 1) == (approx(0.67736), approx(0.67736))
    # Gammon rates do not matter when a doubled cube decides the match.
    assert t.match_live_cash_points(2, 2, 1, False, 0.3, 0.02, 0.25, 0.01) == (approx(0.67736), approx(0.67736))
    cp, cpo = t.match_live_cash_points(25, 25, 1)
    assert 0.79 < cp < 0.8 and cp == cpo
    # 3-away 3-away: the level-0 cash point reads the other side's level-1
    # cash point 0.75076.
    expect = 1 + (0.75076 - 0.59947) * 0.75076 / (0.24924 - 0.75076)
    assert t.match_live_cash_points(3, 3, 1) == (approx(expect), approx(expect))
    result = t.match_live_cash_points(0, 0, 1)
    assert isinstance(result, tuple) and len(result) == 2 and all(isinstance(v, float) for v in result)


def test_cl2cf_money_matches_class_defaults():
    probs = [0.62, 0.18, 0.02, 0.1, 0.01]
    assert t.cl2cf(probs, 1, CENTERED, 0.68) == t.cl2cf_money(probs, CENTERED, 0.68, True)
    assert t.cl2cf(probs, 1, CENTERED, 0.68, jacoby=False) == t.cl2cf_money(probs, CENTERED, 0.68)
    assert t.cl2cf(probs, 16, CENTERED, 0.68) == t.cl2cf(probs, 1, CENTERED, 0.68)
    # An owned cube ignores the Jacoby rule; cl2cf_money passes its flag as given.
    assert t.cl2cf(probs, 2, PLAYER, 0.68) == t.cl2cf_money(probs, PLAYER, 0.68, False)


def test_cl2cf_money_hand_worked():
    # No gammons, p = 0.7: take point 0.2, cash point 0.8.
    p = [0.7, 0, 0, 0, 0]
    assert t.cl2cf_money(p, CENTERED, 1.0) == approx(2 / 3)
    assert t.cl2cf_money(p, PLAYER, 1.0) == approx(0.75)
    assert t.cl2cf_money(p, OPPONENT, 1.0) == approx(0.25)
    assert t.cl2cf_money(p, CENTERED, 0.0) == approx(0.4)
    assert t.cl2cf_money(p, CENTERED, 0.68) == approx(0.68 * 2 / 3 + 0.32 * 0.4)


def test_cl2cf_match_hand_worked():
    # 2-away 2-away, centred cube 1, p = 0.6, no gammons: the live MWC is p,
    # the cubeless MWC 0.6 * 0.67736 + 0.4 * 0.32264.
    mwc = 0.68 * 0.6 + 0.32 * (0.6 * 0.67736 + 0.4 * 0.32264)
    expect = (2 * mwc - 1) / (0.67736 - 0.32264)
    assert t.cl2cf([0.6, 0, 0, 0, 0], 1, CENTERED, 0.68, 2, 2) == approx(expect, 1e-5)
    # Crawford game: the cubeless match equity, whatever the owner.
    probs = [0.4, 0.1, 0.0, 0.05, 0.0]
    cubeless = t.mwc2eq(t.cubeless_mwc(probs, 3, 1, 1, True), 3, 1, 1, True)
    for owner in (CENTERED, PLAYER, OPPONENT):
        assert t.cl2cf(probs, 1, owner, 0.68, 3, 1, True) == approx(cubeless)


def test_cube_efficiency():
    assert t.cube_efficiency([], False, 0, 0) == approx(0.68)
    assert t.cube_efficiency([], True, 40, 40) == approx(0.6)
    assert t.cube_efficiency([0.5] * 9, True, 40, 41) == approx(0.600625)
    assert t.cube_efficiency([0.1, 0.2], True, 120, 120) == approx(0.7)
    assert t.cube_efficiency((0.5, 0.1, 0, 0.1, 0), True, 300, 200) == approx(0.7)


def test_conversion_argument_errors():
    with pytest.raises(TypeError):
        t.cl2cf([0.5, 0, 0, 0, 0], 1, 0, 0.68)
    with pytest.raises(TypeError):
        t.cl2cf_money([0.5, 0, 0, 0], CENTERED, 0.68)
    with pytest.raises(TypeError):
        t.get_met(2.0, 3)
    with pytest.raises(TypeError):
        t.get_met(2**31, 3)


# --- One-ply cube decision ----------------------------------------------------

def decision_fields(d):
    return (d.equity_nd, d.equity_dt, d.equity_dp, d.should_double, d.should_take, d.optimal_equity)


def test_cube_decision_1ply_defaults_money_jacoby_no_beaver():
    # Gammonish (W = 1.5, L = 1): too good to double without the Jacoby
    # rule, a double/pass with it. The defaults are x = 0.68 and Jacoby on.
    probs = (0.8, 0.4, 0.0, 0.0, 0.0)
    d = t.cube_decision_1ply(probs)
    assert isinstance(d, t.CubeDecision)
    assert decision_fields(d) == (approx(0.872, 2e-5), approx(1.864, 2e-5), 1.0, True, False, 1.0)
    assert decision_fields(d) == decision_fields(t.cube_decision_1ply(list(probs), 1, CENTERED, 0.68, 0, 0, False,
                                                                       True))
    # The same equities through the conversions: no double with the Jacoby
    # rule, double/take owned by the opponent at twice the cube.
    assert d.equity_nd == approx(t.cl2cf(probs, 1, CENTERED, 0.68))
    assert d.equity_dt == approx(2 * t.cl2cf_money(probs, OPPONENT, 0.68))
    off = t.cube_decision_1ply(probs, jacoby=False)
    assert decision_fields(off) == (approx(1.136, 2e-5), approx(1.864, 2e-5), 1.0, False, False, approx(1.136, 2e-5))
    # A clear take with DT < 0 is never beavered here: twice, not four times.
    low = t.cube_decision_1ply([0.45, 0, 0, 0, 0])
    assert low.equity_dt == approx(-0.574, 2e-5) and low.should_take and not low.should_double
    with pytest.raises(TypeError):
        t.cube_decision_1ply(probs, beaver=True)


def test_cube_decision_1ply_match():
    # 2-away 2-away, no gammons: dt is the dead cube's MWC p, nd blends the
    # live MWC p with the cubeless one; a pass loses the match.
    def eq(mwc):
        return (2 * mwc - 1) / (0.67736 - 0.32264)
    d = t.cube_decision_1ply([0.6, 0, 0, 0, 0], away1=2, away2=2)
    assert decision_fields(d) == (approx(eq(0.579351), 2e-5), approx(eq(0.6), 2e-5), approx(1.0), True, True,
                                  approx(eq(0.6), 2e-5))
    # Crawford game: no double, a take, the cubeless match equity.
    probs = [0.4, 0.1, 0.0, 0.05, 0.0]
    c = t.cube_decision_1ply(probs, 1, PLAYER, 0.68, 3, 1, True)
    cubeless = t.mwc2eq(t.cubeless_mwc(probs, 3, 1, 1, True), 3, 1, 1, True)
    assert (c.should_double, c.should_take) == (False, True)
    assert c.equity_nd == approx(cubeless) and c.optimal_equity == c.equity_nd
    # The opponent holds the cube: no double.
    o = t.cube_decision_1ply([0.9, 0, 0, 0, 0], 1, OPPONENT, 0.68, 5, 5)
    assert (o.should_double, o.should_take) == (False, True)


def test_cube_decision_1ply_shows_its_single_precision_default_in_full():
    # As every single-precision default does (0.08 shows as 0.07999999821186066).
    signature = t.cube_decision_1ply.__doc__.partition("\n")[0]
    assert "cube_x: typing.SupportsFloat | typing.SupportsIndex = 0.6800000071525574," in signature
    d = t.cube_decision_1ply([0.6, 0.1, 0.0, 0.05, 0.0])
    assert decision_fields(d) == decision_fields(t.cube_decision_1ply([0.6, 0.1, 0.0, 0.05, 0.0], cube_x=0.68))


def test_cube_decision_1ply_argument_errors():
    with pytest.raises(TypeError):
        t.cube_decision_1ply([0.5] * 4)
    with pytest.raises(TypeError):
        t.cube_decision_1ply([0.5, 0, 0, 0, 0], owner=1)
    with pytest.raises(ValueError, match="cube_value must be at least 1"):
        t.cube_decision_1ply([0.5, 0, 0, 0, 0], 0, CENTERED, 0.68, 5, 5)
    # Nor in money play, although its equities are per unit of cube.
    with pytest.raises(ValueError, match="^cube_value must be at least 1, got 0$"):
        t.cube_decision_1ply([0.6, 0, 0, 0, 0], 0)


# --- Guards: nothing hangs or reads outside a table --------------------------

@pytest.mark.parametrize("cube", [0, -1, -(2**31)])
def test_cube_below_one_refused_in_match_play(cube):
    with pytest.raises(ValueError, match="cube_value must be at least 1"):
        t.match_live_cash_points(5, 5, cube)
    with pytest.raises(ValueError, match="cube_value must be at least 1"):
        t.cl2cf([0.6, 0.1, 0, 0.1, 0], cube, CENTERED, 0.68, 5, 5)
    # Money play refuses it too, although it never reads the cube value.
    with pytest.raises(ValueError, match=f"^cube_value must be at least 1, got {cube}$"):
        t.cl2cf([0.6, 0, 0, 0, 0], cube, CENTERED, 0.68)


def test_extreme_scores_stay_bounded():
    big = 2**31 - 1
    probs = [0.6, 0.2, 0.02, 0.1, 0.01]
    cp, cpo = t.match_live_cash_points(big, big, 1, False, 0.3, 0.03, 0.2, 0.02)
    assert 0.0 <= cp <= 1.0 and 0.0 <= cpo <= 1.0
    assert t.match_live_cash_points(100000, 70000, 1) == (approx(0.5), approx(0.5))
    for a1, a2, cube in [(big, big, 1), (big, 3, big), (-(2**31), 5, big), (5, -(2**31), 1), (3, big, 2**30)]:
        # The conversion refuses a score no match can have, as the cube
        # decisions do; the match-equity functions keep answering.
        with pytest.raises(ValueError, match="^away1 and away2 must both be 0"):
            t.cl2cf(probs, cube, CENTERED, 0.68, a1, a2)
        assert 0.0 <= t.cubeless_mwc(probs, a1, a2, cube) <= 1.0
        assert 0.0 <= t.eq2mwc(0.3, a1, a2, cube) <= 1.0
        t.mwc2eq(0.3, a1, a2, cube)
        with pytest.raises(ValueError, match="cube_value must be at least 1"):
            t.cubeless_mwc(probs, a1, a2, -cube if cube > 0 else cube)
