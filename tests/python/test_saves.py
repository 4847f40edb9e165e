"""Every save of a weights file or a bearoff database writes a temporary
file beside the target and renames it over the name, so that the old file
stays whole until the new one is. For each saver, on every file it writes:
a second name (hard link) of the old file keeps the old bytes, a temporary
file a killed save left is gone, a link planted where the temporary file
goes is replaced and never written through, and the new file keeps the old
one's permissions (a private file stays private)."""
import os
import stat
from typing import Callable, NamedTuple

import numpy as np
import pytest

import tamrel_core as tc
from random_play import START

B3 = np.array([START] * 3, np.int32)
T3 = np.full((3, 5), 0.5, np.float32)


class Saver(NamedTuple):
    save: Callable          # save(path): writes the file(s) of `path`
    files: Callable         # files(path): the paths a save to `path` writes
    holds_new: Callable     # holds_new(file): the file holds what the save wrote


def ranked_plays():
    """Ranked checker plays of the opening rolls, so that a training run
    scores its networks and keeps the best one's file."""
    s = tc.ScenarioSet()
    for d1, d2 in ((3, 1), (6, 4), (5, 2)):
        moves = tc.possible_moves(START, d1, d2)
        s.add(START, d1, d2, [tc.flip_board(m) for m in moves], [0.01 * k for k in range(len(moves))])
    return s


@pytest.fixture(params=["save_weights", "BearoffDB.save", "supervised_train"])
def saver(request, capfd):
    if request.param == "save_weights":
        def save(path):
            assert tc.NeuralNetwork(5, 10).save_weights(str(path)) is True

        return Saver(save, lambda path: [path], lambda f: tc.NeuralNetwork(5, 10).load_weights(str(f)))
    if request.param == "BearoffDB.save":
        db = request.getfixturevalue("bearoff_db")
        want = request.getfixturevalue("bearoff_db_file").read_bytes()

        def save(path):
            assert db.save(str(path)) is True

        return Saver(save, lambda path: [path], lambda f: f.read_bytes() == want)
    plays = ranked_plays()

    def save(path):
        tc.supervised_train(B3, T3, n_hidden=2, epochs=1, save_path=str(path), benchmark_scenarios=plays)
        capfd.readouterr()

    # The weights of the last epoch and those of the best one.
    return Saver(save, lambda path: [path, path.with_name(path.name + ".best")],
                 lambda f: tc.NeuralNetwork(2, 196).load_weights(str(f)))


def beside(f, suffix):
    return f.with_name(f.name + suffix)


def test_a_save_replaces_the_old_file_in_one_step(saver, tmp_path):
    path = tmp_path / "target"
    files = saver.files(path)
    for f in files:
        f.write_bytes(b"old " + f.name.encode())
        os.chmod(f, 0o600)
        os.link(f, beside(f, ".old"))
        beside(f, ".tmp").write_bytes(b"left by a killed save")
    saver.save(path)
    names = sorted(n for f in files for n in (f.name, f.name + ".old"))
    assert sorted(os.listdir(tmp_path)) == names
    for f in files:
        assert saver.holds_new(f), f.name
        assert beside(f, ".old").read_bytes() == b"old " + f.name.encode()
        assert stat.S_IMODE(os.stat(f).st_mode) == 0o600, f.name

    # A link planted where the temporary file goes.
    victim = tmp_path / "victim"
    victim.write_bytes(b"untouched")
    for f in files:
        os.symlink("victim", beside(f, ".tmp"))
    saver.save(path)
    assert victim.read_bytes() == b"untouched"
    assert sorted(os.listdir(tmp_path)) == sorted(names + ["victim"])
    for f in files:
        assert saver.holds_new(f), f.name
        assert stat.S_IMODE(os.stat(f).st_mode) == 0o600, f.name
