"""Every save of a file for a caller (weights, best weights, training
histories, bearoff databases) writes a temporary file of its own beside the
target and renames it over the name, so that the old file stays whole until
the new one is, and nothing else is touched. For each saver, on every file
it writes: a second name (hard link) of the old file keeps the old bytes,
files a caller keeps at names a temporary file might take (the classic
"<name>.tmp" among them, or a link there) are neither removed nor written,
no temporary file is left behind, and the new file keeps the old one's
permissions (a private file stays private). Saves that cannot replace the
file but may write it (a directory that refuses new files) write it in
place; saves to one path from several writers each land whole."""
import os
import stat
import subprocess
import sys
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
    victim = tmp_path / "victim"
    victim.write_bytes(b"untouched")
    planted = {}
    for f in files:
        f.write_bytes(b"old " + f.name.encode())
        os.chmod(f, 0o600)
        os.link(f, beside(f, ".old"))
        # A caller's own files where a save's temporary file might go.
        for suffix in (".tmp", ".tmp.1", ".0.tmp"):
            beside(f, suffix).write_bytes(b"caller's " + suffix.encode())
            planted[beside(f, suffix).name] = b"caller's " + suffix.encode()
        os.symlink("victim", beside(f, ".tmp.link"))
    before = sorted(os.listdir(tmp_path))
    for _ in range(2):
        saver.save(path)
        assert sorted(os.listdir(tmp_path)) == before
        for f in files:
            assert saver.holds_new(f), f.name
            assert beside(f, ".old").read_bytes() == b"old " + f.name.encode()
            assert stat.S_IMODE(os.stat(f).st_mode) == 0o600, f.name
        for name, content in planted.items():
            assert (tmp_path / name).read_bytes() == content, name
        assert victim.read_bytes() == b"untouched"


@pytest.mark.parametrize("save", [
    lambda path: tc.NeuralNetwork(5, 10).save_weights(path),
    lambda path: tc.BearoffDB().save(path),
], ids=["save_weights", "BearoffDB.save"])
def test_an_empty_path_is_refused_before_anything_is_touched(save, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".tmp").write_bytes(b"caller's")
    assert save("") is False
    assert os.listdir(tmp_path) == [".tmp"]
    assert (tmp_path / ".tmp").read_bytes() == b"caller's"


def test_td_training_files_touch_nothing_else(tmp_path, capfd):
    # The weights and the history of a TD trainer, saved at every checkpoint.
    for name in ("t.weights.tmp", "t.history.csv.tmp"):
        (tmp_path / name).write_bytes(b"caller's")
    tc.td_train(n_games=4, n_hidden=2, benchmark_interval=2, model_name="t", models_dir=str(tmp_path))
    capfd.readouterr()
    assert sorted(os.listdir(tmp_path)) == ["t.history.csv", "t.history.csv.tmp", "t.weights", "t.weights.tmp"]
    assert tc.NeuralNetwork(2, 196).load_weights(str(tmp_path / "t.weights"))
    assert (tmp_path / "t.history.csv").read_text().splitlines()[0] == "game,contact_score,elapsed_seconds"
    assert (tmp_path / "t.weights.tmp").read_bytes() == (tmp_path / "t.history.csv.tmp").read_bytes() == b"caller's"


# Run in a child of its own: as root it first becomes an ordinary user, so
# that a directory without write permission refuses new files to it as it
# does to any user. The module is imported before, from wherever the parent
# found it.
REFUSING_DIRECTORY = r"""
import os, sys, tempfile
sys.path.insert(0, sys.argv[1])
import tamrel_core as tc
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
d = tempfile.mkdtemp()
try:
    w, h, db = os.path.join(d, "t.weights"), os.path.join(d, "t.history.csv"), os.path.join(d, "b.db")
    for f in (w, h, db):
        open(f, "wb").close()
    os.chmod(d, 0o555)
    open_refused = False
    try:
        open(os.path.join(d, "new"), "wb")
    except PermissionError:
        open_refused = True
    assert open_refused, "the directory takes new files"
    assert tc.NeuralNetwork(5, 10).save_weights(w) is True
    assert tc.NeuralNetwork(5, 10).load_weights(w) is True
    # A file the directory does not hold yet cannot be made.
    assert tc.NeuralNetwork(5, 10).save_weights(os.path.join(d, "new")) is False
    r = tc.td_train(n_games=2, n_hidden=2, benchmark_interval=1, model_name="t", models_dir=d)
    assert tc.NeuralNetwork(2, 196).load_weights(w) is True
    assert open(h).readline() == "game,contact_score,elapsed_seconds" + chr(10)
    assert sorted(os.listdir(d)) == ["b.db", "t.history.csv", "t.weights"]
    print("ok")
finally:
    os.chmod(d, 0o755)
    for f in os.listdir(d):
        os.remove(os.path.join(d, f))
    os.rmdir(d)
"""


def test_a_directory_that_refuses_new_files_gets_its_files_written_in_place():
    r = subprocess.run([sys.executable, "-c", REFUSING_DIRECTORY, os.path.dirname(os.path.abspath(tc.__file__))],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "ok"


# Saves the network of its seed to one path again and again.
WRITER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import tamrel_core as tc
net = tc.NeuralNetwork(30, 196, 0.1, int(sys.argv[3]))
for _ in range(int(sys.argv[4])):
    assert net.save_weights(sys.argv[2]) is True
print("ok")
"""


def test_saves_from_two_writers_to_one_path_each_land_whole(tmp_path):
    # A reader only ever sees a whole file of one writer, and no save fails
    # because of the other.
    path = tmp_path / "shared.weights"
    module_dir = os.path.dirname(os.path.abspath(tc.__file__))
    wanted = set()
    for seed in (1, 2):
        tc.NeuralNetwork(30, 196, 0.1, seed).save_weights(str(path))
        wanted.add(path.read_bytes())
    writers = [subprocess.Popen([sys.executable, "-c", WRITER, module_dir, str(path), str(seed), "300"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for seed in (1, 2)]
    seen = 0
    while any(w.poll() is None for w in writers):
        assert path.read_bytes() in wanted
        seen += 1
    for w in writers:
        out, err = w.communicate(timeout=60)
        assert w.returncode == 0 and out.strip() == "ok", err
    assert seen > 0
    assert os.listdir(tmp_path) == ["shared.weights"]
