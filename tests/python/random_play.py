"""Positions reached by seeded random play, shared by the position tests."""
import random

import tamrel_core as tc

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def make_board(own=None, opp=None, bar=0, opp_bar=0):
    """Board from {point: count} for each side (opponent counts positive)."""
    b = [0] * 26
    for p, c in (own or {}).items():
        b[p] = c
    for p, c in (opp or {}).items():
        b[p] = -c
    b[25] = bar
    b[0] = opp_bar
    return b


def random_positions(n, seed=2024):
    """n positions seen from the side to move, finished games skipped."""
    rng = random.Random(seed)
    b = list(START)
    out = []
    while len(out) < n:
        moves = tc.possible_moves(b, rng.randint(1, 6), rng.randint(1, 6))
        b = rng.choice(moves)
        if tc.check_game_over(b) != 0:
            b = list(START)
            continue
        b = tc.flip_board(b)
        out.append(b)
    return out
