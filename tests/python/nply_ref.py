"""Plain-Python references of the N-ply search, written from the rules over
the module's move generation and a strategy's 1-ply probabilities."""
import numpy as np

import tamrel_core as tc

ROLLS = [(d, d, 1) for d in range(1, 7)] + [(a, b, 2) for a in range(1, 7) for b in range(a + 1, 7)]
TERMINAL = {
    1: [1, 0, 0, 0, 0],
    2: [1, 1, 0, 0, 0],
    3: [1, 1, 1, 0, 0],
    -1: [0, 0, 0, 0, 0],
    -2: [0, 0, 0, 1, 0],
    -3: [0, 0, 0, 1, 1],
}

def invert(p):
    return [1.0 - p[0], p[3], p[4], p[1], p[2]]


def borne_off(b, side):
    on = sum(v for v in b[1:25] if v > 0) + b[25] if side > 0 else sum(-v for v in b[1:25] if v < 0) + b[0]
    return 15 - on


def trim(b, p):
    """Outcomes the board rules out (positive side = the side that moved)."""
    p = list(p)
    if borne_off(b, 1) > 0:
        p[3] = p[4] = 0.0
    if borne_off(b, -1) > 0:
        p[1] = p[2] = 0.0
    if (p[4] or p[2]) and tc.is_race(b):
        if b[25] + sum(max(v, 0) for v in b[19:25]) == 0:
            p[4] = 0.0
        if b[0] + sum(max(-v, 0) for v in b[1:7]) == 0:
            p[2] = 0.0
    return p


def f32(x):
    return np.float32(x)


def cubeless32(p):
    p = [f32(v) for v in p]
    return (p[2] + p[1] - f32(1)) + ((f32(2) * p[0] - p[3]) - p[4])


def two_ply_probs(board, probs_of, score):
    """Probabilities of the side on roll: each roll's move chosen by score
    (cubeful band of 1e-6, then the higher cubeless equity) on its 1-ply
    probabilities without the outcomes the move rules out, those taken as
    the leaf, averaged over the 36 rolls."""
    acc = np.zeros(5)
    for d1, d2, w in ROLLS:
        cands = tc.possible_moves(board, d1, d2)
        if not cands:
            child, q = tc.flip_board(board), probs_of(board)
        else:
            probs = [TERMINAL[tc.check_game_over(c)] if tc.check_game_over(c) else trim(c, probs_of(c))
                     for c in cands]
            pick = 0
            if len(cands) > 1:
                cf = [f32(score(p, c)) for p, c in zip(probs, cands)]
                band = max(cf) - f32(1e-6)
                best = f32(-1e30)
                for i, (p, v) in enumerate(zip(probs, cf)):
                    if v >= band and cubeless32(p) > best:
                        best, pick = cubeless32(p), i
            chosen = cands[pick]
            code = tc.check_game_over(chosen)
            if code:
                acc += w * np.array(invert(TERMINAL[code]))
                continue
            child, q = tc.flip_board(chosen), probs[pick]
        acc += w * np.array(trim(child, invert(q)))
    c = acc / 36.0
    return [1.0 - c[0], c[3], c[4], c[1], c[2]]
