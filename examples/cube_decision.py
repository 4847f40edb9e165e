"""The doubling-cube decision of a position, for money and at a match score.

For the side on roll (the positive side of the 26-entry board) the recipe
prints the three branches, no double, double/take and double/pass, as
cubeful equities per unit of the current cube, and the right actions of both
sides. At a match score it prints each branch as a match winning chance too:
eq2mwc(equity, away1, away2, cube_value) with the current cube value. The
decision comes from cube_decision_nply with the five game-plan networks of
examples/networks/ (1 ply: the networks' value and Janowski's formula; 2 or
more: a search with the cube turned at every node).

    python examples/cube_decision.py                   # default position, 2 plies, money and 3-away/5-away
    python examples/cube_decision.py --away 5 3        # the side on roll needs 5 points, the opponent 3
    python examples/cube_decision.py --plies 3 --cube 2 --owner player --away 7 5
    python examples/cube_decision.py --board 0,-2,0,0,0,0,5,0,3,0,0,0,-5,5,0,0,0,-3,0,-5,0,0,0,0,2,0
"""

import argparse
import os
import sys

import tamrel_core as tc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from best_plays import PLANS, diagram, load_plan_networks, parse_board  # noqa: E402

# A middle game where the side on roll (X) leads by 19 pips and has the
# better board: a double and a take for money.
POSITION = [0, -1, 0, -1, 2, 0, 3, 0, 4, 2, 0, 2, -4, -1, 0, 0, 0, -3, 0, -5, 0, 0, 0, 1, 1, 0]
OWNERS = {"centered": tc.CubeOwner.CENTERED, "player": tc.CubeOwner.PLAYER, "opponent": tc.CubeOwner.OPPONENT}
OWNED = {"centered": "centred", "player": "owned by the side on roll", "opponent": "owned by the opponent"}
BRANCHES = (("no double", "equity_nd"), ("double/take", "equity_dt"), ("double/pass", "equity_dp"))


def decide(board, plies, cube_value=1, owner=tc.CubeOwner.CENTERED, away1=0, away2=0, is_crawford=False,
           jacoby=True, beaver=True):
    """cube_decision_nply of board with the five committed game-plan networks."""
    paths, hidden = load_plan_networks()
    nets = dict(zip([f"{p}_weights" for p in PLANS], paths)) | dict(zip([f"n_hidden_{p}" for p in PLANS], hidden))
    return tc.cube_decision_nply(board, cube_value=cube_value, owner=owner, n_plies=plies, away1=away1,
                                 away2=away2, is_crawford=is_crawford, jacoby=jacoby, beaver=beaver, **nets)


def action(d, may_double):
    """Both sides' right actions, in words."""
    if not may_double:
        return "the side on roll may not double"
    if d["should_double"]:
        if not d["should_take"]:
            return "double, pass"
        return "double, beaver" if d["is_beaver"] else "double, take"
    return "no double, take" if d["should_take"] else "too good to double, pass"


def report(d, may_double, match=None):
    """The three branches as lines of text; match = (away1, away2, cube_value, is_crawford) adds the MWC
    column."""
    lines = [f"   {'':<14}{'equity':>8}" + (f"{'MWC':>9}" if match else "")]
    for name, key in BRANCHES:
        mwc = f"{tc.eq2mwc(d[key], *match):>9.1%}" if match else ""
        lines.append(f"   {name:<14}{d[key]:>+8.3f}{mwc}")

    def value(equity):
        return f"MWC {tc.eq2mwc(equity, *match):.1%}" if match else f"equity {equity:+.3f}"

    # A side that may not double gets the no-double value. optimal_equity is
    # that value too from 2 plies on, but the one-ply money decision judges
    # the double even with the cube on the opponent's side and reports the
    # double/take value.
    best = d["optimal_equity"] if may_double else d["equity_nd"]
    lines.append(f"   -> {action(d, may_double)} ({value(best)})")
    # After the Crawford game the trailer always doubles in the decisions
    # the module reports (its searches and rollouts play on where that is
    # worth more). Where the trailer is too good (gammonish at 2-away or
    # 4-away against 1-away), playing on is worth more than the pass it
    # reports.
    if may_double and d["should_double"] and d["equity_nd"] > d["optimal_equity"]:
        lines.append(f"      (the trailer's double after the Crawford game is the rule followed here; "
                     f"playing on would be worth {value(d['equity_nd'])})")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--board", type=parse_board, default=POSITION,
                        help="26 comma-separated integers seen from the side on roll (default: a middle game)")
    parser.add_argument("--plies", type=int, default=2, choices=(1, 2, 3, 4), help="search depth (default 2)")
    parser.add_argument("--away", type=int, nargs=2, default=(3, 5), metavar=("AWAY1", "AWAY2"),
                        help="points the side on roll and the opponent still need (default 3 5)")
    parser.add_argument("--cube", type=int, default=1, help="cube value (default 1)")
    parser.add_argument("--owner", choices=OWNERS, default="centered", help="cube owner, seen from the side on roll")
    parser.add_argument("--crawford", action="store_true", help="the match game is the Crawford game")
    parser.add_argument("--no-jacoby", action="store_true", help="money play without the Jacoby rule")
    parser.add_argument("--no-beaver", action="store_true", help="money play without beavers")
    args = parser.parse_args(argv)
    away1, away2 = args.away
    if not (1 <= away1 <= 25 and 1 <= away2 <= 25):
        parser.error("--away takes two match scores from 1 to 25 (money play is always shown)")
    if args.crawford and 1 not in (away1, away2):
        parser.error("--crawford needs a side 1 away: the Crawford game is the first game after a side reaches 1 away")
    if args.cube < 1:
        parser.error("--cube must be at least 1")
    owner = OWNERS[args.owner]

    print(diagram(args.board))
    money = decide(args.board, args.plies, args.cube, owner, jacoby=not args.no_jacoby, beaver=not args.no_beaver)
    p = money["probs"]
    print(f"\n{args.plies}-ply cube decision, five game-plan networks; the side on roll wins {p[0]:.1%} "
          f"(gammons {p[1]:.1%}), loses gammons {p[3]:.1%}")
    rules = ", ".join(r for r, on in (("Jacoby rule", not args.no_jacoby), ("beavers", not args.no_beaver)) if on)
    print(f"\nmoney, cube {args.cube} {OWNED[args.owner]}" + (f", {rules}" if rules else "") + ":")
    print("\n".join(report(money, owner != tc.CubeOwner.OPPONENT)))

    match = decide(args.board, args.plies, args.cube, owner, away1, away2, args.crawford)
    crawford = ", Crawford game" if args.crawford else ""
    # get_met's flag means "after the Crawford game" (the trailer may double
    # again); the cube functions' is_crawford means "this game is the
    # Crawford game" (nobody doubles). They meet only at a score with a side
    # 1 away, where a game that is not the Crawford game comes after it; at
    # any other score get_met's flag changes nothing.
    before = tc.get_met(away1, away2, not args.crawford)
    print(f"\n{away1}-away/{away2}-away{crawford}, cube {args.cube} {OWNED[args.owner]} "
          f"(the side on roll needs {away1}, the opponent {away2}; "
          f"match winning chance before this game {before:.1%}):")
    may_double = tc.can_double_match(away1, away2, args.cube, owner, args.crawford)
    print("\n".join(report(match, may_double, (away1, away2, args.cube, args.crawford))))


if __name__ == "__main__":
    sys.exit(main())
