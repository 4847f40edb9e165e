import random

import pytest

import tamrel_core as tc
from error_texts import assert_board_length_error


# An independent reference written from the rules of the game: play every
# order of the dice checker by checker, keep the plays that use the most dice
# (a play that bears off the last checker counts as using them all), and when
# only one die of a non-double can be used, the larger one if possible.
def _single_steps(b, die):
    res = []
    if b[25] > 0:
        t = 25 - die
        if b[t] >= -1:
            m = list(b)
            m[25] -= 1
            if m[t] == -1:
                m[t] = 0
                m[0] += 1
            m[t] += 1
            res.append(m)
        return res
    all_home = all(b[i] <= 0 for i in range(7, 25))
    highest = max([i for i in range(1, 25) if b[i] > 0], default=0)
    for s in range(1, 25):
        if b[s] <= 0:
            continue
        t = s - die
        m = list(b)
        if t >= 1:
            if b[t] < -1:
                continue
            m[s] -= 1
            if m[t] == -1:
                m[t] = 0
                m[0] += 1
            m[t] += 1
        elif all_home and (t == 0 or s == highest):
            m[s] -= 1
        else:
            continue
        res.append(m)
    return res


def _finished(b):
    return b[25] <= 0 and all(v <= 0 for v in b[1:25])


def reference_moves(board, d1, d2):
    dice_orders = [[d1] * 4] if d1 == d2 else [[d1, d2], [d2, d1]]
    plays = {}  # board -> (dice used, larger die used alone)

    def walk(b, rest, used, first_die):
        steps = [] if _finished(b) or not rest else _single_steps(b, rest[0])
        if not steps:
            score = len(dice_orders[0]) if _finished(b) and used else used
            key = tuple(b)
            prev = plays.get(key)
            cand = (score, first_die if used == 1 else 0)
            if prev is None or cand > prev:
                plays[key] = cand
            return
        for s in steps:
            walk(s, rest[1:], used + 1, first_die if used else rest[0])

    for order in dice_orders:
        walk(list(board), order, 0, 0)
    best = max(plays.values())
    if best[0] == 1 and d1 != d2:
        # Only one die playable: larger if any play uses it.
        larger = max(v[1] for v in plays.values() if v[0] == 1)
        return sorted(list(k) for k, v in plays.items() if v[0] == 1 and v[1] == larger)
    return sorted(list(k) for k, v in plays.items() if v[0] == best[0])


ROLLS = [(a, b) for a in range(1, 7) for b in range(a, 7)]

# Distinct plays from the start position, one roll at a time.
START_COUNTS = {
    (1, 1): 42, (1, 2): 15, (1, 3): 16, (1, 4): 14, (1, 5): 8, (1, 6): 10,
    (2, 2): 75, (2, 3): 17, (2, 4): 18, (2, 5): 8, (2, 6): 14,
    (3, 3): 73, (3, 4): 17, (3, 5): 9, (3, 6): 14,
    (4, 4): 52, (4, 5): 9, (4, 6): 14,
    (5, 5): 4, (5, 6): 7, (6, 6): 11,
}


@pytest.mark.parametrize("roll", ROLLS)
def test_start_position_counts(start, roll):
    moves = tc.possible_moves(start, *roll)
    assert len(moves) == START_COUNTS[roll]
    assert moves == reference_moves(start, *roll)
    # Either order of the dice gives the same list.
    assert tc.possible_moves(start, roll[1], roll[0]) == moves


def test_matches_reference_on_random_positions(random_positions):
    rng = random.Random(99)
    for b in random_positions[:400]:
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        assert tc.possible_moves(b, d1, d2) == reference_moves(b, d1, d2), (b, d1, d2)


def _bearoff_positions(n, seed=5):
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        b = [0] * 26
        for _ in range(rng.randint(1, 15)):
            b[rng.randint(1, 6)] += 1
        for _ in range(rng.randint(1, 15)):
            b[rng.randint(19, 24)] -= 1
        out.append(b)
    return out


def test_matches_reference_in_bearoffs():
    for b in _bearoff_positions(300):
        for d1, d2 in ROLLS:
            assert tc.possible_moves(b, d1, d2) == reference_moves(b, d1, d2), (b, d1, d2)


def test_moves_conserve_checkers(random_positions):
    for b in random_positions[:300]:
        for d1, d2 in ((6, 5), (3, 3), (2, 1)):
            for m in tc.possible_moves(b, d1, d2):
                mine = m[25] + sum(v for v in m[1:25] if v > 0)
                theirs = m[0] - sum(v for v in m[1:25] if v < 0)
                assert theirs == b[0] - sum(v for v in b[1:25] if v < 0)
                assert mine <= b[25] + sum(v for v in b[1:25] if v > 0)
                assert all(v >= 0 for v in (m[0], m[25]))


def test_no_legal_move_returns_board_unchanged():
    b = [0] * 26
    b[25] = 2
    b[19], b[20] = -2, -2  # entry points for 6 and 5 blocked
    b[10] = -11
    b[3] = 13
    assert tc.possible_moves(b, 6, 5) == [b]


def test_finished_board_yields_itself():
    b = [0] * 26
    b[20] = -3
    assert tc.possible_moves(b, 4, 2) == [b]
    assert tc.possible_moves(b, 3, 3) == [b]


def test_partial_move_bearing_off_last_checker():
    b = [0] * 26
    b[1] = 1
    b[22] = -4
    expected = [0] * 26
    expected[22] = -4
    assert tc.possible_moves(b, 6, 1) == [expected]


def test_bar_with_one_die_blocked():
    b = [0] * 26
    b[25] = 2
    b[19] = -2  # 6 blocked
    b[21] = -1  # 4 enters with a hit
    b[6] = 13
    b[12] = -12
    moves = tc.possible_moves(b, 6, 4)
    assert len(moves) == 1
    m = moves[0]
    assert m[25] == 1 and m[21] == 1 and m[0] == 1 and m[6] == 13


def test_only_larger_die_when_both_cannot_be_played():
    # One checker on 8; the 6 lands on 2, the 2 on 6, but after either the
    # other die is blocked.
    b = [0] * 26
    b[8] = 1
    b[15] = 14  # far from home, only these can't move either:
    b[13], b[9], b[11], b[7] = -2, -2, -2, -2
    b[4], b[0] = -2, 0
    b[1] = -5
    # Sanity: moves of each die alone exist.
    assert tc.possible_single_die_moves(b, 6) and tc.possible_single_die_moves(b, 2)
    moves = tc.possible_moves(b, 6, 2)
    assert moves == reference_moves(b, 6, 2)
    for m in moves:
        steps = sum(abs(m[i] - b[i]) for i in range(1, 25)) // 2
        assert steps == 1


def test_double_partially_playable():
    b = [0] * 26
    b[10] = 1
    b[2] = -2  # 10 -> 8 -> 6 -> 4, 2 blocked
    b[4] = -2  # so only two steps can be played
    b[24] = -11
    b[6] = 0
    b[20] = 14
    b[16], b[18] = -0, 0
    moves = tc.possible_moves(b, 2, 2)
    assert moves == reference_moves(b, 2, 2)
    for m in moves:
        moved = sum(max(b[i] - m[i], 0) * i for i in range(1, 25)) - sum(max(m[i] - b[i], 0) * i for i in range(1, 25))
        assert moved <= 8


def test_larger_die_bears_off_only_from_highest_point():
    b = [0] * 26
    b[2], b[4] = 1, 1
    b[20] = -3
    moves = tc.possible_single_die_moves(b, 6)
    assert [(m["from"], m["to"]) for m in moves] == [(4, 0)]
    moves5 = tc.possible_single_die_moves(b, 3)
    assert [(m["from"], m["to"]) for m in moves5] == [(4, 1)]


def test_single_die_records():
    b = [0] * 26
    b[25] = 1
    b[20] = -1  # entering with a 5 hits
    b[6] = 14
    recs = tc.possible_single_die_moves(b, 5)
    assert len(recs) == 1
    assert list(recs[0].keys()) == ["from", "to", "board"]
    assert recs[0]["from"] == 25 and recs[0]["to"] == 20
    assert recs[0]["board"][0] == 1 and recs[0]["board"][20] == 1
    blocked = list(b)
    blocked[20] = -2
    assert tc.possible_single_die_moves(blocked, 5) == []
    # Hitting in the field reports the point of the hit.
    c = [0] * 26
    c[13], c[10] = 1, -1
    c[24] = -14
    c[1] = 14
    rec = [r for r in tc.possible_single_die_moves(c, 3) if r["from"] == 13][0]
    assert rec["to"] == 10 and rec["board"][0] == 1


def test_lone_blot_hit_and_point_blocked():
    b = [0] * 26
    b[13] = 1
    b[7] = -1
    b[9] = -2
    b[24] = -12
    b[1] = 14
    # 13/9 is blocked, so the only play is 13/7*/3: the blot goes to the bar.
    expected = list(b)
    expected[13], expected[7], expected[3], expected[0] = 0, 0, 1, 1
    assert tc.possible_moves(b, 6, 4) == [expected]


@pytest.mark.parametrize("dice", [(0, 3), (3, 7), (-1, 2), (6, 100)])
def test_dice_out_of_range_rejected(start, dice):
    with pytest.raises(ValueError, match="between 1 and 6"):
        tc.possible_moves(start, *dice)


@pytest.mark.parametrize("die", [0, 7, -3])
def test_single_die_out_of_range_rejected(start, die):
    with pytest.raises(ValueError, match="between 1 and 6"):
        tc.possible_single_die_moves(start, die)


def test_wrong_board_length_message(start):
    with pytest.raises(RuntimeError) as info:
        tc.possible_moves(start[:25], 3, 1)
    assert_board_length_error(info, 25)


def test_more_than_2048_distinct_results():
    b = [0] * 26
    for p in (3, 4, 5, 7, 8, 10, 11, 12, 14, 16, 17, 19, 20, 22, 24):
        b[p] = 1
    moves = tc.possible_moves(b, 1, 1)
    assert len(moves) > 2048
    assert len({tuple(m) for m in moves}) == len(moves)
    assert moves == sorted(moves)
