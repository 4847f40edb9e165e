#!/usr/bin/env python3
"""Train the networks that ship with the examples, with the module's own
TD(0) self-play trainers, and copy them into examples/networks/.

- single.weights: one 196-input network (td_train), trained first with a
  larger step and then with a smaller one (the second run resumes from the
  first).
- gameplan_<plan>.weights: the five game-plan networks (td_train_gameplan),
  the pure-race network on 196 inputs and the others on 244, trained the
  same way in two runs.

The sizes, games, steps and seeds are the constants below; networks.json
records them next to the files. Every run is single-threaded and takes
the seed given, so a run repeats on the same build (a machine whose network
kernels round differently can end with slightly different weights).

    python scripts/train_example_networks.py            # both kinds
    python scripts/train_example_networks.py --only single
"""
import argparse
import json
import os
import shutil
import tempfile
import time

import tamrel_core as tc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "examples", "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")

SINGLE = {"n_hidden": 128, "stages": [(200_000, 0.1, 31), (100_000, 0.03, 32)], "init_eps": 0.1}
GAMEPLAN = {
    "n_hidden": {"purerace": 32, "racing": 40, "attacking": 40, "priming": 40, "anchoring": 40},
    "stages": [(150_000, 0.1, 201), (50_000, 0.03, 202)],
    "init_eps": 0.1,
}


def stage_arguments(kind, k, games, alpha, seed, eps, work):
    """The arguments every stage of a trainer takes; the run is named
    <kind>_<k> in the working folder."""
    print(f"{kind}, stage {k + 1}: {games} games, alpha {alpha}, seed {seed}", flush=True)
    return {
        "n_games": games,
        "alpha": alpha,
        "eps": eps,
        "seed": seed,
        "benchmark_interval": max(1, games // 4),
        "model_name": f"{kind}_{k}",
        "models_dir": work,
    }


def train_single(work, out):
    resume = ""
    for k, (games, alpha, seed) in enumerate(SINGLE["stages"]):
        args = stage_arguments("single", k, games, alpha, seed, SINGLE["init_eps"], work)
        tc.td_train(**args, n_hidden=SINGLE["n_hidden"], resume_from=resume)
        resume = os.path.join(work, args["model_name"] + ".weights")
    shutil.copyfile(resume, os.path.join(out, "single.weights"))


def train_gameplan(work, out):
    hidden = GAMEPLAN["n_hidden"]
    resume = {p: "" for p in PLANS}
    for k, (games, alpha, seed) in enumerate(GAMEPLAN["stages"]):
        args = stage_arguments("gameplan", k, games, alpha, seed, GAMEPLAN["init_eps"], work)
        tc.td_train_gameplan(
            **args,
            **{f"n_hidden_{p}": hidden[p] for p in PLANS},
            **{f"resume_{p}": resume[p] for p in PLANS},
        )
        resume = {p: os.path.join(work, f"{args['model_name']}_{p}.weights") for p in PLANS}
    for p in PLANS:
        shutil.copyfile(resume[p], os.path.join(out, f"gameplan_{p}.weights"))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--only", choices=("single", "gameplan"), help="train one kind only")
    ap.add_argument("--out", default=OUT, help="where the networks go (default examples/networks)")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    manifest_path = os.path.join(args.out, "networks.json")
    manifest = {}
    if os.path.exists(manifest_path):
        with open(manifest_path) as f:
            manifest = json.load(f)
    started = time.time()
    with tempfile.TemporaryDirectory() as work:
        if args.only in (None, "single"):
            train_single(work, args.out)
            manifest["single"] = {
                "file": "single.weights",
                "inputs": 196,
                "n_hidden": SINGLE["n_hidden"],
                "trainer": "td_train",
                "stages": [{"games": g, "alpha": a, "seed": s} for g, a, s in SINGLE["stages"]],
            }
        if args.only in (None, "gameplan"):
            train_gameplan(work, args.out)
            manifest["gameplan"] = {
                "files": {p: f"gameplan_{p}.weights" for p in PLANS},
                "inputs": {p: 196 if p == "purerace" else 244 for p in PLANS},
                "n_hidden": GAMEPLAN["n_hidden"],
                "trainer": "td_train_gameplan",
                "stages": [{"games": g, "alpha": a, "seed": s} for g, a, s in GAMEPLAN["stages"]],
            }
    manifest["made_by"] = "python scripts/train_example_networks.py"
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=2, sort_keys=True)
        f.write("\n")
    print(f"done in {time.time() - started:.0f} s; networks in {os.path.relpath(args.out, ROOT)}")


if __name__ == "__main__":
    main()
