"""Analyse many positions in one call: a NumPy array of boards in, a table
out.

The positions come from random play from the starting position (seeded, so
every run prints the same table); each is seen by the side to move. One call
of batch_evaluate_positions gives every position's outcome probabilities,
its cubeless and cubeful equity and a cube decision; the table shows them
with the position's game plan, and a summary counts the cube actions.

    python examples/batch_analysis.py              # 200 positions at one ply
    python examples/batch_analysis.py 2000         # a realistic batch
    python examples/batch_analysis.py 500 --plies 2 --threads 4

The networks come from examples/networks/ (networks.json lists their sizes).
"""

import argparse
import json
import os
import time
from collections import Counter

import numpy as np

import tamrel_core as tc

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
NETWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
ACTIONS = ("No Double", "Double/Take", "Double/Pass", "Double/Beaver")


def plan_networks():
    """The five game-plan networks' paths and hidden sizes, in plan order."""
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        info = json.load(f)["gameplan"]
    paths = [os.path.join(NETWORKS, info["files"][p]) for p in PLANS]
    hidden = [info["n_hidden"][p] for p in PLANS]
    return paths, hidden


def random_positions(n, seed):
    """An (n, 26) int32 array of positions reached by random play from the
    start, each seen by the side to move; finished games start over."""
    rng = np.random.default_rng(seed)
    boards = np.zeros((n, 26), dtype=np.int32)
    board, k = START, 0
    while k < n:
        d1, d2 = rng.integers(1, 7, size=2)
        moves = tc.possible_moves(board, int(d1), int(d2))
        after = moves[rng.integers(len(moves))]
        if tc.check_game_over(after):
            board = START
            continue
        board = tc.flip_board(after)
        boards[k] = board
        k += 1
    return boards


def optimal_equity(r):
    """The position's value after both sides' cube actions as the batch's
    one-ply decision takes them (the result's cubeful_equity is the value
    without a double). Like every one-ply money decision it does not ask
    whether the side to move may double: with the cube on the opponent's
    side this would be the double/take value, where equity_nd is what the
    position is worth. The items here have a centred cube."""
    return min(r["equity_dt"], r["equity_dp"]) if r["should_double"] else r["equity_nd"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("count", nargs="?", type=int, default=200, help="positions (default 200)")
    parser.add_argument("--plies", type=int, default=1, help="search depth of the evaluation (default 1)")
    parser.add_argument("--threads", type=int, default=0, help="threads, 0 = one per CPU this process may run on (default)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random play (default 1)")
    parser.add_argument("--rows", type=int, default=15, help="table rows to print (default 15)")
    args = parser.parse_args(argv)

    boards = random_positions(args.count, args.seed)
    paths, hidden = plan_networks()
    if args.plies <= 1:
        strategy = tc.GamePlanStrategy(*paths, *hidden)
    else:
        strategy = tc.create_multipy_5nn(*paths, *hidden, n_plies=args.plies)
    # One item per row: (board, cube value, cube owner); a NumPy row is a board.
    items = [(b, 1, tc.CubeOwner.CENTERED) for b in boards]

    started = time.perf_counter()
    results = tc.batch_evaluate_positions(items, strategy, n_threads=args.threads)
    seconds = time.perf_counter() - started

    plans = tc.classify_game_plans_batch(boards)
    probs = np.array([r["probs"] for r in results])
    cubeless = np.array([r["cubeless_equity"] for r in results])
    no_double = np.array([r["cubeful_equity"] for r in results])
    optimal = np.array([optimal_equity(r) for r in results])

    print(f"{args.count} positions from random play (seed {args.seed}), {args.plies}-ply, cube centred, money")
    print(f"{'id':>5} {'plan':<10} {'win':>6} {'gammon':>7} {'lose g':>7} {'cubeless':>9} "
          f"{'no double':>10} {'optimal':>8}  action")
    for i in range(min(args.rows, args.count)):
        print(f"{i:5d} {PLANS[plans[i]]:<10} {probs[i, 0]:6.3f} {probs[i, 1]:7.3f} {probs[i, 3]:7.3f} "
              f"{cubeless[i]:+9.3f} {no_double[i]:+10.3f} {optimal[i]:+8.3f}  {results[i]['optimal_action']}")
    if args.count > args.rows:
        print("  ...")

    actions = Counter(r["optimal_action"] for r in results)
    print("\ncube actions:", ", ".join(f"{a} {actions[a]}" for a in ACTIONS if actions[a]) or "none")
    print("game plans:", ", ".join(f"{p} {int((plans == k).sum())}" for k, p in enumerate(PLANS)))
    if args.count:
        print(f"mean win {probs[:, 0].mean():.3f}, mean cubeless equity {cubeless.mean():+.3f}, "
              f"mean optimal equity {optimal.mean():+.3f}")
    print(f"\none call, {seconds * 1000:.1f} ms ({seconds / max(args.count, 1) * 1e6:.1f} us a position)")


if __name__ == "__main__":
    main()
