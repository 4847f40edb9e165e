"""Golden results: a fixed workload over valid inputs must give exactly the
answers recorded in tests/data/ for this kind of processor, bit for bit. Any
restructuring or optimisation of the engine keeps this green; a change that
moves a single float shows up here with the path of what moved.

The workload runs in a fresh interpreter so that nothing an earlier test
left in the per-thread caches or the worker pool can reach it."""
import hashlib
import json
import math
import os
import struct
import subprocess
import sys

import pytest

import golden_workload

# The answers are recomputed in a process of their own.
pytestmark = pytest.mark.process

# The set recorded on this kind of processor (see golden_workload.py).
FINGERPRINT = golden_workload.reciprocal_fingerprint()
GOLDEN_PATH, OWN_SET = golden_workload.golden_path(FINGERPRINT)
GOLDEN = golden_workload.load(GOLDEN_PATH)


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
    where = f"compared with {os.path.relpath(GOLDEN_PATH, golden_workload.ROOT)}"
    if not OWN_SET:
        where += (f", the default set: no set is recorded for this processor's approximate reciprocal "
                  f"(fingerprint {FINGERPRINT}); if nothing but the processor differs from where the default "
                  f"was recorded, record this one with `python tests/python/golden_workload.py --write`")
    assert not diff, f"{section} changed ({where}):\n" + "\n".join(diff)


def test_the_fingerprint_tells_processors_apart_as_the_answers_do():
    # Stable run to run, and different from what an exact reciprocal would
    # give (a fingerprint that ignored the instruction would pass anything).
    if FINGERPRINT is None:
        pytest.skip("no x86-64 reciprocal to run here")
    assert golden_workload.reciprocal_fingerprint() == FINGERPRINT
    exact = hashlib.sha256()
    for i in range(1 << 13):
        x = struct.unpack("<f", struct.pack("<I", 0x3F800000 | (i << 10) | ((i * 0x9E3) & 0x3FF)))[0]
        exact.update(struct.pack("<f", 1.0 / x))
    assert exact.hexdigest()[:16] != FINGERPRINT
