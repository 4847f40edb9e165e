#!/usr/bin/env python3
"""Playing strength of the built-in evaluators and the committed networks.

- the linear evaluator with the TESAURO weights against itself, the
  baseline of the series below;
- the linear evaluator with the LISTNET weights against itself with the
  TESAURO weights (20,000 games by default);
- the committed single network and the five game-plan networks (1-ply)
  against the linear evaluator with the TESAURO weights (10,000 games each).

Each line gives the first side's points per game, its standard error and
the ratio of the two. Not part of the test suite.

    python bench/strength_vs_pubeval.py [--linear-games N] [--network-games N] [--seed S]
"""
import argparse
import json
import math
import os
import time

import tamrel_core as tc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, "examples", "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")


def report(name, stats, seconds):
    counts = (stats.p1_wins, stats.p1_gammons, stats.p1_backgammons, stats.p2_wins, stats.p2_gammons, stats.p2_backgammons)
    points = (1, 2, 3, -1, -2, -3)
    n = stats.n_games
    mean = sum(c * p for c, p in zip(counts, points)) / n
    square = sum(c * p * p for c, p in zip(counts, points)) / n
    se = math.sqrt(max(square - mean * mean, 0.0) / n)
    wins = sum(counts[:3]) / n
    print(
        f"{name:<34} {n:>6} games  wins {wins:6.1%}  ppg {mean:+.4f} +- {se:.4f}  ({mean / se:+.1f} SE)  {seconds:.1f} s",
        flush=True,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--linear-games", type=int, default=20_000)
    ap.add_argument("--network-games", type=int, default=10_000)
    ap.add_argument("--seed", type=int, default=20261214)
    args = ap.parse_args()

    # The baseline: the same series between two equal players shows what the
    # seed and the first player alone are worth.
    for games in sorted({args.linear_games, args.network_games}):
        t = time.time()
        s = tc.play_games_pubeval(games, args.seed, tc.PubEvalWeights.TESAURO, tc.PubEvalWeights.TESAURO)
        report("TESAURO vs TESAURO (baseline)", s, time.time() - t)

    t = time.time()
    s = tc.play_games_pubeval(args.linear_games, args.seed, tc.PubEvalWeights.LISTNET, tc.PubEvalWeights.TESAURO)
    report("LISTNET vs TESAURO", s, time.time() - t)

    with open(os.path.join(NETWORKS, "networks.json")) as f:
        info = json.load(f)
    single = info["single"]
    t = time.time()
    s = tc.play_games_nn_vs_pubeval(
        os.path.join(NETWORKS, single["file"]), single["n_hidden"], args.network_games, args.seed
    )
    report("single network vs TESAURO", s, time.time() - t)

    plan = info["gameplan"]
    t = time.time()
    s = tc.play_games_5nn_vs_pubeval(
        *[os.path.join(NETWORKS, plan["files"][p]) for p in PLANS],
        *[plan["n_hidden"][p] for p in PLANS],
        n_games=args.network_games,
        seed=args.seed,
    )
    report("game-plan networks vs TESAURO", s, time.time() - t)


if __name__ == "__main__":
    main()
