#!/usr/bin/env python3
"""How far a strategy's own evaluate_board (the networks' values as they
are) lies from the value every analysis road takes (the outcomes the board
rules out removed), over the post-move boards of the networks' own play.

For each board b (a position just after a move of the committed game-plan
networks playing both sides, chosen at one ply, from the board a before the
move), it compares

- GamePlanStrategy.evaluate_board(b, b) and a one-ply search's
  evaluate_board(b, b) (raw, each board valued by the network of its own
  game plan), and GamePlanStrategy.evaluate_board(b, a) (raw, with the
  pre-move board, as a strategy's own choice values its plays: the network
  of a's game plan), with
- batch_evaluate_post_move's cubeless equity of the same board, with the
  same networks (ruled, the network of b's own plan),

and prints how many differ, by how much in equity and in the largest
probability, and where raw lies above ruled.

    PYTHONPATH=build/dev python bench/raw_values.py [--positions 100000] [--seed 1]

The test suite runs it at a small size (tests/python/test_dev_scripts.py),
without checking its figures.
"""
import argparse
import json
import os
import sys
import time

import numpy as np

import tamrel_core as tc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETS = os.path.join(ROOT, "examples", "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--positions", type=int, default=100000)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    with open(os.path.join(NETS, "networks.json")) as f:
        n = json.load(f)
    paths = [os.path.join(NETS, n["gameplan"]["files"][p]) for p in PLANS]
    hidden = [n["gameplan"]["n_hidden"][p] for p in PLANS]
    plans = tc.GamePlanStrategy(*paths, *hidden)
    search = tc.create_multipy_5nn(*paths, *hidden, n_plies=1)

    started = time.time()
    rng = np.random.default_rng(args.seed)
    boards, befores, board = [], [], START
    while len(boards) < args.positions:
        d1, d2 = (int(d) for d in rng.integers(1, 7, size=2))
        moves = tc.possible_moves(board, d1, d2)
        after = moves[search.best_move_index(moves, board)]
        if tc.check_game_over(after):
            board = START
            continue
        boards.append(after)
        befores.append(board)
        board = tc.flip_board(after)

    ruled = tc.batch_evaluate_post_move([(b, tc.CubeOwner.CENTERED) for b in boards], plans)
    ruled_eq = np.array([r["cubeless_equity"] for r in ruled])
    ruled_p = np.array([r["probs"] for r in ruled])
    for name, value in (("GamePlanStrategy.evaluate_board(b, b)", lambda b, a: plans.evaluate_board(b, b)),
                        ("1-ply search evaluate_board(b, b)", lambda b, a: search.evaluate_board(b, b)),
                        ("GamePlanStrategy.evaluate_board(b, pre_move)", plans.evaluate_board)):
        raw = [value(b, a) for b, a in zip(boards, befores)]
        raw_eq = np.array([r["equity"] for r in raw])
        raw_p = np.array([r["probs"] for r in raw])
        diff = raw_eq - ruled_eq
        moved = np.abs(raw_p - ruled_p).max(axis=1) > 1e-6
        worst = int(np.argmax(diff))
        print(f"{name}: {moved.mean():.1%} of {len(boards)} boards differ from the batch;"
              f" equity above the batch's by up to {diff.max():.3f} (below by up to {-diff.min():.3f}),"
              f" a probability by up to {np.abs(raw_p - ruled_p).max():.3f}; of the boards that differ,"
              f" half by more than {np.median(np.abs(diff[moved])):.3f} in equity,"
              f" a tenth by more than {np.quantile(np.abs(diff[moved]), 0.9):.3f}")
        print(f"  worst board {boards[worst]}: raw {[round(p, 3) for p in raw_p[worst]]},"
              f" ruled {[round(p, 3) for p in ruled_p[worst]]}")
    print(f"({time.time() - started:.0f} s)")


if __name__ == "__main__":
    sys.exit(main())
