"""Running the recipes of examples/ as a user runs them: a fresh process
that finds the module where this one did, from any directory."""
import importlib.util
import os
import subprocess
import sys

import tamrel_core as tc

EXAMPLES = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
NETWORKS = os.path.join(EXAMPLES, "networks")


def run_recipe(name, *args, cwd=None):
    """The finished process of `python examples/<name> args...`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [os.path.dirname(os.path.abspath(tc.__file__))] + [p for p in [env.get("PYTHONPATH")] if p]
    )
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, name), *args], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=300)


def load_recipe(name):
    """The recipe imported as a module (its main() does not run), for its
    helpers; no bytecode cache is written into examples/."""
    spec = importlib.util.spec_from_file_location(name[:-3], os.path.join(EXAMPLES, name))
    module = importlib.util.module_from_spec(spec)
    saved, sys.dont_write_bytecode = sys.dont_write_bytecode, True
    try:
        spec.loader.exec_module(module)
    finally:
        sys.dont_write_bytecode = saved
    return module
