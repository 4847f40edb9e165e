"""The recipes for labelled positions and networks of one's own
(examples/self_play_positions.py, label_positions.py, train_student.py and
network_from_numpy.py), run as a user runs them, with what they write and
print checked against the module itself: the positions against the
module's own play, the labels and targets against one batch call and the
board and probability functions, the trained network against
supervised_train, the weights file against its layout read here. Ctrl-C is
sent as a user sends it, and the runs go on from what they kept."""
import os
import re
import signal
import subprocess
import sys

import numpy as np
import pytest

import tamrel_core as tc
from random_play import random_bearoffs
from recipes import EXAMPLES, load_recipe, run_recipe


def run_lines(name, *args, cwd=None):
    r = run_recipe(name, *args, cwd=cwd)
    assert r.returncode == 0, r.stderr
    assert "Traceback" not in r.stderr, r.stderr
    return r.stdout.splitlines()


def started(name, *args):
    """The recipe running in a fresh process, its output read line by line."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(tc.__file__))] + [p for p in [env.get("PYTHONPATH")] if p])
    return subprocess.Popen([sys.executable, os.path.join(EXAMPLES, name), *args], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env)


def interrupted(child, when):
    """Sends SIGINT (what Ctrl-C sends) once a line satisfies when(line);
    the lines before it and the rest of the run's output, and its status."""
    before = []
    for line in child.stdout:
        before.append(line.rstrip("\n"))
        if when(line):
            child.send_signal(signal.SIGINT)
            break
    rest, err = child.communicate(timeout=120)
    assert "Traceback" not in err, err
    return before + rest.splitlines(), child.returncode


@pytest.fixture(scope="module")
def labels_recipe():
    return load_recipe("label_positions.py")


def chooser():
    recipe = load_recipe("self_play_positions.py")
    paths, hidden = recipe.plan_networks()
    return recipe, paths, hidden, tc.create_multipy_5nn(*paths, *hidden, n_plies=1)


# ------------------------------------------------------- the NumPy helpers


def test_flip_and_invert_over_arrays_are_the_module_functions_row_by_row(labels_recipe, random_positions):
    boards = np.array(random_positions[:500], dtype=np.int32)
    boards[0, 25], boards[1, 0] = 2, 3  # checkers on both bars: the bars change places
    flipped = labels_recipe.flip_boards(boards)
    assert flipped.dtype == np.int32
    assert flipped.tolist() == [tc.flip_board(b) for b in boards.tolist()]
    assert np.array_equal(labels_recipe.flip_boards(flipped), boards)
    rng = np.random.default_rng(3)
    probs = rng.random((200, 5)).astype(np.float32)
    before = probs.copy()
    inverted = labels_recipe.invert_probs(probs)
    assert np.array_equal(probs, before)  # the input is left as it was
    assert inverted.dtype == np.float32
    assert np.allclose(inverted, [tc.invert_probs_py(p) for p in probs.tolist()], atol=1e-7)
    assert np.allclose(labels_recipe.invert_probs(inverted), probs, atol=1e-7)


def test_targets_from_a_labeller_with_the_database_train(labels_recipe, bearoff_db, tmp_path, capfd):
    # The guide's way from pre-roll labels to training targets, labelled by
    # a search that answers bear-offs from the database: every target a
    # probability, exact ones included, so supervised_train takes them.
    _, _, _, search = chooser()
    tc.multipy_set_bearoff_db(search, bearoff_db)
    positions = np.array(random_bearoffs(3000, 31), dtype=np.int32)
    labels = np.array([r["probs"] for r in tc.batch_evaluate_positions(
        [(b, 1, tc.CubeOwner.CENTERED) for b in positions.tolist()], search)], dtype=np.float32)
    boards, targets = labels_recipe.flip_boards(positions), labels_recipe.invert_probs(labels)
    r = tc.supervised_train(boards, targets, n_hidden=8, epochs=1, seed=5, save_path=str(tmp_path / "w"))
    assert r["epochs"] == 1
    assert targets.min() == 0 and targets.max() == 1
    capfd.readouterr()


# ------------------------------------------------------- self_play_positions.py


@pytest.mark.slow
@pytest.mark.process
def test_self_play_recipe_writes_the_positions_the_module_plays(tmp_path):
    out = tmp_path / "positions.npy"
    lines = run_lines("self_play_positions.py", "3000", "--seed", "4", "--out", str(out), "--compare")
    recipe, paths, hidden, search = chooser()
    want, games = recipe.self_play(search, 3000, 4)
    got = np.load(out)
    assert got.dtype == np.int32 and np.array_equal(got, want)
    assert lines[0].startswith(f"3,000 positions from {games:,} games of self-play at 1 ply")
    # Every position is one the side to move rolls from in a running game.
    assert not any(tc.check_game_over(b) for b in got.tolist())
    db = tc.BearoffDB()
    db.generate()
    kinds = [recipe.kind(b, db) for b in got.tolist()]
    shares = dict(re.findall(r"([a-z-]+) (\d+\.\d)%", next(l for l in lines if l.startswith("kinds:"))))
    assert shares == {k: f"{100 * kinds.count(k) / len(kinds):.1f}" for k in ("contact", "crashed", "race",
                                                                            "bear-off")}
    plans = next(l for l in lines if l.startswith("game plans:"))
    codes = tc.classify_game_plans_batch(got)
    for code, name in enumerate(recipe.PLANS):
        assert f"{name} {np.mean(codes == code):.1%}" in plans
    assert re.search(r"best_move_index [\d,]+ microseconds a move, one batch_checker_play a move [\d,]+ \(x",
                     lines[-1]), lines[-1]


# ------------------------------------------------------- label_positions.py


@pytest.mark.slow
@pytest.mark.process
def test_label_recipe_in_chunks_gives_the_labels_of_one_call_and_their_targets(tmp_path, labels_recipe):
    positions = tmp_path / "positions.npy"
    recipe, paths, hidden, search = chooser()
    boards, _ = recipe.self_play(search, 2500, 9)
    np.save(positions, boards)
    out = tmp_path / "labels.npz"
    lines = run_lines("label_positions.py", "--positions", str(positions), "--chunk", "1000", "--out", str(out))
    progress = [int(m.group(1).replace(",", "")) for l in lines if (m := re.match(r"\s+([\d,]+)/2,500 labelled", l))]
    assert progress == [1000, 2000, 2500]

    one_call = tc.batch_evaluate_positions([(b, 1, tc.CubeOwner.CENTERED) for b in boards],
                                           tc.create_multipy_5nn(*paths, *hidden, n_plies=1))
    labels = np.array([r["probs"] for r in one_call], dtype=np.float32)
    with np.load(out) as f:
        assert np.array_equal(f["positions"], boards)
        assert np.array_equal(f["labels"], labels)
        assert np.array_equal(f["boards"], labels_recipe.flip_boards(boards))
        assert np.array_equal(f["targets"], labels_recipe.invert_probs(labels))
        targets = f["targets"]
    # Read post-move, the flipped boards give the targets themselves.
    post = tc.batch_evaluate_post_move([(b, tc.CubeOwner.CENTERED) for b in labels_recipe.flip_boards(boards)],
                                       tc.GamePlanStrategy(*paths, *hidden))
    assert np.abs(targets - np.array([r["probs"] for r in post])).max() < 1e-6
    order = next(l for l in lines if l.startswith("rows whose backgammon exceeds its gammon"))
    assert f"win {int((targets[:, 2] > targets[:, 1]).sum()):,}, lose {int((targets[:, 4] > targets[:, 3]).sum()):,}" \
        in order

    # A file of other positions is never continued.
    np.save(positions, boards[:2000])
    r = run_recipe("label_positions.py", "--positions", str(positions), "--out", str(out))
    assert r.returncode != 0 and "holds labels of other positions or another depth" in r.stderr


@pytest.mark.slow
@pytest.mark.process
def test_label_recipe_keeps_the_chunks_done_at_ctrl_c_and_goes_on_from_them(tmp_path):
    positions = tmp_path / "positions.npy"
    recipe, paths, hidden, search = chooser()
    boards, _ = recipe.self_play(search, 1200, 5)
    np.save(positions, boards)
    out = tmp_path / "labels.npz"
    args = ("--positions", str(positions), "--plies", "2", "--chunk", "100", "--out", str(out))
    lines, status = interrupted(started("label_positions.py", *args), lambda l: "/1,200 labelled" in l)
    assert status == 130, lines
    m = re.fullmatch(r"stopped by Ctrl-C: ([\d,]+) labels kept in (.+); the same command goes on from there",
                     lines[-1])
    assert m and m.group(2) == str(out), lines[-1]
    kept = int(m.group(1).replace(",", ""))
    reported = [int(m.group(1)) for l in lines if (m := re.match(r"\s+([\d,]+)/1,200 labelled", l))]
    assert kept % 100 == 0 and reported[-1] <= kept < 1200, (kept, reported)
    with np.load(out) as f:
        assert len(f["labels"]) == kept and "targets" not in f

    lines = run_lines("label_positions.py", *args)
    assert f"{out} holds {kept:,} labels: going on from there" in lines
    search2 = tc.create_multipy_5nn(*paths, *hidden, n_plies=2)
    one_call = tc.batch_evaluate_positions([(b, 1, tc.CubeOwner.CENTERED) for b in boards], search2)
    with np.load(out) as f:
        assert np.array_equal(f["labels"], np.array([r["probs"] for r in one_call], dtype=np.float32))


# ------------------------------------------------------- train_student.py


def quiet_train(*args, **kwargs):
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
            return tc.supervised_train(*args, **kwargs)
    finally:
        os.dup2(saved, 1)
        os.close(saved)


@pytest.mark.slow
@pytest.mark.process
def test_train_recipe_trains_as_supervised_train_and_measures_the_network(tmp_path):
    out = tmp_path / "student.weights"
    lines = run_lines("train_student.py", "--count", "3000", "--hidden", "16", "--epochs", "3", "--games", "200",
                      "--out", str(out))
    assert [l.split()[1] for l in lines if l.startswith("Epoch ")] == ["0", "1", "2"]
    assert f"files: {out}, {out}.best" in lines

    recipe = load_recipe("train_student.py")
    boards, targets = recipe.training_data(None, 3000)
    ref = tmp_path / "ref.weights"
    found = recipe.decisions(load_recipe("label_positions.py").flip_boards(boards[:300]))
    paths, hidden = load_recipe("self_play_positions.py").plan_networks()
    scenarios, choices = recipe.teacher_benchmark(found, tc.GamePlanStrategy(*paths, *hidden))
    result = quiet_train(boards[300:], targets[300:], n_hidden=16, alpha=0.3, epochs=3, seed=1, save_path=str(ref),
                         benchmark_scenarios=scenarios)
    assert out.read_bytes() == ref.read_bytes()
    assert (tmp_path / "student.weights.best").read_bytes() == (tmp_path / "ref.weights.best").read_bytes()
    assert f"best benchmark score {result['best_score']:.2f}" in next(l for l in lines if "best benchmark" in l)

    student = tc.NNStrategy(str(ref), 16, 196)
    predicted = np.array([student.evaluate_board(b, b)["probs"] for b in boards[:300].tolist()])
    error = ((predicted - targets[:300]) ** 2).sum(axis=1).mean()
    chooser = tc.create_multipy_nn(str(ref), 16, 196, n_plies=1)
    same = sum(chooser.best_move_index(plays, board) == c for (board, _, _, plays), c in zip(found, choices))
    assert (f"positions kept apart: squared error {error:.5f} a position; the teacher's play chosen in "
            f"{same / len(found):.1%} of {len(found):,} rolls") in lines
    ppg, se = recipe.points_per_game(tc.play_games_multipy_vs_pubeval(chooser, n_games=200, seed=7, n_threads=4))
    assert any(l.startswith(f"against PubEval: {ppg:+.3f} ± {se:.3f} points per game over 200 games") for l in lines)


@pytest.mark.slow
@pytest.mark.process
def test_train_recipe_stopped_by_ctrl_c_keeps_its_last_epoch_and_resumes_from_it(tmp_path):
    out = tmp_path / "stopped.weights"
    child = started("train_student.py", "--count", "2000", "--hidden", "8", "--epochs", "100000", "--games", "50",
                    "--out", str(out))
    lines, status = interrupted(child, lambda l: l.startswith("Epoch    2 "))
    assert status == 130, lines
    assert lines[-1].startswith(f"stopped by Ctrl-C: {out} holds the network of the last finished epoch")
    last = [int(l.split()[1]) for l in lines if l.startswith("Epoch ")][-1]

    # The file holds the network after epoch `last`: that of a run of last + 1 epochs.
    recipe = load_recipe("train_student.py")
    boards, targets = recipe.training_data(None, 2000)
    ref = tmp_path / "ref.weights"
    quiet_train(boards[200:], targets[200:], n_hidden=8, alpha=0.3, epochs=last + 1, seed=1, save_path=str(ref))
    assert out.read_bytes() == ref.read_bytes()

    resumed = tmp_path / "resumed.weights"
    lines = run_lines("train_student.py", "--count", "2000", "--hidden", "8", "--epochs", "2", "--seed", "2",
                      "--games", "50", "--resume", str(out), "--out", str(resumed))
    assert lines[0].endswith(f"alpha 0.3, 2 epochs, from {out}")
    again = tmp_path / "again.weights"
    quiet_train(boards[200:], targets[200:], weights_path=str(out), n_hidden=8, alpha=0.3, epochs=2, seed=2,
                save_path=str(again))
    assert resumed.read_bytes() == again.read_bytes()


# ------------------------------------------------------- network_from_numpy.py


def read_layout(path):
    """The four arrays of a weights file, read by its layout alone."""
    raw = open(path, "rb").read()
    h, n, outputs = np.frombuffer(raw[:12], "<i4")
    assert outputs == 5 and len(raw) == 12 + 4 * (h * (n + 1) + 5 * (h + 1))
    body = np.frombuffer(raw[12:], "<f4").astype(np.float64)
    hidden = body[:h * (n + 1)].reshape(h, n + 1)
    out = body[h * (n + 1):].reshape(5, h + 1)
    return hidden[:, :n], hidden[:, n], out[:, :h], out[:, h]


@pytest.mark.slow
@pytest.mark.process
@pytest.mark.parametrize("inputs", [196, 244])
def test_numpy_network_recipe_writes_the_layout_the_module_reads(tmp_path, inputs, random_positions):
    out = tmp_path / "numpy.weights"
    lines = run_lines("network_from_numpy.py", "--count", "2000", "--hidden", "12", "--epochs", "1",
                      "--inputs", str(inputs), "--games", "100", "--out", str(out))
    assert lines[1] == (f"written to {out}: {out.stat().st_size:,} bytes = 12 + 4 x (12 x {inputs + 1} + 5 x 13)")
    w1, b1, w2, b2 = read_layout(out)
    assert w1.shape == (12, inputs)
    # The module's values are the network of the file, computed here from
    # the layout: logistic hidden units, logistic outputs in Probs order.
    boards = np.array(random_positions[:300], dtype=np.int32)
    x = tc.encode_boards_batch(boards, inputs).astype(np.float64)
    mine = load_recipe("network_from_numpy.py").forward(x, w1, b1, w2, b2)
    strategy = tc.NNStrategy(str(out), 12, inputs)
    module = np.array([strategy.evaluate_board(b, b)["probs"] for b in boards.tolist()])
    assert np.abs(mine - module).max() < 1e-4
    m = re.fullmatch(r"module against NumPy on [\d,]+ positions: largest difference (\d\.\d+)", lines[2])
    assert m and float(m.group(1)) < 1e-4, lines[2]
    assert re.fullmatch(r"benchmark of [\d,]+ rolls .*: this network \d+\.\d, PubEval \d+\.\d, committed single "
                        r"network \d+\.\d", lines[4]), lines[4]
    assert lines[5].startswith("against PubEval: ") and lines[5].endswith("points per game over 100 games")
