"""The tests that depend on how many CPUs the process may run on (marked
cpu_count) run again in a pytest of their own whose CPU mask holds one CPU,
then two. Each reads the count as the module does (cpus.py), so they pass
under any mask (taskset, a container's CPU set, a batch job), not only under
the machine's."""
import os
import re
import subprocess
import sys

import pytest

import tamrel_core as tc
from cpus import available_cpus, first_cpus

pytestmark = pytest.mark.process

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
# Set in the narrowed run, which then never starts one of its own.
NARROWED = "TAMREL_TEST_NARROWED_RUN"


def cpu_count_files():
    """The test files that hold a cpu_count test: the narrowed run collects
    only these."""
    files = []
    for name in sorted(os.listdir(HERE)):
        if name.startswith("test_") and name.endswith(".py"):
            with open(os.path.join(HERE, name)) as f:
                if "pytest.mark.cpu_count" in f.read():
                    files.append(os.path.join(HERE, name))
    return files


@pytest.mark.skipif(NARROWED in os.environ, reason="already a narrowed run")
@pytest.mark.parametrize("n", [1, 2], ids=["one CPU", "two CPUs"])
def test_the_cpu_count_tests_pass_on_the_first_cpus_of_the_mask(n):
    if available_cpus() < n:
        pytest.skip(f"this process may run on {available_cpus()} CPU(s): no mask of {n} to narrow to")
    files = cpu_count_files()
    assert files, "no test is marked cpu_count"
    mask = first_cpus(n)
    # The module under test, wherever this run found it (the build tree or
    # the installed package), comes first on the narrowed run's path.
    module_dir = os.path.dirname(os.path.abspath(tc.__file__))
    env = dict(os.environ, **{NARROWED: "1"})
    env["PYTHONPATH"] = os.pathsep.join(p for p in (module_dir, os.environ.get("PYTHONPATH")) if p)
    try:
        r = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-m", "cpu_count",
                            "-rs", *files], cwd=ROOT, env=env, preexec_fn=lambda: os.sched_setaffinity(0, mask),
                           capture_output=True, text=True, timeout=600)
    except subprocess.TimeoutExpired:
        pytest.fail("the narrowed run was still running after 600 s")
    report = r.stdout + r.stderr
    assert r.returncode == 0, report
    summary = report.strip().splitlines()[-1]
    assert re.search(r"\b[1-9]\d* passed\b", summary), report
    assert not re.search(r"failed|error", summary), report
