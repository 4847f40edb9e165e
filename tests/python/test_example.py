import os
import subprocess
import sys

import tamrel_core as tc

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "start_position.py")


def test_example_runs():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(tc.__file__))] + [p for p in [env.get("PYTHONPATH")] if p]
    )
    r = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, env=env, timeout=120)
    assert r.returncode == 0, r.stderr
    assert "roll 3-1: 16 distinct plays" in r.stdout
    assert "(167, 167)" in r.stdout
