#!/usr/bin/env python3
"""Exact money cube decisions of short contact endings, beside the one-ply
decision's.

An independent reference: every position in which each side has one or two
checkers left (on the points or the bar; the others are off, so no gammon
can happen) is solved exactly for money, both sides playing the checkers
and the cube perfectly (beavers allowed, as the module's default; the
Jacoby rule changes nothing without gammons). A hit sends a checker back,
so the game has cycles: the values are found by iterating the equations of
the 21 rolls until no value moves by more than 1e-12. The module is used
for its legal moves only (possible_moves), as bench/bearoff_exact.py uses
it. Against the exact decisions, over the positions that are not a race
(is_race false), with the cube in the middle and owned by the side on roll:

- the one-ply formula on the exact cubeless winning chances
  (cube_decision_1ply with the contact efficiency the module uses there,
  0.68; and with --efficiencies, others beside it), which measures the
  formula alone;
- the module's one-ply decision with the committed game-plan networks
  (batch_evaluate_positions with a GamePlanStrategy, which is
  evaluate_cube_decision bit for bit);
- cube_decision_nply with the same networks at the depths --plies gives,
  and the one-ply formula (cube_x 0.68) on the cubeless probabilities of a
  rollout of --trials trials played to the end with those networks
  (create_rollout_5nn, one rollout per position, for both cube states),
  over every --sample-th position (the slow part of the run).

A decision is missed where should_double or should_take is not the exact
one and the wrong action costs something; its cost is the exact value of
the right action less that of the one taken, for the side that errs, per
unit of the cube (bench/bearoff_exact.py's judge).

    PYTHONPATH=build/dev python bench/contact_endings_exact.py [--checkers 2] [--plies 2] [--trials 1296] [--sample 10]
        [--efficiencies 0.68,0.5,0.3,0]

Prints the counts and the worst cases; takes a few minutes. The test
suite runs it at a small size (tests/python/test_dev_scripts.py), without
checking its figures.
"""
import argparse
import itertools
import os
import sys
import time

import numpy as np

import tamrel_core as tc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bearoff_exact import C, OPPONENT, OWNERS, PLAYER, ROLLS, Tally, judge, networks, taken  # noqa: E402

BAR = 25


class Counts(Tally):
    """bench/bearoff_exact.py's tally, without its count of rolls left."""

    def report(self, unit):
        print(f"  {self.name}: {self.misses} of {self.n} decisions missed ({self.misses / self.n:.1%}):"
              f" the double {self.double_misses} (worst {self.worst_double:.3f} {unit}),"
              f" the take {self.take_misses} (worst {self.worst_take:.3f} {unit})")
        print("    worst at", self.where)


def sides(most):
    """The places of one side's one to `most` checkers, in its own numbering
    (25 the bar): sorted tuples."""
    return [c for n in range(1, most + 1) for c in itertools.combinations_with_replacement(range(1, 26), n)]


def board_of(mine, theirs):
    """The board of the side on roll with checkers at `mine`, the opponent's
    at `theirs` (each in its own side's numbering), or None where two
    colours would share a point."""
    b = [0] * 26
    for p in mine:
        b[p] += 1
    for q in theirs:
        if q == BAR:
            b[0] += 1
        elif b[25 - q] > 0:
            return None
        else:
            b[25 - q] -= 1
    return b


def flipped(m):
    return (m[25],) + tuple(-x for x in reversed(m[1:25])) + (m[0],)


class Endings:
    """Every position, and for each of its 21 rolls the positions its legal
    plays leave to the opponent (-1 for a play that ends the game)."""

    def __init__(self, most=2):
        places = sides(most)
        self.boards = [b for mine in places for theirs in places if (b := board_of(mine, theirs)) is not None]
        index = {tuple(b): i for i, b in enumerate(self.boards)}
        children, starts = [], [0]
        for b in self.boards:
            for d1, d2, _ in ROLLS:
                for m in tc.possible_moves(b, d1, d2):
                    off = m[25] == 0 and max(m[1:25]) <= 0
                    children.append(-1 if off else index[flipped(m)])
                starts.append(len(children))
        self.children = np.array(children, dtype=np.int64)
        self.starts = np.array(starts[:-1], dtype=np.int64)
        self.weights = np.tile(np.array([w for _, _, w in ROLLS], dtype=np.float64), len(self.boards))

    def roll_average(self, child_values):
        """The side on roll's average over the 21 rolls of its best play,
        each play valued by child_values (an array over self.children)."""
        best = np.maximum.reduceat(child_values, self.starts)
        return (best * self.weights).reshape(len(self.boards), 21).sum(axis=1) / 36

    def winning_chances(self, tolerance=1e-12):
        """Cubeless, each side playing for the most winning chances."""
        w = np.full(len(self.boards), 0.5)
        finished = self.children < 0
        for _ in range(100000):
            new = self.roll_average(np.where(finished, 1.0, 1.0 - w[self.children]))
            if np.abs(new - w).max() < tolerance:
                return new
            w = new
        raise RuntimeError("no convergence")

    def money(self, tolerance=1e-12):
        """(nd, value): for each cube state (C, PLAYER, OPPONENT, from the
        side on roll's view) the value without doubling now and with the
        right cube actions, per unit of the cube, beavers allowed."""
        n = len(self.boards)
        finished = self.children < 0
        value = {o: np.zeros(n) for o in (C, PLAYER, OPPONENT)}
        flip = {C: C, PLAYER: OPPONENT, OPPONENT: PLAYER}
        for _ in range(100000):
            nd = {o: self.roll_average(np.where(finished, 1.0, -value[flip[o]][self.children]))
                  for o in (C, PLAYER, OPPONENT)}
            dt = 2 * nd[OPPONENT]
            doubled = np.minimum(1.0, np.minimum(dt, 2 * dt))
            new = {C: np.maximum(nd[C], doubled), PLAYER: np.maximum(nd[PLAYER], doubled), OPPONENT: nd[OPPONENT]}
            moved = max(np.abs(new[o] - value[o]).max() for o in new)
            value = new
            if moved < tolerance:
                return nd, value
        raise RuntimeError("no convergence")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--checkers", type=int, choices=(1, 2), default=2,
                    help="the most checkers a side has left (default 2; 1 for a quick run)")
    ap.add_argument("--plies", default="2", help="depths of cube_decision_nply (default 2; empty for none)")
    ap.add_argument("--trials", type=int, default=1296, help="trials of the rollouts (default 1296; 0 for none)")
    ap.add_argument("--sample", type=int, default=10,
                    help="every N-th contact position for the N-ply decisions and the rollouts")
    ap.add_argument("--efficiencies", default="0.68",
                    help="cube efficiencies of the formula on exact chances (default 0.68, the module's in contact)")
    args = ap.parse_args()
    started = time.time()
    e = Endings(args.checkers)
    contact = [i for i, b in enumerate(e.boards) if not tc.is_race(b)]
    print(f"{len(e.boards)} positions of up to {args.checkers} checkers a side, {len(contact)} of them not a race"
          f" ({len(e.children)} plays; {time.time() - started:.0f} s)")
    w = e.winning_chances()
    nd, value = e.money()
    print(f"solved ({time.time() - started:.0f} s)")

    def exact_verdict(i, o, got):
        return judge(nd[o][i], taken(nd[OPPONENT][i]), 1.0, got["should_double"], got["should_take"])

    def where(i, o):
        return (e.boards[i], "centred" if o == C else "owned", f"wins {w[i]:.3f}")

    for x in (float(v) for v in args.efficiencies.split(",")):
        tally = Counts(f"one-ply formula on the exact chances, cube_x={x:g}")
        for o in (C, PLAYER):
            for i in contact:
                d = tc.cube_decision_1ply([w[i], 0, 0, 0, 0], 1, OWNERS[o], x)
                got = {"should_double": d.should_double, "should_take": d.should_take}
                tally.add(exact_verdict(i, o, got), None, where(i, o))
        tally.report("of the cube")

    paths, hidden = networks()
    plans = tc.GamePlanStrategy(*paths, *hidden)
    tally = Counts("one ply, the committed networks")
    for o in (C, PLAYER):
        got = tc.batch_evaluate_positions([(e.boards[i], 1, OWNERS[o]) for i in contact], plans)
        for i, g in zip(contact, got):
            tally.add(exact_verdict(i, o, g), None, where(i, o))
    tally.report("of the cube")

    sample = contact[::args.sample]
    for n in [int(p) for p in args.plies.split(",") if p]:
        tally = Counts(f"{n} plies, the committed networks, every {args.sample}th position ({len(sample)})")
        for o in (C, PLAYER):
            for i in sample:
                g = tc.cube_decision_nply(e.boards[i], 1, OWNERS[o], n, *paths, *hidden)
                tally.add(exact_verdict(i, o, g), None, where(i, o))
        tally.report("of the cube")
    if args.trials:
        ro = tc.create_rollout_5nn(*paths, *hidden, n_trials=args.trials, truncation_depth=0)
        tally = Counts(f"the formula (cube_x=0.68) on rollouts of {args.trials} trials to the end,"
                      f" every {args.sample}th position ({len(sample)})")
        for i in sample:
            # The side on roll's chances: the opponent's post-move view of the board, inverted.
            probs = tc.invert_probs_py(ro.rollout_position(tc.flip_board(e.boards[i])).mean_probs)
            for o in (C, PLAYER):
                d = tc.cube_decision_1ply(probs, 1, OWNERS[o], 0.68)
                got = {"should_double": d.should_double, "should_take": d.should_take}
                tally.add(exact_verdict(i, o, got), None, where(i, o))
        tally.report("of the cube")
    print(f"({time.time() - started:.0f} s)")


if __name__ == "__main__":
    sys.exit(main())
