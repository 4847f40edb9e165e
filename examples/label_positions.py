"""Label many positions with the networks, in chunks that survive Ctrl-C, and
turn the labels into training targets.

The positions are pre-roll boards (the side to move positive), as
examples/self_play_positions.py writes them; without --positions the script
makes them that way first. batch_evaluate_positions labels them a chunk at
a time: after each chunk the labels so far go to the output file (written
to a temporary file and renamed over the old one, so the file is always
whole), and a line reports the progress. Ctrl-C stops the job; what the
finished chunks labelled stays in the file, and running the same command
again goes on after it. A batch call stops for Ctrl-C as well, but it
returns nothing of the chunk it was working on: small chunks lose little.

At the end the file also holds the training targets. A label is the
chances of the side to move; a network (and supervised_train) values a
board after a move, for the side that has just moved. So each board is
flipped (the opponent's view: it has just moved, and the side that was to
move now rolls) and its probabilities inverted (its wins are the other
side's losses), both over whole NumPy arrays.

While the job runs, the output file (.npz) holds the labels so far, the
depth ("plies") and a digest of the positions they belong to; at the end
it also holds "positions" (pre-roll view, the labels' view), and "boards"
and "targets" (post-move view, what supervised_train takes).

    python examples/label_positions.py                         # 20,000 positions at 1 ply
    python examples/label_positions.py --positions positions.npy --out labels.npz
    python examples/label_positions.py --plies 2 --chunk 500   # 2 plies, a fifth of a ms a position

The networks come from examples/networks/ (networks.json lists their sizes).
"""

import argparse
import hashlib
import os
import sys
import tempfile
import time

import numpy as np

import tamrel_core as tc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from self_play_positions import plan_networks, self_play  # noqa: E402


def flip_boards(boards):
    """flip_board of every row: point i becomes point 25 - i with the sign
    changed, and the two bars (indices 0 and 25) change places."""
    flipped = -boards[:, ::-1]
    flipped[:, 0], flipped[:, 25] = boards[:, 25], boards[:, 0]
    return flipped


def invert_probs(probs):
    """invert_probs_py of every row: the other side's win, win gammon, win
    backgammon, lose gammon, lose backgammon."""
    inverted = probs[:, [0, 3, 4, 1, 2]].copy()
    inverted[:, 0] = 1 - probs[:, 0]
    return inverted


def save(path, **arrays):
    """np.savez to a temporary file beside path, then renamed over it: a
    stop at any moment leaves the old file or the new one, never half."""
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, suffix=".npz")
    try:
        with os.fdopen(fd, "wb") as f:
            np.savez(f, **arrays)
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def fingerprint(positions):
    """A digest of the positions, so that a file's labels are only ever
    continued for the positions they were made for."""
    return hashlib.sha256(np.ascontiguousarray(positions, dtype=np.int32).tobytes()).hexdigest()


def progress_line(line):
    """A progress line, shown at once also when the output goes to a pipe or
    a file (which Python would otherwise fill in blocks)."""
    print(line, flush=True)


def label_in_chunks(positions, strategy, path, chunk, plies, report=progress_line):
    """Labels positions (pre-roll boards) into the file path, chunk by
    chunk, after the labels the file already holds; returns all labels."""
    labels = np.zeros((0, 5), dtype=np.float32)
    digest = fingerprint(positions)
    if os.path.exists(path):
        with np.load(path) as kept:
            if str(kept["digest"]) != digest or int(kept["plies"]) != plies:
                raise SystemExit(f"{path} holds labels of other positions or another depth: "
                                 "give another --out, or delete it")
            labels = kept["labels"]
        report(f"{path} holds {len(labels):,} labels: going on from there")
    started, first = time.perf_counter(), len(labels)
    for begin in range(len(labels), len(positions), chunk):
        rows = positions[begin:begin + chunk]
        results = tc.batch_evaluate_positions([(b, 1, tc.CubeOwner.CENTERED) for b in rows], strategy)
        labels = np.concatenate([labels, np.array([r["probs"] for r in results], dtype=np.float32)])
        save(path, labels=labels, plies=plies, digest=digest)
        done, seconds = len(labels), time.perf_counter() - started
        rate = (done - first) / seconds
        report(f"  {done:>9,}/{len(positions):,} labelled, {rate:,.0f} a second, "
               f"{(len(positions) - done) / rate:,.0f} s to go")
    return labels


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--positions", help="an .npy file of pre-roll boards (default: 20,000 made by self-play)")
    parser.add_argument("--count", type=int, default=20000, help="positions to make without --positions")
    parser.add_argument("--plies", type=int, default=1, help="depth of the labels (default 1)")
    parser.add_argument("--chunk", type=int, help="positions per batch call (default 10000 at 1 ply, 2000 at 2, "
                                                  "200 deeper: a progress line every second or so)")
    parser.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "tamrel_labels.npz"),
                        help="the .npz file of labels and targets (default: tamrel_labels.npz in the "
                             "temporary directory)")
    args = parser.parse_args(argv)

    paths, hidden = plan_networks()
    if args.positions:
        positions = np.load(args.positions).astype(np.int32)
    else:
        positions, _ = self_play(tc.create_multipy_5nn(*paths, *hidden, n_plies=1), args.count)
    strategy = tc.create_multipy_5nn(*paths, *hidden, n_plies=args.plies)
    chunk = args.chunk or {1: 10000, 2: 2000}.get(args.plies, 200)
    progress_line(f"labelling {len(positions):,} positions at {args.plies} "
                  f"{'ply' if args.plies == 1 else 'plies'}, {chunk:,} a call, into {args.out}")
    try:
        labels = label_in_chunks(positions, strategy, args.out, chunk, args.plies)
    except KeyboardInterrupt:
        with np.load(args.out) as kept:
            print(f"stopped by Ctrl-C: {len(kept['labels']):,} labels kept in {args.out}; "
                  "the same command goes on from there")
        return 130

    boards, targets = flip_boards(positions), invert_probs(labels)
    save(args.out, labels=labels, plies=args.plies, digest=fingerprint(positions), positions=positions,
         boards=boards, targets=targets)
    print(f"targets: {len(targets):,} post-move boards (flipped) with their probabilities (inverted)")
    print("mean target: " + ", ".join(f"{name} {v:.3f}" for name, v in zip(
        ("win", "win gammon", "win backgammon", "lose gammon", "lose backgammon"), targets.mean(axis=0))))
    print(f"rows whose backgammon exceeds its gammon: win {int((targets[:, 2] > targets[:, 1]).sum()):,}, "
          f"lose {int((targets[:, 4] > targets[:, 3]).sum()):,} (by up to "
          f"{max(0.0, float((targets[:, [2, 4]] - targets[:, [1, 3]]).max())):.4f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
