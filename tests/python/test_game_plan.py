"""Game plans of single positions, plan pairs, and their batch forms."""
import numpy as np
import pytest

import tamrel_core as tc
from error_texts import assert_error
from random_play import START, make_board, random_positions

PLANS = ["purerace", "racing", "attacking", "priming", "anchoring"]
SHORT = {1: "race", 2: "att", 3: "prim", 4: "anch"}


@pytest.fixture(scope="module")
def positions():
    return random_positions(3000, seed=5)


def test_start_position_is_anchoring_for_both_sides():
    assert tc.classify_game_plan(START) == "anchoring"
    assert tc.classify_game_plan(tc.flip_board(START)) == "anchoring"


def test_after_opening_three_one():
    # 8/5 6/5, seen from the side that moved and from its opponent.
    b = list(START)
    b[8] -= 1
    b[6] -= 1
    b[5] += 2
    assert b in tc.possible_moves(START, 3, 1)
    assert tc.classify_game_plan(b) == "attacking"
    assert tc.classify_game_plan(tc.flip_board(b)) == "anchoring"


# Ahead in the race with a prime on 7..10: an opponent anchor on 3 behind it
# makes a priming game, one on 6 (nothing behind the prime to hold) a race.
LEADING_OWN = {7: 3, 8: 3, 9: 3, 10: 3, 13: 3}


@pytest.mark.parametrize("board,plan", [
    (make_board(LEADING_OWN, {3: 2, 11: 13}), "priming"),
    (make_board(LEADING_OWN, {6: 2, 11: 13}), "racing"),
    # The prime is looked for on a + 1..11 only: 10-11 is two points, 12 is outside.
    (make_board({10: 3, 11: 3, 12: 3, 13: 3, 7: 3}, {3: 2, 9: 13}), "racing"),
    (make_board({4: 3, 5: 3, 6: 3, 13: 3, 8: 3}, {3: 2, 11: 13}), "priming"),
    # Opponent out of our home board and off the bar (pips: ours vs theirs).
    (make_board({6: 5, 8: 5, 13: 5}, {20: 2, 12: 13}), "racing"),  # 135 < 179
    (make_board({24: 2, 6: 13}, {18: 15}), "anchoring"),  # 126 >= 105, two back
    (make_board({20: 1, 6: 14}, {18: 10}), "attacking"),  # behind in checkers off
    (make_board({20: 1, 7: 14}, {18: 15}), "racing"),  # equal checkers off
    (make_board({20: 1, 7: 14}, {13: 1, 18: 9}), "racing"),  # opponent still on 13
    # A checker on the opponent's bar counts as being in our home board:
    # 118 < 123 and the bar checker is a target.
    (make_board({20: 2, 6: 13}, {18: 14}, opp_bar=1), "attacking"),
    # Ahead in the race (P < Q) with the opponent in our home board.
    (make_board({6: 12, 8: 3}, {3: 2, 20: 13}), "racing"),  # 3 on 7..12, none further back
    (make_board({13: 9, 6: 6}, {3: 2, 11: 13}), "racing"),  # only 6 on 1..12
    (make_board({6: 4, 7: 4, 8: 4, 13: 3}, {2: 2, 3: 2, 11: 11}), "racing"),  # two anchors
    (make_board({6: 4, 7: 4, 8: 4, 13: 3}, {2: 1, 11: 14}), "attacking"),  # blot behind our 6
    (make_board({7: 5, 8: 5, 13: 5}, {5: 1, 11: 14}), "racing"),  # nothing behind the blot
    # The lowest blot decides: ours on 4 is behind the blot on 2, not the one on 5.
    (make_board({4: 1, 7: 5, 8: 5, 13: 4}, {2: 1, 5: 1, 11: 13}), "attacking"),
    (make_board({24: 2, 7: 5, 8: 5, 13: 3}, {3: 2, 11: 13}), "attacking"),  # two back
    # Behind or level (P >= Q) with the opponent in our home board.
    (make_board({12: 10}, {3: 1, 24: 14}), "racing"),  # all home side, more off
    # Holding a deep point: near (24 vs 22), far with two back, far with none.
    (make_board({2: 2, 20: 1}, {3: 1}), "attacking"),
    (make_board({2: 2, 20: 2}, {3: 1}), "anchoring"),
    (make_board({2: 2, 18: 2}, {3: 1}), "racing"),
    # ... but with checkers on 4, 5 and 6 that test is skipped, and with no
    # near targets and nobody back the last rule falls through to priming.
    (make_board({2: 2, 4: 1, 5: 1, 6: 1, 18: 2}, {3: 1}), "priming"),
    # Opponent anchor on 5: two back; near with a target on 12; none on 13.
    (make_board({20: 2, 13: 2}, {5: 2}), "anchoring"),
    (make_board({20: 2, 13: 1, 9: 1}, {5: 2, 3: 1}), "anchoring"),  # level, target: still holds
    (make_board({18: 2, 14: 1, 9: 1}, {5: 2, 12: 1, 22: 1}), "attacking"),  # 59 vs 56
    (make_board({18: 2, 14: 1, 9: 1}, {5: 2, 13: 1, 22: 1}), "racing"),  # 59 vs 55
    # No anchor on 4..6: few builders and a near target attack; four points
    # of 4..12 or three of 5..8 occupied make a priming game.
    (make_board({20: 1, 9: 1}, {3: 1, 22: 2}), "attacking"),  # 29 vs 28
    (make_board({20: 2, 9: 1}, {3: 1, 13: 2}), "attacking"),  # 49 vs 46: before two back
    (make_board({4: 1, 7: 1, 9: 1, 11: 1, 20: 1}, {3: 1, 22: 2}), "priming"),
    (make_board({5: 1, 6: 1, 8: 1, 20: 1}, {3: 1, 22: 2}), "priming"),
    # Race positions, including one where a side has borne off everything.
    (make_board({6: 5, 5: 5, 4: 5}, {20: 5, 21: 5, 22: 5}), "purerace"),
    (make_board({}, {20: 5, 21: 5, 22: 5}), "purerace"),
    (make_board({6: 5, 5: 5, 4: 5}, {}), "purerace"),
])
def test_hand_classified_positions(board, plan):
    assert tc.classify_game_plan(board) == plan


def test_pair_names():
    names = tc.game_plan_pair_names()
    assert len(names) == 17 and names[0] == "purerace" and names[-1] == "anch_anch"
    assert names[1:] == [f"{SHORT[o]}_{SHORT[p]}" for o in range(1, 5) for p in range(1, 5)]


def test_batch_classifications_agree_with_single_boards(positions):
    arr = np.array(positions, dtype=np.int32)
    plans = tc.classify_game_plans_batch(arr)
    player, opponent = tc.classify_game_plan_pairs_batch(boards=arr)
    for a in (plans, player, opponent):
        assert a.dtype == np.int32 and a.shape == (len(positions),) and a.flags["C_CONTIGUOUS"]
    np.testing.assert_array_equal(player, plans)
    names = tc.game_plan_pair_names()
    seen = set()
    for i, b in enumerate(positions):
        flipped = tc.flip_board(b)
        assert PLANS[plans[i]] == tc.classify_game_plan(b)
        assert PLANS[opponent[i]] == tc.classify_game_plan(flipped)
        # A race is a race for both sides; otherwise both plans are contact plans.
        if tc.is_race(b):
            assert plans[i] == 0 and opponent[i] == 0
        else:
            assert 1 <= plans[i] <= 4 and 1 <= opponent[i] <= 4
            pair = 1 + 4 * (plans[i] - 1) + (opponent[i] - 1)
            assert names[pair] == f"{SHORT[plans[i]]}_{SHORT[opponent[i]]}"
        seen.add(int(plans[i]))
    assert seen == {0, 1, 2, 3, 4}


def test_batch_classification_of_no_boards_and_odd_inputs(positions):
    empty = np.zeros((0, 26), dtype=np.int32)
    assert tc.classify_game_plans_batch(empty).shape == (0,)
    pair = tc.classify_game_plan_pairs_batch(empty)
    assert isinstance(pair, tuple) and [a.shape for a in pair] == [(0,), (0,)]
    arr = np.array(positions[:100], dtype=np.int32)
    expected = tc.classify_game_plans_batch(arr)
    np.testing.assert_array_equal(tc.classify_game_plans_batch(positions[:100]), expected)
    np.testing.assert_array_equal(tc.classify_game_plans_batch(np.asfortranarray(arr)), expected)
    np.testing.assert_array_equal(tc.classify_game_plans_batch(arr.astype(np.float64)), expected)
    frozen = arr.copy()
    frozen.flags.writeable = False
    np.testing.assert_array_equal(tc.classify_game_plans_batch(frozen), expected)
    wide = np.zeros((100, 52), dtype=np.int32)
    wide[:, 1::2] = arr
    np.testing.assert_array_equal(tc.classify_game_plan_pairs_batch(wide[:, 1::2])[0], expected)


@pytest.mark.parametrize("fn", [tc.classify_game_plans_batch, tc.classify_game_plan_pairs_batch])
def test_batch_classification_errors(fn):
    for bad in (np.zeros(26, dtype=np.int32), np.zeros((4, 25), dtype=np.int32)):
        with pytest.raises(RuntimeError) as info:
            fn(bad)
        assert_error(info, "boards must be shape [N, 26]", [f"got shape {bad.shape}"])
    with pytest.raises(TypeError):
        fn(None)


def test_single_classification_checks_the_board():
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        tc.classify_game_plan(START[:-1])
