#!/usr/bin/env python3
"""What a Python caller pays for a thread's search state, beside a baseline.

- clear_cache() of a multi-ply strategy whose thread holds empty caches;
- the first clear_cache() on a fresh thread (it makes the thread's tables);
- cube_decision_nply at 1 and 2 plies with the committed five networks
  (each call reads the five weight files, searches and clears its tables).

Each figure is the median of several calls. With --baseline DIR the same
measurements run, in the same run, against the module built in DIR (for
instance a build of an earlier commit), and both columns are printed.

    python bench/bench_thread_state.py [--module-dir build/dev] [--baseline DIR] [--calls N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, "examples", "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
# A contact position: the side on roll has made its 5-point (3-1).
POSITION = [0, -2, 0, 0, 0, 2, 4, 0, 2, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def five_kwargs():
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        hidden = json.load(f)["gameplan"]["n_hidden"]
    kw = {p + "_weights": os.path.join(NETWORKS, f"gameplan_{p}.weights") for p in PLANS}
    kw.update({"n_hidden_" + p: hidden[p] for p in PLANS})
    return kw


def median_ms(fn, calls):
    times = []
    for _ in range(calls):
        t0 = time.perf_counter()
        fn()
        times.append(1e3 * (time.perf_counter() - t0))
    return statistics.median(times)


def measure(calls):
    """Runs in a child process whose tamrel_core is the one to measure."""
    import tamrel_core as tc

    kw = five_kwargs()
    search = tc.create_multipy_5nn(*[kw[p + "_weights"] for p in PLANS], *[kw["n_hidden_" + p] for p in PLANS],
                                   n_plies=2)
    out = {}

    first = []

    def first_clear():
        t0 = time.perf_counter()
        search.clear_cache()
        first.append(1e3 * (time.perf_counter() - t0))

    for _ in range(5):
        t = threading.Thread(target=first_clear)
        t.start()
        t.join()
    out["first clear_cache on a fresh thread (ms)"] = statistics.median(first)
    search.clear_cache()
    out["clear_cache of empty caches (ms)"] = median_ms(search.clear_cache, 20 * calls)
    for plies in (1, 2):
        tc.cube_decision_nply(POSITION, 1, tc.CubeOwner.CENTERED, plies, **kw)  # warm
        out[f"cube_decision_nply, {plies}-ply (ms)"] = median_ms(
            lambda: tc.cube_decision_nply(POSITION, 1, tc.CubeOwner.CENTERED, plies, **kw), calls)
    return out


def run_child(module_dir, calls):
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    res = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "--calls", str(calls)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(res.stdout)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--module-dir", default=os.path.join(ROOT, "build", "dev"))
    ap.add_argument("--baseline")
    ap.add_argument("--calls", type=int, default=30)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        print(json.dumps(measure(args.calls)))
        return
    print(f"load average {os.getloadavg()[0]:.2f} at start")
    here = run_child(args.module_dir, args.calls)
    base = run_child(args.baseline, args.calls) if args.baseline else None
    print(f"{'':44} {'this build':>12}" + (f" {'baseline':>12}" if base else ""))
    for name, value in here.items():
        line = f"{name:44} {value:12.4f}"
        if base:
            line += f" {base[name]:12.4f}"
        print(line)
    print(f"load average {os.getloadavg()[0]:.2f} at end")


if __name__ == "__main__":
    main()
