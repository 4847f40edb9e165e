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
    # The committed networks play the standard opening moves (each with a
    # wide margin over the next play) and double the blitz.
    lines = r.stdout.splitlines()
    for opening in ("3-1: 8/5 6/5 ", "4-2: 8/4 6/4 ", "6-1: 13/7 8/7 "):
        row = next(line for line in lines if line.strip().startswith(opening.split(":")[0] + ":"))
        single, plans = (part.strip() for part in row.split(":", 1)[1].split("|"))
        assert single == plans == opening.split(":")[1].strip(), row
    blitz = next(line for line in lines if "blitz" in line)
    assert "double /" in blitz and "no double" not in blitz, blitz
