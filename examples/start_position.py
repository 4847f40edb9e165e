"""The engine's main jobs on the starting position: legal moves, pip counts,
game plan, the plays a trained network chooses and a cube decision.

The networks come from examples/networks/ (made by
scripts/train_example_networks.py; networks.json lists their sizes)."""

import json
import os

import tamrel_core as tc

START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
NETWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")


def describe(board):
    return " ".join(f"{i}:{board[i]}" for i in range(1, 25) if board[i] > 0)


def play(before, after):
    """The move from before to after in the usual notation (from/to, bar = 25,
    off = 0), read off the point counts: checkers leave the points that lost
    some, from the highest down, and land on the points that gained some."""
    left = [p for p in range(25, 0, -1) for _ in range(max(0, before[p] - max(after[p], 0)))]
    landed = [p for p in range(24, 0, -1) for _ in range(max(0, max(after[p], 0) - max(before[p], 0)))]
    landed += [0] * (len(left) - len(landed))
    hits = {p for p in range(1, 25) if before[p] == -1 and after[p] > 0}
    steps = [f"{a}/{b}" + ("*" if b in hits else "") for a, b in zip(left, landed)]
    return " ".join(s.replace("25/", "bar/").replace("/0", "/off") for s in steps)


def load_networks():
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        info = json.load(f)
    single = info["single"]
    single_strategy = tc.NNStrategy(os.path.join(NETWORKS, single["file"]), single["n_hidden"], single["inputs"])
    plan = info["gameplan"]
    paths = [os.path.join(NETWORKS, plan["files"][p]) for p in PLANS]
    hidden = [plan["n_hidden"][p] for p in PLANS]
    return single_strategy, paths, hidden


def ranked(strategy, board, d1, d2):
    moves = tc.possible_moves(board, d1, d2)
    return sorted(((strategy.evaluate_board(m, board)["equity"], m) for m in moves), key=lambda t: -t[0])


def main():
    print("pip counts (mover, opponent):", tc.pip_counts(START))
    print("position class:", tc.classify_position(START), "| game plan:", tc.classify_game_plan(START))

    moves = tc.possible_moves(START, 3, 1)
    print(f"\nroll 3-1: {len(moves)} distinct plays")
    for m in moves[:4]:
        print("  ", describe(m))
    print("   ...")

    single, plan_paths, plan_hidden = load_networks()
    game_plans = tc.GamePlanStrategy(*plan_paths, *plan_hidden)

    print("\nbest 3-1 plays by the trained network (cubeless equity after the move):")
    for equity, m in ranked(single, START, 3, 1)[:3]:
        print(f"   {play(START, m):<16} {equity:+.3f}")
    print("\nopening plays, single network | game-plan networks:")
    for d1, d2 in ((3, 1), (4, 2), (6, 1), (5, 3), (6, 5), (2, 1)):
        a = ranked(single, START, d1, d2)[0][1]
        b = ranked(game_plans, START, d1, d2)[0][1]
        print(f"   {d1}-{d2}: {play(START, a):<16} | {play(START, b)}")

    # The side on roll holds five points of its home board and has two of the
    # opponent's checkers on the bar: a blitz, strong enough to double.
    blitz = [2, 0, 2, 2, 2, 2, 2, 0, 2, 0, 0, 0, -4, 3, 0, 0, 0, -3, 0, -3, -3, 0, 0, 0, 0, 0]
    for name, board in (("starting position", START), ("blitz, opponent 2 on the bar", blitz)):
        d = tc.evaluate_cube_decision(board, 1, tc.CubeOwner.CENTERED, *plan_paths, *plan_hidden)
        win, wg, wbg, lg, lbg = d["probs"]
        print(
            f"\ncube decision, {name} (game-plan networks: win {win:.0%}, gammons {wg:.0%}/{lg:.0%}):",
            "double" if d["should_double"] else "no double",
            "/ take" if d["should_take"] else "/ pass",
            f"(ND {d['equity_nd']:+.3f}, D/T {d['equity_dt']:+.3f}, D/P {d['equity_dp']:+.3f})",
        )


if __name__ == "__main__":
    main()
