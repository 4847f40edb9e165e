"""Play a series of cubeless games between a trained strategy and the linear
evaluator PubEval, and print the outcome counts, the win rate and the points
per game with its standard error.

Player 1 is the committed game-plan networks (or the single network) of
examples/networks/, at one ply or searched deeper; player 2 is PubEval with
its TESAURO (default) or LISTNET weights. A series is reproducible from its
seed and its thread count (the games are split into one seeded share per
thread), so the default of 8 threads prints the same counts on any machine.

    python examples/play_games.py                   # 2,000 games, a fraction of a second
    python examples/play_games.py 100000            # a standard error near 0.004 ppg
    python examples/play_games.py 400 --plies 2     # a 2-ply search (slower)
    python examples/play_games.py --player single --opponent listnet
"""

import argparse
import json
import math
import os
import time

import tamrel_core as tc

NETWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")


def load_info():
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        return json.load(f)


def plan_networks(info):
    """The five game-plan networks' paths and hidden sizes, in plan order."""
    plan = info["gameplan"]
    return ([os.path.join(NETWORKS, plan["files"][p]) for p in PLANS], [plan["n_hidden"][p] for p in PLANS])


def ppg_with_error(s):
    """Player 1's points per game and the standard error of that mean: each
    game is worth +1, +2, +3 (single win, gammon, backgammon) or -1, -2, -3,
    and the six counters count those values (they exclude each other)."""
    counts = {1: s.p1_wins, 2: s.p1_gammons, 3: s.p1_backgammons,
              -1: s.p2_wins, -2: s.p2_gammons, -3: s.p2_backgammons}
    n = s.n_games
    mean = s.avg_ppg()
    if n < 2:
        return mean, float("nan")
    variance = sum(c * (v - mean) ** 2 for v, c in counts.items()) / (n - 1)
    return mean, math.sqrt(variance / n)


def play(args):
    info = load_info()
    opponent = tc.PubEvalWeights.LISTNET if args.opponent == "listnet" else tc.PubEvalWeights.TESAURO
    common = dict(n_games=args.games, seed=args.seed, n_threads=args.threads)
    if args.player == "single":
        single = info["single"]
        path = os.path.join(NETWORKS, single["file"])
        if args.plies <= 1:
            return tc.play_games_nn_vs_pubeval(path, single["n_hidden"], pe_weights=opponent, **common)
        search = tc.create_multipy_nn(path, single["n_hidden"], single["inputs"], n_plies=args.plies)
    else:
        paths, hidden = plan_networks(info)
        if args.plies <= 1:
            return tc.play_games_5nn_vs_pubeval(*paths, *hidden, pe_weights=opponent, **common)
        search = tc.create_multipy_5nn(*paths, *hidden, n_plies=args.plies)
    return tc.play_games_multipy_vs_pubeval(search, pe_weights=opponent, **common)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("games", nargs="?", type=int, default=2000, help="games to play (default 2000)")
    parser.add_argument("--player", choices=("gameplan", "single"), default="gameplan",
                        help="player 1: the five game-plan networks (default) or the single network")
    parser.add_argument("--plies", type=int, default=1, help="search depth of player 1 (default 1)")
    parser.add_argument("--opponent", choices=("tesauro", "listnet"), default="tesauro",
                        help="PubEval's weight set (default tesauro)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the series (default 1)")
    parser.add_argument("--threads", type=int, default=8,
                        help="threads, which also split the series into seeded shares (default 8)")
    args = parser.parse_args(argv)

    started = time.perf_counter()
    s = play(args)
    seconds = time.perf_counter() - started

    name = "game-plan networks" if args.player == "gameplan" else "single network"
    print(f"{s.n_games} games: {name} at {max(args.plies, 1)}-ply (player 1) "
          f"against PubEval {args.opponent.upper()} (player 2), seed {args.seed}, {args.threads} threads")
    print(f"{'':10}{'single':>8}{'gammon':>8}{'backgammon':>12}{'total':>8}")
    for label, w, g, b in (("player 1", s.p1_wins, s.p1_gammons, s.p1_backgammons),
                           ("player 2", s.p2_wins, s.p2_gammons, s.p2_backgammons)):
        print(f"{label:10}{w:8d}{g:8d}{b:12d}{w + g + b:8d}")
    if s.n_games == 0:
        print("no games played")
        return
    wins = s.p1_wins + s.p1_gammons + s.p1_backgammons
    big = s.p1_gammons + s.p1_backgammons + s.p2_gammons + s.p2_backgammons
    print(f"\nplayer 1 win rate: {wins / s.n_games:.1%}; games ending in a gammon or backgammon: "
          f"{big / s.n_games:.1%}")
    ppg, se = ppg_with_error(s)
    print(f"points per game (player 1): {ppg:+.3f} +/- {se:.3f} (standard error); "
          f"95% interval {ppg - 1.96 * se:+.3f} to {ppg + 1.96 * se:+.3f}")
    print(f"\n{seconds:.2f} s ({s.n_games / max(seconds, 1e-9):,.0f} games a second)")


if __name__ == "__main__":
    main()
