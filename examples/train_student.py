"""Train a network on labelled positions with supervised_train, continue a
stopped run, and measure the network against its teacher and PubEval.

The training data are the post-move boards and target probabilities that
examples/label_positions.py writes ("boards" and "targets" of its .npz
file); without --labels the script makes 20,000 of them that way first.
A tenth of the positions is kept apart. supervised_train fits a network to
the other nine tenths, prints a line and saves the network after every
epoch, and scores it after every epoch on a benchmark set made from the
positions kept apart (a random roll each, its plays ranked by the teacher,
the committed game-plan networks at one ply, with the equity lost as the
error), keeping the best epoch's network in <out>.best.

Ctrl-C stops the run (between two groups of batch_size samples); the file
<out> then holds the network of the last finished epoch, and
--resume <that file> continues from it, with the epochs still to go, a
seed of its own (with a starting file the seed only orders the positions)
and an --out of its own (its best epoch is judged afresh, and would
replace the first run's .best file).

At the end it measures the network on the positions kept apart: the mean
squared error of its five outputs against the targets, how often it
chooses the teacher's play, and its points per game against PubEval.

    python examples/train_student.py                               # a few seconds
    python examples/train_student.py --labels labels.npz --hidden 128 --epochs 20 --out student.weights
    python examples/train_student.py --labels labels.npz --hidden 128 --epochs 12 --seed 2 \
        --resume student.weights --out student2.weights

The teacher's networks come from examples/networks/.
"""

import argparse
import os
import sys
import tempfile
import time

import numpy as np

import tamrel_core as tc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from label_positions import flip_boards, invert_probs  # noqa: E402
from self_play_positions import plan_networks, self_play  # noqa: E402
from train_network import points_per_game  # noqa: E402


def training_data(path, count, seed=1):
    """(boards, targets): post-move boards and the probabilities of the side
    that moved, from a label_positions.py file, or made by self-play (dice
    of seed) and one batch call (count of them)."""
    if path:
        with np.load(path) as f:
            return f["boards"], f["targets"]
    paths, hidden = plan_networks()
    positions, _ = self_play(tc.create_multipy_5nn(*paths, *hidden, n_plies=1), count, seed)
    plans = tc.GamePlanStrategy(*paths, *hidden)
    labels = tc.batch_evaluate_positions([(b, 1, tc.CubeOwner.CENTERED) for b in positions], plans)
    return flip_boards(positions), invert_probs(np.array([r["probs"] for r in labels], dtype=np.float32))


def decisions(positions, seed=1):
    """A roll for each pre-roll position with more than one legal play:
    (board, die1, die2, plays)."""
    rng = np.random.default_rng(seed)
    found = []
    for board in positions.tolist():
        d1, d2 = (int(d) for d in rng.integers(1, 7, size=2))
        plays = tc.possible_moves(board, d1, d2)
        if len(plays) > 1:
            found.append((board, d1, d2, plays))
    return found


def teacher_benchmark(found, teacher):
    """A ScenarioSet of the decisions, the plays ranked by the teacher's
    one-ply equity with the equity lost as the error (each play stored
    flipped, as a ScenarioSet takes it); and the teacher's choice of each."""
    scenarios, choices = tc.ScenarioSet(), []
    for board, d1, d2, plays in found:
        equity = [teacher.evaluate_board(p, board)["equity"] for p in plays]
        ranked = sorted(range(len(plays)), key=lambda i: -equity[i])
        scenarios.add(board, d1, d2, [tc.flip_board(plays[i]) for i in ranked],
                      [equity[ranked[0]] - equity[i] for i in ranked])
        choices.append(ranked[0])
    return scenarios, choices


def network_arguments(parser, hidden, epochs, out):
    """The options of a recipe that trains a network on labelled positions
    and measures it."""
    parser.add_argument("--labels", help="a label_positions.py .npz file (default: 20,000 positions made here)")
    parser.add_argument("--count", type=int, default=20000, help="positions to make without --labels")
    parser.add_argument("--hidden", type=int, default=hidden, help=f"hidden units (default {hidden})")
    parser.add_argument("--inputs", type=int, default=196, choices=(196, 244), help="inputs (default 196)")
    parser.add_argument("--epochs", type=int, default=epochs, help=f"passes over the data (default {epochs})")
    parser.add_argument("--seed", type=int, default=1, help="seed of the initial weights and the order (default 1)")
    parser.add_argument("--games", type=int, default=2000, help="games against PubEval (default 2000)")
    parser.add_argument("--out", default=os.path.join(tempfile.gettempdir(), out),
                        help=f"the weights file (default: {out} in the temporary directory)")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    network_arguments(parser, hidden=64, epochs=5, out="tamrel_student.weights")
    parser.add_argument("--alpha", type=float, default=0.3, help="step size of each update (default 0.3)")
    parser.add_argument("--resume", default="", help="a weights file to start from (a stopped run's --out)")
    args = parser.parse_args(argv)

    # The data and the benchmark do not depend on --seed, so that a run
    # resumed with a seed of its own goes on with the same ones.
    boards, targets = training_data(args.labels, args.count)
    kept_apart = len(boards) // 10
    train_boards, train_targets = boards[kept_apart:], targets[kept_apart:]
    paths, hidden = plan_networks()
    teacher = tc.GamePlanStrategy(*paths, *hidden)
    found = decisions(flip_boards(boards[:kept_apart]))
    scenarios, choices = teacher_benchmark(found, teacher)

    start = args.resume
    print(f"training {args.hidden} hidden units, {args.inputs} inputs, on {len(train_boards):,} positions: "
          f"alpha {args.alpha}, {args.epochs} epochs" + (f", from {start}" if start else ""))
    print(f"benchmark: the teacher's choices in {len(found):,} rolls of the {kept_apart:,} positions kept apart")
    sys.stdout.flush()  # the trainer's lines come from native code, after ours
    try:
        result = tc.supervised_train(train_boards, train_targets, weights_path=start, n_hidden=args.hidden,
                                     n_inputs=args.inputs, alpha=args.alpha, epochs=args.epochs,
                                     seed=args.seed, save_path=args.out, benchmark_scenarios=scenarios)
    except KeyboardInterrupt:
        print(f"stopped by Ctrl-C: {args.out} holds the network of the last finished epoch; to go on, "
              f"--resume {args.out} with the epochs still to go, another --seed and another --out")
        return 130
    print(f"{result['epochs']} epochs in {result['total_seconds']:.1f} s; best benchmark score "
          f"{result['best_score']:.2f} (thousandths of a point lost per roll)")
    print("files: " + ", ".join(result[k] for k in ("weights_path", "best_weights_path") if k in result))

    if args.inputs == 196:
        student = tc.NNStrategy(args.out, args.hidden, 196)
    else:
        student = tc.create_multipy_nn(args.out, args.hidden, 244, n_plies=1)
    predicted = np.array([student.evaluate_board(b, b)["probs"] for b in boards[:kept_apart].tolist()])
    error = ((predicted - targets[:kept_apart]) ** 2).sum(axis=1).mean()
    chooser = tc.create_multipy_nn(args.out, args.hidden, args.inputs, n_plies=1)
    same = sum(chooser.best_move_index(plays, board) == choice
               for (board, _, _, plays), choice in zip(found, choices))
    print(f"positions kept apart: squared error {error:.5f} a position; "
          f"the teacher's play chosen in {same / len(found):.1%} of {len(found):,} rolls")
    started = time.perf_counter()
    stats = tc.play_games_multipy_vs_pubeval(chooser, n_games=args.games, seed=7, n_threads=4)
    ppg, se = points_per_game(stats)
    print(f"against PubEval: {ppg:+.3f} ± {se:.3f} points per game over {args.games:,} games "
          f"({time.perf_counter() - started:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
