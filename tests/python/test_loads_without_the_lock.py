"""Loading a weights file or a bearoff database lets other Python threads
run while the file is read: a read can block for as long as the file takes
to arrive (a slow disk, a network share, a pipe).

Each load reads from a named pipe whose writer (another process) opens it,
waits, and only then writes a valid file; a Python thread ticks meanwhile.
The loads run in a child process with a timeout, so that a load that kept
the interpreter lock fails the test (no ticks while it waited) rather than
hanging it."""
import json
import os
import subprocess
import sys

import pytest

import tamrel_core as tc
from savers import LOADERS

pytestmark = pytest.mark.process

# How long the writer waits before it writes.
WRITER_DELAY = 0.3

CHILD = r"""
import json, os, sys, tempfile, subprocess
import tamrel_core as tc
from lockcheck import ticks_during
from savers import LOADERS, loader_source, make_loader

DELAY = float(sys.argv[1])
WRITER = "import sys, time; f = open(sys.argv[1], 'wb'); time.sleep(float(sys.argv[3])); " \
         "f.write(open(sys.argv[2], 'rb').read()); f.close()"
d = tempfile.mkdtemp()

def ticks_while(name):
    # A pipe in place of the file: the load blocks until the writer writes.
    source, fifo = loader_source(name, d), os.path.join(d, "fifo")
    load = make_loader(name, d)(fifo)
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, fifo, source, str(DELAY)])
    result = []
    try:
        ticks, seconds = ticks_during(lambda: result.append(load()))
    finally:
        writer.wait()
        os.unlink(fifo)
    return {"ticks": len(ticks), "seconds": seconds, "ok": result[0] is not False}

print(json.dumps({name: ticks_while(name) for name in LOADERS}))
"""

@pytest.fixture(scope="module")
def ticks():
    env = dict(os.environ)
    # The module this process tests, and the tests' helpers (lockcheck).
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(tc.__file__)), os.path.dirname(os.path.abspath(__file__))] +
        [p for p in [env.get("PYTHONPATH")] if p])
    done = subprocess.run([sys.executable, "-c", CHILD, str(WRITER_DELAY)], capture_output=True, text=True, env=env,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


@pytest.mark.parametrize("name", LOADERS)
def test_other_threads_run_while_a_load_waits_for_its_file(ticks, name):
    result = ticks[name]
    assert result["ok"]
    assert result["seconds"] >= WRITER_DELAY  # it did wait for the writer
    # The ticking thread sleeps a millisecond between ticks: it ran during
    # the wait, not only at its ends (a load that keeps the lock leaves none
    # inside the margins of ticks_during).
    assert result["ticks"] > 20, result
