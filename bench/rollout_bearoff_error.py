#!/usr/bin/env python3
"""The standard error a rollout reports for a bear-off played from the
bearoff database, beside the real spread of its mean.

A rollout of a bear-off with the database attached plays every move
exactly, so its trials differ by their dice alone. Each trial count is
rolled out with the seeds 0 to N-1 (played to the end, variance reduction
on, the committed game-plan networks); the script prints the spread
(standard deviation) of the N means, the mean reported std_error, their
ratio, and the mean's distance from the exact value (the database's own
play, worked out by a plain recursion over the 21 rolls).

    PYTHONPATH=build/dev python bench/rollout_bearoff_error.py [--seeds 60] [--trials 35,36,144,145,1296]

Not part of the test suite.
"""
import argparse
import functools
import json
import os
import statistics
import sys
import time

import tamrel_core as tc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETS = os.path.join(ROOT, "examples", "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
ROLLS = [(d1, d2, 1 if d1 == d2 else 2) for d1 in range(1, 7) for d2 in range(d1, 7)]


def bear_off(mine, theirs):
    board = [0] * 26
    for k in range(6):
        board[k + 1] = mine[k]
        board[24 - k] = -theirs[k]
    return board


def exact(db):
    """Equity of the side that made a post-move bear-off board, both sides
    playing each roll to the position the database values most."""

    def after_move(board):
        code = tc.check_game_over(board)
        p = db.lookup_probs(board, True)
        return float(code) if code else 2 * p[0] - 1 + p[1] + p[2] - p[3] - p[4]

    @functools.lru_cache(maxsize=None)
    def on_roll(board):
        board = list(board)
        total = 0.0
        for d1, d2, weight in ROLLS:
            played = max(tc.possible_moves(board, d1, d2), key=after_move)
            total += weight * (float(tc.check_game_over(played)) if tc.check_game_over(played)
                               else -on_roll(tuple(tc.flip_board(played))))
        return total / 36

    return lambda post_move: -on_roll(tuple(tc.flip_board(post_move)))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seeds", type=int, default=60)
    ap.add_argument("--trials", default="35,36,144,145,1296")
    args = ap.parse_args()
    with open(os.path.join(NETS, "networks.json")) as f:
        n = json.load(f)
    paths = [os.path.join(NETS, n["gameplan"]["files"][p]) for p in PLANS]
    hidden = [n["gameplan"]["n_hidden"][p] for p in PLANS]
    db = tc.BearoffDB()
    db.generate()
    # The side that has just moved: three checkers on its 6-point; the
    # opponent, to roll: one on each of its points 1, 5 and 6, two on its 3.
    board = bear_off((0, 0, 0, 0, 0, 3), (1, 0, 2, 0, 1, 1))
    value = exact(db)(board)
    print(f"board {board}: exact equity {value:+.4f}")
    started = time.time()
    for trials in (int(t) for t in args.trials.split(",")):
        ro = tc.create_rollout_5nn(*paths, *hidden, n_trials=trials, truncation_depth=0, n_threads=4)
        tc.rollout_set_bearoff_db(ro, db)
        means, errors = [], []
        for seed in range(args.seeds):
            ro.set_seed(seed)
            r = ro.evaluate_board(board, board)
            means.append(r["equity"])
            errors.append(r["std_error"])
        spread = statistics.stdev(means)
        reported = statistics.mean(errors)
        print(f"{trials:5d} trials: spread of the means {spread:.5f}, reported std_error {reported:.5f}"
              f" ({reported / spread:.1f} times the spread), mean of the means {statistics.mean(means) - value:+.5f}"
              f" from the exact value")
    print(f"({time.time() - started:.0f} s)")


if __name__ == "__main__":
    sys.exit(main())
