import os
import signal

import pytest

import tamrel_core as tc
from random_play import START, random_positions as play_random_positions

# A shell that starts the suite in the background (`scripts/run_tests.sh &`)
# hands it SIGINT ignored, and every program a test starts would inherit
# that and never see its Ctrl-C: with a handler here instead, they start
# with Python's own.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The programs a test starts run as a user's program would: with buffered
# standard streams. An environment that asks for unbuffered ones (as some
# sandboxes and CI images do) hid an exit that aborted the interpreter on
# sys.stderr's buffer lock.
os.environ.pop("PYTHONUNBUFFERED", None)


@pytest.fixture(scope="session")
def start():
    return list(START)


@pytest.fixture(scope="session")
def random_positions():
    return play_random_positions(2000, seed=1234)


@pytest.fixture(scope="session")
def bearoff_db():
    """A generated bearoff database; tests only read it."""
    d = tc.BearoffDB()
    d.generate()
    return d


@pytest.fixture(scope="session")
def bearoff_db_file(bearoff_db, tmp_path_factory):
    path = tmp_path_factory.mktemp("bearoff") / "bearoff.db"
    assert bearoff_db.save(str(path)) is True
    return path


# The bearoff database file's layout, for two_files: its header, then a
# 64-byte row per position, a 4-byte mean per position, and a 4-byte index
# of each position's gammon row.
BEAROFF_POSITIONS = 54264
BEAROFF_HEADER = 28


def swapped_positions(data, i, j):
    """The database file with positions i and j exchanged: their rows,
    means and gammon rows. Still a sound database, with other answers."""
    data = bytearray(data)
    n, header = BEAROFF_POSITIONS, BEAROFF_HEADER
    for start, width in ((header, 64), (header + 64 * n, 4), (header + 68 * n, 4)):
        a, b = start + width * i, start + width * j
        data[a:a + width], data[b:b + width] = data[b:b + width], data[a:a + width]
    return bytes(data)


@pytest.fixture(scope="session")
def two_files(bearoff_db_file, tmp_path_factory):
    """Two database files that answer apart (paths a, b; tests only read
    them): the generated one, and one with the positions of 15 checkers on
    the 1-point and on the 6-point exchanged."""
    d = tmp_path_factory.mktemp("reload")
    a, b = d / "a.db", d / "b.db"
    a.write_bytes(bearoff_db_file.read_bytes())
    all_on_one = tc.BearoffDB.position_index([15, 0, 0, 0, 0, 0])
    all_on_six = tc.BearoffDB.position_index([0, 0, 0, 0, 0, 15])
    b.write_bytes(swapped_positions(bearoff_db_file.read_bytes(), all_on_one, all_on_six))
    assert tc.BearoffDB().load(str(b))
    return str(a), str(b)
