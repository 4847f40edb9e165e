"""The developer build script prepares a fresh machine the way the test
script does: it installs the test dependencies (GoogleTest) before CMake
configures the tree that builds the C++ tests. Run here with stand-ins for
the installer and for CMake that only record their calls, and for Python
and Ninja that answer as a prepared machine does, so that nothing is
installed or built. The fuzz scripts' help quotes the module's messages as
the module writes them."""
import ast
import os
import re
import shutil
import stat
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SCRIPTS = ROOT / "scripts"


def stand_in(path, log):
    path.write_text(f'#!/bin/sh\necho "{path.name} $*" >> "{log}"\n')
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


def present(path):
    path.write_text("#!/bin/sh\nexit 0\n")
    path.chmod(path.stat().st_mode | stat.S_IXUSR)


@pytest.mark.process
def test_dev_build_installs_the_test_dependencies_before_configuring(tmp_path):
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPTS / "dev_build.sh", tree / "scripts" / "dev_build.sh")
    log = tmp_path / "calls.log"
    stand_in(tree / "scripts" / "install_test_deps.sh", log)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    stand_in(bin_dir / "cmake", log)
    present(bin_dir / "python")
    present(bin_dir / "ninja")
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    subprocess.run(["bash", str(tree / "scripts" / "dev_build.sh"), "build/x"], check=True, env=env,
                   capture_output=True, timeout=120)
    calls = log.read_text().splitlines()
    assert [c.split()[0] for c in calls] == ["install_test_deps.sh", "cmake", "cmake"]
    assert calls[1].startswith("cmake -S . -B build/x -G Ninja") and "-DTAMREL_BUILD_TESTS=ON" in calls[1]
    assert calls[2].startswith("cmake --build build/x")


@pytest.mark.process
def test_tsan_python_preloads_the_runtime_into_the_interpreter_itself(tmp_path):
    """`python` on the PATH may be a shell wrapper (a pyenv shim) that a
    preloaded thread sanitizer crashes: the runtime goes to the executable
    the interpreter names, with the build first on the module path."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    (tree / "build" / "tsan").mkdir(parents=True)
    shutil.copy(SCRIPTS / "tsan_python.sh", tree / "scripts" / "tsan_python.sh")
    log = tmp_path / "calls.log"
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    real = tmp_path / "real-python"
    real.write_text(f'#!/bin/sh\necho "$LD_PRELOAD|$PYTHONPATH|$TSAN_OPTIONS|$*" >> "{log}"\n')
    real.chmod(real.stat().st_mode | stat.S_IXUSR)
    shim = bin_dir / "python"
    shim.write_text(f'#!/bin/sh\necho "{real}"\n')
    shim.chmod(shim.stat().st_mode | stat.S_IXUSR)
    gcc = bin_dir / "gcc"
    gcc.write_text('#!/bin/sh\necho /runtime/libtsan.so\n')
    gcc.chmod(gcc.stat().st_mode | stat.S_IXUSR)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}", TSAN_OPTIONS="verbosity=1")
    env.pop("LD_PRELOAD", None)
    env.pop("PYTHONPATH", None)
    subprocess.run(["bash", str(tree / "scripts" / "tsan_python.sh"), "-m", "pytest", "-q"], check=True, env=env,
                   capture_output=True, timeout=120)
    preload, path, options, args = log.read_text().strip().split("|")
    assert preload == "/runtime/libtsan.so"
    assert path == str((tree / "build" / "tsan").resolve())
    assert options.split() == ["die_after_fork=0", "verbosity=1"]
    assert args == "-m pytest -q"


def source_strings():
    """Every string literal of the engine and the bindings, adjacent
    literals joined as the compiler joins them."""
    literal = r'"(?:[^"\\\n]|\\.)*"'
    found = set()
    for path in [*(ROOT / "engine").rglob("*.[ch]*"), *(ROOT / "python").rglob("*.[ch]*")]:
        for run in re.findall(rf"{literal}(?:\s*{literal})*", path.read_text()):
            found.add("".join(piece[1:-1] for piece in re.findall(literal, run)))
    return found


@pytest.mark.parametrize("script", ["fuzz_api.py", "fuzz_edges.py"])
def test_fuzz_help_quotes_the_messages_the_module_raises(script):
    # A message quoted as an exception's, e.g. RuntimeError("..."), in the
    # help the script prints, is one the module can raise (line breaks of
    # the help aside).
    help_text = " ".join(ast.get_docstring(ast.parse((SCRIPTS / script).read_text())).split())
    quoted = re.findall(r'\w+(?:Error|Interrupt|Cancelled)\("([^"]+)"\)', help_text)
    assert quoted
    strings = source_strings()
    assert [q for q in quoted if not any(q in s for s in strings)] == []
