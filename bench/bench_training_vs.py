#!/usr/bin/env python3
"""Games per second of the module's TD trainers, two builds side by side.

Each round runs every trainer asked for (--trainers; td_train and
td_train_gameplan by default) once per build, in a fresh interpreter that
imports that build's module, the builds taking turns so that both see the
same machine; a trainer's figure is its best and median rate over the
rounds. Every network has the same number of hidden units (128 by default);
checkpoints only at the start and the end, no benchmark sets. The load
average and the children's CPU time against wall time show how far to
trust the figures. Not part of the test suite.

    python bench/bench_training_vs.py --baseline OTHER_BUILD_DIR [--build build/dev]
        [--hidden 128] [--rounds 5] [--scale 1] [--trainers td_train,td_train_gameplan]
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Games per run at scale 1, and the keyword arguments that size each
# trainer's networks.
TRAINERS = {
    "td_train": (1500, lambda h: {"n_hidden": h}),
    "td_train_gameplan": (400, lambda h: {f"n_hidden_{p}": h for p in
                                          ("purerace", "racing", "attacking", "priming", "anchoring")}),
    "td_train_multi": (600, lambda h: {"n_hidden_contact": h, "n_hidden_crashed": h, "n_hidden_race": h}),
    "td_train_gameplan_pair": (500, lambda h: {"hidden_sizes": [h] * 17}),
    "td_train_tirvo": (300, lambda h: {"n_hidden": h, "start_board": START, "bench_boards": [START],
                                       "bench_targets": [0.0]}),
}
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]

# Runs one trainer in the child interpreter and prints its rate last; the
# trainer's own lines go to the same stdout before it.
CHILD = r"""
import sys, time, tempfile
import tamrel_core as tc
name, games, kwargs = sys.argv[1], int(sys.argv[2]), eval(sys.argv[3])
with tempfile.TemporaryDirectory() as d:
    t0 = time.perf_counter()
    getattr(tc, name)(n_games=games, benchmark_interval=games, models_dir=d, model_name="vs", seed=42, **kwargs)
    seconds = time.perf_counter() - t0
sys.stdout.flush()
print("RATE", games / seconds, flush=True)
"""


def run_once(build, name, games, kwargs):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(build))
    out = subprocess.run([sys.executable, "-c", CHILD, name, str(games), repr(kwargs)], env=env, check=True,
                         capture_output=True, text=True).stdout
    return float(out.strip().splitlines()[-1].split()[1])


def children_cpu():
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--baseline", required=True, help="build directory holding the baseline module")
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "dev"), help="build directory under test")
    ap.add_argument("--hidden", type=int, default=128)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--trainers", default="td_train,td_train_gameplan")
    args = ap.parse_args()
    names = args.trainers.split(",")
    for name in names:
        if name not in TRAINERS:
            sys.exit(f"unknown trainer {name}; choose from {', '.join(TRAINERS)}")

    builds = {"baseline": args.baseline, "build": args.build}
    rates = {(n, b): [] for n in names for b in builds}
    print(f"load average {os.getloadavg()[0]:.2f} at start; {args.hidden} hidden units; {args.rounds} rounds")
    print(f"baseline: {os.path.abspath(args.baseline)}\nbuild:    {os.path.abspath(args.build)}\n", flush=True)
    wall0, cpu0 = time.perf_counter(), children_cpu()
    for r in range(args.rounds):
        for name in names:
            games = max(1, int(TRAINERS[name][0] * args.scale))
            kwargs = TRAINERS[name][1](args.hidden)
            # Alternate which build goes first.
            order = list(builds) if r % 2 == 0 else list(reversed(list(builds)))
            for b in order:
                rates[(name, b)].append(run_once(builds[b], name, games, kwargs))
    wall, cpu = time.perf_counter() - wall0, children_cpu() - cpu0

    print(f"{'trainer':<24}{'baseline games/s':>22}{'build games/s':>22}{'ratio':>16}")
    print(f"{'':<24}{'best   median':>22}{'best   median':>22}{'best  median':>16}")
    for name in names:
        base, new = rates[(name, "baseline")], rates[(name, "build")]
        bb, bm, nb, nm = max(base), statistics.median(base), max(new), statistics.median(new)
        print(f"{name:<24}{bb:>12.1f}{bm:>10.1f}{nb:>12.1f}{nm:>10.1f}{nb / bb:>10.2f}x{nm / bm:>6.2f}x")
    print(f"\nload average {os.getloadavg()[0]:.2f} at end; children used {cpu:.1f} s CPU in {wall:.1f} s")


if __name__ == "__main__":
    main()
