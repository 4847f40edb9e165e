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
# standard streams. A environment that asks for unbuffered ones (as some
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
