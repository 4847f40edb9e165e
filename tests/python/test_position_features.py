"""Roll counting and contact features of single positions."""
import numpy as np
import pytest

import tamrel_core as tc
from random_play import START, make_board, random_positions

F32 = np.float32


@pytest.fixture(scope="module")
def positions():
    return random_positions(1500, seed=7)


# Start position, hand-counted (the same for both sides).
START_VALUES = [
    ("hitting_shots", 0),
    ("double_hitting_shots", 0),
    # 24 to 15 or lower past the points 19, 17, 12: 3-6, 4-5, 4-6, 5-6 and 3-3.
    ("back_escapes", 9),
    ("max_point", 24),
    ("max_anchor_point", 24),
    ("prob_no_enter_from_bar", (F32(1) / F32(36), F32(1) / F32(36))),
    ("forward_anchor_points", (12, 12)),
    ("break_contact", 10),  # two checkers 5 pips above the opponent's 19
    ("free_pip", 5 * 6 + 3 * 8 + 5 * 13),
    ("compute_piploss", 0),
    ("timing_feature", 76),
    ("backbone_feature", F32(1) - F32(92) / F32(110)),
    ("backg_feature", 0.0),
    ("backg1_feature", 0.25),
    ("enter_loss", 0),
    ("containment_feature", F32(14) * F32(1 / 36)),
    ("acontainment_feature", 0.0),  # the opponent has checkers above point 9
    ("mobility_feature", 2234),
    ("moment2_feature", 42),
    ("back_rescue_escapes", 25),  # 26 rolls pass the 24 point, minus 5-5
]


@pytest.mark.parametrize("name,expected", START_VALUES)
def test_start_position_values_for_both_sides(name, expected):
    fn = getattr(tc, name)
    for board in (START, tc.flip_board(START)):
        value = fn(board)
        if isinstance(expected, tuple):
            assert isinstance(value, tuple) and value == tuple(float(x) for x in expected)
        else:
            assert value == expected
            assert type(value) is (float if isinstance(expected, (float, np.floating)) else int)


HAND_WORKED = [
    # All six home points closed on each side: no entry at all.
    ("prob_no_enter_from_bar",
     make_board({p: 2 for p in range(1, 7)}, {p: 2 for p in range(19, 25)}), (1.0, 1.0)),
    ("prob_no_enter_from_bar", make_board({6: 1, 8: 4}, {1: 2}), (0.0, 0.0)),
    # A blot 3 pips away: the 11 rolls with a 3, plus 1-2 and 1-1.
    ("hitting_shots", make_board({10: 1}, {7: 1}), 14),
    # ... blocked intermediate points take 1-2 and 1-1 away.
    ("hitting_shots", make_board({10: 1}, {7: 1, 8: 2, 9: 2}), 11),
    # The bar checker is a shooter for double hits only: 4-3 hits 21 and 10.
    ("double_hitting_shots", make_board({13: 1}, {21: 1, 10: 1}, bar=1), 2),
    ("double_hitting_shots", make_board({13: 1}, {21: 1, 10: 1}), 0),
    ("hitting_shots", make_board({13: 1}, {21: 1, 10: 1}, bar=1), 14),
    ("hitting_shots", make_board({13: 1}, {21: 1, 10: 1}), 14),
    # One checker hits twice: 3-2 (13/10*/8*).
    ("double_hitting_shots", make_board({13: 1}, {10: 1, 8: 1}), 2),
    # Two checkers on 13, blots on 10 and 11: 3-2 (one each), 2-1 (13/11*/10*)
    # and 1-1 (one checker passing 11 on its way to 10).
    ("double_hitting_shots", make_board({13: 2}, {10: 1, 11: 1}), 5),
    ("back_escapes", make_board({6: 15}, {1: 2}), 36),
    ("back_escapes", make_board({24: 1}), 12),
    ("back_rescue_escapes", make_board({6: 3}), 36),
    # 13 spares on the six point worth 5 pips, minus 2 checkers for each of
    # points 5, 4, 3, 2.
    ("timing_feature", make_board({6: 15}, {1: 2}), 45),
    ("enter_loss", make_board({6: 14}, {24: 2}, bar=1), 4),
    ("enter_loss", make_board({6: 13}, {24: 2}, bar=2), 14),
    ("enter_loss", make_board({6: 15}, {24: 2}), 0),
    # An opponent blot does not block the entry: only the 2 on the blocked
    # point 23 loses, 4 * 2.
    ("enter_loss", make_board({6: 14}, {24: 1, 23: 2}, bar=1), 8),
    # Two on the bar: 1 before the blocked 2 costs 2 * 2; 2 costs 4 * 2, plus
    # 2 * 2 for each of 3..6.
    ("enter_loss", make_board({6: 13}, {23: 2}, bar=2), 28),
    # Contact at 15: above it only the spare of 16 counts (15); below it the
    # full points 14 (2 * 13) and 9 (2 * 8); six spares on 6 (30); then
    # 8 + 6 + 4 + 2 to fill points 5..2.
    ("timing_feature", make_board({16: 3, 14: 2, 9: 2, 6: 8}, {15: 2, 1: 13}), 67),
    # Two spares on 6 fill point 5 exactly; then nothing is left for 4..2.
    ("timing_feature", make_board({6: 4, 24: 2}, {1: 2}), 10 - 8),
    # One spare fills the lone checker's point 5.
    ("timing_feature", make_board({6: 3, 5: 1, 24: 2}, {1: 2}), 5 - 4),
    # Point 7 counts whole (2 * 6), eleven spares on 6 (55), minus 20.
    ("timing_feature", make_board({7: 2, 6: 13}, {1: 2}), 12 + 55 - 20),
    # Three spares on 13 (3 * 12), eight on 6 (40), minus 20.
    ("timing_feature", make_board({13: 5, 6: 10}, {1: 2}), 36 + 40 - 20),
    # Gaps of 12 weigh nothing and of 11 weigh 2/11; point 1 is no link.
    ("backbone_feature", make_board({18: 2, 6: 3}, {1: 2}), 1.0),
    ("backbone_feature", make_board({17: 2, 6: 3}, {1: 2}), float(F32(1) - F32(4) / F32(22))),
    ("backbone_feature", make_board({8: 2, 1: 3}, {20: 2}), 0.0),
    # Behind a six-prime the opponent's rearmost checker on 3 cannot escape;
    # the measure starts at that checker.
    ("acontainment_feature", make_board({p: 2 for p in range(4, 10)} | {13: 3}, {3: 1, 1: 14}), 1.0),
    # Bar checker: 19 pips to point 6, 36 escapes; contact at 10 counts
    # 15 pips for it, and the 6 point's 14 checkers are free pips below.
    ("mobility_feature", make_board({6: 14}, {1: 2}, bar=1), 19 * 36),
    ("break_contact", make_board({6: 14}, {10: 1, 1: 14}, bar=1), 15),
    ("free_pip", make_board({6: 14}, {10: 1, 1: 14}, bar=1), 6 * 14),
    ("backbone_feature", make_board({6: 5, 13: 1, 20: 1}, {1: 2}), 0.0),
    ("backg_feature", make_board({20: 2, 21: 3}, {1: 2}, bar=1), 0.75),
    ("backg1_feature", make_board({20: 2, 21: 1}, {1: 2}, bar=1), 0.5),
    # One bar checker, a hitter on 10 and a blot on 6: 1-4, 2-4, 3-4, 4-5 and
    # 4-6 hit from 10 (6 pips each, weight 2) once the other die enters; 4-4
    # would need to enter with 8 on point 17.
    ("compute_piploss", make_board({10: 1}, {6: 1, 17: 2}, bar=1), 60),
    ("compute_piploss", make_board({10: 1}, {6: 1}, bar=1), 66),
    # A blot 9 pips away with points 15 and 16 blocked: 3-6 (through 14 or 17)
    # and 3-3 hit for 11 pips each, 4-5 cannot pass.
    ("compute_piploss", make_board({20: 1}, {11: 1, 15: 2, 16: 2}), 2 * 11 + 11),
    # Blots on points 1 and 2 count only with three home points occupied:
    # every roll with a 2, 3 or 4, plus 1-1, hits the blot on 2.
    ("compute_piploss", make_board({5: 1}, {2: 1, 20: 2}), 0),
    ("compute_piploss", make_board({4: 1, 5: 1, 6: 1}, {2: 1, 20: 2}), 56),
]


@pytest.mark.parametrize("name,board,expected", HAND_WORKED)
def test_hand_worked_values(name, board, expected):
    assert getattr(tc, name)(board) == expected


def test_without_opponent_on_the_points_contact_measures_vanish():
    b = make_board({6: 4, 9: 3, 14: 2, 20: 1}, {}, opp_bar=0)
    assert tc.break_contact(b) == 0
    assert tc.free_pip(b) == 0
    assert tc.acontainment_feature(b) == tc.containment_feature(b)


def ref_hitting_shots(b):
    """Ordered rolls for which some checker reaches a blot along open points."""
    count = 0
    for d1 in range(1, 7):
        for d2 in range(1, 7):
            hit = False
            for i in range(1, 25):
                if b[i] <= 0:
                    continue
                if d1 == d2:
                    p = i
                    for _ in range(4):
                        p -= d1
                        if p < 1 or b[p] < -1:
                            break
                        if b[p] == -1:
                            hit = True
                            break
                else:
                    for first, second in ((d1, d2), (d2, d1)):
                        p = i - first
                        if p < 1 or b[p] < -1:
                            continue
                        q = p - second
                        if b[p] == -1 or (q >= 1 and b[q] == -1):
                            hit = True
            count += hit
    return count


def ref_back_escapes(b):
    """Ordered rolls carrying the rearmost back checker to 15 or lower."""
    back = [p for p in range(19, 25) if b[p] > 0]
    if not back:
        return 36
    a = max(back)
    count = 0
    for d1 in range(1, 7):
        for d2 in range(1, 7):
            if d1 != d2:
                land = a - d1 - d2
                ok = land <= 15 and b[land] >= -1 and (b[a - d1] >= -1 or b[a - d2] >= -1)
            else:
                ok = False
                for k in range(1, 5):
                    if b[a - k * d1] < -1:
                        break
                    if k >= 2 and a - k * d1 <= 15:
                        ok = True
                        break
            count += ok
    return count


def test_shot_and_escape_counts_match_a_roll_by_roll_walk(positions):
    for b in positions:
        assert tc.hitting_shots(b) == ref_hitting_shots(b), b
        assert tc.back_escapes(b) == ref_back_escapes(b), b


def test_invariants_on_random_positions(positions):
    for b in positions:
        no_bar = b[25] == 0
        hs, dhs = tc.hitting_shots(b), tc.double_hitting_shots(b)
        assert 0 <= dhs <= 36 and 0 <= hs <= 36
        if no_bar:
            # Without a bar shooter every double hit is also a hit.
            assert dhs <= hs
        for name in ("back_escapes", "back_rescue_escapes"):
            assert 0 <= getattr(tc, name)(b) <= 36
        assert not (tc.backg_feature(b) != 0 and tc.backg1_feature(b) != 0)
        assert tc.timing_feature(b) >= 0
        assert 0.0 <= tc.backbone_feature(b) <= 1.0
        for name in ("containment_feature", "acontainment_feature"):
            assert 0.0 <= getattr(tc, name)(b) <= 1.0
        assert 0 <= tc.enter_loss(b) <= 294
        if b[25] == 0:
            assert tc.enter_loss(b) == 0


def test_eight_features_exist_only_with_suffix():
    for name in ("timing", "backbone", "backg", "backg1", "containment", "acontainment", "mobility", "moment2"):
        assert callable(getattr(tc, name + "_feature"))
        with pytest.raises(AttributeError):
            getattr(tc, name)


FEATURES = [name for name, _ in START_VALUES]


@pytest.mark.parametrize("name", FEATURES)
def test_bad_boards_raise_clear_errors(name):
    fn = getattr(tc, name)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        fn(START[:25])
    with pytest.raises(TypeError):
        fn(START[:25] + [1.0])
    with pytest.raises(TypeError):
        fn(board=START)  # positional only


def test_escape_tables_initialise_idempotently():
    assert tc.init_escape_tables() is None
    assert tc.init_escape_tables() is None
    assert tc.back_rescue_escapes(START) == 25
