"""Train a network by TD(0) self-play, then measure it against the linear
evaluator PubEval.

The script trains one 196-input network with tamrel_core.td_train (the
trainer of examples/networks/single.weights), showing the trainer's progress
lines, then plays it against PubEval and prints its points per game with the
standard error and its share of wins, beside the committed single network
for reference. It also measures the speed of self-play, from which to plan
the games of a longer run.

The trainer writes its progress lines to the process's standard output
from native code, past sys.stdout; --quiet sends them to a log file beside
the weights by redirecting file descriptor 1.

The defaults (5000 games, 32 hidden units, a temporary directory) take a
few seconds and make a network that still loses clearly to PubEval; a
network that beats it needs far more games:

    python examples/train_network.py --games 100000 --hidden 128 --out models
"""

import argparse
import contextlib
import json
import math
import os
import sys
import tempfile

import tamrel_core as tc

NETWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "networks")


@contextlib.contextmanager
def native_stdout_to(path):
    """Sends everything written to file descriptor 1 (the trainers' lines
    included) into the file `path` while the block runs."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(path, "w") as f:
        os.dup2(f.fileno(), 1)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def points_per_game(s):
    """Player 1's mean points per game and its standard error, from a
    GameStats. The six outcome counters exclude each other (p1_wins counts
    single wins only), and a game is worth 1, 2 or 3 points either way."""
    n = s.n_games
    mean = (s.p1_wins + 2 * s.p1_gammons + 3 * s.p1_backgammons
            - s.p2_wins - 2 * s.p2_gammons - 3 * s.p2_backgammons) / n
    mean_square = (s.p1_wins + s.p2_wins + 4 * (s.p1_gammons + s.p2_gammons)
                   + 9 * (s.p1_backgammons + s.p2_backgammons)) / n
    return mean, math.sqrt(max(0.0, mean_square - mean * mean) / max(1, n - 1))


def report(name, s):
    ppg, se = points_per_game(s)
    n = s.n_games
    wins = s.p1_wins + s.p1_gammons + s.p1_backgammons
    print(f"  {name:<25} points per game {ppg:+.3f} ± {se:.3f}   wins {wins / n:.1%} "
          f"(gammons {s.p1_gammons / n:.1%}, backgammons {s.p1_backgammons / n:.1%}; "
          f"lost gammons {s.p2_gammons / n:.1%}, backgammons {s.p2_backgammons / n:.1%})")


def games_per_second(result):
    """Self-play speed between the checkpoints after game 0 (the first
    interval is the least typical), or over the whole run."""
    h = result.history
    if len(h) >= 3 and h[-1].elapsed_seconds > h[1].elapsed_seconds:
        return (h[-1].game_number - h[1].game_number) / (h[-1].elapsed_seconds - h[1].elapsed_seconds)
    return result.games_played / result.total_seconds if result.total_seconds > 0 else float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--games", type=int, default=5000, help="self-play games (default 5000)")
    parser.add_argument("--hidden", type=int, default=32, help="hidden units (default 32)")
    parser.add_argument("--alpha", type=float, default=0.1, help="TD step size (default 0.1)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the initial weights and the dice")
    parser.add_argument("--interval", type=int, help="games between checkpoints (default: a fifth of the games)")
    parser.add_argument("--out", help="directory of the weights and history files (default: a new temporary one)")
    parser.add_argument("--name", default="td_single", help="file name stem (default td_single)")
    parser.add_argument("--resume", help="weights file to start from (same --hidden)")
    parser.add_argument("--match-games", type=int, default=2000, help="games against PubEval (default 2000)")
    parser.add_argument("--match-threads", type=int, default=4,
                        help="threads of the games against PubEval; the counts depend on it (default 4)")
    parser.add_argument("--quiet", action="store_true", help="send the trainer's lines to <out>/<name>.log")
    args = parser.parse_args()

    out = args.out or tempfile.mkdtemp(prefix="tamrel_train_")
    os.makedirs(out, exist_ok=True)
    interval = args.interval or max(1, args.games // 5)

    print(f"training {args.name}: {args.games} games of self-play, {args.hidden} hidden units, "
          f"alpha {args.alpha}, seed {args.seed}, checkpoints every {interval} games, into {out}", flush=True)
    train = dict(n_games=args.games, n_hidden=args.hidden, alpha=args.alpha, seed=args.seed,
                 benchmark_interval=interval, model_name=args.name, models_dir=out,
                 resume_from=args.resume or "")
    if args.quiet:
        log = os.path.join(out, args.name + ".log")
        with native_stdout_to(log):
            result = tc.td_train(**train)
        with open(log) as f:
            print(f"progress lines in {log}; the last one:\n{f.read().splitlines()[-1]}")
    else:
        result = tc.td_train(**train)  # its lines go straight to standard output

    weights = os.path.join(out, args.name + ".weights")
    print("files:", ", ".join(sorted(f for f in os.listdir(out) if f.startswith(args.name + "."))))
    rate = games_per_second(result)
    print(f"speed: {rate:,.0f} games per second (100,000 games would take about {100000 / rate:,.0f} s; "
          f"the speed drifts as the network learns)")

    print(f"\nagainst PubEval (TESAURO weights), {args.match_games} games, seed 7, {args.match_threads} threads:")
    report("trained network", tc.play_games_nn_vs_pubeval(
        weights, args.hidden, n_games=args.match_games, seed=7, n_threads=args.match_threads))
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        single = json.load(f)["single"]
    report("committed single network", tc.play_games_nn_vs_pubeval(
        os.path.join(NETWORKS, single["file"]), single["n_hidden"], n_games=args.match_games, seed=7,
        n_threads=args.match_threads))


if __name__ == "__main__":
    main()
