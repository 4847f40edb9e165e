import pytest

from recipes import run_recipe


@pytest.mark.slow
@pytest.mark.process
def test_example_runs():
    r = run_recipe("start_position.py")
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
