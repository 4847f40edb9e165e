"""Bear-offs answered exactly: generate the one-sided bearoff database, save
it, load it back and use it.

Shows the exact winning chances of a few bear-off positions (before the
side's roll and just after its move), the effective pip counts of both
sides, and a strategy that plays bear-offs exactly (the game-plan networks
wrapped in a BearoffStrategy): its plays against the networks' own on a
hand-made position and on random bear-off positions and rolls.

    python examples/bearoff.py                        # saves to a temporary directory
    python examples/bearoff.py --path bearoff.db      # keeps the file
    python examples/bearoff.py --positions 5000       # compare more plays

The networks come from examples/networks/ (networks.json lists their sizes).
"""

import argparse
import json
import os
import random
import shutil
import tempfile
import time

import tamrel_core as tc

NETWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]

# (name, side to move's checkers on its points 1..6, opponent's on its points 1..6)
POSITIONS = [
    ("three on the 6-point against five", (0, 0, 0, 0, 0, 3), (1, 0, 2, 0, 1, 1)),
    ("two checkers each", (1, 1, 0, 0, 0, 0), (0, 0, 0, 0, 1, 1)),
    ("one checker against fifteen", (0, 0, 1, 0, 0, 0), (0, 0, 0, 0, 0, 15)),
    ("fifteen each, smooth", (3, 3, 3, 2, 2, 2), (2, 2, 2, 3, 3, 3)),
]


def bear_off(mine, theirs):
    """A board: mine[k] checkers on the side to move's point k+1, theirs[k]
    on the opponent's point k+1 (board point 24 - k)."""
    board = [0] * 26
    for k in range(6):
        board[k + 1] = mine[k]
        board[24 - k] = -theirs[k]
    return board


def home(board, side=0):
    """The six home-board counts of one side, from its 1-point up."""
    return board[1:7] if side == 0 else [-board[24 - k] for k in range(6)]


def game_plan_strategy():
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        plan = json.load(f)["gameplan"]
    paths = [os.path.join(NETWORKS, plan["files"][p]) for p in PLANS]
    return tc.GamePlanStrategy(*paths, *[plan["n_hidden"][p] for p in PLANS])


def best(strategy, board, moves):
    """Index of the play the strategy values most (post-move equities)."""
    equities = [strategy.evaluate_board(m, board)["equity"] for m in moves]
    return max(range(len(moves)), key=lambda i: equities[i])


def random_side(rng):
    counts = [0] * 6
    for _ in range(rng.randint(1, 15)):
        counts[rng.randrange(6)] += 1
    return counts


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--path", help="where to save the database (default: a temporary directory, removed)")
    parser.add_argument("--positions", type=int, default=300,
                        help="random bear-off positions whose plays are compared (default 300)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the random positions (default 1)")
    args = parser.parse_args(argv)

    started = time.perf_counter()
    db = tc.BearoffDB()
    db.generate()
    print(f"generated in {time.perf_counter() - started:.2f} s; loaded: {db.is_loaded()}")

    tmp = None if args.path else tempfile.mkdtemp()
    path = args.path or os.path.join(tmp, "bearoff.db")
    try:
        saved = db.save(path)  # True on success; save and load raise nothing
        print(f"saved to {path}: {saved} ({os.path.getsize(path) if saved else 0:,} bytes)")
        loaded = tc.BearoffDB()
        print(f"loaded back: {loaded.load(path)}")
    finally:
        if tmp:
            shutil.rmtree(tmp)
    db = loaded

    print("\nexact chances of the side to move (win, win gammon; backgammons are impossible)")
    print(f"{'position':<36}{'on roll':>16}{'after its move':>17}{'pips':>10}{'EPC':>14}")
    for name, mine, theirs in POSITIONS:
        b = bear_off(mine, theirs)
        assert db.is_bearoff(b)  # the lookups answer any board: check first
        pre = db.lookup_probs(b)
        post = db.lookup_probs(b, post_move=True)
        pips = tc.pip_counts(b)
        epc = (db.lookup_epc(b, 0), db.lookup_epc(b, 1))
        print(f"{name:<36}{pre[0]:9.4f} {pre[1]:6.4f}{post[0]:10.4f} {post[1]:6.4f}"
              f"{pips[0]:5d}/{pips[1]:<4d}{epc[0]:7.2f}/{epc[1]:<6.2f}")
    print(f"the starting position: is_bearoff {db.is_bearoff(START)} "
          f"(yet lookup_probs answers {db.lookup_probs(START)[0]:.4f} from its home boards alone)")

    networks = game_plan_strategy()
    exact = tc.BearoffStrategy(networks, db)  # keeps db alive as long as it lives

    name, mine, theirs = POSITIONS[0]
    b = bear_off(mine, theirs)
    moves = tc.possible_moves(b, 3, 2)
    print(f"\n{name}, roll 3-2 (home boards after the play, points 1..6):")
    for m in moves:
        print(f"   {home(m)}  networks {networks.evaluate_board(m, b)['equity']:+.3f}"
              f"   exact {exact.evaluate_board(m, b)['equity']:+.3f}")
    print(f"   the networks play {home(moves[best(networks, b, moves)])}, "
          f"the exact strategy {home(moves[best(exact, b, moves)])}")

    rng = random.Random(args.seed)
    decided = differ = 0
    lost = 0.0
    while decided < args.positions:
        b = bear_off(random_side(rng), random_side(rng))
        moves = tc.possible_moves(b, rng.randint(1, 6), rng.randint(1, 6))
        if len(moves) < 2:
            continue
        decided += 1
        i, j = best(networks, b, moves), best(exact, b, moves)
        if i != j:
            differ += 1
            lost += exact.evaluate_board(moves[j], b)["equity"] - exact.evaluate_board(moves[i], b)["equity"]
    print(f"\n{decided} random bear-off plays: the networks' choice differs from the exact one in {differ} "
          f"({differ / max(decided, 1):.1%}), losing {lost / max(decided, 1):.4f} equity a play on average")


if __name__ == "__main__":
    main()
