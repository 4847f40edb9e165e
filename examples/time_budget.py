"""What checker play and cube decisions cost by depth on one core, and what
fits a time budget.

A program that plays (a bot in a match) chooses a play and takes a cube
decision for every position it meets, within some time. This recipe times
the calls it would use, per position, on the calling thread alone (no call
here starts threads), with the five game-plan networks of
examples/networks/:

- batch_checker_play with a search of 1, 2 and 3 plies: every legal play of
  the roll with its cubeful equity, the ranking for money or a match score.
  From 2 plies on with the default filter (TINY: the plays within 0.08 of
  the best at one ply, at most 5, get the search's probabilities too) and
  with none (every play gets them);
- best_move_index of a search of 3 plies (the default filter): the
  cubeless choice, which ranks for money whatever the score;
- cube_decision_nply at 1 to 4 plies, which reads its five files each call.

The positions come from games the networks play against themselves at one
ply on seeded dice, each with the roll it had there, at a score of a
5-point match drawn for it (--match 0: money), with the cube centred. Each
call starts with the thread's caches empty, as a position a bot has not met
before would. It prints Markdown tables: the mean and the worst time per
position (and per legal play of the roll: the cost of checker play grows
with their number, which a bot can count before it chooses a depth), then
the deepest call of each kind that fits 1 s and 5 s, always and on average.
Pin it to one core for figures per core:

    taskset -c 3 python examples/time_budget.py                  # 20 positions, some seconds
    taskset -c 3 python examples/time_budget.py --positions 200  # the guide's table, about two minutes
    python examples/time_budget.py --positions 3 --max-plies 2   # a quick look
"""

import argparse
import os
import random
import sys
import time

import tamrel_core as tc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from best_plays import PLANS, load_plan_networks  # noqa: E402

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
C = tc.CubeOwner.CENTERED
BUDGETS = (1.0, 5.0)  # seconds
# A filter that keeps every play: more plays than any roll has, and a band
# wider than any equity difference.
NO_FILTER = tc.MoveFilter(10_000, 100.0)


def game_positions(count, seed, pick):
    """count (board, die1, die2): positions before the roll, each seen by the
    side to move, with the roll it had, from games that `pick` (a 1-ply
    search) plays against itself on dice of the seed; spread over the games'
    moves by a seeded sample."""
    rng = random.Random(seed)
    met = []
    while len(met) < 4 * count:
        board = list(START)
        while True:
            d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
            met.append((board, d1, d2))
            moves = tc.possible_moves(board, d1, d2)
            after = moves[pick.best_move_index(moves, board)]
            if tc.check_game_over(after):
                break
            board = tc.flip_board(after)
    return rng.sample(met, count)


def seconds(call, fresh):
    """Wall-clock seconds of one call, its thread's caches emptied first."""
    fresh()
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def shown(s):
    return f"{s * 1000:.2g} ms" if s < 0.01 else f"{s * 1000:.0f} ms" if s < 1 else f"{s:.2g} s"


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return f.read().split()[0]
    except OSError:
        return "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        return "unknown"


# The kinds of call the budget table compares; a row belongs to one or two
# (one ply has no filter to choose).
CUBEFUL, UNFILTERED = "`batch_checker_play`, default filter", "`batch_checker_play`, no filter"
CUBELESS, CUBE = "`best_move_index`", "`cube_decision_nply`"


def measure(positions, scores, max_plies):
    """Rows (call, plies, filter, kinds, [seconds per position], [legal plays
    per position] or None), in the order of the table; scores holds the
    (away1, away2) of each position, (0, 0) for money."""
    paths, hidden = load_plan_networks()
    five = dict(zip([f"{p}_weights" for p in PLANS], paths)) | dict(zip([f"n_hidden_{p}" for p in PLANS], hidden))
    plans = tc.GamePlanStrategy(*paths, *hidden)
    searches = {n: tc.create_multipy_5nn(*paths, *hidden, n_plies=n) for n in range(1, 4)}
    fresh = searches[1].clear_cache  # empties the calling thread's caches, whichever search filled them
    items = [dict(board=b, die1=d1, die2=d2, cube_value=1, cube_owner=C, away1=a1, away2=a2)
             for (b, d1, d2), (a1, a2) in zip(positions, scores)]
    plays = [len(tc.possible_moves(b, d1, d2)) for b, d1, d2 in positions]
    rows = []

    def row(call, plies, kind, kinds, timed, counts=plays):
        times = [seconds(lambda i=i: timed(i), fresh) for i in range(len(positions))]
        rows.append((call, plies, kind, kinds, times, counts))

    for n in range(1, min(3, max_plies) + 1):
        s = searches[n]
        filters = ([("", tc.MOVE_FILTER_TINY, (CUBEFUL, UNFILTERED))] if n == 1 else
                   [("TINY (default)", tc.MOVE_FILTER_TINY, (CUBEFUL,)), ("none", NO_FILTER, (UNFILTERED,))])
        for kind, f, kinds in filters:
            row("`batch_checker_play`", n, kind, kinds,
                lambda i, s=s, f=f: tc.batch_checker_play([items[i]], plans, s, f.max_moves, f.threshold, n_threads=1))
    n = min(3, max_plies)
    row("`best_move_index`", n, "TINY (default)", (CUBELESS,),
        lambda i, s=searches[n]: s.best_move_index(tc.possible_moves(*positions[i]), positions[i][0]))
    for n in range(1, max_plies + 1):
        row("`cube_decision_nply`", n, "", (CUBE,),
            lambda i, n=n: tc.cube_decision_nply(positions[i][0], 1, C, n, **five, away1=scores[i][0],
                                                 away2=scores[i][1], n_threads=1), None)
    return rows


def fits(rows, budget):
    """For each kind of call, (the deepest depth whose worst time fits the
    budget, the deepest whose mean time fits it); 0 for none."""
    found = {}
    for _, plies, _, kinds, times, _ in rows:
        for kind in kinds:
            worst, mean = found.get(kind, (0, 0))
            found[kind] = (plies if max(times) <= budget else worst,
                           plies if sum(times) / len(times) <= budget else mean)
    return found


def plies(n):
    return f"{n} ply" if n == 1 else f"{n} plies"


def fitting(worst, mean):
    if worst == mean:
        return plies(worst) if worst else "none"
    return f"{plies(worst)} always, {mean} on average" if worst else f"{plies(mean)} on average only"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--positions", type=int, default=20, help="positions to time (default 20)")
    parser.add_argument("--match", type=int, default=5,
                        help="match length whose scores the positions get, 0 for money (default 5)")
    parser.add_argument("--max-plies", type=int, default=4, choices=(1, 2, 3, 4, 5),
                        help="the deepest cube decision (5 plies take seconds a position); checker play goes to 3"
                             " plies at most (default 4)")
    parser.add_argument("--seed", type=int, default=59, help="seed of the games' dice (default 59)")
    args = parser.parse_args(argv)
    if args.positions < 1:
        parser.error("--positions must be at least 1")
    if not 0 <= args.match <= 25:
        parser.error("--match takes a match length of 1 to 25 points, or 0 for money")
    paths, hidden = load_plan_networks()
    positions = game_positions(args.positions, args.seed, tc.create_multipy_5nn(*paths, *hidden, n_plies=1))
    draw = random.Random(args.seed + 1)
    scores = [(draw.randint(1, args.match), draw.randint(1, args.match)) if args.match else (0, 0)
              for _ in positions]
    load_before = load_average()
    cpu, wall = time.process_time(), time.perf_counter()
    rows = measure(positions, scores, args.max_plies)
    # Below 100% the process waited for its CPU: another program shared it.
    share = (time.process_time() - cpu) / (time.perf_counter() - wall)
    cpus = len(os.sched_getaffinity(0))
    play = f"scores of a {args.match}-point match" if args.match else "money"
    print(f"{len(positions)} positions from self-play (seed {args.seed}), {play}, centred cube; "
          f"{cpu_model()}, {cpus} CPU{'s' if cpus > 1 else ''} in the process's mask; "
          f"load average {load_before} before, {load_average()} after; CPU time {share:.0%} of wall time\n")

    print("| call | plies | filter | mean | worst | legal plays there | mean per legal play |")
    print("|---|---|---|---|---|---|---|")
    for call, plies, kind, _, times, counts in rows:
        worst = max(range(len(times)), key=times.__getitem__)
        print(f"| {call} | {plies} | {kind} | {shown(sum(times) / len(times))} | {shown(times[worst])} | "
              + (f"{counts[worst]} | {shown(sum(times) / sum(counts))} |" if counts else " |  |"))

    kinds = list(fits(rows, BUDGETS[0]))
    print("\n| on one core | " + " | ".join(kinds) + " |")
    print("|---|" + "---|" * len(kinds))
    for budget in BUDGETS:
        print(f"| {budget:g} s | " + " | ".join(fitting(*f) for f in fits(rows, budget).values()) + " |")


if __name__ == "__main__":
    main()
