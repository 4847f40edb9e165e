#!/usr/bin/env python3
"""What a thread that searches keeps, and what that costs a server that
gives each connection a thread of its own.

1. Per thread: --threads Python threads are started one after another;
   each analyses --per-thread positions (as a request below does, with the
   committed game-plan networks) and then stays alive, waiting. The
   process's resident memory (VmRSS) is read before any search, after each
   thread's searches, and once every thread has ended.

2. A server, two ways, on the same requests: --clients clients at once, each
   opening --connections connections in turn and asking --requests
   analyses on each (of a position of self-play and its roll: the play a
   3-ply best_move_index picks, and the cubeful value at 3 plies of the
   position before the roll, cubeful_equity_nply with a kept
   GamePlanStrategy). Thread per connection: each connection is served by a
   thread started for it, which ends when the connection closes (as
   socketserver.ThreadingTCPServer serves). Fixed pool: every request goes
   to one concurrent.futures.ThreadPoolExecutor of --pool threads, made
   once. Each way runs in a fresh process (the same build); the script
   prints the requests served per second and the peak VmRSS (VmHWM).

    PYTHONPATH=build/dev python bench/search_thread_memory.py [--threads 8] [--clients 8]
        [--per-thread 200] [--connections 20] [--requests 10] [--pool 2]

No sockets: the connections are threads and calls, which is what the
memory follows. The test suite runs it at a small size
(tests/python/test_dev_scripts.py), without checking its figures.
"""
import argparse
import json
import os
import queue
import random
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETS = os.path.join(ROOT, "examples", "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def status_mb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) / 1024
    raise KeyError(key)


def networks():
    import tamrel_core as tc

    with open(os.path.join(NETS, "networks.json")) as f:
        n = json.load(f)
    paths = [os.path.join(NETS, n["gameplan"]["files"][p]) for p in PLANS]
    return tc, paths, [n["gameplan"]["n_hidden"][p] for p in PLANS]


def decisions(tc, pick, count, seed=5):
    """(candidates, pre-move board) of positions of the networks' own play."""
    rng = random.Random(seed)
    found, board = [], START
    while len(found) < count:
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        moves = tc.possible_moves(board, d1, d2)
        if len(moves) > 1:
            found.append((moves, board))
        after = moves[pick.best_move_index(moves, board)]
        board = START if tc.check_game_over(after) else tc.flip_board(after)
    return found


def analyser():
    """The module, the positions, and a request's analysis of one of them."""
    tc, paths, hidden = networks()
    search = tc.create_multipy_5nn(*paths, *hidden, n_plies=3)
    plans = tc.GamePlanStrategy(*paths, *hidden)
    work = decisions(tc, tc.create_multipy_5nn(*paths, *hidden, n_plies=1), 256)

    def analyse(moves, board):
        return search.best_move_index(moves, board), tc.cubeful_equity_nply(board, tc.CubeOwner.CENTERED, plans,
                                                                            n_plies=3)
    return work, analyse


def per_thread(count, searches):
    work, analyse = analyser()
    before = status_mb("VmRSS")
    print(f"before any search: {before:.0f} MB")
    done, release, threads = threading.Semaphore(0), threading.Event(), []
    for k in range(count):
        def run(k=k):
            for i in range(searches):
                analyse(*work[(k * searches + i) % len(work)])
            done.release()
            release.wait()
        t = threading.Thread(target=run)
        t.start()
        threads.append(t)
        done.acquire()
        print(f"  {k + 1} threads alive, each after its searches: {status_mb('VmRSS'):.0f} MB"
              f" ({(status_mb('VmRSS') - before) / (k + 1):.1f} MB a thread)", flush=True)
    release.set()
    for t in threads:
        t.join()
    print(f"every thread ended: {status_mb('VmRSS'):.0f} MB")


def server(way, clients, connections, requests, pool_size):
    work, analyse = analyser()
    pool = None
    if way == "pool":
        from concurrent.futures import ThreadPoolExecutor

        pool = ThreadPoolExecutor(pool_size)

    def connection(first):
        asks = [work[(first + r) % len(work)] for r in range(requests)]
        if pool is None:  # a thread of its own, ended with the connection
            t = threading.Thread(target=lambda: [analyse(*a) for a in asks])
            t.start()
            t.join()
        else:
            for a in asks:
                pool.submit(analyse, *a).result()

    def client(c):
        for k in range(connections):
            connection(c * connections + k)

    started = time.perf_counter()
    threads = [threading.Thread(target=client, args=(c,)) for c in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.perf_counter() - started
    served = clients * connections * requests
    print(json.dumps({"way": way, "per_second": served / seconds, "peak_mb": status_mb("VmHWM"),
                      "end_mb": status_mb("VmRSS")}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--per-thread", type=int, default=200)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--connections", type=int, default=20)
    ap.add_argument("--requests", type=int, default=10)
    ap.add_argument("--pool", type=int, default=2)
    ap.add_argument("--way", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.way:
        return server(args.way, args.clients, args.connections, args.requests, args.pool)
    per_thread(args.threads, args.per_thread)
    for way in ("thread per connection", "pool"):
        out = subprocess.run([sys.executable, __file__, "--way", way, "--clients", str(args.clients),
                              "--connections", str(args.connections), "--requests", str(args.requests),
                              "--pool", str(args.pool)], capture_output=True, text=True, check=True)
        r = json.loads(out.stdout)
        name = way if way != "pool" else f"a fixed pool of {args.pool} threads"
        print(f"{name}: {r['per_second']:.1f} requests a second, peak {r['peak_mb']:.0f} MB,"
              f" {r['end_mb']:.0f} MB at the end")


if __name__ == "__main__":
    sys.exit(main())
