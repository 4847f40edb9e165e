#!/usr/bin/env python3
"""Fit the LISTNET weights of the linear evaluator by listwise ranking.

Data: candidate lists (every legal play of a roll) met in self-play of the
linear evaluator itself, since those are the positions it has to play
well. The first round plays with the TESAURO weights, each later round with
the vectors fitted in the round before; lists accumulate over the rounds.
Every candidate is rated by a trained evaluator, the teacher: by default
the five game-plan networks of examples/networks/ searched --plies deep.

Fit: for each candidate list, the softmax of the linear scores is fitted to
the softmax of the teacher's equities divided by a temperature: the mean
cross-entropy over the lists plus a small ridge term on the free entries is
minimised by Newton's method (the problem is convex). The contact vector is
fitted on the lists whose position before the move is not a race, the race
vector on the others, which is how the evaluator picks its vector. Entries
0 to 4, 120 and 121 of each vector have given values and stay as they are.
Lists with a single candidate or with a finishing play carry no ranking
information and are left out.

The temperature is chosen from --temperatures by the equity the fitted
vector gives up on lists of held-out games (every fifth game), by the
teacher's measure; the chosen one is then fitted on all lists.

Inputs that never differ between the candidates of a list (the opponent's
blots in a race) change no choice, so ranking cannot fix them. They are
fitted afterwards, with the ranking entries held, by least squares of each
list's mean score against its mean teacher equity over the same scale, so
that they carry the value of the position rather than an arbitrary 0.

Uses only the module and NumPy. With --write, replaces the generated block
of engine/eval/pubeval_weights.h (rebuild the module afterwards).
Regenerate with the defaults:

    python scripts/fit_listnet.py --write

It takes about 25 minutes on 8 cores. Self-play is repeatable from the seed; the teacher's values can differ in
the last digits on a machine whose network kernels round differently.
"""
import argparse
import json
import os
import random
import re
import sys
import time

# The fit's matrix products need no more than a few cores of a shared machine.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "4")

import numpy as np  # noqa: E402

import tamrel_core as tc  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = os.path.join(ROOT, "engine", "eval", "pubeval_weights.h")
NETWORKS = os.path.join(ROOT, "examples", "networks")
PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]

# The entries of each LISTNET vector that are given, not fitted, as text so
# that they are written back exactly as given.
FIXED_AT = (0, 1, 2, 3, 4, 120, 121)
FIXED = {
    "race": ("-0.06", "0.06", "0.094", "-0.037", "0.039", "0.05", "0.683018"),
    "contact": ("0.012447", "-0.151818", "-0.29747", "-0.186109", "-0.73623", "0.3855", "-0.742681"),
}
FREE = np.array([i for i in range(122) if i not in FIXED_AT])
KINDS = ("race", "contact")


def linear_inputs(boards):
    """The evaluator's 122 inputs of post-move boards, shape (n, 26) -> (n, 122).

    Group k (inputs 5k to 5k + 4) describes point 24 - k: opponent blot, own
    blot, own point made, exactly three own checkers, half the own checkers
    beyond three. Then half the opponent's checkers on the bar and the share
    of own checkers borne off.
    """
    b = np.asarray(boards, dtype=np.int64).reshape(-1, 26)
    n = b.shape[0]
    pts = b[:, 24:0:-1]  # points 24 down to 1
    x = np.zeros((n, 122))
    g = x[:, :120].reshape(n, 24, 5)
    g[:, :, 0] = pts == -1
    g[:, :, 1] = pts == 1
    g[:, :, 2] = pts >= 2
    g[:, :, 3] = pts == 3
    g[:, :, 4] = np.where(pts > 3, (pts - 3) / 2.0, 0.0)
    x[:, 120] = b[:, 0] / 2.0
    x[:, 121] = (15 - b[:, 25] - np.clip(pts, 0, None).sum(axis=1)) / 15.0
    return x


def choose(weights, pre_board, candidates):
    """Index of the evaluator's play: the first candidate of highest score
    under the vector the pre-move board selects. The lists used here hold no
    finishing play, so no finished-game score is needed."""
    w = weights["race"] if tc.is_race(pre_board) else weights["contact"]
    return int(np.argmax(linear_inputs(candidates) @ w))


def self_play(weights, n_games, rng):
    """n_games of the linear evaluator against itself. Returns, per game, the
    (kind, candidates) of every roll with more than one candidate and no
    finishing play."""
    games = []
    for _ in range(n_games):
        lists = []
        board = list(START)
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        while d1 == d2:  # the opening roll is never a double
            d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        while True:
            candidates = tc.possible_moves(board, d1, d2)
            finished = [c for c in candidates if tc.check_game_over(c) != 0]
            if finished:  # every finishing play wins; the game is over
                break
            if len(candidates) > 1:
                lists.append(("race" if tc.is_race(board) else "contact", candidates))
                post = candidates[choose(weights, board, candidates)]
            else:
                post = candidates[0]
            board = tc.flip_board(post)
            d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        games.append(lists)
    return games


class Problem:
    """Candidate lists of one kind in flat arrays (candidate rows, teacher
    equities, list sizes), walked in chunks of whole lists so that the inputs
    are built a chunk at a time."""

    def __init__(self, boards, equities, sizes, chunk_rows=200_000):
        self.boards = np.asarray(boards, dtype=np.int8).reshape(-1, 26)
        self.eq = np.asarray(equities, dtype=np.float64)
        self.sizes = np.asarray(sizes, dtype=np.int64)
        self.starts = np.concatenate(([0], np.cumsum(self.sizes)[:-1])).astype(np.int64)
        ends = np.cumsum(self.sizes)
        self.chunks, first = [], 0
        while first < len(self.sizes):
            last = int(np.searchsorted(ends, self.starts[first] + chunk_rows, side="right"))
            last = min(max(last, first + 1), len(self.sizes))
            self.chunks.append((first, last))
            first = last

    def rows(self, chunk):
        a, b = chunk
        return int(self.starts[a]), int(self.starts[b - 1] + self.sizes[b - 1])

    def local_starts(self, chunk):
        return self.starts[chunk[0] : chunk[1]] - self.starts[chunk[0]]

    def segment_softmax(self, v, chunk):
        """Softmax within each list of the chunk, and each list's log-sum-exp."""
        starts, sizes = self.local_starts(chunk), self.sizes[chunk[0] : chunk[1]]
        m = np.maximum.reduceat(v, starts)
        e = np.exp(v - np.repeat(m, sizes))
        z = np.add.reduceat(e, starts)
        return e / np.repeat(z, sizes), m + np.log(z)

    def targets(self, temperature):
        return [self.segment_softmax(self.eq[slice(*self.rows(c))] / temperature, c)[0] for c in self.chunks]

    def loss_grad_hess(self, w, targets, need_hessian=True):
        """Mean cross-entropy over the lists, its gradient and Hessian in w."""
        loss, grad, hess = 0.0, np.zeros(122), np.zeros((122, 122))
        for c, q in zip(self.chunks, targets):
            r0, r1 = self.rows(c)
            x = linear_inputs(self.boards[r0:r1])
            s = x @ w
            p, lse = self.segment_softmax(s, c)
            loss += lse.sum() - (q * s).sum()  # sum over lists of -sum q log p
            grad += x.T @ (p - q)
            if need_hessian:
                xp = x * p[:, None]
                m = np.add.reduceat(xp, self.local_starts(c), axis=0)
                hess += x.T @ xp - m.T @ m
        n = len(self.sizes)
        return loss / n, grad / n, hess / n

    def list_means(self):
        """Per list: the mean inputs and the mean teacher equity; and which
        inputs ever differ between the candidates of a list."""
        xs, es, varies = [], [], np.zeros(122, dtype=bool)
        for c in self.chunks:
            r0, r1 = self.rows(c)
            x = linear_inputs(self.boards[r0:r1])
            starts, sizes = self.local_starts(c), self.sizes[c[0] : c[1]]
            mean_x = np.add.reduceat(x, starts, axis=0) / sizes[:, None]
            varies |= np.any(x != np.repeat(mean_x, sizes, axis=0), axis=0)
            xs.append(mean_x)
            es.append(np.add.reduceat(self.eq[r0:r1], starts) / sizes)
        return np.concatenate(xs), np.concatenate(es), varies

    def equity_loss(self, w):
        """Mean equity (by the teacher) the scores' first choice gives up per list."""
        total = 0.0
        for c in self.chunks:
            r0, r1 = self.rows(c)
            s = linear_inputs(self.boards[r0:r1]) @ w
            eq = self.eq[r0:r1]
            for a, n in zip(self.local_starts(c), self.sizes[c[0] : c[1]]):
                e = eq[a : a + n]
                total += e.max() - e[int(np.argmax(s[a : a + n]))]
        return total / len(self.sizes)


def fit_ranking(problem, fixed_values, temperature, ridge, iterations=60):
    """Newton's method on the free entries; the fixed entries never move."""
    w = np.zeros(122)
    w[list(FIXED_AT)] = fixed_values
    targets = problem.targets(temperature)

    def objective(v):
        return problem.loss_grad_hess(v, targets, need_hessian=False)[0] + 0.5 * ridge * float(v[FREE] @ v[FREE])

    current = objective(w)
    for _ in range(iterations):
        _, g, h = problem.loss_grad_hess(w, targets)
        gf = g[FREE] + ridge * w[FREE]
        step = np.linalg.solve(h[np.ix_(FREE, FREE)] + ridge * np.eye(len(FREE)), -gf)
        decrement = float(-gf @ step)
        t = 1.0
        while True:  # backtracking keeps every step a descent step
            trial = w.copy()
            trial[FREE] += t * step
            value = objective(trial)
            if value <= current - 0.25 * t * decrement or t < 1e-6:
                break
            t *= 0.5
        w, previous, current = trial, current, value
        if decrement < 1e-10 or previous - current < 1e-10:
            break
    return w


def fit_levels(problem, w, temperature, ridge):
    """Fits the free entries whose inputs never differ within a list (they
    change no choice) by least squares of the lists' mean scores against
    their mean teacher equities divided by the temperature, with a constant
    that the evaluator does not have, so only differences between lists
    count. The other entries are kept."""
    mean_x, mean_eq, varies = problem.list_means()
    level = np.array([i for i in FREE if not varies[i]], dtype=np.int64)
    w = w.copy()
    if level.size == 0:
        return w
    w[level] = 0.0
    residual = mean_eq / temperature - mean_x @ w
    a = np.hstack([mean_x[:, level], np.ones((len(residual), 1))])
    n = len(residual)
    penalty = ridge * np.eye(a.shape[1])
    penalty[-1, -1] = 0.0
    solution = np.linalg.solve(a.T @ a / n + penalty, a.T @ residual / n)
    w[level] = solution[:-1]
    return w


def rate(teacher, games, threads):
    """Adds the teacher's equity of every candidate, for the side that just
    moved: each list becomes (kind, candidates, equities)."""
    boards = [c for lists in games for _, cs in lists for c in cs]
    owner = tc.CubeOwner.CENTERED
    rated = tc.batch_evaluate_post_move([(b, owner) for b in boards], teacher, threads)
    equities = iter(r["cubeless_equity"] for r in rated)
    return [[(k, cs, [next(equities) for _ in cs]) for k, cs in lists] for lists in games]


def build(games, kind):
    """The lists of one kind of the given games, as a Problem."""
    boards, eq, sizes = [], [], []
    for lists in games:
        for k, cs, es in lists:
            if k == kind:
                boards.extend(cs)
                eq.extend(es)
                sizes.append(len(cs))
    return Problem(boards, eq, sizes)


# --- the header ---------------------------------------------------------------

BEGIN = "// BEGIN LISTNET (generated by scripts/fit_listnet.py; do not edit by hand)"
END = "// END LISTNET"


def read_weights(name, path=HEADER):
    """A vector of the header by its name (TESAURO_RACE, LISTNET_CONTACT, ...)."""
    with open(path) as f:
        text = f.read()
    m = re.search(r"inline constexpr double " + name + r"\[122\] = \{([^}]*)\};", text)
    if not m:
        sys.exit(f"{name} not found in {path}")
    values = np.array([float(v) for v in m.group(1).split(",") if v.strip()])
    if values.shape != (122,):
        sys.exit(f"{name} in {path} has {values.size} entries")
    return values


def format_vector(name, w, fixed):
    texts = [f"{v:.6f}" for v in w]
    texts = ["0.0" if float(t) == 0.0 else t for t in texts]
    for k, at in enumerate(FIXED_AT):
        texts[at] = fixed[k]
    lines, line = [], "   "
    for t in texts:
        piece = f" {t},"
        if len(line) + len(piece) > 100:
            lines.append(line)
            line = "   "
        line += piece
    lines.append(line.rstrip(","))
    return f"inline constexpr double {name}[122] = {{\n" + "\n".join(lines) + "};\n"


def write_header(fitted, command):
    block = (
        f"{BEGIN}\n"
        f"// {command}\n"
        f"{format_vector('LISTNET_RACE', fitted['race'], FIXED['race'])}\n"
        f"{format_vector('LISTNET_CONTACT', fitted['contact'], FIXED['contact'])}"
        f"{END}"
    )
    with open(HEADER) as f:
        text = f.read()
    a, b = text.index(BEGIN), text.index(END) + len(END)
    with open(HEADER, "w") as f:
        f.write(text[:a] + block + text[b:])


def make_teacher(plies, threads):
    paths = [os.path.join(NETWORKS, f"gameplan_{p}.weights") for p in PLANS]
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        hidden = json.load(f)["gameplan"]["n_hidden"]
    return tc.create_multipy_5nn(
        *paths,
        *[hidden[p] for p in PLANS],
        n_plies=plies,
        parallel_evaluate=False,
        parallel_threads=threads,
    )


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--plies", type=int, default=2, help="search depth of the teacher (default 2)")
    ap.add_argument("--games", type=int, default=2500, help="self-play games per round (default 2500)")
    ap.add_argument("--rounds", type=int, default=3, help="rounds of self-play and fitting (default 3)")
    ap.add_argument("--seed", type=int, default=2024, help="seed of the self-play dice (default 2024)")
    ap.add_argument(
        "--temperatures",
        default="1,0.3,0.1",
        help="temperatures tried, comma-separated; the best on held-out games is kept (default 1,0.3,0.1)",
    )
    ap.add_argument("--ridge", type=float, default=1e-4, help="ridge weight on the free entries (default 1e-4)")
    ap.add_argument("--threads", type=int, default=0, help="threads of the teacher (default: all)")
    ap.add_argument("--write", action="store_true", help="write the fitted vectors into the header")
    args = ap.parse_args()
    temperatures = [float(t) for t in args.temperatures.split(",")]

    def log(text):
        print(text, flush=True)

    started = time.time()
    teacher = make_teacher(args.plies, args.threads)
    log(f"teacher: the game-plan networks at {args.plies} plies")
    tesauro = {k: read_weights(f"TESAURO_{k.upper()}") for k in KINDS}
    fixed = {k: np.array([float(v) for v in FIXED[k]]) for k in KINDS}
    rng = random.Random(args.seed)
    games = []
    player = tesauro
    for r in range(args.rounds):
        games.extend(rate(teacher, self_play(player, args.games, rng), args.threads))
        fitted = {}
        for k in KINDS:
            all_lists = build(games, k)
            fit_part = build([g for i, g in enumerate(games) if i % 5 != 4], k)
            held = build(games[4::5], k)
            best = None
            for t in temperatures:
                w = fit_ranking(fit_part, fixed[k], t, args.ridge)
                loss = held.equity_loss(w)
                log(f"  round {r + 1} {k} temperature {t:g}: held-out equity given up per list {loss:.5f}")
                if best is None or loss < best[0]:
                    best = (loss, t)
            w = fit_ranking(all_lists, fixed[k], best[1], args.ridge)
            fitted[k] = fit_levels(all_lists, w, best[1], args.ridge)
            log(
                f"round {r + 1} ({time.time() - started:.0f} s) {k}: {len(all_lists.sizes)} lists,"
                f" {len(all_lists.eq)} candidates, temperature {best[1]:g}; held-out equity given up per list"
                f" TESAURO {held.equity_loss(tesauro[k]):.5f}, fitted {best[0]:.5f}"
            )
        player = fitted
    for k in KINDS:
        log(f"{k}: " + " ".join(f"{v:.4f}" for v in player[k]))
    if args.write:
        command = (
            f"python scripts/fit_listnet.py --write --plies {args.plies} --games {args.games}"
            f" --rounds {args.rounds} --seed {args.seed} --temperatures {args.temperatures} --ridge {args.ridge}"
        )
        write_header(player, command)
        log(f"wrote {os.path.relpath(HEADER, ROOT)}")
    log(f"done in {time.time() - started:.0f} s")


if __name__ == "__main__":
    main()
