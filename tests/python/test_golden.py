"""Golden results: a fixed workload over valid inputs must give exactly the
answers recorded in tests/data/golden_results.json, bit for bit. Any
restructuring or optimisation of the engine keeps this green; a change that
moves a single float shows up here with the path of what moved.

The workload runs in a fresh interpreter so that nothing an earlier test
left in the per-thread caches or the worker pool can reach it."""
import json
import math
import os
import subprocess
import sys

import pytest

import golden_workload

# The answers are recomputed in a process of their own.
pytestmark = pytest.mark.process

with open(golden_workload.GOLDEN_PATH) as f:
    GOLDEN = json.load(f)


@pytest.fixture(scope="module")
def recomputed(tmp_path_factory):
    out = tmp_path_factory.mktemp("golden") / "results.json"
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in sys.path if p])
    subprocess.run([sys.executable, os.path.join(here, "golden_workload.py"), "--out", str(out)], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)


def differences(expected, actual, path="", limit=12):
    """Paths where two JSON values differ (floats compared by exact value,
    NaN equal to NaN)."""
    found = []

    def walk(e, a, p):
        if len(found) >= limit:
            return
        if isinstance(e, dict) and isinstance(a, dict):
            for k in sorted(set(e) | set(a)):
                if k not in e or k not in a:
                    found.append(f"{p}/{k}: {'missing' if k not in a else 'unexpected'}")
                else:
                    walk(e[k], a[k], f"{p}/{k}")
        elif isinstance(e, list) and isinstance(a, list) and len(e) == len(a):
            for i, (x, y) in enumerate(zip(e, a)):
                walk(x, y, f"{p}[{i}]")
        elif isinstance(e, float) and isinstance(a, float) and math.isnan(e) and math.isnan(a):
            return
        elif type(e) is not type(a) or e != a:
            found.append(f"{p}: expected {e!r:.80}, got {a!r:.80}")

    walk(expected, actual, path)
    return found


@pytest.mark.parametrize("section", [name for name, _ in golden_workload.SECTIONS])
def test_golden_section(section, recomputed):
    assert section in GOLDEN, f"no recorded results for {section}"
    diff = differences(GOLDEN[section], recomputed.get(section))
    assert not diff, f"{section} changed:\n" + "\n".join(diff)
