"""Every legal play of a position ranked at 1, 2 and 3 plies.

The position is a 26-entry board seen from the side on roll (its checkers
positive, moving from 24 down to 1; index 25 its bar, index 0 the
opponent's bar, both as positive counts). Each play is the board after the
move, valued for the side that moved by the five game-plan networks of
examples/networks/: at 1 ply by the networks alone, at 2 plies by looking at
every roll of the opponent (the reply chosen at 1 ply), at 3 plies by
looking one roll further. The deepest column is computed for the best few
plays of the column before it (--top). The equities are cubeless.

    python examples/best_plays.py                      # the default position, 6-4
    python examples/best_plays.py --dice 31            # another roll
    python examples/best_plays.py --board 0,-2,0,0,0,0,5,0,3,0,0,0,-5,5,0,0,0,-3,0,-5,0,0,0,0,2,0 --dice 65
    python examples/best_plays.py --top 0 --plies 4    # every play at 3 plies, the best ones at 4

The helpers play() (a move in the usual notation) and diagram() (a board as
text) can be imported from this file.
"""

import argparse
import json
import os
import sys

import tamrel_core as tc

NETWORKS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")

# A middle game: the side on roll still has two back checkers on the
# opponent's 3-point (index 22) and a blot of the opponent sits on its ace
# point (index 1). With 6-4 the best play changes with every ply.
POSITION = [0, -1, 2, 0, 0, 0, 4, 3, 2, 0, 0, 0, -3, 2, 0, 0, 0, -3, 0, -6, 0, -2, 2, 0, 0, 0]
DICE = (6, 4)


def _steps(board, target, dice, failed):
    """Single-die steps (from, to, hit) that turn board into target, or None."""
    if board == target:
        return []
    key = (tuple(board), tuple(dice))
    if not dice or key in failed:
        return None
    for order in ([dice] if len(set(dice)) == 1 else [dice, dice[::-1]]):
        for move in tc.possible_single_die_moves(board, order[0]):
            rest = _steps(move["board"], target, order[1:], failed)
            if rest is not None:
                hit = 1 <= move["to"] <= 24 and board[move["to"]] == -1
                return [(move["from"], move["to"], hit)] + rest
    failed.add(key)
    return None


def play(before, after, d1, d2):
    """The play that turns before into after (a board of possible_moves(before,
    d1, d2)) in the usual notation: from/to for each checker, bar = 25, off = 0,
    * for a hit (also on a point passed on the way, as in 24/18*/13), (n) for n
    checkers making the same move."""
    dice = [d1] * 4 if d1 == d2 else [d1, d2]
    steps = _steps(list(before), list(after), dice, set())
    if steps is None:
        raise ValueError("after is not reachable from before with this roll")
    if not steps:
        return "(no legal move)"
    chains = []  # one per checker: [from, [(to, hit), ...]]
    for start, end, hit in steps:
        chain = next((c for c in chains if c[1][-1][0] == start), None)
        if chain is None:
            chains.append([start, [(end, hit)]])
        else:
            chain[1].append((end, hit))

    def name(point):
        return "bar" if point == 25 else "off" if point == 0 else str(point)

    texts = []
    for start, hops in chains:
        shown = [h for h in hops[:-1] if h[1]] + [hops[-1]]  # keep the points where it hit
        texts.append((start, name(start) + "".join(f"/{name(p)}" + ("*" if hit else "") for p, hit in shown)))
    texts.sort(key=lambda t: (-t[0], t[1]))
    out = []
    for start, text in texts:
        if out and out[-1][0] == text:
            out[-1][1] += 1
        else:
            out.append([text, 1])
    return " ".join(text + (f"({n})" if n > 1 else "") for text, n in out)


def diagram(board):
    """The board as text: X is the side on roll (positive counts), O the opponent."""

    def cell(point):
        n = board[point]
        return f"X{n}" if n > 0 else f"O{-n}" if n < 0 else " ."

    def side(sign, bar):
        on_board = sum(max(0, sign * board[p]) for p in range(1, 25))
        return f"bar {bar}, off {15 - on_board - bar}"

    pips = tc.pip_counts(board)
    return "\n".join([
        " 13 14 15 16 17 18   19 20 21 22 23 24",
        " " + " ".join(cell(p) for p in range(13, 19)) + "   " + " ".join(cell(p) for p in range(19, 25)),
        " " + " ".join(cell(p) for p in range(12, 6, -1)) + "   " + " ".join(cell(p) for p in range(6, 0, -1)),
        " 12 11 10  9  8  7    6  5  4  3  2  1",
        f" X (on roll, moves 24 -> 1): {side(1, board[25])}, {pips[0]} pips",
        f" O: {side(-1, board[0])}, {pips[1]} pips",
    ])


def load_plan_networks():
    """The five game-plan networks' paths and hidden sizes, in the order every
    five-network call takes them."""
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        plan = json.load(f)["gameplan"]
    return ([os.path.join(NETWORKS, plan["files"][p]) for p in PLANS],
            [plan["n_hidden"][p] for p in PLANS])


def rank(board, d1, d2, plies=3, top=5):
    """Every legal play with its equity at 1 to plies plies, best first.

    Returns (rows, searches): rows are dicts with "board", "play" and
    "equity" (ply -> cubeless equity); the deepest ply is computed for the
    top best plays of the ply before it only (top 0: for all)."""
    paths, hidden = load_plan_networks()
    searches = {n: tc.create_multipy_5nn(*paths, *hidden, n_plies=n) for n in range(1, plies + 1)}
    rows = [{"board": m, "play": play(board, m, d1, d2), "equity": {}} for m in tc.possible_moves(board, d1, d2)]
    for n in range(1, plies + 1):
        chosen = rows[:top] if n == plies and n > 1 and top > 0 else rows
        for r in chosen:
            r["equity"][n] = searches[n].evaluate_board(r["board"], board)["equity"]
        rows.sort(key=lambda r: [-r["equity"].get(k, -1e9) for k in range(n, 0, -1)])
    return rows, searches


def parse_dice(text):
    digits = [int(c) for c in text if c.isdigit()]
    if len(digits) != 2 or not all(1 <= d <= 6 for d in digits):
        raise argparse.ArgumentTypeError(f"dice must be two digits from 1 to 6 (64, 6-4 or 6,4), got {text!r}")
    return tuple(digits)


def parse_board(text):
    try:
        board = [int(v) for v in text.replace(" ", "").split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"a board is 26 comma-separated integers, got {text!r}") from None
    if len(board) != 26:
        raise argparse.ArgumentTypeError(f"a board is 26 comma-separated integers, got {len(board)}")
    return board


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--board", type=parse_board, default=POSITION,
                        help="26 comma-separated integers seen from the side on roll (default: a middle game)")
    parser.add_argument("--dice", type=parse_dice, default=DICE, help="the roll, e.g. 64 (default 64)")
    parser.add_argument("--plies", type=int, default=3, choices=(1, 2, 3, 4), help="deepest search (default 3)")
    parser.add_argument("--top", type=int, default=5,
                        help="plays searched at the deepest ply (default 5; 0 for all)")
    parser.add_argument("--show", type=int, default=10, help="plays printed (default 10)")
    args = parser.parse_args(argv)
    board, (d1, d2) = args.board, args.dice

    print(diagram(board))
    print(f"game plan {tc.classify_game_plan(board)}, {tc.classify_position(board)}")
    rows, searches = rank(board, d1, d2, args.plies, args.top)
    print(f"\nroll {d1}-{d2}: {len(rows)} legal plays; cubeless equity of the side that moves, after the move")
    plies = range(1, args.plies + 1)
    print(f"   {'play':<24}" + "".join(f"{n}-ply".rjust(8) for n in plies))
    for i, r in enumerate(rows[:args.show], 1):
        cells = "".join((f"{r['equity'][n]:+8.3f}" if n in r["equity"] else "       -") for n in plies)
        print(f"{i:>2} {r['play']:<24}{cells}")
    if len(rows) > args.show:
        print(f"   ... {len(rows) - args.show} more")
    deepest = searches[args.plies]
    best = rows[0]
    p = deepest.evaluate_board(best["board"], board)["probs"]
    depth = "1 ply" if args.plies == 1 else f"{args.plies} plies"
    print(f"\nbest at {depth}: {best['play']} (wins {p[0]:.1%}, gammons {p[1]:.1%}, "
          f"loses gammons {p[3]:.1%})")
    moves = tc.possible_moves(board, d1, d2)
    choice = moves[deepest.best_move_index(moves, board)]
    print(f"best_move_index of the {args.plies}-ply search: {play(board, choice, d1, d2)}")


if __name__ == "__main__":
    sys.exit(main())
