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

pytestmark = pytest.mark.process

# How long the writer waits before it writes.
WRITER_DELAY = 0.3

CHILD = r"""
import json, os, sys, tempfile, subprocess
import numpy as np
import tamrel_core as tc
from lockcheck import ticks_during

DELAY = float(sys.argv[1])
WRITER = "import sys, time; f = open(sys.argv[1], 'wb'); time.sleep(float(sys.argv[3])); " \
         "f.write(open(sys.argv[2], 'rb').read()); f.close()"
d = tempfile.mkdtemp()
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]

def net(name, n_hidden, n_inputs):
    path = os.path.join(d, name)
    assert tc.NeuralNetwork(n_hidden, n_inputs, 0.3, 1).save_weights(path)
    return path

single = net("single.w", 8, 196)
plans = [net(f"plan{i}.w", 3, 196 if i == 0 else 244) for i in range(5)]
db_file = os.path.join(d, "bearoff.db")
db = tc.BearoffDB()
db.generate()
assert db.save(db_file)

def ticks_while(load, source):
    # A pipe in place of the file: the load blocks until the writer writes.
    fifo = os.path.join(d, "fifo")
    os.mkfifo(fifo)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, fifo, source, str(DELAY)])
    result = []
    try:
        ticks, seconds = ticks_during(lambda: result.append(load(fifo)))
    finally:
        writer.wait()
        os.unlink(fifo)
    return {"ticks": len(ticks), "seconds": seconds, "ok": result[0] is not False}

loads = {
    "NeuralNetwork.load_weights": (lambda p: tc.NeuralNetwork(8, 196).load_weights(p), single),
    "NNStrategy": (lambda p: tc.NNStrategy(p, 8, 196), single),
    "create_multipy_nn": (lambda p: tc.create_multipy_nn(p, 8, 196, n_plies=1), single),
    "GamePlanStrategy": (lambda p: tc.GamePlanStrategy(p, *plans[1:], 3, 3, 3, 3, 3), plans[0]),
    "cube_decision_nply": (lambda p: tc.cube_decision_nply(START, 1, tc.CubeOwner.CENTERED, 1, p, *plans[1:],
                                                           3, 3, 3, 3, 3), plans[0]),
    "create_extended_from_tesauro": (lambda p: tc.create_extended_from_tesauro(p, os.path.join(d, "wide.w"), 8),
                                     single),
    "supervised_train": (lambda p: tc.supervised_train(np.array([START]), np.full((1, 5), 0.5), weights_path=p,
                                                       n_hidden=8, epochs=0), single),
    "BearoffDB.load": (lambda p: tc.BearoffDB().load(p), db_file),
}
print(json.dumps({name: ticks_while(load, source) for name, (load, source) in loads.items()}))
"""

LOADS = ["NeuralNetwork.load_weights", "NNStrategy", "create_multipy_nn", "GamePlanStrategy", "cube_decision_nply",
         "create_extended_from_tesauro", "supervised_train", "BearoffDB.load"]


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


@pytest.mark.parametrize("name", LOADS)
def test_other_threads_run_while_a_load_waits_for_its_file(ticks, name):
    result = ticks[name]
    assert result["ok"]
    assert result["seconds"] >= WRITER_DELAY  # it did wait for the writer
    # The ticking thread sleeps a millisecond between ticks: it ran during
    # the wait, not only at its ends (a load that keeps the lock leaves none
    # inside the margins of ticks_during).
    assert result["ticks"] > 20, result
