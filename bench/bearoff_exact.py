#!/usr/bin/env python3
"""Exact answers of small two-sided bear-offs, beside the module's.

An independent reference: a plain recursion over every two-sided bear-off
in which each side has 1 to K checkers on its six home points (no gammon
can happen with fewer than 15), the module used for its legal moves only
(and, at match scores, for the match equity table, read through get_met).
Each side plays every roll to the best end for itself: the most winning
chances (cubeless), or the best cubeful value with both sides' cube actions
right (money with beavers, as the module's default; match play at the
scores given). Against it, in the same positions:

- the database's two-sided winning chance (BearoffDB.lookup_probs), which
  combines two one-sided distributions, each side playing for the fewest
  expected rolls;
- the module's one-ply cube decision with the database (the batch with a
  search that has the database attached, checked bit for bit against
  evaluate_cube_decision with bearoff_db), with the computed cube
  efficiency and with cube_x_override=0;
- cube_decision_nply with the database at 2, 3 and 4 plies (--plies).

Money play is measured over bear-offs of up to --checkers a side, match
play over up to --match-checkers (the exact match values are the slow part
of the run).

A decision is missed when the module's should_double or should_take is not
the exact one and the wrong action costs something; what it costs is the
exact value of the right action less that of the one taken, for the side
that errs (money: per unit of the cube; match: match winning chance).
"Rolls left" of a position is the most rolls the game can still take, each
side playing for the fewest rolls at worst; "the last roll" is a position
whose opponent is off with its next roll whatever it throws, the side on
roll needing more than this one at worst: it wins if this roll takes it
off.

    PYTHONPATH=build/dev python bench/bearoff_exact.py [--checkers 4] [--match-checkers 3]
        [--plies 2,3,4] [--scores 2-2,3-3,5-5,3-5,5-3,2-4,4-2,7-7]

Prints the counts and the worst cases; takes a few minutes. The test
suite runs it at a small size (tests/python/test_dev_scripts.py), without
checking its figures.
"""
import argparse
import itertools
import json
import os
import sys
import time

import tamrel_core as tc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETS = os.path.join(ROOT, "examples", "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")

ROLLS = [(d1, d2, 1 if d1 == d2 else 2) for d1 in range(1, 7) for d2 in range(d1, 7)]


def bear_off(mine, theirs):
    """mine[k] checkers on the side to move's point k+1, theirs[k] on the opponent's."""
    b = [0] * 26
    for k in range(6):
        b[k + 1] = mine[k]
        b[24 - k] = -theirs[k]
    return b


C, PLAYER, OPPONENT = 0, 1, 2
OWNERS = {C: tc.CubeOwner.CENTERED, PLAYER: tc.CubeOwner.PLAYER, OPPONENT: tc.CubeOwner.OPPONENT}
FLIP_OWNER = {C: C, PLAYER: OPPONENT, OPPONENT: PLAYER}
TIE = 1e-9  # values closer than this are equal: either action is right


def networks():
    with open(os.path.join(NETS, "networks.json")) as f:
        n = json.load(f)
    paths = [os.path.join(NETS, n["gameplan"]["files"][p]) for p in PLANS]
    return paths, [n["gameplan"]["n_hidden"][p] for p in PLANS]


class Sides:
    """The one-sided positions of 0 to K checkers and their moves."""

    def __init__(self, k):
        self.positions = [p for p in itertools.product(range(k + 1), repeat=6) if sum(p) <= k]
        self.positions.sort(key=lambda p: (self.pips(p), p))
        self.index = {p: i for i, p in enumerate(self.positions)}
        self.empty = self.index[(0,) * 6]
        self.pip = [self.pips(p) for p in self.positions]
        # moves[i][r]: the one-sided positions roll r can leave, from the
        # module's legal moves of a board with the opponent far away.
        self.moves = []
        for p in self.positions:
            board = self.board(p, (1, 0, 0, 0, 0, 0))
            per_roll = []
            for d1, d2, _ in ROLLS:
                after = {tuple(m[1:7]) for m in tc.possible_moves(board, d1, d2)} if p != (0,) * 6 else {p}
                per_roll.append(sorted(self.index[a] for a in after))
            self.moves.append(per_roll)
        # Rolls each side needs at worst, playing for that.
        self.worst = [0] * len(self.positions)
        for i in range(len(self.positions)):
            if i != self.empty:
                self.worst[i] = 1 + max(min(self.worst[a] for a in m) for m in self.moves[i])

    @staticmethod
    def pips(p):
        return sum((k + 1) * n for k, n in enumerate(p))

    board = staticmethod(bear_off)

    def pairs(self):
        """(a, b) for both sides with checkers, in increasing pips: every
        position a move leads to comes before it."""
        ids = [i for i in range(len(self.positions)) if i != self.empty]
        return sorted(((a, b) for a in ids for b in ids), key=lambda ab: self.pip[ab[0]] + self.pip[ab[1]])

    def rolls_left(self, a, b):
        return min(2 * self.worst[a] - 1, 2 * self.worst[b])


def exact_winning_chances(s):
    """The side on roll's winning chance, each side playing every roll for
    its own most winning chances."""
    w = {}
    for a, b in s.pairs():
        total = 0.0
        for r, (_, _, weight) in enumerate(ROLLS):
            total += weight * max(1.0 if x == s.empty else 1.0 - w[b, x] for x in s.moves[a][r])
        w[a, b] = total / 36
    return w


def exact_money(s, beaver=True):
    """Cubeful money values per unit of the cube, no gammons: nd[a, b, o]
    the side on roll's value without doubling now, with the cube o from its
    view; value[a, b, o] with its right cube action and the taker's."""
    nd, value = {}, {}
    for a, b in s.pairs():
        for o in (C, PLAYER, OPPONENT):
            total = 0.0
            for r, (_, _, weight) in enumerate(ROLLS):
                total += weight * max(1.0 if x == s.empty else -value[b, x, FLIP_OWNER[o]] for x in s.moves[a][r])
            nd[a, b, o] = total / 36
        for o in (C, PLAYER, OPPONENT):
            value[a, b, o] = nd[a, b, o]
            if o != OPPONENT:
                value[a, b, o] = max(nd[a, b, o], money_answer(2 * nd[a, b, OPPONENT], beaver))
    return nd, value


def money_answer(dt, beaver):
    """What a double is worth to the doubler once the taker has answered it
    right: pass (1), take (dt) or, with beavers, beaver (2 dt)."""
    return min(1.0, dt, 2 * dt) if beaver else min(1.0, dt)


def taken(nd_owned_by_taker):
    """The doubler's value of a taken money double, beavered where a beaver
    pays the taker: from the no-double value with the cube the taker owns."""
    dt = 2 * nd_owned_by_taker
    return min(dt, 2 * dt)


def met_after(x, y, points, win, crawford):
    """Match winning chance of the side x away after a game of `points`
    (the module's table, read as get_met_after reads it)."""
    post = crawford or x == 1 or y == 1
    return tc.get_met(x - points, y, post) if win else tc.get_met(x, y - points, post)


def may_double(x, c, o, crawford):
    return not crawford and x > c and x != 1 and o != OPPONENT


class ExactMatch:
    """Cubeful match winning chances, no gammons, at the scores (x, y)
    given and their mirrors: nd[x, y][a, b, c, o] and value[x, y][a, b, c, o],
    the side on roll x away, cube c (a power of two) owned by o."""

    def __init__(self, s, scores, crawford=False):
        self.s, self.crawford = s, crawford
        scores = set(scores) | {(y, x) for x, y in scores}
        self.cubes = {}
        for x, y in scores:
            top = 1
            while top < max(x, y):
                top *= 2
            self.cubes[x, y] = [1 << k for k in range(top.bit_length())]
        self.nd = {xy: {} for xy in scores}
        self.value = {xy: {} for xy in scores}
        for a, b in s.pairs():
            for x, y in scores:
                self._pair(a, b, x, y)

    def cube(self, x, y, c):
        return min(c, self.cubes[x, y][-1])

    def _pair(self, a, b, x, y):
        s, cr = self.s, self.crawford
        nd, value, theirs = self.nd[x, y], self.value[x, y], self.value[y, x]
        for c in self.cubes[x, y]:
            won = met_after(x, y, c, True, cr)
            for o in (C, PLAYER, OPPONENT):
                total = 0.0
                for r, (_, _, weight) in enumerate(ROLLS):
                    total += weight * max(won if m == s.empty else 1.0 - theirs[b, m, c, FLIP_OWNER[o]]
                                          for m in s.moves[a][r])
                nd[a, b, c, o] = total / 36
        for c in self.cubes[x, y]:
            for o in (C, PLAYER, OPPONENT):
                v = nd[a, b, c, o]
                if may_double(x, c, o, cr):
                    dt = nd[a, b, self.cube(x, y, 2 * c), OPPONENT]
                    v = max(v, min(dt, met_after(x, y, c, True, cr)))
                value[a, b, c, o] = v

    def branches(self, a, b, x, y, c, o):
        """ND, DT, DP of the side on roll, as match winning chances."""
        return (self.nd[x, y][a, b, c, o], self.nd[x, y][a, b, self.cube(x, y, 2 * c), OPPONENT],
                met_after(x, y, c, True, self.crawford))


def judge(exact_nd, exact_dt, exact_dp, should_double, should_take, beaver=False):
    """(double missed, its cost to the doubler, take missed, its cost to the
    taker) of a reported decision against the exact branches (DT already
    beavered where a beaver is right)."""
    doubled = min(exact_dt, exact_dp)
    right_double = doubled > exact_nd + TIE
    double_cost = abs(doubled - exact_nd) if should_double != right_double and abs(doubled - exact_nd) > TIE else 0.0
    right_take = exact_dt <= exact_dp
    take_cost = abs(exact_dt - exact_dp) if should_take != right_take and abs(exact_dt - exact_dp) > TIE else 0.0
    return double_cost > 0, double_cost, take_cost > 0, take_cost


class Tally:
    def __init__(self, name):
        self.name, self.n, self.double_misses, self.take_misses, self.misses = name, 0, 0, 0, 0
        self.worst_double, self.worst_take, self.where = 0.0, 0.0, None
        self.by_rolls = {}

    def add(self, verdict, rolls_left, where):
        dm, dc, tm, tcost = verdict
        self.n += 1
        self.double_misses += dm
        self.take_misses += tm
        self.misses += dm or tm
        if max(dc, tcost) > max(self.worst_double, self.worst_take):
            self.where = where
        self.worst_double = max(self.worst_double, dc)
        self.worst_take = max(self.worst_take, tcost)
        n, worst = self.by_rolls.get(rolls_left, (0, 0.0))
        self.by_rolls[rolls_left] = (n + (dm or tm), max(worst, dc, tcost))

    def report(self, unit):
        print(f"  {self.name}: {self.misses} of {self.n} decisions missed ({self.misses / self.n:.1%}):"
              f" the double {self.double_misses} (worst {self.worst_double:.3f} {unit}),"
              f" the take {self.take_misses} (worst {self.worst_take:.3f} {unit})")
        print("    by rolls left (missed, worst):",
              ", ".join(f"{k}: {n}, {w:.3f}" for k, (n, w) in sorted(self.by_rolls.items())))
        if self.where:
            print("    worst at", self.where)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--checkers", type=int, default=4, help="checkers a side at most (default 4)")
    ap.add_argument("--match-checkers", type=int, default=3,
                    help="checkers a side at most at match scores (default 3)")
    ap.add_argument("--plies", default="2,3,4", help="depths of cube_decision_nply (default 2,3,4)")
    ap.add_argument("--no-money", action="store_true", help="leave out money play")
    ap.add_argument("--no-match", action="store_true", help="leave out match play")
    ap.add_argument("--chances-only", action="store_true",
                    help="only the winning chances (up to 7 checkers a side take about 3 minutes)")
    ap.add_argument("--scores", default="2-2,3-3,5-5,3-5,5-3,2-4,4-2,7-7",
                    help="match scores (away of the side on roll - away of the other)")
    args = ap.parse_args()
    scores = [tuple(int(v) for v in s.split("-")) for s in args.scores.split(",")]
    plies = [int(n) for n in args.plies.split(",") if n]
    paths, hidden = networks()
    db = tc.BearoffDB()
    db.generate()
    started = time.time()
    s = Sides(args.checkers)
    pairs = s.pairs()
    print(f"{len(pairs)} two-sided bear-offs of 1 to {args.checkers} checkers a side")

    # The database's winning chances against the two-sided optimum.
    w = exact_winning_chances(s)
    worst = max(pairs, key=lambda ab: abs(db.lookup_probs(s.board(s.positions[ab[0]], s.positions[ab[1]]))[0]
                                          - w[ab]))
    board = s.board(s.positions[worst[0]], s.positions[worst[1]])
    print(f"winning chances: the database's differ from the two-sided optimum by up to"
          f" {abs(db.lookup_probs(board)[0] - w[worst]):.4f} ({s.positions[worst[0]]} against"
          f" {s.positions[worst[1]]}: {db.lookup_probs(board)[0]:.4f}, optimum {w[worst]:.4f})")
    if args.chances_only:
        return

    search = tc.create_multipy_5nn(*paths, *hidden, n_plies=1)
    tc.multipy_set_bearoff_db(search, db)
    boards = [s.board(s.positions[a], s.positions[b]) for a, b in pairs]

    if not args.no_money:
        # Money: a centred cube, and one the side on roll owns.
        nd, value = exact_money(s)
        print("money (beavers allowed, per unit of the cube):")
        for override in (None, 0.0):
            tally = Tally("1 ply" + ("" if override is None else ", cube_x_override=0"))
            last = Tally("  at the last roll")
            declined = {C: 0.0, PLAYER: 0.0}
            for o in (C, PLAYER):
                if override is None:
                    got = tc.batch_evaluate_positions([(b, 1, OWNERS[o]) for b in boards], search)
                else:
                    got = [tc.evaluate_cube_decision(b, 1, OWNERS[o], *paths, *hidden, bearoff_db=db,
                                                     cube_x_override=override) for b in boards]
                for (a, b), board, g in zip(pairs, boards, got):
                    if override is None and (a + b) % 97 == 0:  # the batch is the single call, bit for bit
                        one = tc.evaluate_cube_decision(board, 1, OWNERS[o], *paths, *hidden, bearoff_db=db)
                        assert all(one[k] == g[k] for k in ("equity_nd", "equity_dt", "should_double", "should_take"))
                    v = judge(nd[a, b, o], taken(nd[a, b, OPPONENT]), 1.0, g["should_double"], g["should_take"])
                    where = (s.positions[a], s.positions[b], "centred" if o == C else "owned")
                    tally.add(v, s.rolls_left(a, b), where)
                    if s.rolls_left(a, b) == 2:
                        last.add(v, 2, where)
                        if v[0] and not g["should_double"]:
                            declined[o] = max(declined[o], w[a, b])
            tally.report("of the cube")
            last.report("of the cube")
            for o, chance in declined.items():
                if chance:
                    print(f"    at the last roll it declines a {'redouble' if o else 'double'}"
                          f" that wins {chance:.1%} of the time")

        for n in plies:
            tally = Tally(f"{n} plies")
            for o in (C, PLAYER):
                for a, b in pairs:
                    board = s.board(s.positions[a], s.positions[b])
                    g = tc.cube_decision_nply(board, 1, OWNERS[o], n, *paths, *hidden, bearoff_db=db)
                    v = judge(nd[a, b, o], taken(nd[a, b, OPPONENT]), 1.0, g["should_double"], g["should_take"])
                    tally.add(v, s.rolls_left(a, b), (s.positions[a], s.positions[b], "centred" if o == C else "owned"))
            tally.report("of the cube")

    # Match play: a centred cube, and a 2-cube the side on roll owns.
    if args.no_match:
        print(f"({time.time() - started:.0f} s)")
        return
    small_s = Sides(args.match_checkers)
    match = ExactMatch(small_s, scores)
    match_pairs = small_s.pairs()
    match_boards = [small_s.board(small_s.positions[a], small_s.positions[b]) for a, b in match_pairs]
    print(f"match play at {args.scores}, up to {args.match_checkers} checkers a side (match winning chance):")
    for name, depth in [("1 ply", 1), ("1 ply, cube_x_override=0", 0)] + [(f"{n} plies", n) for n in plies]:
        tally = Tally(name)
        for x, y in scores:
            for c, o in ((1, C), (2, PLAYER)):
                if not may_double(x, c, o, False):
                    continue
                if depth == 1:
                    got = tc.batch_evaluate_positions([(bd, c, OWNERS[o], x, y, False) for bd in match_boards], search)
                for k, ((a, b), bd) in enumerate(zip(match_pairs, match_boards)):
                    if depth == 1:
                        g = got[k]
                    elif depth == 0:
                        g = tc.evaluate_cube_decision(bd, c, OWNERS[o], *paths, *hidden, away1=x, away2=y,
                                                      bearoff_db=db, cube_x_override=0.0)
                    else:
                        g = tc.cube_decision_nply(bd, c, OWNERS[o], depth, *paths, *hidden, away1=x, away2=y,
                                                  bearoff_db=db)
                    v = judge(*match.branches(a, b, x, y, c, o), g["should_double"], g["should_take"])
                    tally.add(v, small_s.rolls_left(a, b),
                              (small_s.positions[a], small_s.positions[b], f"{x}-away/{y}-away, cube {c}"))
        tally.report("MWC")
    print(f"({time.time() - started:.0f} s)")


if __name__ == "__main__":
    sys.exit(main())
