"""Bring a network trained elsewhere into the module: its arrays written as a
weights file, loaded as a strategy, and measured.

A network of the module has one hidden layer of logistic units and five
logistic outputs (win, win gammon, win backgammon, lose gammon, lose
backgammon of the side that has just moved), and reads 196 or 244 inputs
(encode_boards_batch gives them). A weights file is a 12-byte header of
three little-endian int32 (hidden units H, inputs N, 5) and then float32
numbers: H rows of N input weights followed by that unit's bias, then five
rows of H weights followed by that output's bias.

Here the network is trained in NumPy (a few epochs of Adam on the squared
error, on positions of self-play labelled by the committed networks, as
examples/label_positions.py makes them), standing in for any framework:
only the four arrays matter. The script writes them as a weights file,
checks the module's values against a NumPy forward pass, loads the file as
a strategy, and measures it: its mean error on a benchmark set (the
teacher's choices in rolls of positions kept apart, as in
examples/train_student.py), beside PubEval and the committed single network
on the same set, and its points per game against PubEval.

    python examples/network_from_numpy.py                      # a few seconds
    python examples/network_from_numpy.py --labels labels.npz --hidden 64 --epochs 20 --inputs 244

The teacher's networks come from examples/networks/.
"""

import argparse
import json
import os
import sys

import numpy as np

import tamrel_core as tc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from label_positions import flip_boards  # noqa: E402
from self_play_positions import NETWORKS, plan_networks  # noqa: E402
from train_network import points_per_game  # noqa: E402
from train_student import decisions, network_arguments, teacher_benchmark, training_data  # noqa: E402


def write_weights(path, hidden_weights, hidden_biases, output_weights, output_biases):
    """Writes a network in the module's weights-file layout: hidden_weights
    (H, N) and hidden_biases (H,) of the hidden layer, output_weights (5, H)
    and output_biases (5,) of the outputs, in the order win, win gammon, win
    backgammon, lose gammon, lose backgammon."""
    n_hidden, n_inputs = hidden_weights.shape
    with open(path, "wb") as f:
        f.write(np.array([n_hidden, n_inputs, 5], dtype="<i4").tobytes())
        f.write(np.hstack([hidden_weights, hidden_biases[:, None]]).astype("<f4").tobytes())
        f.write(np.hstack([output_weights, output_biases[:, None]]).astype("<f4").tobytes())


def sigmoid(z):
    return 1 / (1 + np.exp(-z))


def forward(x, w1, b1, w2, b2):
    """The network's five outputs for rows of inputs, as the module computes
    them: an output whose sum is 8 or more is exactly 1, one of -8 or less
    exactly 0."""
    z = sigmoid(x @ w1.T + b1) @ w2.T + b2
    return np.where(z >= 8, 1.0, np.where(z <= -8, 0.0, sigmoid(z)))


def train(x, y, n_hidden, epochs, seed, rate=0.01, batch=32):
    """A one-hidden-layer network fitted to y by Adam on the squared error:
    the stand-in for a network trained elsewhere."""
    rng = np.random.default_rng(seed)
    params = [rng.normal(0, 0.1, (n_hidden, x.shape[1])), np.zeros(n_hidden),
              rng.normal(0, 0.1, (5, n_hidden)), np.zeros(5)]
    first = [np.zeros_like(p) for p in params]
    second = [np.zeros_like(p) for p in params]
    step = 0
    for _ in range(epochs):
        for rows in np.array_split(rng.permutation(len(x)), max(1, len(x) // batch)):
            w1, b1, w2, b2 = params
            hidden = sigmoid(x[rows] @ w1.T + b1)
            out = sigmoid(hidden @ w2.T + b2)
            d_out = (out - y[rows]) * out * (1 - out)
            d_hidden = (d_out @ w2) * hidden * (1 - hidden)
            grads = [d_hidden.T @ x[rows], d_hidden.sum(0), d_out.T @ hidden, d_out.sum(0)]
            step += 1
            for p, g, m, v in zip(params, grads, first, second):
                g /= len(rows)
                m += 0.1 * (g - m)
                v += 0.001 * (g * g - v)
                p -= rate * (m / (1 - 0.9 ** step)) / (np.sqrt(v / (1 - 0.999 ** step)) + 1e-8)
    return params


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    network_arguments(parser, hidden=32, epochs=8, out="tamrel_numpy.weights")
    args = parser.parse_args(argv)

    boards, targets = training_data(args.labels, args.count)
    kept_apart = len(boards) // 10
    inputs = tc.encode_boards_batch(boards, n_inputs=args.inputs)  # the default would be 244
    w1, b1, w2, b2 = train(inputs[kept_apart:].astype(np.float64), targets[kept_apart:].astype(np.float64),
                           args.hidden, args.epochs, args.seed)
    write_weights(args.out, w1, b1, w2, b2)
    size = os.path.getsize(args.out)
    print(f"trained in NumPy: {args.hidden} hidden units, {args.inputs} inputs, {args.epochs} epochs on "
          f"{len(boards) - kept_apart:,} positions")
    print(f"written to {args.out}: {size:,} bytes = 12 + 4 x ({args.hidden} x {args.inputs + 1} + 5 x "
          f"{args.hidden + 1})")

    # The module reads the file as NumPy computes the network (with float32
    # weights).
    network = tc.create_multipy_nn(args.out, args.hidden, args.inputs, n_plies=1)
    held = boards[:kept_apart]
    module = np.array([network.evaluate_board(b, b)["probs"] for b in held.tolist()])
    f32 = [a.astype(np.float32).astype(np.float64) for a in (w1, b1, w2, b2)]
    numpy = forward(inputs[:kept_apart].astype(np.float64), *f32)
    print(f"module against NumPy on {kept_apart:,} positions: largest difference {np.abs(module - numpy).max():.5f}")
    error = ((module - targets[:kept_apart]) ** 2).sum(axis=1).mean()
    print(f"squared error against the targets kept apart: {error:.5f} a position")

    paths, hidden = plan_networks()
    found = decisions(flip_boards(held))
    scenarios, _ = teacher_benchmark(found, tc.GamePlanStrategy(*paths, *hidden))
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        single = json.load(f)["single"]
    scores = {
        "this network": tc.score_benchmarks_multipy(scenarios, network, n_threads=4).score(),
        "PubEval": tc.score_benchmarks_pubeval(scenarios, n_threads=4).score(),
        "committed single network": tc.score_benchmarks_nn(scenarios, os.path.join(NETWORKS, single["file"]),
                                                           single["n_hidden"], n_threads=4).score(),
    }
    print(f"benchmark of {len(found):,} rolls (thousandths of a point lost per roll, lower is better): "
          + ", ".join(f"{name} {score:.1f}" for name, score in scores.items()))
    ppg, se = points_per_game(tc.play_games_multipy_vs_pubeval(network, n_games=args.games, seed=7, n_threads=4))
    print(f"against PubEval: {ppg:+.3f} ± {se:.3f} points per game over {args.games:,} games")
    return 0


if __name__ == "__main__":
    sys.exit(main())
