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

The test suite runs it at a small size (tests/python/test_dev_scripts.py),
without checking its figures.
"""
import argparse
import importlib.util
import json
import os
import statistics
import sys
import time

import tamrel_core as tc

from bearoff_exact import NETS, PLANS, ROOT, bear_off


def database_play(db):
    """The exact values of the database's own play: the recursion the
    rollout tests compare with (tests/python/bearoff_exact.py, loaded by its
    path, since this directory has a bearoff_exact of its own)."""
    path = os.path.join(ROOT, "tests", "python", "bearoff_exact.py")
    spec = importlib.util.spec_from_file_location("database_play", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.DatabasePlay(db)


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
    value = database_play(db).equity(board)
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
