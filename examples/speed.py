"""Time a few ways of doing the same job and print the times and ratios.

1. One-ply cube decisions for many positions: a loop of
   evaluate_cube_decision (which reads the five network files on every
   call), a loop over a strategy built once, and one batch call, on one
   thread and on all of them. All three give the same decisions.
2. A 2-ply evaluation of many positions in one batch call, on one thread and
   on all of them (same results).
3. 3-ply checker-play choices one after another, from several Python threads
   at once (the search lets go of the interpreter lock), and with the
   search's own parallel evaluation (same choices).
4. A series of games on one thread and on all of them (a series is split
   into one seeded share per thread, so these are different games of equal
   worth).

    python examples/speed.py              # a few seconds
    python examples/speed.py --scale 5    # larger jobs, steadier ratios

Timings vary from run to run and from machine to machine; the results do not.
"""

import argparse
import json
import os
import random
import time
from concurrent.futures import ThreadPoolExecutor

import tamrel_core as tc

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
NETWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
C = tc.CubeOwner


def plan_networks():
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        plan = json.load(f)["gameplan"]
    return [os.path.join(NETWORKS, plan["files"][p]) for p in PLANS], [plan["n_hidden"][p] for p in PLANS]


def random_positions(n, seed=1):
    """Positions reached by random play, each seen by the side to move."""
    rng = random.Random(seed)
    board, out = START, []
    while len(out) < n:
        after = rng.choice(tc.possible_moves(board, rng.randint(1, 6), rng.randint(1, 6)))
        if tc.check_game_over(after):
            board = START
            continue
        board = tc.flip_board(after)
        out.append(board)
    return out


def timed(call, repeat=1):
    """The best of `repeat` runs: (seconds, result of the last run)."""
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        result = call()
        best = min(best, time.perf_counter() - started)
    return best, result


def report(title, rows):
    """rows: (label, seconds); ratios against the first row."""
    print(title)
    base = rows[0][1]
    for label, seconds in rows:
        print(f"   {label:<50}{seconds * 1000:9.1f} ms   x{base / seconds:6.1f}")


def cube_decision_of(strategy, board):
    """The one-ply cube decision of a pre-roll board, from a strategy built
    once: evaluate the position as the opponent's post-move board, turn the
    probabilities round, decide."""
    flipped = tc.flip_board(board)
    q = strategy.evaluate_board(flipped, flipped)["probs"]
    p = [1 - q[0], q[3], q[4], q[1], q[2]]
    x = tc.cube_efficiency(p, tc.is_race(board), *tc.pip_counts(board))
    return tc.cube_decision_1ply(p, 1, C.CENTERED, x)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=int, default=1, help="multiplies every job's size (default 1)")
    args = parser.parse_args(argv)
    k = max(1, args.scale)
    paths, hidden = plan_networks()
    # What "all threads" means for the module: the CPUs this process may run
    # on (its affinity mask), which taskset or a container may narrow.
    threads = len(os.sched_getaffinity(0))
    print(f"{threads} CPUs this process may run on\n")

    # 1. One-ply cube decisions.
    boards = random_positions(300 * k)
    items = [(b, 1, C.CENTERED) for b in boards]
    t_path, by_path = timed(lambda: [tc.evaluate_cube_decision(b, 1, C.CENTERED, *paths, *hidden) for b in boards])
    plans = tc.GamePlanStrategy(*paths, *hidden)
    t_loop, looped = timed(lambda: [cube_decision_of(plans, b) for b in boards], 3)
    t_one, batch_one = timed(lambda: tc.batch_evaluate_positions(items, plans, n_threads=1), 5)
    t_all, batch_all = timed(lambda: tc.batch_evaluate_positions(items, plans, n_threads=0), 5)
    assert batch_one == batch_all
    assert [r["equity_nd"] for r in batch_one] == [d["equity_nd"] for d in by_path]
    assert [r["should_double"] for r in batch_one] == [d.should_double for d in looped]
    report(f"1. one-ply cube decisions of {len(boards)} positions (same decisions every way)", [
        ("loop of evaluate_cube_decision (files each call)", t_path),
        ("loop over a strategy built once", t_loop),
        ("one batch call, 1 thread", t_one),
        ("one batch call, all threads", t_all),
    ])

    # 2. A 2-ply batch.
    search = tc.create_multipy_5nn(*paths, *hidden, n_plies=2)
    deep = items[: 150 * k]
    t_one, one = timed(lambda: tc.batch_evaluate_positions(deep, search, n_threads=1))
    t_all, every = timed(lambda: tc.batch_evaluate_positions(deep, search, n_threads=0))
    assert one == every
    report(f"\n2. 2-ply evaluation of {len(deep)} positions, one batch call (same results)", [
        ("1 thread", t_one), ("all threads", t_all)])

    # 3. 3-ply checker play: Python threads, or the search's own threads.
    decisions = [(tc.possible_moves(b, 6, 4), b) for b in boards[: 24 * k]]
    serial_search = tc.create_multipy_5nn(*paths, *hidden, n_plies=3)
    parallel_search = tc.create_multipy_5nn(*paths, *hidden, n_plies=3, parallel_evaluate=True)
    t_serial, chosen = timed(lambda: [serial_search.best_move_index(m, b) for m, b in decisions])
    with ThreadPoolExecutor(threads) as pool:
        t_pool, pooled = timed(lambda: list(pool.map(lambda d: serial_search.best_move_index(*d), decisions)))
    t_par, par = timed(lambda: [parallel_search.best_move_index(m, b) for m, b in decisions])
    assert chosen == pooled == par
    report(f"\n3. 3-ply best play for {len(decisions)} rolls of 6-4 (same choices)", [
        ("one after another", t_serial),
        (f"{threads} Python threads (the lock is released)", t_pool),
        ("one after another, parallel_evaluate=True", t_par)])

    # 4. Games.
    n = 2000 * k
    t_one, _ = timed(lambda: tc.play_games_5nn_vs_pubeval(*paths, *hidden, n_games=n, n_threads=1))
    t_all, _ = timed(lambda: tc.play_games_5nn_vs_pubeval(*paths, *hidden, n_games=n, n_threads=threads))
    report(f"\n4. {n} games, game-plan networks against PubEval", [
        ("1 thread", t_one), (f"{threads} threads", t_all)])


if __name__ == "__main__":
    main()
