#!/usr/bin/env python3
"""How far the networks' logistic lies from the exact one.

1. The table (what every output unit, and the hidden units beyond the last
   complete block of eight, go through), read through the module itself: a
   network of one hidden unit whose output weights are 0 gives, as its five
   outputs, the table's value at its five output biases. The biases run over
   a fine grid of (-8, 8) (--points); the script prints the largest
   difference from 1 / (1 + e^-z) worked out in double precision.
2. Whole networks against NumPy in double precision: the committed single
   network (128 hidden units, eight at a time) and networks of random
   weights whose hidden units are no multiple of eight (5 and 20), over the
   post-move boards of random play (--boards): the largest difference of an
   output.

    PYTHONPATH=build/dev python bench/logistic_table.py [--points 20000] [--boards 2000]

The test suite runs it at a small size (tests/python/test_dev_scripts.py),
without checking its figures.
"""
import argparse
import json
import os
import sys
import tempfile

import numpy as np

import tamrel_core as tc

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NETS = os.path.join(ROOT, "examples", "networks")
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]


def write_weights(path, hidden_weights, hidden_biases, output_weights, output_biases):
    h, n = hidden_weights.shape
    with open(path, "wb") as f:
        f.write(np.array([h, n, 5], "<i4").tobytes())
        f.write(np.hstack([hidden_weights, hidden_biases[:, None]]).astype("<f4").tobytes())
        f.write(np.hstack([output_weights, output_biases[:, None]]).astype("<f4").tobytes())


def read_weights(path):
    with open(path, "rb") as f:
        h, n, outputs = np.frombuffer(f.read(12), "<i4")
        hidden = np.frombuffer(f.read(4 * h * (n + 1)), "<f4").reshape(h, n + 1)
        out = np.frombuffer(f.read(4 * outputs * (h + 1)), "<f4").reshape(outputs, h + 1)
    return hidden[:, :n], hidden[:, n], out[:, :h], out[:, h]


def exact(z):
    return 1 / (1 + np.exp(-np.asarray(z, dtype=np.float64)))


def table_error(points, folder):
    z = np.linspace(-8, 8, points + 2)[1:-1].astype(np.float32)
    z = np.concatenate([z, np.zeros((-len(z)) % 5, np.float32)])
    got = []
    path = os.path.join(folder, "table.weights")
    for k in range(0, len(z), 5):
        write_weights(path, np.zeros((1, 196)), np.zeros(1), np.zeros((5, 1)), z[k:k + 5])
        got.extend(tc.NNStrategy(path, 1, 196).evaluate_board(START, START)["probs"])
    err = np.abs(np.array(got) - exact(z))
    return err.max(), float(z[int(np.argmax(err))])


def random_boards(n, seed=1):
    rng = np.random.default_rng(seed)
    boards, board = [], START
    while len(boards) < n:
        moves = tc.possible_moves(board, int(rng.integers(1, 7)), int(rng.integers(1, 7)))
        after = moves[rng.integers(len(moves))]
        if tc.check_game_over(after):
            board = START
            continue
        boards.append(after)
        board = tc.flip_board(after)
    return boards


def network_error(path, boards):
    w1, b1, w2, b2 = (a.astype(np.float64) for a in read_weights(path))
    x = tc.encode_boards_batch(np.array(boards, dtype=np.int32), n_inputs=w1.shape[1]).astype(np.float64)
    s = exact(x @ w1.T + b1) @ w2.T + b2
    numpy_probs = np.where(s >= 8, 1, np.where(s <= -8, 0, exact(s)))
    net = tc.NNStrategy(path, w1.shape[0], w1.shape[1])
    module_probs = np.array([net.evaluate_board(b, b)["probs"] for b in boards])
    return np.abs(numpy_probs - module_probs).max()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--points", type=int, default=20000)
    ap.add_argument("--boards", type=int, default=2000)
    args = ap.parse_args()
    folder = tempfile.mkdtemp()
    worst, where = table_error(args.points, folder)
    print(f"the table over {args.points} points of (-8, 8): off the exact logistic by up to {worst:.2e}"
          f" (at {where:+.4f})")
    boards = random_boards(args.boards)
    with open(os.path.join(NETS, "networks.json")) as f:
        single = os.path.join(NETS, json.load(f)["single"]["file"])
    print("committed single network (128 hidden units): outputs off NumPy's by up to"
          f" {network_error(single, boards):.2e}")
    rng = np.random.default_rng(3)
    for hidden in (5, 20):
        path = os.path.join(folder, f"random_{hidden}.weights")
        write_weights(path, rng.normal(0, 0.1, (hidden, 196)), rng.normal(0, 0.1, hidden),
                      rng.normal(0, 0.5, (5, hidden)), rng.normal(0, 0.5, 5))
        print(f"random network of {hidden} hidden units: outputs off NumPy's by up to"
              f" {network_error(path, boards):.2e}")


if __name__ == "__main__":
    sys.exit(main())
