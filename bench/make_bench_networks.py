"""Networks for bench_leaves: five game-plan networks of 128 hidden units
trained by this module's TD(0) self-play (seeded, so every build makes the
same files), and the committed single network (128 hidden units).

    PYTHONPATH=build/dev python bench/make_bench_networks.py [DIR] [--games N]
        (default build/bench-nets, 5000 games; any build's module makes the same files)

Files already present are kept: the five plan networks are trained only when
one of them is missing, and the single network copied only when it is.
"""
import os
import shutil
import sys

import tamrel_core as tc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLANS = ["purerace", "racing", "attacking", "priming", "anchoring"]


def make(directory, games=5000):
    os.makedirs(directory, exist_ok=True)
    if not all(os.path.exists(os.path.join(directory, f"bench_{p}.weights")) for p in PLANS):
        hidden = {f"n_hidden_{p}": 128 for p in PLANS}
        tc.td_train_gameplan(n_games=games, alpha=0.1, seed=128, benchmark_interval=games, model_name="bench",
                             models_dir=directory, **hidden)
    single = os.path.join(directory, "single.weights")
    if not os.path.exists(single):
        shutil.copy(os.path.join(ROOT, "examples", "networks", "single.weights"), single)
    return directory


if __name__ == "__main__":
    args = sys.argv[1:]
    games = 5000
    if "--games" in args:
        i = args.index("--games")
        games = int(args[i + 1])
        del args[i:i + 2]
    print(make(args[0] if args else os.path.join(ROOT, "build", "bench-nets"), games))
