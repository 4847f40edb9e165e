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
place, but for the trainers, which refuse it before they train; saves to
one path from several writers each land whole. As root, a
save over another account's file leaves it that account's, group and mode
included. A save to a pipe no one reads answers at once, and a save to a
slow reader leaves other Python threads running. The savers are one table
(savers.py) that every test here runs over."""
import os
import stat
import subprocess
import sys

import pytest

import tamrel_core as tc
from savers import NAMES, make

# Every test here that saves runs over the one table of savers (savers.py):
# `saver` is each of them in this process; children get its name.
TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(params=NAMES)
def saver(request, bearoff_db, tmp_path_factory):
    return make(request.param, str(tmp_path_factory.mktemp("saver")), bearoff_db)


def beside(f, suffix):
    return str(f) + suffix


def read(f):
    with open(f, "rb") as g:
        return g.read()


def write(f, content):
    with open(f, "wb") as g:
        g.write(content)


def saved(saver, path):
    r = saver.save(path)
    assert r is not False and not isinstance(r, Exception), r


def test_a_save_replaces_the_old_file_in_one_step(saver, tmp_path):
    path = str(tmp_path / "target")
    files = saver.files(path)
    victim = tmp_path / "victim"
    victim.write_bytes(b"untouched")
    planted = {}
    for f in files:
        old = b"old " + os.path.basename(f).encode()
        write(f, old)
        os.chmod(f, 0o600)
        os.link(f, beside(f, ".old"))
        # A caller's own files where a save's temporary file might go.
        for suffix in (".tmp", ".tmp.1", ".0.tmp"):
            write(beside(f, suffix), b"caller's " + suffix.encode())
            planted[beside(f, suffix)] = b"caller's " + suffix.encode()
        os.symlink("victim", beside(f, ".tmp.link"))
    before = sorted(os.listdir(tmp_path))
    for _ in range(2):
        saved(saver, path)
        assert sorted(os.listdir(tmp_path)) == before
        for f in files:
            assert saver.holds_new(f), f
            assert read(beside(f, ".old")) == b"old " + os.path.basename(f).encode()
            assert stat.S_IMODE(os.stat(f).st_mode) == 0o600, f
        for f, content in planted.items():
            assert read(f) == content, f
        assert victim.read_bytes() == b"untouched"


NOBODY = 65534


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another account needs root")
def test_a_save_by_root_keeps_the_owner_group_and_mode(saver, tmp_path):
    # Root saving over another account's private file: the file stays that
    # account's, readable by its group and no one else.
    path = str(tmp_path / "target")
    files = saver.files(path)
    for f in files:
        write(f, b"old")
        os.chown(f, NOBODY, NOBODY)
        os.chmod(f, 0o640)
    saved(saver, path)
    for f in files:
        st = os.stat(f)
        assert saver.holds_new(f), f
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, 0o640), f


def test_an_empty_path_is_refused_before_anything_is_touched(saver, tmp_path, monkeypatch):
    if saver.empty_path == "names files":
        pytest.skip("the path only names a model, and an empty name names files too (.weights)")
    monkeypatch.chdir(tmp_path)
    (tmp_path / ".tmp").write_bytes(b"caller's")
    r = saver.save("")
    if saver.empty_path == "refused":
        assert saver.failed("", r), r
    else:  # no file: the run goes on and saves nothing
        assert not isinstance(r, Exception), r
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
# does to any user. The module, the saver and what it reads are made
# before, from wherever the parent found them.
REFUSING_DIRECTORY = r"""
import os, shutil, sys, tempfile
sys.path.insert(0, sys.argv[1])
sys.path.insert(0, sys.argv[2])
import tamrel_core as tc
from savers import make
name, db_file = sys.argv[3], sys.argv[4]
db = tc.BearoffDB()
assert db.load(db_file)
work = tempfile.mkdtemp()
saver = make(name, work, db)
if os.geteuid() == 0:
    # What the saver reads becomes the ordinary user's, who removes it.
    for f in [work] + [os.path.join(work, f) for f in os.listdir(work)]:
        os.chown(f, 65534, 65534)
    os.setgid(65534)
    os.setuid(65534)
d = tempfile.mkdtemp()
try:
    path = os.path.join(d, "t")
    for f in saver.files(path):
        open(f, "wb").close()
    os.chmod(d, 0o555)
    open_refused = False
    try:
        open(os.path.join(d, "new"), "wb")
    except PermissionError:
        open_refused = True
    assert open_refused, "the directory takes new files"
    listing = sorted(os.listdir(d))
    r = saver.save(path)
    if saver.keeps_whole:
        # A checkpoint written in place would be lost to the first save
        # that failed part-way: refused before the run, the file untouched.
        main = saver.files(path)[0]
        assert saver.failed(path, r) and str(r) == "Failed to save weights: " + main, r
        assert r.__notes__ == ["its directory " + d + " refuses new files, so a failed save would destroy the "
                               "last checkpoint"], r.__notes__
        assert all(os.path.getsize(f) == 0 for f in saver.files(path))
    else:
        assert r is not False and not isinstance(r, Exception), r
        for f in saver.files(path):
            assert saver.holds_new(f), f
    assert sorted(os.listdir(d)) == listing
    # A file the directory does not hold yet cannot be made; the save says
    # so (a training run before its first game).
    new = os.path.join(d, "new")
    r = saver.save(new)
    assert saver.failed(new, r), r
    assert sorted(os.listdir(d)) == listing
    print("ok")
finally:
    os.chmod(d, 0o755)
    shutil.rmtree(d)
    shutil.rmtree(work)
"""


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.process
def test_a_directory_that_refuses_new_files_gets_its_files_written_in_place_but_a_trainers(name, bearoff_db_file):
    r = subprocess.run([sys.executable, "-c", REFUSING_DIRECTORY, os.path.dirname(os.path.abspath(tc.__file__)),
                        TESTS, name, str(bearoff_db_file)], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr[-3000:]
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


@pytest.mark.process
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
# First a pipe no one reads, as the saver's main file: the save answers at
# once. Then, for the savers that write without the interpreter lock, a pipe
# whose reader waits: it starts reading only once the save is writing (bytes
# wait in the pipe) and a ticking thread has ticked meanwhile, which it can
# only do while the save waits for room without the lock. Every main file
# here is larger than a pipe holds. The reader then gets the whole file.
PIPE_SAVE = r"""
import os, select, sys, threading, time
sys.path.insert(0, sys.argv[1])
import tamrel_core as tc
from savers import make
name, d, db_file = sys.argv[2], sys.argv[3], sys.argv[4]
ticks = 0


def tick():
    global ticks
    while True:
        ticks += 1
        time.sleep(0.001)


threading.Thread(target=tick, daemon=True).start()
db = tc.BearoffDB()
assert db.load(db_file)
saver = make(name, d, db)

alone = os.path.join(d, "alone")
os.mkfifo(saver.files(alone)[0])
before = ticks
r = saver.save(alone)
assert saver.failed(alone, r), r
while ticks < before + 5:  # the ticker still runs
    time.sleep(0.001)

if not saver.keeps_lock:
    whole = os.path.join(d, "whole")
    r = saver.save(whole)
    assert r is not False and not isinstance(r, Exception), r
    want = open(saver.files(whole)[0], "rb").read()
    slow = os.path.join(d, "slow")
    os.mkfifo(saver.files(slow)[0])
    fd = os.open(saver.files(slow)[0], os.O_RDONLY | os.O_NONBLOCK)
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
    r = saver.save(slow)
    assert r is not False and not isinstance(r, Exception), r
    reader.join()
    os.close(fd)
    assert len(want) > 1 << 16 and b"".join(got) == want, (len(want), len(b"".join(got)))
print("ok")
"""


# The child imports the tests' helpers as this process does.
TESTS_ON_PATH = os.pathsep.join(filter(None, [TESTS, os.environ.get("PYTHONPATH")]))


@pytest.mark.parametrize("saver", NAMES)
@pytest.mark.process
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
