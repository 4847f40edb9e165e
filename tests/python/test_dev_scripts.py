"""The developer build script prepares a fresh machine the way the test
script does: it installs the test dependencies (GoogleTest) before CMake
configures the tree that builds the C++ tests. Run here with stand-ins for
the installer and for CMake that only record their calls, and for Python
and Ninja that answer as a prepared machine does, so that nothing is
installed or built. The fuzz scripts' help quotes the module's messages as
the module writes them, the fuzz kit's page has a group for its every case,
and no two of its programs take one name. The scripts behind the guide's
figures run, at small sizes."""
import ast
import os
import re
import shutil
import stat
import subprocess
import sys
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


def script_tree(tmp_path, script):
    """A copy of one of the scripts in a tree of its own, whose installer of
    the test dependencies only records its call: (the tree, the log of
    calls, an empty directory for stand-ins to put first on the PATH)."""
    tree = tmp_path / "tree"
    (tree / "scripts").mkdir(parents=True)
    shutil.copy(SCRIPTS / script, tree / "scripts" / script)
    log = tmp_path / "calls.log"
    stand_in(tree / "scripts" / "install_test_deps.sh", log)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    return tree, log, bin_dir


@pytest.mark.process
def test_dev_build_installs_the_test_dependencies_before_configuring(tmp_path):
    tree, log, bin_dir = script_tree(tmp_path, "dev_build.sh")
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


# A stand-in for a GoogleTest program: its tests, each "ok", "fail",
# "crash" or "skip", printed as gtest prints them, --gtest_brief=1 included
# (the failures' lines and the summary only).
GTEST_STAND_IN = r"""#!/bin/bash
brief=0
for a in "$@"; do [ "$a" = --gtest_brief=1 ] && brief=1; done
say() { [ $brief = 1 ] || echo "$1"; }
failed=0
skipped=0
echo "Running main() from gtest_main.cc"
say "[==========] Running {n} tests from 1 test suite."
for t in {tests}; do
  name=${t%:*}
  say "[ RUN      ] $name"
  case ${t#*:} in
    ok) say "[       OK ] $name (0 ms)" ;;
    fail) echo "test_pool.cpp:12: Failure"; echo "Expected equality of these values: 1 and 2"
          echo "[  FAILED  ] $name (1 ms)"; failed=1 ;;
    crash) echo "half of the test's own output"; kill -SEGV $$ ;;
    skip) echo "test_files.cpp:7: Skipped"; echo "only root can give a file to another user"
          echo "[  SKIPPED ] $name (0 ms)"; skipped=$((skipped + 1)) ;;
  esac
done
echo "[==========] {n} tests from 1 test suite ran. (5 ms total)"
if [ $failed = 0 ]; then
  echo "[  PASSED  ] $(({n} - skipped)) tests."
  [ $skipped = 0 ] || echo "[  SKIPPED ] $skipped tests, listed below:"
  exit 0
fi
echo "[  FAILED  ] 1 test"
exit 1
"""

PASSING = [f"Many.Test{i}:ok" for i in range(200)]
# The second program as an ordinary user runs it: two tests need root.
SAVE_CALLS = PASSING[:28] + ["Files.GivenAway:skip", "Files.LinkGivenAway:skip"]


@pytest.mark.process
@pytest.mark.parametrize("case, cpp_tests", [
    ("passing", PASSING),
    ("a crash", PASSING[:50] + ["Pool.CrashesHere:crash"] + PASSING[50:]),
    ("a failure", PASSING[:50] + ["Pool.FailsHere:fail"] + PASSING[50:]),
])
def test_run_tests_names_the_cpp_test_that_failed_or_crashed_and_is_brief_when_all_pass(tmp_path, case, cpp_tests):
    # The whole test script, with stand-ins for the installer, for Python
    # (pip and pytest only record their calls) and for the two C++ programs.
    tree, log, bin_dir = script_tree(tmp_path, "run_tests.sh")
    stand_in(bin_dir / "python", log)
    programs = tree / "build" / "test" / "tests" / "cpp"
    programs.mkdir(parents=True)
    for name, tests in (("tamrel_cpp_tests", cpp_tests), ("tamrel_save_calls_tests", SAVE_CALLS)):
        path = programs / name
        path.write_text(GTEST_STAND_IN.replace("{n}", str(len(tests))).replace("{tests}", " ".join(tests)))
        path.chmod(path.stat().st_mode | stat.S_IXUSR)
    env = dict(os.environ, PATH=f"{bin_dir}{os.pathsep}{os.environ['PATH']}")
    run = subprocess.run(["bash", str(tree / "scripts" / "run_tests.sh"), "-x"], env=env, capture_output=True,
                         text=True, timeout=120)
    printed = run.stdout + run.stderr
    pytest_ran = any(c.startswith("python -m pytest") for c in log.read_text().splitlines())
    if case == "passing":
        assert (run.returncode, pytest_ran) == (0, True), printed
        # A line or so per program, not a line per test, and what was not
        # run counted beside what passed, with its reason.
        assert "[ RUN" not in printed and len(printed.splitlines()) <= 8, printed
        assert "200 tests" in run.stdout and "28 tests" in run.stdout, printed
        assert "[  SKIPPED ] 2 tests:\n    2: only root can give a file to another user" in run.stdout, printed
        assert run.stdout.count("SKIPPED") == 1, printed
        return
    # The script stops at the failing program, with its status, and says
    # which test failed, with that test's output.
    assert run.returncode != 0 and not pytest_ran, printed
    assert not (programs / "tamrel_save_calls_tests.log").exists()
    if case == "a crash":
        assert run.returncode == 128 + 11
        assert "killed by SIGSEGV" in run.stderr and "ended inside Pool.CrashesHere" in run.stderr, printed
        assert "half of the test's own output" in run.stderr
    else:
        assert "[  FAILED  ] Pool.FailsHere (1 ms)" in run.stderr and "Expected equality" in run.stderr, printed
    assert "Many.Test" not in run.stderr  # the tests that passed stay in the log
    assert "tamrel_cpp_tests.log" in run.stderr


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


def fuzzing_page_regexes():
    """The `--only` regular expressions of docs/FUZZING.md: the first cell
    of each row of its tables of groups, and those of its commands."""
    text = (ROOT / "docs" / "FUZZING.md").read_text()
    rows = re.findall(r"^\| `([^`]+)` \| \d+ \|", text, flags=re.M)
    commands = re.findall(r"--only '([^']+)'", text)
    return rows, sorted(set(rows + commands))


@pytest.mark.process
def test_the_fuzzing_page_puts_every_case_of_the_kit_in_one_group():
    # A new group of cases needs its row on the page: every label the kit
    # lists is run by exactly one of the page's regular expressions, and
    # each of them runs some case.
    rows, regexes = fuzzing_page_regexes()
    assert len(rows) > 40
    module_dir = Path(__import__("tamrel_core").__file__).parent
    listed = subprocess.run([sys.executable, str(SCRIPTS / "fuzz_api.py"), "--build", str(module_dir), "--list"],
                            capture_output=True, text=True, timeout=300, check=True).stdout.splitlines()
    assert len(listed) > 1000
    compiled = [re.compile(rx) for rx in regexes]
    runs = {label: [rx.pattern for rx in compiled if rx.search(label)] for label in set(listed)}
    assert sorted((label, rxs) for label, rxs in runs.items() if len(rxs) != 1)[:5] == []
    assert sorted(set(regexes) - {rx for rxs in runs.values() for rx in rxs}) == []


# --- The fuzz kit's names ---------------------------------------------------------

FUZZ_KIT = ("fuzz_api.py", "fuzz_edges.py")


def module_bindings(source):
    """The names a module binds at its top level (also inside a top-level
    if, try, with or loop; never inside a def or a class): name -> list of
    (line, whether an import binds it)."""
    found = {}

    def bind(name, line, imported=False):
        found.setdefault(name, []).append((line, imported))

    def targets(node):
        if isinstance(node, ast.Assign):
            return node.targets
        if isinstance(node, (ast.AnnAssign, ast.AugAssign, ast.For, ast.AsyncFor)):
            return [node.target]
        if isinstance(node, (ast.With, ast.AsyncWith)):
            return [item.optional_vars for item in node.items if item.optional_vars]
        return []

    def visit(statements):
        for node in statements:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                bind(node.name, node.lineno)
                continue
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                for alias in node.names:
                    bind(alias.asname or alias.name.split(".")[0], node.lineno, imported=True)
                continue
            for target in targets(node):
                for name in ast.walk(target):
                    if isinstance(name, ast.Name):
                        bind(name.id, node.lineno)
            for field in ("body", "orelse", "finalbody"):
                visit(getattr(node, field, []))
            for handler in getattr(node, "handlers", []):
                visit(handler.body)

    visit(ast.parse(source).body)
    return found


def imported_modules(source):
    """The modules a source imports, by name (`import m` or `from m import ...`)."""
    found = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            found |= {alias.name for alias in node.names}
        elif isinstance(node, ast.ImportFrom) and node.module:
            found.add(node.module)
    return found


def name_clashes(sources):
    """Module-level names that stand for two things among sources (file name
    -> text): a name a file binds twice, not by imports alone (a merge can
    leave two programs under one name, and the later silently wins), and a
    name that two files define where one imports the other."""
    bindings = {path: module_bindings(text) for path, text in sources.items()}
    clashes = []
    for path, names in bindings.items():
        for name, where in sorted(names.items()):
            if len(where) > 1 and not all(imported for _, imported in where):
                clashes.append(f"{path}: {name} bound at lines {', '.join(str(line) for line, _ in where)}")
    defined = {path: {n for n, where in names.items() if not all(imported for _, imported in where)}
               for path, names in bindings.items()}
    for path, text in sources.items():
        for other in sources:
            if other != path and Path(other).stem in imported_modules(text):
                for name in sorted(defined[path] & defined[other]):
                    clashes.append(f"{name} defined in {path} and in {other}, which it imports")
    return clashes


def test_no_two_programs_of_the_fuzz_kit_take_one_name():
    # Last round a merge left two programs under one name in one file, and
    # five cases ran the wrong one, without a word.
    assert name_clashes({name: (SCRIPTS / name).read_text() for name in FUZZ_KIT}) == []


@pytest.mark.parametrize("sources, clash", [
    ({"edges.py": "A_PROGRAM = PRELUDE + 'one'\nB = 1\nA_PROGRAM = PRELUDE + 'two'\n"},
     "edges.py: A_PROGRAM bound at lines 1, 3"),
    ({"edges.py": "if True:\n    def case():\n        pass\nelse:\n    case = None\n"}, "edges.py: case bound at lines 2, 5"),
    ({"edges.py": "from api import PROGRAM\nPROGRAM = ''\n"}, "edges.py: PROGRAM bound at lines 1, 2"),
    ({"api.py": "import edges\nFORK_PROGRAM = 'a'\n", "edges.py": "FORK_PROGRAM = 'b'\n"},
     "FORK_PROGRAM defined in api.py and in edges.py, which it imports"),
])
def test_the_name_check_finds_each_kind_of_clash(sources, clash):
    assert name_clashes(sources) == [clash]
    # The same names, each once and in one file, pass; so do repeated imports.
    assert name_clashes({"api.py": "import os\nimport edges\nimport os\nA_PROGRAM = 1\n",
                         "edges.py": "import os\nB_PROGRAM = 2\n"}) == []


# --- The scripts behind the guide's figures ----------------------------------------

# Each at a small size, with a line of what it prints when it measured: an
# API change that breaks one fails here, not when someone next measures.
GUIDE_FIGURES = [
    ("bearoff_exact.py", ["--checkers", "1", "--match-checkers", "1", "--plies", "2", "--scores", "2-2"],
     r"2 plies: \d+ of \d+ decisions missed"),
    ("raw_values.py", ["--positions", "100"], r"GamePlanStrategy\.evaluate_board\(b, pre_move\): [\d.]+% of 100 boards differ"),
    ("rollout_bearoff_error.py", ["--seeds", "2", "--trials", "35"],
     r"35 trials: spread of the means [\d.]+, reported std_error [\d.]+"),
    ("logistic_table.py", ["--points", "100", "--boards", "20"], r"committed single network .*: outputs off NumPy's"),
    ("contact_endings_exact.py", ["--checkers", "1", "--plies", "1", "--trials", "36", "--sample", "50"],
     r"one-ply formula on the exact chances, cube_x=0\.68: \d+ of \d+ decisions missed"),
    ("search_thread_memory.py", ["--threads", "1", "--per-thread", "2", "--clients", "1", "--connections", "1",
                                 "--requests", "1", "--pool", "1"],
     r"a fixed pool of 1 threads: [\d.]+ requests a second, peak [\d.]+ MB"),
    ("python_call_costs.py", ["--positions", "1", "--repeat", "1"], r"targets met: \d+ of \d+"),
]


def test_every_script_the_guide_quotes_is_run_here():
    quoted = set(re.findall(r"bench/(\w+\.py)", (ROOT / "docs" / "GUIDE.md").read_text()))
    assert quoted and quoted <= {script for script, _, _ in GUIDE_FIGURES}


@pytest.mark.process
@pytest.mark.parametrize("script, args, printed", GUIDE_FIGURES, ids=[s for s, _, _ in GUIDE_FIGURES])
def test_the_scripts_behind_the_guides_figures_run_at_a_small_size(script, args, printed):
    module_dir = str(Path(__import__("tamrel_core").__file__).parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir, os.environ.get("PYTHONPATH", "")]))
    if script == "python_call_costs.py":
        args = ["--build", module_dir, *args]
    run = subprocess.run([sys.executable, str(ROOT / "bench" / script), *args], env=env, cwd=ROOT,
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert re.search(printed, run.stdout), run.stdout
