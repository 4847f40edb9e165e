"""Supervised training from NumPy arrays and the GPU entry points: learning
exact bear-off probabilities, the loss printed against an independent
evaluation, weights files byte for byte (seed, batch size, resuming, memory
order of the arrays), the best-weights file against a separate scoring call,
the refusals in their order, and GPU functions that train nothing and touch
no file."""
import errno
import json
import os
import random
import re
import stat
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import tamrel_core as tc
from call_watch import module_dir
from error_texts import assert_error
from random_play import START, random_bearoffs, random_positions
from savers import links_nowhere, make_link

LINE = re.compile(r"^Epoch (.{4})  loss=(-?(?:\d+\.\d{6}|nan))  score=(-?\d+\.\d\d)  time=(\d+\.\d)s$")
RESULT_KEYS = ["best_score", "epochs", "total_seconds", "weights_path", "best_weights_path"]
GPU_RESULT = {"best_score": 1e9, "best_epoch": -1, "epochs_completed": 0, "total_seconds": 0.0,
              "weights_path": "", "best_weights_path": ""}


def epoch_lines(out):
    """(epoch, loss, score) of every epoch line; every line must be one."""
    rows = []
    for line in out.splitlines():
        m = LINE.match(line)
        assert m, line
        rows.append((int(m.group(1)), float(m.group(2)), float(m.group(3))))
    return rows


def read(path):
    with open(path, "rb") as f:
        return f.read()


def read_fifo(reader):
    """All a FIFO opened for reading without waiting holds, its writer gone."""
    got = b""
    while True:
        chunk = os.read(reader, 1 << 16)
        if not chunk:
            return got
        got += chunk


@pytest.fixture(scope="module")
def bearoff(bearoff_db):
    """Bear-off positions of both sides with their exact probabilities, the
    opponent on roll (the view a network takes of a post-move board)."""
    rng = random.Random(7)
    boards, targets = [], []
    while len(boards) < 300:
        b = [0] * 26
        for _ in range(rng.randint(1, 8)):
            b[rng.randint(1, 6)] += 1
        for _ in range(rng.randint(1, 8)):
            b[rng.randint(19, 24)] -= 1
        boards.append(b)
        targets.append(bearoff_db.lookup_probs(b, True))
    return np.array(boards, np.int32), np.array(targets, np.float32)


@pytest.fixture(scope="module")
def scenarios():
    """Checker plays of random positions, every legal move ranked in
    generation order with growing errors."""
    rng = random.Random(11)
    s = tc.ScenarioSet()
    for b in random_positions(40, seed=99):
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        moves = tc.possible_moves(b, d1, d2)
        if len(moves) > 1:
            s.add(b, d1, d2, [tc.flip_board(m) for m in moves], [0.01 * k for k in range(len(moves))])
    assert len(s) > 20
    return s


def squared_error(net, boards, targets):
    """Mean over positions of the summed squared error of the five outputs,
    evaluated through a strategy rather than the training pass."""
    s = tc.NNStrategy(net)
    return float(np.mean([sum((p - t) ** 2 for p, t in zip(s.evaluate_board(list(b), list(b))["probs"], ts))
                          for b, ts in zip(boards, targets)]))


# --- learning ------------------------------------------------------------------


def test_learns_bearoff_probabilities(bearoff, tmp_path, capfd):
    boards, targets = bearoff
    path = str(tmp_path / "w")
    r = tc.supervised_train(boards, targets, n_hidden=16, alpha=0.3, epochs=8, seed=3, save_path=path)
    rows = epoch_lines(capfd.readouterr().out)
    assert [e for e, _, _ in rows] == list(range(8))
    losses = [loss for _, loss, _ in rows]
    assert all(b < a for a, b in zip(losses, losses[1:])), losses
    # Without a benchmark: score -1 on every line, no best file, nor its path.
    assert {score for _, _, score in rows} == {-1.0}
    assert list(r) == RESULT_KEYS[:4]
    assert r["best_score"] == 1e9 and r["epochs"] == 8 and r["total_seconds"] >= 0
    assert r["weights_path"] == path
    assert not os.path.exists(path + ".best")

    trained = tc.NeuralNetwork(16, 196)
    assert trained.load_weights(path)
    before = squared_error(tc.NeuralNetwork(16, 196, 0.1, 3), boards, targets)
    after = squared_error(trained, boards, targets)
    assert after < 0.02 and after < before / 20, (before, after)


def test_exact_database_labels_of_any_bear_off_train(bearoff_db, tmp_path, capfd):
    # Up to fifteen checkers a side, one side often nearly home: the labels
    # reach 0 and 1 exactly, and no further (the database's rounding past a
    # bound once made the trainer refuse them as no probabilities).
    boards = np.array(random_bearoffs(3000, 29), np.int32)
    targets = np.array([bearoff_db.lookup_probs(b, True) for b in boards.tolist()], np.float32)
    r = tc.supervised_train(boards, targets, n_hidden=8, epochs=1, seed=3, save_path=str(tmp_path / "w"))
    assert r["epochs"] == 1 and [e for e, _, _ in epoch_lines(capfd.readouterr().out)] == [0]
    assert targets.min() == 0 and targets.max() == 1


@pytest.mark.parametrize("n_inputs", [196, 244])
def test_zero_rate_keeps_the_seeded_network_and_prints_its_error(bearoff, tmp_path, capfd, n_inputs):
    boards, targets = bearoff
    boards, targets = boards[:60], targets[:60]
    path = str(tmp_path / "w")
    tc.supervised_train(boards, targets, n_hidden=5, n_inputs=n_inputs, alpha=0.0, epochs=2, seed=8,
                        save_path=path)
    initial = tc.NeuralNetwork(5, n_inputs, 0.1, 8)
    initial.save_weights(str(tmp_path / "initial"))
    assert read(path) == read(tmp_path / "initial")
    rows = epoch_lines(capfd.readouterr().out)
    expected = squared_error(initial, boards, targets)
    assert [loss for _, loss, _ in rows] == [pytest.approx(expected, abs=2e-5)] * 2


def test_same_seed_same_bytes_and_batch_size_changes_nothing(bearoff, tmp_path, capfd):
    boards, targets = bearoff

    def train(name, **kw):
        args = dict(n_hidden=6, alpha=0.2, epochs=3, seed=21, save_path=str(tmp_path / name))
        args.update(kw)
        tc.supervised_train(boards, targets, **args)
        return read(tmp_path / name)

    first = train("a")
    assert train("b") == first
    assert train("c", batch_size=7) == first
    assert train("d", batch_size=100000) == first
    assert train("e", seed=22) != first
    capfd.readouterr()


def test_resuming_from_a_saved_file(bearoff, tmp_path, capfd):
    boards, targets = bearoff
    start = str(tmp_path / "start")
    tc.supervised_train(boards, targets, n_hidden=6, alpha=0.2, epochs=2, save_path=start)
    again = str(tmp_path / "again")
    tc.supervised_train(boards, targets, weights_path=start, n_hidden=6, alpha=0.0, epochs=1, save_path=again)
    assert read(again) == read(start)
    with pytest.raises(RuntimeError) as info:
        tc.supervised_train(boards, targets, weights_path=start, n_hidden=7, epochs=1)
    assert_error(info, f"Failed to load weights: {start}", [
        "the file is made for other sizes: 6 hidden units and 196 inputs, where 7 hidden units and 196 inputs were "
        "given"])
    capfd.readouterr()


def test_arrays_in_any_memory_order_read_as_their_values(bearoff, tmp_path, capfd):
    boards, targets = bearoff
    boards, targets = boards[:80], targets[:80]
    ref = str(tmp_path / "ref")
    tc.supervised_train(boards, targets, n_hidden=4, epochs=2, save_path=ref)
    wide = np.zeros((80, 10), np.float32)
    wide[:, ::2] = targets
    for i, (b, t) in enumerate([
        (np.asfortranarray(boards), np.asfortranarray(targets)),
        (np.ascontiguousarray(boards.T).T, wide[:, ::2]),
        (boards.astype(np.int64).tolist(), targets.astype(np.float64)),
    ]):
        path = str(tmp_path / f"w{i}")
        tc.supervised_train(b, t, n_hidden=4, epochs=2, save_path=path)
        assert read(path) == read(ref), i
    capfd.readouterr()


# --- reporting, saving and scoring -----------------------------------------------


def test_reported_epochs_follow_the_interval(bearoff, tmp_path, capfd):
    boards, targets = bearoff
    boards, targets = boards[:10], targets[:10]
    sparse = str(tmp_path / "sparse")
    tc.supervised_train(boards, targets, n_hidden=2, epochs=25, print_interval=10, save_path=sparse)
    assert [e for e, _, _ in epoch_lines(capfd.readouterr().out)] == [0, 10, 20, 24]
    # The last epoch is always saved: the file matches a run that saves every epoch.
    every = str(tmp_path / "every")
    tc.supervised_train(boards, targets, n_hidden=2, epochs=25, save_path=every)
    assert read(sparse) == read(every)
    capfd.readouterr()


def test_best_weights_follow_the_benchmark(bearoff, scenarios, tmp_path, capfd):
    boards, targets = bearoff
    path = str(tmp_path / "w")
    r = tc.supervised_train(boards, targets, n_hidden=8, alpha=0.3, epochs=6, seed=4, save_path=path,
                            benchmark_scenarios=scenarios)
    scores = [score for _, _, score in epoch_lines(capfd.readouterr().out)]
    assert len(scores) == 6 and min(scores) >= 0
    assert round(r["best_score"], 2) == min(scores)
    # Scored apart, the best file earns exactly the best score.
    assert tc.score_benchmarks_nn(scenarios, path + ".best", 8, 196).score() == pytest.approx(r["best_score"])
    # Improvements on unreported epochs are saved too.
    quiet = str(tmp_path / "q")
    tc.supervised_train(boards, targets, n_hidden=8, alpha=0.3, epochs=6, seed=4, save_path=quiet,
                        print_interval=100, benchmark_scenarios=scenarios)
    assert [e for e, _, _ in epoch_lines(capfd.readouterr().out)] == [0, 5]
    assert read(quiet + ".best") == read(path + ".best")


def test_extended_inputs_train_with_a_benchmark(bearoff, scenarios, tmp_path, capfd):
    boards, targets = bearoff
    r = tc.supervised_train(boards[:50], targets[:50], n_hidden=4, n_inputs=244, epochs=2,
                            benchmark_scenarios=scenarios, save_path=str(tmp_path / "w"))
    assert 0 <= r["best_score"] < 1e9
    net = tc.NeuralNetwork(4, 244)
    assert net.load_weights(str(tmp_path / "w")) and net.load_weights(str(tmp_path / "w.best"))
    capfd.readouterr()


def test_zero_epochs_and_an_empty_benchmark_write_and_name_no_file(tmp_path, capfd):
    path = str(tmp_path / "w")
    r = tc.supervised_train(np.array([START] * 3), np.zeros((3, 5)), n_hidden=2, epochs=0, save_path=path,
                            benchmark_scenarios=tc.ScenarioSet())
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == []
    assert list(r) == RESULT_KEYS[:3]
    assert (r["best_score"], r["epochs"]) == (1e9, 0) and r["total_seconds"] < 1.0


# --- refusals --------------------------------------------------------------------

B3 = np.array([START] * 3, np.int32)
T3 = np.full((3, 5), 0.5, np.float32)
HALF = B3 + 0.5
NAN = B3.astype(np.float64)
NAN[1, 10] = np.nan
BIG = B3.copy()
BIG[1, 10] = 100001
BATCH_RULE = "boards must hold numbers between -100000 and 100000, got "


@pytest.mark.parametrize("kwargs, exc, message", [
    # Shapes first, in order, whatever else is wrong.
    # Their texts are fixed; the notes give the shapes.
    (dict(boards=B3[:, :25], targets=T3[:, :4], batch_size=0), RuntimeError,
     ("boards must be shape [N, 26]", ["got shape (3, 25)"])),
    (dict(boards=B3[0], targets=T3), RuntimeError, ("boards must be shape [N, 26]", ["got shape (26,)"])),
    (dict(targets=T3[:, :4], batch_size=0), RuntimeError, ("targets must be shape [N, 5]", ["got shape (3, 4)"])),
    (dict(targets=T3[:, :, None]), RuntimeError, ("targets must be shape [N, 5]", ["got shape (3, 5, 1)"])),
    (dict(boards=HALF, targets=T3[:2]), RuntimeError,
     ("boards and targets must have same number of rows", ["got 3 rows of boards and 2 of targets"])),
    # Then the board values, the paths and the settings, before the
    # starting weights are read.
    (dict(boards=NAN, batch_size=0), ValueError, BATCH_RULE + "nan"),
    (dict(boards=BIG, batch_size=0), ValueError, BATCH_RULE + "100001"),
    (dict(weights_path="w\0tail", batch_size=0), ValueError, "weights path must not contain a NUL character"),
    (dict(save_path=b"w\0tail"), ValueError, "save_path must not contain a NUL character"),
    (dict(batch_size=0, weights_path="/no/such/file"), ValueError, "batch_size must be at least 1, got 0"),
    (dict(batch_size=-4), ValueError, "batch_size must be at least 1, got -4"),
    (dict(print_interval=0), ValueError, "print_interval must not be 0"),
    (dict(n_inputs=195), ValueError, "n_inputs must be 196 or 244, got 195"),
    (dict(n_inputs=200), ValueError, "n_inputs must be 196 or 244, got 200"),
    # Nothing to learn from: no network is trained, no file written.
    (dict(boards=B3[:0], targets=T3[:0]), ValueError, "supervised training needs at least one sample, got none"),
    # The message, then the notes that say why.
    (dict(weights_path="/no/such/file"), RuntimeError, ("Failed to load weights: /no/such/file", ["no such file"])),
    (dict(n_hidden=0), ValueError, None),
    (dict(seed=-1), TypeError, None),
    (dict(benchmark_scenarios=[]), TypeError, None),
    (dict(boards="not boards"), TypeError, None),
])
def test_refusals_in_order(tmp_path, capfd, kwargs, exc, message):
    args = dict(boards=B3, targets=T3, n_hidden=2, epochs=1, save_path=str(tmp_path / "w"))
    args.update(kwargs)
    with pytest.raises(exc) as info:
        tc.supervised_train(**args)
    if message is not None:
        text, notes = message if isinstance(message, tuple) else (message, [])
        assert_error(info, text, notes)
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("kwargs, message", [
    (dict(alpha=float("nan")), "alpha must be a finite number"),
    (dict(alpha=float("inf")), "alpha must be a finite number"),
    (dict(alpha=1e39), "alpha must be a finite number"),  # infinite in single precision
    (dict(targets=np.where(np.arange(15).reshape(3, 5) == 7, np.nan, 0.5)),
     "targets must hold finite numbers, got nan in row 1"),
    (dict(targets=np.where(np.arange(15).reshape(3, 5) == 14, -np.inf, 0.5)),
     "targets must hold finite numbers, got -inf in row 2"),
    # An equity in the win column; a gammon rate above 1.
    (dict(targets=np.where(np.arange(15).reshape(3, 5) == 10, -0.25, 0.5)),
     "targets must hold probabilities between 0 and 1, got -0.25 in row 2, column 0"),
    (dict(targets=np.where(np.arange(15).reshape(3, 5) == 6, 1.0000001, 0.5).astype(np.float32)),
     "targets must hold probabilities between 0 and 1, got 1.0000001 in row 1, column 1"),
])
def test_non_finite_steps_and_targets_that_are_no_probabilities_are_refused_before_training(tmp_path, capfd, kwargs,
                                                                                             message):
    # Training on NaN would write a NaN-filled file that no load takes; on
    # targets beyond [0, 1], a network pulled past what its outputs can be.
    args = dict(boards=B3, targets=T3, n_hidden=2, epochs=2, save_path=str(tmp_path / "w"))
    args.update(kwargs)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        tc.supervised_train(**args)
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == []


def test_a_negative_epoch_count_reports_what_was_done(tmp_path, capfd):
    r = tc.supervised_train(B3, T3, n_hidden=2, epochs=-1, save_path=str(tmp_path / "w"))
    assert r["epochs"] == 0 and r["best_score"] == 1e9
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == []


def test_a_save_path_that_is_no_regular_file_keeps_what_it_is(tmp_path, capfd):
    # A pipe (like /dev/null, a device) is written as it is: a rename would
    # put a file in its place. A symbolic link stays a link; the file it
    # names is replaced.
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        tc.supervised_train(B3, T3, n_hidden=2, epochs=1, save_path=str(fifo))
        written = read_fifo(reader)
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    (tmp_path / "copy").write_bytes(written)
    assert tc.NeuralNetwork(2, 196).load_weights(str(tmp_path / "copy"))

    (tmp_path / "target").write_bytes(b"old")
    os.symlink("target", tmp_path / "link")
    tc.supervised_train(B3, T3, n_hidden=2, epochs=1, save_path=str(tmp_path / "link"))
    capfd.readouterr()
    assert os.readlink(tmp_path / "link") == "target"
    assert read(tmp_path / "target") == written
    assert sorted(os.listdir(tmp_path)) == ["copy", "link", "pipe", "target"]


@pytest.mark.process
def test_a_run_killed_while_saving_leaves_a_loadable_file(tmp_path, capfd):
    # Every epoch saves a network whose file takes longer to write than the
    # epoch takes to train, so that the kills fall mostly into saves. Each
    # save renames a new file into place, so a new inode under the name
    # shows that this round's child is saving before it is killed.
    path = str(tmp_path / "w")
    child = textwrap.dedent(f"""
        import numpy as np, tamrel_core as tc
        tc.supervised_train(np.array([{START}] * 2), np.full((2, 5), 0.5), n_hidden=300, n_inputs=244,
                            epochs=10**6, save_path={path!r})
    """)
    rng = random.Random(5)
    for _ in range(5):
        before = os.stat(path).st_ino if os.path.exists(path) else None
        p = subprocess.Popen([sys.executable, "-c", child], stdout=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60

            def saved():
                try:
                    return os.stat(path).st_ino != before
                except FileNotFoundError:
                    return False

            while not saved() and time.monotonic() < deadline:
                time.sleep(0.001)
            assert saved(), "the child never saved"
            time.sleep(0.03 + 0.05 * rng.random())
        finally:
            p.kill()
            p.wait()
        assert tc.NeuralNetwork(300, 244).load_weights(path)
    # A killed save leaves its own temporary file, under a name of its own;
    # the next run neither removes one nor leaves one of its own behind.
    left = sorted(set(os.listdir(tmp_path)) - {"w"})
    assert len(left) <= 5 and all(re.fullmatch(r"w\.[a-z0-9]{8}\.tmp", f) for f in left), left
    tc.supervised_train(B3, T3, n_hidden=300, n_inputs=244, epochs=1, save_path=path)
    capfd.readouterr()
    assert sorted(os.listdir(tmp_path)) == sorted(left + ["w"])


# The boards and targets are checked before the run lets the interpreter
# lock go (to read its starting weights, and for the epochs), so another
# thread may write into the caller's arrays after the checks. The run trains
# on what it checked: here another thread writes boards no game can have
# and NaN targets while the run reads its starting weights from a FIFO (the
# thread's open of the FIFO returns once the run has it open), or NaN
# targets between the first epoch and the second (the program's standard
# output is a pipe kept full, so the run stops in the write of its first
# epoch's line, and the system says which call a thread is in); then it lets
# the run go on.
WRITTEN_DURING_THE_RUN = textwrap.dedent("""
    import json, os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import numpy as np
    import tamrel_core as tc
    from random_play import random_positions

    models, when = sys.argv[3], sys.argv[4]
    boards = np.array(random_positions(64, seed=21), np.int32)
    targets = np.random.default_rng(21).random((64, 5), dtype=np.float32)
    settings = dict(n_hidden=4, epochs=3, alpha=0.1, seed=5)
    start = models + "/start"
    assert tc.NeuralNetwork(4, 196, 0.1, 9).save_weights(start)
    untouched = tc.supervised_train(boards, targets.copy(), weights_path=start, save_path=models + "/untouched",
                                    **settings)

    report = os.fdopen(os.dup(1), "w")
    reader, writer = os.pipe()
    if when == "between the first epoch and the second":
        os.set_blocking(writer, False)
        for size in (4096, 1):  # writes of up to 4096 bytes go whole or not at all
            try:
                while True:
                    os.write(writer, b"x" * size)
            except BlockingIOError:
                pass
        os.set_blocking(writer, True)
    os.dup2(writer, 1)
    fifo = models + "/fifo"
    os.mkfifo(fifo)
    calls = f"/proc/self/task/{threading.main_thread().native_id}/syscall"

    def overwrite():
        with open(fifo, "wb") as f:
            if when == "while the starting weights are read":
                boards[:] = 2**31 - 1
                targets[:] = np.nan
            f.write(open(start, "rb").read())
        if when == "between the first epoch and the second":
            deadline = time.monotonic() + 30
            while not open(calls).read().startswith("1 0x1 "):  # write(1, ...): the first epoch's line
                if time.monotonic() > deadline:
                    break  # the run is stuck elsewhere: let it end, with its arrays untouched
                time.sleep(0.001)
            else:
                targets[:] = np.nan
        while True:
            os.read(reader, 1 << 16)

    threading.Thread(target=overwrite, daemon=True).start()
    touched = tc.supervised_train(boards, targets, weights_path=fifo, save_path=models + "/touched", **settings)
    print(json.dumps(dict(untouched=untouched, touched=touched, overwritten=bool(np.isnan(targets).all()))),
          file=report, flush=True)
""")


@pytest.mark.process
@pytest.mark.parametrize("when", ["while the starting weights are read", "between the first epoch and the second"])
def test_the_run_trains_on_the_boards_and_targets_it_checked(tmp_path, when):
    r = subprocess.run([sys.executable, "-c", WRITTEN_DURING_THE_RUN, module_dir(),
                        os.path.dirname(os.path.abspath(__file__)), str(tmp_path), when], capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    got = json.loads(r.stdout.splitlines()[-1])
    assert got["overwritten"], got
    assert got["touched"]["weights_path"] == str(tmp_path / "touched"), got
    # What a success names loads, and is the network of the untouched run.
    assert tc.NeuralNetwork(4, 196).load_weights(got["touched"]["weights_path"])
    assert read(tmp_path / "touched") == read(tmp_path / "untouched")


# Save paths that no save could write (made so by a directory taken.best in
# tmp, by names too long, by a directory that refuses new files): the path
# given, the file refused, the note that says why, and whether the run is
# given a benchmark (the only way to a best file).
TOO_LONG = "it cannot be looked up: " + os.strerror(errno.ENAMETOOLONG)
UNSAVABLE = [
    ("missing_dir/w", "missing_dir/w", "its directory {tmp}/missing_dir does not exist", False),
    ("", "", "it is a directory", False),  # the directory itself
    ("taken", "taken.best", "it is a directory", True),  # the best file, written only with a benchmark
    ("w" * 300, "w" * 300, TOO_LONG, False),
    ("w" * 252, "w" * 252 + ".best", TOO_LONG, True),  # the save path fits, its best twin does not
    ("/sys/kernel/w", "/sys/kernel/w", "a new file cannot be created in /sys/kernel: " + os.strerror(errno.EACCES),
     False),
]
UNSAVABLE_IDS = ["a missing directory", "the directory", "a best file that is a directory", "a long name",
                 "a long best name", "a directory that refuses new files"]


@pytest.mark.parametrize("save, refused, note, judged", UNSAVABLE, ids=UNSAVABLE_IDS)
def test_a_save_path_no_save_could_write_is_refused_before_the_first_epoch(tmp_path, capfd, scenarios, save,
                                                                           refused, note, judged):
    # Saved only after an epoch, it would cost that epoch's work: refused at
    # once, with the failed save's own error and the reason in a note.
    (tmp_path / "taken.best").mkdir()
    path, refused = (str(tmp_path / p) if p else str(tmp_path) for p in (save, refused))
    with pytest.raises(RuntimeError) as info:
        tc.supervised_train(B3, T3, n_hidden=2, epochs=5, save_path=path,
                            benchmark_scenarios=scenarios if judged else None)
    assert str(info.value) == f"Failed to save weights: {refused}"
    assert info.value.__notes__ == [note.format(tmp=tmp_path)]
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == ["taken.best"]


@pytest.mark.parametrize("save, refused, note, judged", UNSAVABLE, ids=UNSAVABLE_IDS)
def test_the_starting_weights_load_before_the_save_path_is_checked(tmp_path, tmp_path_factory, capfd, scenarios,
                                                                   save, refused, note, judged):
    # Starting weights that do not load are what the call reports, also
    # when no save could write its save path; once they load, the path is
    # still refused before the first epoch.
    (tmp_path / "taken.best").mkdir()
    path, refused = (str(tmp_path / p) if p else str(tmp_path) for p in (save, refused))
    start = str(tmp_path_factory.mktemp("start") / "w")

    def train():
        with pytest.raises(RuntimeError) as info:
            tc.supervised_train(B3, T3, weights_path=start, n_hidden=2, epochs=5, save_path=path,
                                benchmark_scenarios=scenarios if judged else None)
        return info

    assert_error(train(), f"Failed to load weights: {start}", ["no such file"])
    assert tc.NeuralNetwork(2, 196).save_weights(start)
    assert_error(train(), f"Failed to save weights: {refused}", [note.format(tmp=tmp_path)])
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == ["taken.best"]


@pytest.mark.parametrize("case", list(links_nowhere("d")))
def test_a_save_path_that_links_where_no_file_can_be_made_is_refused_before_the_first_epoch(case, tmp_path, capfd,
                                                                                            scenarios):
    # The save is tried as it will meet the path, through its links: the
    # save path itself, and with a benchmark its best twin.
    target, note = links_nowhere(tmp_path)[case]
    for link, save, judged in (("w", "w", None), ("v.best", "v", scenarios)):
        make_link(str(tmp_path / link), target)
        with pytest.raises(RuntimeError) as info:
            tc.supervised_train(B3, T3, n_hidden=2, epochs=5, save_path=str(tmp_path / save),
                                benchmark_scenarios=judged)
        assert_error(info, f"Failed to save weights: {tmp_path / link}", [note])
    assert capfd.readouterr().out == ""
    assert sorted(os.listdir(tmp_path)) == ["v.best", "w"]


def test_a_save_that_fails_all_the_same_ends_the_run(tmp_path, capfd):
    # What only the save can tell (here a pipe that no one reads) still ends
    # the run at the first save, never as a success with nothing saved, and
    # the system's reason comes with it. A pipe is given the run's network
    # once, after the last epoch: its save is the first.
    pipe = str(tmp_path / "pipe")
    os.mkfifo(pipe)
    with pytest.raises(RuntimeError) as info:
        tc.supervised_train(B3, T3, n_hidden=2, epochs=5, save_path=pipe)
    assert_error(info, f"Failed to save weights: {pipe}", [os.strerror(errno.ENXIO)])
    assert [e for e, _, _ in epoch_lines(capfd.readouterr().out)] == [0, 1, 2, 3, 4]
    # Nothing a save can write is refused: a device, and a path whose best
    # twin is a directory when no benchmark makes a best file.
    tc.supervised_train(B3, T3, n_hidden=2, epochs=1, save_path=os.devnull)
    (tmp_path / "w.best").mkdir()
    tc.supervised_train(B3, T3, n_hidden=2, epochs=1, save_path=str(tmp_path / "w"))
    assert [e for e, _, _ in epoch_lines(capfd.readouterr().out)] == [0, 0]
    assert tc.NeuralNetwork(2, 196).load_weights(str(tmp_path / "w"))


@pytest.mark.parametrize("file", ["save_path", "its best twin"])
def test_a_pipe_is_given_one_network_once(tmp_path, capfd, scenarios, file):
    # A pipe's reader takes what it is given as one stream: a network saved
    # at every reported epoch (or at every better score) would follow the
    # one before, and the reader would load the first. It is given one
    # network after the last epoch: the last epoch's, or the best one.
    # /dev/null and other devices are written as before.
    fifo = tmp_path / ("w" if file == "save_path" else "w.best")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    # A step size at which the score improves at epochs 0, 4 and 5.
    args = dict(n_hidden=2, epochs=10, print_interval=3, alpha=0.5, benchmark_scenarios=scenarios)
    try:
        piped = tc.supervised_train(B3, T3, save_path=str(tmp_path / "w"), **args)
        got = read_fifo(reader)
    finally:
        os.close(reader)
    (tmp_path / "regular").mkdir()
    regular = tc.supervised_train(B3, T3, save_path=str(tmp_path / "regular" / "w"), **args)
    assert got == read(tmp_path / "regular" / fifo.name)
    assert piped["best_score"] == regular["best_score"]
    out = capfd.readouterr().out
    assert len(epoch_lines(out)) == 8  # 0, 3, 6 and 9, twice
    # The premise of the best twin's case: a later epoch beats epoch 0, so
    # that a network per better score would have been written after the
    # first. (The result names no best epoch: the lines' scores, to two
    # places, tell it.)
    assert round(piped["best_score"], 2) < epoch_lines(out)[0][2]


@pytest.mark.parametrize("file", ["save_path", "its best twin"])
def test_a_socket_is_refused_before_the_first_epoch(tmp_path, capfd, scenarios, file):
    # No save can open a socket: a run would fail at its first save.
    import socket
    path = tmp_path / ("w" if file == "save_path" else "w.best")
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))
        with pytest.raises(RuntimeError) as info:
            tc.supervised_train(B3, T3, n_hidden=2, epochs=5, save_path=str(tmp_path / "w"),
                                benchmark_scenarios=scenarios)
    assert_error(info, f"Failed to save weights: {path}", ["it is a socket"])
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == [path.name]


def test_a_save_path_and_its_best_twin_at_one_file_are_refused_before_the_first_epoch(tmp_path, capfd, scenarios):
    # Each best network would be written over the last epoch's, and back.
    (tmp_path / "w").write_bytes(b"old")
    os.symlink("w", tmp_path / "w.best")
    with pytest.raises(RuntimeError) as info:
        tc.supervised_train(B3, T3, n_hidden=2, epochs=5, save_path=str(tmp_path / "w"),
                            benchmark_scenarios=scenarios)
    assert_error(info, f"Failed to save weights: {tmp_path / 'w.best'}", [f"it is the same file as {tmp_path / 'w'}"])
    assert capfd.readouterr().out == ""
    assert read(tmp_path / "w") == b"old"


# --- GPU entry points ------------------------------------------------------------


def test_cuda_is_never_available():
    assert tc.cuda_available() is False
    assert tc.cuda_available.__doc__.endswith("Check if CUDA GPU is available\n")


def test_cuda_train_encodes_prints_and_trains_nothing(tmp_path, capfd):
    boards = np.array(random_positions(1000, seed=5), np.int32)
    r = tc.cuda_supervised_train(boards, np.zeros((1000, 5)), weights_path=str(tmp_path / "never_read"),
                                 save_path=str(tmp_path / "never_written"))
    assert capfd.readouterr().out == (
        "Pre-encoded 1000 positions (196 inputs each)  hidden=120  alpha=1  batch=4096  seed=42\n")
    assert list(r.items()) == list(GPU_RESULT.items())
    assert os.listdir(tmp_path) == []

    r = tc.cuda_supervised_train(boards[:3], np.zeros((3, 5)), n_inputs=244, n_hidden=7, alpha=0.25, batch_size=9,
                                 seed=4000000000, label="run 1", sample_weights=[1, 2, 3],
                                 benchmark_scenarios=tc.ScenarioSet(), save_path=str(tmp_path / "w"))
    assert capfd.readouterr().out == (
        "Pre-encoded 3 positions (244 inputs each)  hidden=7  alpha=0.25  batch=9  seed=4000000000"
        "  [run 1]  (sample weights enabled)\n")
    assert r == GPU_RESULT
    assert os.listdir(tmp_path) == []


def test_cuda_preencoded_prints_nothing_and_trains_nothing(tmp_path, capfd):
    inputs = tc.encode_boards_batch(np.array([START] * 4, np.int32), 196)
    r = tc.cuda_supervised_train_preencoded(inputs, np.zeros((4, 5)), label="ignored",
                                            save_path=str(tmp_path / "w"), sample_weights=np.ones(4))
    assert list(r.items()) == list(GPU_RESULT.items())
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("call, kwargs, exc, message", [
    # The shape checks shared with supervised_train, with their notes.
    ("boards", dict(boards=B3[:, :25], targets=T3[:, :4]), RuntimeError,
     "boards must be shape [N, 26]\ngot shape (3, 25)"),
    ("boards", dict(targets=T3[:, :4]), RuntimeError, "targets must be shape [N, 5]\ngot shape (3, 4)"),
    ("boards", dict(targets=T3[:2]), RuntimeError,
     "boards and targets must have same number of rows\ngot 3 rows of boards and 2 of targets"),
    ("boards", dict(sample_weights=[1.0, 2.0]), RuntimeError, "sample_weights must be shape [N]"),
    ("boards", dict(sample_weights=np.ones((3, 1))), RuntimeError, "sample_weights must be shape [N]"),
    ("boards", dict(sample_weights="heavy"), ValueError, None),
    ("boards", dict(boards=NAN, sample_weights=[1.0]), ValueError, BATCH_RULE + "nan"),
    ("boards", dict(weights_path="w\0tail"), ValueError, "weights path must not contain a NUL character"),
    ("boards", dict(save_path="w\0tail", n_inputs=195), ValueError, "save_path must not contain a NUL character"),
    ("boards", dict(n_inputs=195), ValueError, "n_inputs must be at least 196, got 195"),
    ("boards", dict(seed=-1), TypeError, None),
    ("inputs", dict(inputs=np.zeros(196), targets=T3[:, :4]), RuntimeError, "inputs must be 2D array [N, n_inputs]"),
    ("inputs", dict(targets=T3[:, :4], n_inputs=244), RuntimeError, "targets must be shape [N, 5]"),
    ("inputs", dict(n_inputs=244, targets=T3[:2]), RuntimeError, "inputs dim 1 must match n_inputs"),
    ("inputs", dict(targets=T3[:2], sample_weights=[1.0]), RuntimeError, "inputs and targets must have same N"),
    ("inputs", dict(sample_weights=[1.0, 2.0], weights_path="w\0"), RuntimeError, "sample_weights must be shape [N]"),
    ("inputs", dict(weights_path=b"w\0tail"), ValueError, "weights path must not contain a NUL character"),
    ("inputs", dict(benchmark_scenarios=[]), TypeError, None),
])
def test_cuda_refusals_in_order(tmp_path, capfd, call, kwargs, exc, message):
    if call == "boards":
        fn, args = tc.cuda_supervised_train, dict(boards=B3, targets=T3)
    else:
        fn, args = tc.cuda_supervised_train_preencoded, dict(inputs=np.zeros((3, 196), np.float32), targets=T3)
    args["save_path"] = str(tmp_path / "w")
    args.update(kwargs)
    with pytest.raises(exc, match=None if message is None else f"^{re.escape(message)}$"):
        fn(**args)
    assert capfd.readouterr().out == ""
    assert os.listdir(tmp_path) == []
