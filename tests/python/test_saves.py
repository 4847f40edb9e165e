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
place; saves to one path from several writers each land whole. As root, a
save over another account's file leaves it that account's, group and mode
included. A save to a pipe no one reads answers at once, and a save to a
slow reader leaves other Python threads running."""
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


@pytest.fixture(params=["save_weights", "BearoffDB.save", "create_extended_from_tesauro", "supervised_train",
                        "td_train"])
def saver(request, capfd, tmp_path_factory):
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
    if request.param == "create_extended_from_tesauro":
        src = tmp_path_factory.mktemp("source") / "w196"
        assert tc.NeuralNetwork(5, 196).save_weights(str(src))

        def save(path):
            assert tc.create_extended_from_tesauro(str(src), str(path), 5) is True

        return Saver(save, lambda path: [path], lambda f: tc.NeuralNetwork(5, 244).load_weights(str(f)))
    if request.param == "td_train":
        def save(path):
            tc.td_train(n_games=0, n_hidden=2, benchmark_interval=1, model_name=path.name, models_dir=str(path.parent))
            capfd.readouterr()

        return Saver(save, lambda path: [beside(path, ".weights"), beside(path, ".history.csv")],
                     lambda f: (tc.NeuralNetwork(2, 196).load_weights(str(f)) if f.suffix == ".weights"
                                else f.read_text().startswith("game,contact_score,elapsed_seconds\n")))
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


NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another account needs root")
def test_a_save_by_root_keeps_the_owner_group_and_mode(saver, tmp_path):
    # Root saving over another account's private file: the file stays that
    # account's, readable by its group and no one else.
    path = tmp_path / "target"
    files = saver.files(path)
    for f in files:
        f.write_bytes(b"old")
        os.chown(f, NOBODY, NOBODY)
        os.chmod(f, 0o640)
    saver.save(path)
    for f in files:
        st = os.stat(f)
        assert saver.holds_new(f), f.name
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, 0o640), f.name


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


# A save to a pipe, run in a child of its own so that a save that freezes
# the interpreter fails the test (by the timeout) instead of hanging it.
# First a pipe no one reads: the save answers at once. Then, for the savers
# that write without the interpreter lock, a pipe whose reader waits: it
# starts reading only once the save is writing (bytes wait in the pipe) and
# a ticking thread has ticked meanwhile, which it can only do while the
# save waits for room without the lock. Every file here is larger than a
# pipe holds. The reader then gets the whole file.
PIPE_SAVE = r"""
import os, select, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import tamrel_core as tc
from random_play import START
saver, d, db_file = sys.argv[2], sys.argv[3], sys.argv[4]
ticks = 0


def tick():
    global ticks
    while True:
        ticks += 1
        time.sleep(0.001)


threading.Thread(target=tick, daemon=True).start()
src = os.path.join(d, "src.w")
assert tc.NeuralNetwork(120, 196).save_weights(src)
db = tc.BearoffDB()
assert db.load(db_file)
SAVES = {
    "save_weights": lambda p: tc.NeuralNetwork(120, 196).save_weights(p),
    "BearoffDB.save": lambda p: db.save(p),
    "create_extended_from_tesauro": lambda p: tc.create_extended_from_tesauro(src, p, 120),
    "supervised_train": lambda p: tc.supervised_train(np.array([START] * 3, np.int32),
                                                      np.full((3, 5), 0.5, np.float32), n_hidden=2, epochs=1,
                                                      save_path=p),
    # The one saver that keeps the interpreter lock for its whole run.
    "td_train": lambda p: tc.td_train(n_games=0, n_hidden=2, benchmark_interval=1,
                                      model_name=os.path.basename(p)[:-len(".weights")], models_dir=d),
}


def save(path):
    try:
        return SAVES[saver](path)
    except RuntimeError as e:
        return e


alone = os.path.join(d, "alone.weights")
os.mkfifo(alone)
before = ticks
r = save(alone)
if saver == "td_train":
    # A failed checkpoint does not stop a run; its history is written.
    assert open(os.path.join(d, "alone.history.csv")).readline().startswith("game,")
elif saver in ("create_extended_from_tesauro", "supervised_train"):
    assert isinstance(r, RuntimeError) and "Failed to save" in str(r), r
else:
    assert r is False, r
while ticks < before + 5:  # the ticker still runs
    time.sleep(0.001)

if saver in ("save_weights", "BearoffDB.save", "create_extended_from_tesauro"):
    whole = os.path.join(d, "whole")
    assert save(whole) is True
    want = open(whole, "rb").read()
    slow = os.path.join(d, "slow")
    os.mkfifo(slow)
    fd = os.open(slow, os.O_RDONLY | os.O_NONBLOCK)
    got = []

    def read_slowly():
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        while not poller.poll(10):
            pass
        start = ticks
        while ticks < start + 20:
            time.sleep(0.001)
        os.set_blocking(fd, True)
        while True:
            b = os.read(fd, 1 << 16)
            if not b:
                break
            got.append(b)

    reader = threading.Thread(target=read_slowly)
    reader.start()
    assert save(slow) is True
    reader.join()
    os.close(fd)
    assert len(want) > 1 << 16 and b"".join(got) == want, (len(want), len(b"".join(got)))
print("ok")
"""


# The child imports the tests' helpers as this process does.
TESTS_ON_PATH = os.pathsep.join(filter(None, [os.path.dirname(os.path.abspath(__file__)),
                                              os.environ.get("PYTHONPATH")]))


@pytest.mark.parametrize("saver", ["save_weights", "BearoffDB.save", "create_extended_from_tesauro",
                                   "supervised_train", "td_train"])
def test_a_save_to_a_pipe_never_freezes_other_threads(saver, tmp_path, bearoff_db_file):
    try:
        r = subprocess.run([sys.executable, "-c", PIPE_SAVE, os.path.dirname(os.path.abspath(tc.__file__)), saver,
                            str(tmp_path), str(bearoff_db_file)], capture_output=True, text=True, timeout=60,
                           env=dict(os.environ, PYTHONPATH=TESTS_ON_PATH))
    except subprocess.TimeoutExpired:
        r = None
    if r is None:
        pytest.fail(f"{saver}: the save to a pipe froze the interpreter", pytrace=False)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.splitlines()[-1] == "ok"
