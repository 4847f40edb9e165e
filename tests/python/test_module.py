import os
import subprocess
import sys
import textwrap

import pytest

import tamrel_core as tc


def test_import_has_docstring_and_exception():
    assert isinstance(tc.__doc__, str) and tc.__doc__
    assert issubclass(tc.RolloutCancelled, Exception)
    assert not issubclass(tc.RolloutCancelled, RuntimeError)
    assert tc.RolloutCancelled.__module__ == "tamrel_core"


@pytest.mark.process
def test_import_is_side_effect_free(tmp_path):
    # Import in a fresh interpreter: no NumPy, no threads, no files created.
    code = textwrap.dedent(
        """
        import os, sys, threading
        before = set(os.listdir('.'))
        import tamrel_core
        assert 'numpy' not in sys.modules, 'numpy imported'
        assert threading.active_count() == 1
        with open('/proc/self/status') as f:
            threads = [l for l in f if l.startswith('Threads:')][0].split()[1]
        assert threads == '1', threads
        assert set(os.listdir('.')) == before
        print('ok')
        """
    )
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(tc.__file__))] + [p for p in [env.get("PYTHONPATH")] if p]
    )
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True, env=env)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_reimport_returns_same_module():
    import importlib

    first = sys.modules.pop("tamrel_core")
    try:
        again = importlib.import_module("tamrel_core")
        assert again is first
    finally:
        sys.modules["tamrel_core"] = first


def test_reload_registers_nothing_again():
    import importlib

    before = dict(vars(tc))
    assert importlib.reload(tc) is tc
    after = vars(tc)
    assert list(after) == list(before)
    # Only the import machinery's own attributes (spec, loader, file) are renewed.
    assert all(after[k] is v for k, v in before.items() if not k.startswith("__"))
    assert after["__doc__"] == before["__doc__"]


def test_functions_without_argument_names_are_positional_only(start):
    with pytest.raises(TypeError):
        tc.flip_board(board=start)
    with pytest.raises(TypeError):
        tc.possible_moves(start, die1=3, die2=1)
    # Named ones accept keywords.
    assert tc.check_game_over(board=start) == 0
    assert tc.pip_counts(board=start) == (167, 167)
