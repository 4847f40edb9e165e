"""Collect positions from the networks' own play, for labelling and training.

Random play (as examples/batch_analysis.py uses it) reaches many lopsided
positions that real games rarely see. Here the committed game-plan networks
play both sides: for every roll the script lists the legal plays with
possible_moves, lets a search of the networks choose one with
best_move_index, and hands the turn over with flip_board. Each position is
kept as the side about to roll sees it (a pre-roll board, as
batch_evaluate_positions takes it); finished games start again from the
opening position. The positions go to a NumPy file, one int32 row of 26 per
position.

It prints the number of games, the speed, and what the positions hold
(contact, crashed, race and bear-off positions, the side to move's game
plans). With --compare it also times the other way of choosing each play,
one batch_checker_play call per move, on the same positions and rolls:
that call values and returns every legal play, which is the slow way when
only the best play is wanted.

    python examples/self_play_positions.py                     # 20,000 positions, a second or two
    python examples/self_play_positions.py 200000 --out positions.npy
    python examples/self_play_positions.py 20000 --plies 2     # each play chosen at 2 plies
    python examples/self_play_positions.py --compare

The networks come from examples/networks/ (networks.json lists their sizes).
"""

import argparse
import json
import os
import tempfile
import time
from collections import Counter

import numpy as np

import tamrel_core as tc

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
NETWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")


def plan_networks():
    """The five game-plan networks' paths and hidden sizes, in plan order."""
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        info = json.load(f)["gameplan"]
    return [os.path.join(NETWORKS, info["files"][p]) for p in PLANS], [info["n_hidden"][p] for p in PLANS]


def self_play(chooser, n, seed=1):
    """n positions of chooser's play against itself, each before its roll and
    seen by the side to roll, as an (n, 26) int32 array; and the number of
    games they come from."""
    rng = np.random.default_rng(seed)
    boards = np.zeros((n, 26), dtype=np.int32)
    board, k, games = START, 0, 1
    while k < n:
        d1, d2 = (int(d) for d in rng.integers(1, 7, size=2))
        moves = tc.possible_moves(board, d1, d2)
        after = moves[chooser.best_move_index(moves, board)]
        if tc.check_game_over(after):
            board, games = START, games + 1
            continue
        board = tc.flip_board(after)
        boards[k] = board
        k += 1
    return boards, games


def kind(board, db):
    """bear-off, race, crashed or contact."""
    if db.is_bearoff(board):
        return "bear-off"
    return tc.classify_position(board)


def compare(chooser, strategy, boards, seed):
    """Seconds a move for the best play by best_move_index and by one
    batch_checker_play call, on the same positions and rolls."""
    rng = np.random.default_rng(seed)
    rolls = [(int(a), int(b)) for a, b in rng.integers(1, 7, size=(len(boards), 2))]
    lists = boards.tolist()
    started = time.perf_counter()
    for board, (d1, d2) in zip(lists, rolls):
        moves = tc.possible_moves(board, d1, d2)
        best = moves[chooser.best_move_index(moves, board)]  # noqa: F841
    loop = time.perf_counter() - started
    started = time.perf_counter()
    for board, (d1, d2) in zip(lists, rolls):
        item = dict(board=board, die1=d1, die2=d2, cube_value=1, cube_owner=tc.CubeOwner.CENTERED)
        best = tc.batch_checker_play([item], *strategy, n_threads=1)[0]["moves"][0]["board"]  # noqa: F841
    batch = time.perf_counter() - started
    return loop / len(lists), batch / len(lists)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("count", nargs="?", type=int, default=20000, help="positions (default 20000)")
    parser.add_argument("--plies", type=int, default=1, help="search depth of each play (default 1)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the dice (default 1)")
    parser.add_argument("--out", help="the .npy file to write (default: one in a temporary directory)")
    parser.add_argument("--compare", action="store_true",
                        help="also time one batch_checker_play call per move on 1,000 of the positions")
    args = parser.parse_args(argv)

    paths, hidden = plan_networks()
    chooser = tc.create_multipy_5nn(*paths, *hidden, n_plies=args.plies)
    started = time.perf_counter()
    boards, games = self_play(chooser, args.count, args.seed)
    seconds = time.perf_counter() - started
    out = args.out or os.path.join(tempfile.mkdtemp(), "positions.npy")
    np.save(out, boards)
    print(f"{len(boards):,} positions from {games:,} games of self-play at {args.plies} "
          f"{'ply' if args.plies == 1 else 'plies'}: {seconds:.1f} s, "
          f"{seconds / max(1, len(boards)) * 1e6:,.0f} microseconds a move")
    print(f"written to {out} ({boards.dtype}, shape {boards.shape})")

    db = tc.BearoffDB()
    db.generate()
    lists = boards.tolist()
    kinds = Counter(kind(b, db) for b in lists)
    plans = Counter(int(p) for p in tc.classify_game_plans_batch(boards))
    print("kinds:      " + ", ".join(f"{k} {kinds[k] / len(lists):.1%}"
                                      for k in ("contact", "crashed", "race", "bear-off")))
    print("game plans: " + ", ".join(f"{name} {plans[i] / len(lists):.1%}" for i, name in enumerate(PLANS)))

    if args.compare:
        sample = boards[:1000]
        strategy = (tc.GamePlanStrategy(*paths, *hidden),)
        if args.plies > 1:
            strategy += (chooser,)
        loop, batch = compare(chooser, strategy, sample, args.seed + 1)
        print(f"best play of {len(sample):,} positions: best_move_index {loop * 1e6:,.0f} microseconds a move, "
              f"one batch_checker_play a move {batch * 1e6:,.0f} (x{batch / loop:.1f})")


if __name__ == "__main__":
    main()
