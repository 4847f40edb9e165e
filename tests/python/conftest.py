import random

import pytest

import tamrel_core as tc

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def play_random_positions(n, seed=1234):
    """Positions reached by random play from the start, each from the side to move."""
    rng = random.Random(seed)
    board = list(START)
    out = []
    while len(out) < n:
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        moves = tc.possible_moves(board, d1, d2)
        board = rng.choice(moves)
        if tc.check_game_over(board) != 0:
            board = list(START)
            continue
        board = tc.flip_board(board)
        out.append(board)
    return out


@pytest.fixture(scope="session")
def start():
    return list(START)


@pytest.fixture(scope="session")
def random_positions():
    return play_random_positions(2000)
