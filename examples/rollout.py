"""Roll out a position with a progress line, cancel a rollout partway and
reuse the rollout strategy.

The position is the opening 3-1 played 8/5 6/5, rolled out with the
committed game-plan networks (examples/networks/). The script

1. rolls it out, printing "trials done/total" lines as the trials finish,
   then the equity with its standard error and the outcome probabilities;
2. starts the same rollout again and cancels it partway: from the progress
   callback a third of the way through, or from a timer thread with
   --cancel-after SECONDS; the call ends in tamrel_core.RolloutCancelled;
3. shows that the strategy stays cancelled until reset_cancel(), resets it
   and rolls out a third time, which gives the first result again (same
   seed, same dice).

Only a rollout on two or more threads can be cancelled, so --threads is at
least 2 by default. The defaults (1296 trials, each cut off after 7 moves)
take a second or two; for a full rollout play the trials to the end:

    python examples/rollout.py --depth 0
    python examples/rollout.py --depth 0 --trials 5184
"""

import argparse
import json
import os
import threading
import time

import tamrel_core as tc

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
NETWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")


def plan_networks():
    """The five game-plan weight files and their hidden sizes, in plan order."""
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        plan = json.load(f)["gameplan"]
    return [os.path.join(NETWORKS, plan["files"][p]) for p in PLANS], [plan["n_hidden"][p] for p in PLANS]


class Progress:
    """A progress callable for rollouts: prints "trials done/total" every `step`
    trials. On several threads the reports come from worker threads and may
    arrive out of order, so it keeps the largest count seen, under a lock."""

    def __init__(self, step, on_report=None):
        self.lock = threading.Lock()
        self.step = step
        self.best = 0
        self.printed = 0
        self.on_report = on_report

    def __call__(self, done, total):
        with self.lock:
            self.best = max(self.best, done)
            if self.best >= self.printed + self.step or self.best == total > self.printed:
                self.printed = self.best
                print(f"  trials {self.best}/{total}", flush=True)
        if self.on_report:
            self.on_report(self.best, total)


def describe(r):
    win, wg, wbg, lg, lbg = r["probs"]
    return (
        f"equity {r['equity']:+.4f} ± {r['std_error']:.4f}  "
        f"(win {win:.1%}: gammons {wg:.1%}, backgammons {wbg:.1%}; lose gammons {lg:.1%}, backgammons {lbg:.1%})"
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--trials", type=int, default=1296, help="trials per rollout (a multiple of 36; default 1296)")
    parser.add_argument("--depth", type=int, default=7, help="moves per trial before it is cut off; 0 plays to the end")
    parser.add_argument("--threads", type=int, default=max(2, os.cpu_count() or 1), help="trial threads")
    parser.add_argument("--seed", type=int, default=42, help="seed of the stratified dice")
    parser.add_argument(
        "--cancel-after", type=float, metavar="SECONDS", help="cancel the second rollout from a timer thread"
    )
    args = parser.parse_args()

    paths, hidden = plan_networks()
    ro = tc.create_rollout_5nn(
        *paths, *hidden, n_trials=args.trials, truncation_depth=args.depth, n_threads=args.threads, seed=args.seed
    )
    cut = f"cut off after {args.depth} moves" if args.depth > 0 else "played to the end"
    step = max(1, args.trials // 9)

    after = list(START)  # the opening 3-1 played 8/5 6/5, seen by the side that moved
    after[8] -= 1
    after[6] -= 1
    after[5] += 2

    print(f"rollout of the opening 3-1 played 8/5 6/5: {args.trials} trials {cut}, "
          f"{args.threads} thread{'s' if args.threads != 1 else ''}, seed {args.seed}")
    t = time.perf_counter()
    first = ro.evaluate_board(after, START, progress=Progress(step))
    print(f"{describe(first)}  [{time.perf_counter() - t:.2f} s]")
    one_ply = tc.GamePlanStrategy(*paths, *hidden).evaluate_board(after, START)
    print(f"the same networks at one ply: equity {one_ply['equity']:+.4f}")

    # The second rollout is cancelled partway: by a timer thread, or by the
    # progress callable itself once a third of the trials have reported.
    if args.cancel_after is not None:
        how = f"from a timer thread after {args.cancel_after} s"
        timer = threading.Timer(args.cancel_after, ro.cancel)
        progress = Progress(step)
    else:
        how = "from the progress callback a third of the way through"
        timer = None

        def cancel_at_a_third(done, total):
            if done >= total // 3:
                ro.cancel()

        progress = Progress(step, on_report=cancel_at_a_third)
    print(f"\nsecond rollout, cancelled {how}:")
    if timer:
        timer.start()
    t = time.perf_counter()
    try:
        r = ro.evaluate_board(after, START, progress=progress)
        if args.threads == 1:
            print(f"  ran to its end (one thread never looks at the flag): {describe(r)}")
        else:
            print(f"  finished before the cancel arrived: {describe(r)}")
    except tc.RolloutCancelled as e:
        print(f"  RolloutCancelled: {e} (last report {progress.best}/{args.trials} trials, "
              f"after {time.perf_counter() - t:.2f} s)")
    if timer:
        timer.join()  # the flag is set from here on, whether or not the rollout had finished

    # The flag stays set: every rollout of the strategy is now cancelled at once.
    print(f"is_cancelled() = {ro.is_cancelled()}")
    try:
        ro.evaluate_board(after, START)
        print("a rollout on one thread ignores the flag: it ran to its end")
    except tc.RolloutCancelled:
        print("a new rollout raises RolloutCancelled at once")
    ro.reset_cancel()
    print(f"reset_cancel(): is_cancelled() = {ro.is_cancelled()}")

    print("\nthird rollout with the same strategy:")
    third = ro.evaluate_board(after, START, progress=Progress(step))
    print(describe(third))
    print(f"same result as the first rollout: {third == first}")


if __name__ == "__main__":
    main()
