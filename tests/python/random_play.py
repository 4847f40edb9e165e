"""Boards for the tests: the start, boards built by hand, and positions
reached by seeded random play."""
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


def board_of(mine=(0,) * 6, theirs=(0,) * 6):
    """Side to move's checkers on points 1..6, opponent's on its own points 1..6 (board 24..19)."""
    b = [0] * 26
    for k in range(6):
        b[k + 1] = mine[k]
        b[24 - k] = -theirs[k]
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


def random_bearoffs(n, seed):
    """n bear-offs of 1 to 15 checkers a side, each checker on a random point
    of its side's home board. A side nearly home against one far from it
    comes up often: there the database's single-precision sums round past 0
    or 1 (about one lookup in a thousand), unless the rounding is removed."""
    rng = random.Random(seed)
    out = []
    for _ in range(n):
        sides = []
        for _ in range(2):
            points = [0] * 6
            for _ in range(rng.randint(1, 15)):
                points[rng.randrange(6)] += 1
            sides.append(points)
        out.append(board_of(*sides))
    return out
