"""Analyse positions in a pool of processes, for programs built around one.

The module already spreads a batch over the CPUs of one process; a process
pool pays off when a program is built around one anyway. Strategies do not
pickle, so a pool cannot send one to its workers: each worker builds its
own, once, in the pool's initializer, and analyses the chunks it is given
on one thread (n_threads=1), so that P processes keep P CPUs busy instead of
each asking for all of them. The "spawn" and "forkserver" start methods
find the worker functions by name in a fresh interpreter, which runs this
file again under another name than __main__: so they may live here, in the
program's own file, and the pool starts under `if __name__ == "__main__":`,
which keeps the workers from starting pools of their own. (Code in no file,
an interactive session or `python -c`, cannot do this: its workers fail to
find the functions.)

    python examples/process_pool.py                        # 400 positions, 2 processes, spawn
    python examples/process_pool.py 2000 --processes 4 --start forkserver --plies 2

The results are those of one batch call in this process, item for item.
"""

import argparse
import multiprocessing
import time
from collections import Counter

import tamrel_core as tc
from batch_analysis import plan_networks, random_positions

# The worker's own strategy, built by init_worker in each worker process.
_strategy = None


def init_worker(paths, hidden, plies):
    """The pool's initializer: this worker's search, built once from the
    network files (paths and sizes pickle; a strategy does not)."""
    global _strategy
    _strategy = tc.create_multipy_5nn(*paths, *hidden, n_plies=plies)


def analyse(boards):
    """One chunk of pre-roll positions, cube centred, money, on this worker's
    one thread: the batch results, one dict per position."""
    return tc.batch_evaluate_positions([(b, 1, tc.CubeOwner.CENTERED) for b in boards], _strategy, n_threads=1)


def analyse_in_processes(boards, processes, start_method="spawn", plies=1, chunk=50):
    """The batch results of every board, in order, from a pool of
    `processes` workers started with `start_method`."""
    paths, hidden = plan_networks()
    chunks = [boards[i:i + chunk] for i in range(0, len(boards), chunk)]
    context = multiprocessing.get_context(start_method)
    with context.Pool(processes, initializer=init_worker, initargs=(paths, hidden, plies)) as pool:
        return [r for part in pool.map(analyse, chunks) for r in part]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("count", nargs="?", type=int, default=400, help="positions (default 400)")
    parser.add_argument("--processes", type=int, default=2, help="worker processes (default 2)")
    parser.add_argument("--start", choices=("spawn", "forkserver", "fork"), default="spawn",
                        help="the pool's start method (default spawn)")
    parser.add_argument("--plies", type=int, default=1, help="search depth (default 1)")
    args = parser.parse_args(argv)
    if args.processes < 1:
        parser.error("--processes takes a count of at least 1")

    boards = [list(map(int, b)) for b in random_positions(args.count, 1)]
    started = time.perf_counter()
    results = analyse_in_processes(boards, args.processes, args.start, args.plies)
    seconds = time.perf_counter() - started

    paths, hidden = plan_networks()
    init_worker(paths, hidden, args.plies)
    same = results == analyse(boards)
    actions = Counter(r["optimal_action"] for r in results)
    print(f"{len(results)} positions, {args.plies}-ply, in {args.processes} {args.start} processes: "
          f"{seconds:.2f} s (starting the processes included)")
    print("cube actions:", ", ".join(f"{a} {n}" for a, n in sorted(actions.items())))
    print(f"the same as one call in this process: {same}")


if __name__ == "__main__":
    main()
