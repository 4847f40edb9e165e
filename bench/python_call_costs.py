#!/usr/bin/env python3
"""What a Python caller pays per call for the cube and batch analyses,
beside the engine's own search of the same positions with strategies that
are already built.

Rows, each per call (milliseconds) and each beside its baseline from the
same run:

- cube_decision_nply at 1 and 2 plies (five weights files read per call),
  beside cubeful_equity_nply of the same position with a prebuilt
  GamePlanStrategy (the engine's cubeful search at that depth);
- evaluate_cube_decision (five weights files read per call), beside the
  one-position batch_evaluate_positions with the prebuilt GamePlanStrategy
  (the same 1-ply evaluation and decision);
- cubeful_equity_nply with the prebuilt GamePlanStrategy at 1 and 2 plies,
  beside the same call through the any-strategy overload;
- batch_evaluate_positions with a MultiPlyStrategy at 1 and 2 plies, per
  position, beside the same search's evaluate_board of each position;
- batch_checker_play with a MultiPlyStrategy at 1 and 2 plies, per play,
  beside the cubeful equities and deeper evaluations it makes, called one
  by one;
- batch_evaluate_positions and batch_checker_play at one ply (the
  GamePlanStrategy) over boards given as NumPy int32 rows, per position,
  beside the same items with the boards as lists (a target on the first:
  a row costs no more than a list);
- pip_counts of a board given as a list, as a NumPy row, as list(row)
  (NumPy int64 scalars), as a tuple of NumPy int32 scalars and as an
  array.array, beside a method call that does nothing (what reading a
  board costs a one-board call);
- MultiPlyStrategy.clear_cache() on an empty cache, beside a method call
  that does nothing.

The committed networks of examples/networks are used; everything runs on
one thread. It measures one build's module (--build DIR, or PYTHONPATH);
to compare builds, run it once per build:

    python bench/python_call_costs.py [--build build/dev] [--positions 16] [--repeat 7]
"""
import argparse
import array
import json
import os
import random
import resource
import statistics
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETWORKS = os.path.join(ROOT, "examples", "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]

# Targets for the cube analysis of a position.
TARGET_NPLY_RATIO = 2.5  # 2-ply cube_decision_nply against the 2-ply cubeful search
TARGET_ONE_PLY_MS = 0.5  # a 1-ply call that reads its five weights files
TARGET_CLEAR_MS = 0.05  # an empty clear_cache()
TARGET_ROWS_RATIO = 1.0  # a batch item's board as a NumPy row against a list
ROW_POSITIONS = 1000  # positions per pass of the rows-against-lists rows


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 0.0


def peak_rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def timed_pass(fn, calls, before):
    if before:
        before()
    t = time.perf_counter()
    for a in calls:
        fn(*a)
    return (time.perf_counter() - t) * 1000.0 / len(calls)


def compare_ms(fn, passes, base, base_passes, before=None):
    """Median per-call times (ms) of fn and of its baseline, their passes
    taken in turn so that both meet the same load on a shared machine.
    `passes` and `base_passes` list the argument tuples of each pass; the
    first pass of each is not timed (first-touch costs are not per-call
    costs). `before` runs untimed ahead of every pass."""
    ms, base_ms = [], []
    for k, (calls, base_calls) in enumerate(zip(passes, base_passes)):
        a = timed_pass(fn, calls, before)
        b = timed_pass(base, base_calls, before)
        if k > 0:
            ms.append(a)
            base_ms.append(b)
    return statistics.median(ms), statistics.median(base_ms)


def random_positions(tc, n, seed):
    """Contact positions seen from the side to move, reached by seeded
    random play."""
    rng = random.Random(seed)
    b = list(START)
    out = []
    while len(out) < n:
        b = rng.choice(tc.possible_moves(b, rng.randint(1, 6), rng.randint(1, 6)))
        if tc.check_game_over(b) != 0:
            b = list(START)
            continue
        b = tc.flip_board(b)
        if not tc.is_race(b):
            out.append(b)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", help="directory holding the tamrel_core module to measure")
    ap.add_argument("--positions", type=int, default=16, help="positions per pass")
    ap.add_argument("--repeat", type=int, default=7, help="timed passes")
    ap.add_argument("--seed", type=int, default=20261215)
    args = ap.parse_args()
    if args.build:
        sys.path.insert(0, os.path.abspath(args.build))
    import tamrel_core as tc

    with open(os.path.join(NETWORKS, "networks.json")) as f:
        plan = json.load(f)["gameplan"]
    paths = [os.path.join(NETWORKS, plan["files"][p]) for p in PLANS]
    hidden = [plan["n_hidden"][p] for p in PLANS]
    five = dict(zip(("purerace_weights", "racing_weights", "attacking_weights", "priming_weights",
                     "anchoring_weights"), paths))
    five.update(zip(("n_hidden_purerace", "n_hidden_racing", "n_hidden_attacking", "n_hidden_priming",
                     "n_hidden_anchoring"), hidden))
    gp = tc.GamePlanStrategy(*paths, *hidden)
    any_gp = tc.create_strategy("5nn", paths, hidden)
    searches = {p: tc.create_multipy_5nn(*paths, *hidden, n_plies=p) for p in (1, 2)}
    # Every pass has positions of its own, and starts with the calling
    # thread's caches empty: a search that met its positions before would
    # only be looking them up.
    n, repeat = args.positions, args.repeat
    pool = random_positions(tc, n * (repeat + 1), args.seed)
    sets = [pool[k * n:(k + 1) * n] for k in range(repeat + 1)]
    fresh = searches[2].clear_cache
    C = tc.CubeOwner.CENTERED
    rng = random.Random(args.seed + 1)
    plays = [[{"board": b, "die1": rng.randint(1, 6), "die2": rng.randint(1, 6), "cube_value": 1, "cube_owner": C}
              for b in ps] for ps in sets]

    cpu0, wall0, load0 = time.process_time(), time.perf_counter(), load_average()
    print(f"module: {tc.__file__}")
    print(f"cpu: {cpu_model()}, {os.cpu_count()} logical cores; load average {load0:.2f} at start")
    print(f"networks: examples/networks game-plan ({'/'.join(map(str, hidden))} hidden); {n} contact positions "
          f"per pass, new ones each pass; median of {repeat} passes; one thread\n")

    verdicts = []

    def row(name, ms, base_name, base_ms, target=None, digits=3):
        """target: (limit, "x") on the ratio or (limit, "ms") on the time."""
        ratio = ms / base_ms if base_ms > 0 else float("nan")
        note = ""
        if target:
            limit, unit = target
            met = (ratio if unit == "x" else ms) <= limit
            verdicts.append((name, met))
            note = f"   target <= {limit}{' ' if unit == 'ms' else ''}{unit}: {'met' if met else 'missed'}"
        print(f"{name:<44} {ms:9.{digits}f} ms   {base_name:<46} {base_ms:9.{digits}f} ms   {ratio:7.2f}x{note}",
              flush=True)

    print(f"{'call':<44} {'per call':>12}   {'baseline (prebuilt strategies)':<46} {'per call':>12}   ratio")
    one = [[(b,) for b in ps] for ps in sets]
    for p in (1, 2):
        ms, base = compare_ms(lambda b, p=p: tc.cube_decision_nply(b, 1, C, p, **five), one,
                              lambda b, p=p: tc.cubeful_equity_nply(b, C, gp, p), one, fresh)
        target = (TARGET_NPLY_RATIO, "x") if p == 2 else (TARGET_ONE_PLY_MS, "ms")
        row(f"cube_decision_nply, {p}-ply (five files read)", ms, f"cubeful_equity_nply, {p}-ply, GamePlanStrategy",
            base, target)
    ms, base = compare_ms(lambda b: tc.evaluate_cube_decision(b, 1, C, **five), one,
                          lambda b: tc.batch_evaluate_positions([(b, 1, C)], gp, 1), one, fresh)
    row("evaluate_cube_decision (five files read)", ms, "batch_evaluate_positions, one, GamePlanStrategy", base,
        (TARGET_ONE_PLY_MS, "ms"))
    for p in (1, 2):
        ms, base = compare_ms(lambda b, p=p: tc.cubeful_equity_nply(b, C, gp, p), one,
                              lambda b, p=p: tc.cubeful_equity_nply(b, C, any_gp, p), one, fresh)
        row(f"cubeful_equity_nply, {p}-ply, GamePlanStrategy", ms, f"cubeful_equity_nply, {p}-ply, any-strategy",
            base)
    for p in (1, 2):
        s = searches[p]
        batches = [[([(b, 1, C) for b in ps],)] for ps in sets]
        flipped = [[(tc.flip_board(b),) for b in ps] for ps in sets]
        ms, base = compare_ms(lambda items, s=s: tc.batch_evaluate_positions(items, s, 1), batches,
                              lambda f, s=s: s.evaluate_board(f, f), flipped, fresh)
        row(f"batch_evaluate_positions, {p}-ply, per position", ms / n, f"evaluate_board, {p}-ply search, each", base)
    for p in (1, 2):
        s = searches[p]
        # The same work one call at a time: every play's cubeful equity for
        # the opponent, and the deeper evaluation of the plays the batch
        # took deeper.
        work = []
        for items in plays:
            calls = []
            for item, res in zip(items, tc.batch_checker_play(items, gp, s, n_threads=1)):
                for m in res["moves"]:
                    calls.append((tc.flip_board(m["board"]), None))
                    if m["eval_level"] != "1-ply":
                        calls.append((m["board"], item["board"]))
            work.append(calls)

        def each(board, pre, s=s, p=p):
            if pre is None:
                tc.cubeful_equity_nply(board, C, gp, p)
            else:
                s.evaluate_board(board, pre)

        ms, base = compare_ms(lambda items, s=s: tc.batch_checker_play(items, gp, s, n_threads=1),
                              [[(items,)] for items in plays], each, work, fresh)
        per_play = base * sum(map(len, work)) / (n * len(work))
        row(f"batch_checker_play, {p}-ply, per play", ms / n, "its evaluations one by one, per play", per_play)
    # Boards as NumPy rows and as lists, in the same items: the one-ply work
    # is the same, so the difference is what reading a board costs.
    import numpy as np
    rows = np.array(random_positions(tc, ROW_POSITIONS, args.seed + 2), dtype=np.int32)
    as_rows = [[([(b, 1, C) for b in rows],)]] * (repeat + 1)
    as_lists = [[([(b, 1, C) for b in rows.tolist()],)]] * (repeat + 1)
    ms, base = compare_ms(lambda items: tc.batch_evaluate_positions(items, gp, 1), as_rows,
                          lambda items: tc.batch_evaluate_positions(items, gp, 1), as_lists)
    row("batch_evaluate_positions, 1-ply, rows, per position", ms / ROW_POSITIONS,
        "the same items with lists, per position", base / ROW_POSITIONS, (TARGET_ROWS_RATIO, "x"), digits=5)
    dice = [(rng.randint(1, 6), rng.randint(1, 6)) for _ in range(ROW_POSITIONS)]

    def plays_of(boards):
        return [{"board": b, "die1": d1, "die2": d2, "cube_value": 1, "cube_owner": C}
                for b, (d1, d2) in zip(boards, dice)]

    ms, base = compare_ms(lambda items: tc.batch_checker_play(items, gp, n_threads=1),
                          [[(plays_of(rows),)]] * (repeat + 1),
                          lambda items: tc.batch_checker_play(items, gp, n_threads=1),
                          [[(plays_of(rows.tolist()),)]] * (repeat + 1))
    row("batch_checker_play, 1-ply, rows, per position", ms / ROW_POSITIONS,
        "the same items with lists, per position", base / ROW_POSITIONS, digits=5)
    empty = searches[2]
    empty.clear_cache()
    bare = [[()] * 100] * (repeat + 1)
    # A one-board call: what reading its board costs, beside a bare call.
    firsts = rows[:100]
    for form, given in (("a list", firsts.tolist()), ("a NumPy row", list(firsts)),
                        ("list(row)", [list(r) for r in firsts.astype(np.int64)]),
                        ("a tuple of np.int32", [tuple(r) for r in firsts]),
                        ("an array.array", [array.array("i", r) for r in firsts.tolist()])):
        ms, base = compare_ms(tc.pip_counts, [[(b,) for b in given]] * (repeat + 1), empty.n_plies, bare)
        row(f"pip_counts of {form}, per call", ms, "MultiPlyStrategy.n_plies() (a bare call)", base, digits=5)
    ms, base = compare_ms(empty.clear_cache, bare, empty.n_plies, bare)
    row("MultiPlyStrategy.clear_cache(), empty", ms, "MultiPlyStrategy.n_plies() (a bare call)", base,
        (TARGET_CLEAR_MS, "ms"))

    missed = [name for name, met in verdicts if not met]
    print(f"\ntargets met: {len(verdicts) - len(missed)} of {len(verdicts)}" +
          (f"; missed: {', '.join(missed)}" if missed else ""))
    cpu, wall = time.process_time() - cpu0, time.perf_counter() - wall0
    print(f"load average {load_average():.2f} at the end; CPU {cpu:.1f} s over {wall:.1f} s wall "
          f"({cpu / wall:.2f} cores); peak memory {peak_rss_mb():.0f} MB")


if __name__ == "__main__":
    main()
