"""The edges of the process: a child forked while work runs, a CPU mask,
a subinterpreter, the one way the module releases the interpreter lock and
the two places where it takes it, the one wait helper, the one way the
engine calls the caller's code (inside a callback scope), and the one way
the module runs it (run_caller_code).
Each program runs in a process of its own, with a timeout that turns a hang
into a failure."""
import ctypes
import os
import re
import subprocess
import sys
import textwrap

import pytest

import tamrel_core as tc
from cpus import available_cpus

NETWORKS = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "networks")
SOURCES = os.path.join(os.path.dirname(__file__), "..", "..", "python")
ENGINE = os.path.join(os.path.dirname(__file__), "..", "..", "engine")


def module_dir():
    return os.path.dirname(os.path.abspath(tc.__file__))


def run(program, *args, timeout=120):
    try:
        r = subprocess.run([sys.executable, "-c", textwrap.dedent(program), module_dir(), *args],
                           capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"still running after {timeout} s")
    return r


# What a forking program's parent runs: prints the child's exit status, or
# that it still ran `within` seconds on (and kills it).
WAIT_FOR_CHILD = """
    def wait_for_child(pid, within):
        deadline = time.time() + within
        while time.time() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                print("child status", os.waitstatus_to_exitcode(status), flush=True)
                return
            time.sleep(0.02)
        os.kill(pid, 9)
        print("child hung", flush=True)
"""

FORK = """
    import os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import tamrel_core as tc
""" + WAIT_FOR_CHILD + """

    nets, child_does = sys.argv[2], sys.argv[3]
    plans = [f"{nets}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    hidden = [32, 40, 40, 40, 40]
    start = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    after = tc.possible_moves(start, 3, 1)[0]
    shared = tc.create_rollout_5nn(*plans, *hidden, n_trials=10**5, truncation_depth=0, n_threads=4)
    started = threading.Event()

    def parent_work():
        started.set()
        shared.evaluate_board(after, start, None)

    threading.Thread(target=parent_work, daemon=True).start()
    started.wait(60)
    time.sleep(0.5)

    pid = os.fork()
    if pid == 0:
        if child_does == "work":
            # The rollout strategy the parent's thread is using, a new one, a
            # parallel search and a game series on several threads.
            small = tc.create_rollout_5nn(*plans, *hidden, n_trials=64, truncation_depth=2, n_threads=4)
            shared.config().n_trials = 64
            shared.config().truncation_depth = 2
            a = shared.evaluate_board(after, start, None)
            b = small.evaluate_board(after, start, None)
            m = tc.create_multipy_5nn(*plans, *hidden, n_plies=2, parallel_evaluate=True, parallel_threads=4)
            i = m.best_move_index(tc.possible_moves(start, 6, 5), start)
            g = tc.play_games_pubeval(40, 1, n_threads=4).n_games
            print("child", a == b, i >= 0, g, flush=True)
        if child_does != "falls off the end":
            sys.exit(0)
    else:
        wait_for_child(pid, 60)
        sys.exit(3)
"""


@pytest.mark.parametrize("child_does", ["work", "exits", "falls off the end"])
@pytest.mark.process
def test_a_child_forked_while_work_runs_works_and_exits(child_does):
    r = run(FORK, NETWORKS, child_does)
    expected = (["child True True 40"] if child_does == "work" else []) + ["child status 0"]
    assert r.stdout.splitlines() == expected, r.stderr
    assert r.returncode == 3, r.stderr


FORK_DURING_IMPORT = """
    # Another thread is importing NumPy (for the module's first array call,
    # or the program's own import) when the main thread forks; the child,
    # which uses no array, exits. In the child that import never ends (the
    # thread running it does not exist there), so its exit neither imports
    # NumPy nor waits for that import.
    import os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import tamrel_core as tc
""" + WAIT_FOR_CHILD + """
    start = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    importing = threading.Event()

    class SlowImport:
        def find_spec(self, name, path=None, target=None):
            if name == "numpy.linalg":  # part-way through NumPy's own import
                importing.set()
                time.sleep(1)
            return None

    sys.meta_path.insert(0, SlowImport())
    imports = {"the module's first array call": lambda: tc.compute_tesauro_inputs(start),
               "the program": lambda: __import__("numpy")}
    threading.Thread(target=imports[sys.argv[2]], daemon=True).start()
    assert importing.wait(30)
    pid = os.fork()
    if pid == 0:
        print("child", tc.pip_counts(start), flush=True)
        sys.exit(0)
    wait_for_child(pid, 10)
"""


@pytest.mark.parametrize("importer", ["the module's first array call", "the program"])
@pytest.mark.process
def test_a_child_forked_while_numpy_is_imported_exits(importer):
    r = run(FORK_DURING_IMPORT, importer)
    assert r.stdout.splitlines() == ["child (167, 167)", "child status 0"], r.stderr
    assert r.returncode == 0, r.stderr


FORK_IN_A_CONVERSION = """
    # A child forked inside an element's __index__ while a call converts its
    # boards (an object array read inside the call, a list before it) goes
    # on with the call, as the thread that converts was forked with it, and
    # gets the call's answer.
    import os, sys
    sys.path.insert(0, sys.argv[1])
    import numpy as np
    import tamrel_core as tc

    start = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    forked = []

    class Forking:
        def __init__(self, n):
            self.n = n

        def __index__(self):
            if not forked:
                forked.append(os.fork())
            return self.n

    boards = np.empty((2, 26), dtype=object)
    boards[:, :] = [[Forking(n) for n in start]] * 2
    calls = {
        "encode_boards_batch": lambda: tc.encode_boards_batch(boards).shape,
        "supervised_train": lambda: tc.supervised_train(boards, np.full((2, 5), 0.5, np.float32), n_hidden=4,
                                                        epochs=1, print_interval=100)["epochs"],
        "pip_counts": lambda: tc.pip_counts([Forking(n) for n in start]),
    }
    got = calls[sys.argv[2]]()
    if forked[0] == 0:
        print("child got", got, flush=True)
        os._exit(0)
    _, status = os.waitpid(forked[0], 0)
    print("parent got", got, "child status", os.waitstatus_to_exitcode(status), flush=True)
"""


@pytest.mark.parametrize("call,got", [("encode_boards_batch", "(2, 244)"), ("supervised_train", "1"),
                                      ("pip_counts", "(167, 167)")])
@pytest.mark.process
def test_a_child_forked_inside_a_conversion_goes_on_with_the_call(call, got):
    r = run(FORK_IN_A_CONVERSION, call)
    lines = [line for line in r.stdout.splitlines() if not line.startswith("Epoch")]
    assert lines == [f"child got {got}", f"parent got {got} child status 0"], r.stderr
    assert r.returncode == 0 and "tamrel_core:" not in r.stderr, r.stderr


AFFINITY = """
    import os, sys, threading, time
    os.sched_setaffinity(0, set(sorted(os.sched_getaffinity(0))[:int(sys.argv[2])]))
    sys.path.insert(0, sys.argv[1])
    import tamrel_core as tc

    nets = sys.argv[3]
    plans = [f"{nets}/gameplan_{p}.weights" for p in ("purerace", "racing", "attacking", "priming", "anchoring")]
    start = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    # n_threads=0 splits a series into one share per CPU the process may use.
    default = tc.play_games_pubeval(200, 5, n_threads=0)
    explicit = tc.play_games_pubeval(200, 5, n_threads=int(sys.argv[2]))
    same = [getattr(default, k) for k in ("p1_wins", "p1_gammons", "p2_wins", "p2_gammons")] == \\
           [getattr(explicit, k) for k in ("p1_wins", "p1_gammons", "p2_wins", "p2_gammons")]
    # The pool, built by the first call that needs it, has one worker per
    # such CPU.
    r = tc.create_rollout_5nn(*plans, 32, 40, 40, 40, 40, n_trials=64, truncation_depth=2, n_threads=2)
    # A thread started and ended first: a runtime that starts a helper
    # thread of its own with the first one (a sanitizer's) has done so.
    t = threading.Thread(target=lambda: None)
    t.start()
    t.join()
    while str(t.native_id) in os.listdir("/proc/self/task"):  # the thread's very end follows its join
        time.sleep(0.01)
    before = len(os.listdir("/proc/self/task"))
    r.evaluate_board(tc.possible_moves(start, 3, 1)[0], start, None)
    print(same, len(os.listdir("/proc/self/task")) - before)
"""


@pytest.mark.cpu_count
@pytest.mark.parametrize("cpus", [1, 2])
@pytest.mark.process
def test_n_threads_zero_counts_the_cpus_of_the_process_mask(cpus):
    if available_cpus() < cpus:
        pytest.skip(f"this process may run on {available_cpus()} CPU(s): no mask of {cpus} to narrow to")
    r = run(AFFINITY, str(cpus), NETWORKS)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", str(cpus)]


@pytest.mark.process
def test_importing_in_a_subinterpreter_raises_import_error_at_once():
    program = """
        import sys
        sys.path.insert(0, sys.argv[1])
        import _xxsubinterpreters as interpreters
        import tamrel_core
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import tamrel_core")
        except interpreters.RunFailedError as e:
            print(e)
        # The main interpreter's module is untouched.
        print(len(tamrel_core.possible_moves([0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0,
                                              0, 0, 0, 2, 0], 3, 1)))
    """
    r = run(program, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "<class 'ImportError'>: tamrel_core cannot be imported in a subinterpreter: import it in the main interpreter",
        "16"]


def exported_symbols(path):
    """The names an ELF shared object exports: the defined global and weak
    symbols of its dynamic symbol table, read from the file as the loader
    reads it (64-bit little-endian)."""
    import struct
    with open(path, "rb") as f:
        data = f.read()
    assert data[:6] == b"\x7fELF\x02\x01", "not a 64-bit little-endian ELF file"
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = []
    for _, kind, _, _, offset, size, link, _, _, entsize in sections:
        if kind != 11:  # SHT_DYNSYM
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name, info, _, shndx, _, _ = struct.unpack_from("<IBBHQQ", data, at)
            if shndx != 0 and info >> 4 != 0:  # defined here, not local
                names.append(data[strings + name:data.index(b"\0", strings + name)].decode())
    return names


def test_the_public_entry_is_the_only_one_exported():
    # The binding library's own entry, wrapped by the public one, skips the
    # subinterpreter check: it must not be found by name, as the interpreter
    # finds an entry.
    library = ctypes.CDLL(tc.__file__)
    found = [name for name in ("PyInit_tamrel_core", "tamrel_core_library_entry") if hasattr(library, name)]
    assert found == ["PyInit_tamrel_core"]
    # Nor is anything of the engine, the bindings or the standard library's
    # instantiations in them: another library loaded into the process can
    # neither take them over nor be taken over by them.
    if sys.platform.startswith("linux"):
        assert exported_symbols(tc.__file__) == ["PyInit_tamrel_core"]


def lock_handling_outside(allowed, forms):
    """The lines of the bindings (python/) outside the files `allowed` that
    handle the interpreter lock in one of the `forms`; and every line of the
    engine that includes Python's headers, pybind11's or the bindings'
    (without them the engine cannot handle the lock at all)."""
    offenders = []
    for root, _, files in os.walk(SOURCES):
        for name in files:
            path = os.path.join(root, name)
            rel = os.path.relpath(path, SOURCES)
            if rel in allowed or not name.endswith((".h", ".cpp")):
                continue
            with open(path) as f:
                for n, line in enumerate(f, 1):
                    if forms.search(line):
                        offenders.append(f"{rel}:{n}: {line.strip()}")
    python_header = re.compile(r'^\s*#\s*include\s*[<"](Python\.h|pyconfig\.h|pybind11/|numpy/|python[0-9.]*/|python/)')
    for root, _, files in os.walk(ENGINE):
        for name in files:
            path = os.path.join(root, name)
            with open(path) as f:
                for n, line in enumerate(f, 1):
                    if python_header.search(line):
                        offenders.append(f"engine/{os.path.relpath(path, ENGINE)}:{n}: {line.strip()}")
    return offenders


def test_only_the_counted_helper_releases_the_interpreter_lock():
    # A binding that released the lock any other way would not be counted,
    # and a program exiting while it runs would end inside it.
    allowed = {os.path.join("api", "native_work.h"), os.path.join("module", "exit_hook.cpp")}
    release = re.compile(r"gil_scoped_release|PyEval_SaveThread|Py_BEGIN_ALLOW_THREADS|Py_UNBLOCK_THREADS|"
                         r"PyEval_ReleaseThread|PyEval_ReleaseLock|call_guard")
    offenders = lock_handling_outside(allowed, release)
    assert not offenders, "\n".join(offenders)


def test_only_the_progress_bridge_and_the_exit_hook_take_the_interpreter_lock():
    # Python runs inside a call only where the lock is taken: the progress
    # callable (the bridge), and the signal handlers a poll runs and the end
    # of a counted release (the exit hook's file). Taken anywhere else, it
    # could end a thread inside the call during finalization, or run the
    # caller's code inside the call rather than outside it.
    allowed = {os.path.join("api", "rollout", "progress_bridge.h"), os.path.join("module", "exit_hook.cpp")}
    take = re.compile(
        # Python's own: taking the lock, or taking back what was released.
        r"PyGILState_Ensure|PyEval_RestoreThread|PyEval_AcquireThread|PyEval_AcquireLock|"
        r"Py_END_ALLOW_THREADS|Py_BLOCK_THREADS|"
        # pybind11's: the scopes that take it (or take it back at their
        # end), the once-only store (it lets the lock go and takes it back),
        # a C++ override that calls Python, and the headers whose wrappers
        # take it on every use (a Python callable as std::function, streams
        # written into Python's).
        r"gil_scoped_acquire|gil_scoped_release|gil_safe_call_once_and_store|subinterpreter_scoped_activate|"
        r"PYBIND11_OVERRIDE|PYBIND11_OVERLOAD|ostream_redirect|estream_redirect|"
        r"pybind11/(functional|iostream|subinterpreter)\.h")
    offenders = lock_handling_outside(allowed, take)
    assert not offenders, "\n".join(offenders)


def test_the_callers_code_that_a_conversion_runs_runs_through_the_one_helper():
    # Python's own steps that run the caller's code on an object it gave (a
    # sequence's __len__ and __getitem__, an element's __index__ and
    # __float__, a mapping's __getitem__, a callable, an isinstance that
    # reads __class__) run inside run_caller_code (or run_caller_code_unless,
    # for objects known to run none), which leaves a thread the interpreter
    # ends there at exit instead of unwinding the module's frames; the list
    # arguments take the module's own casters, so only its header includes
    # the binding library's. The steps kept out of it run no such code: an
    # int's value, a float's, NumPy's booleans, a stream flushed by a forked
    # child that ends, the module's own exception built, Python ints and
    # floats made from the engine's numbers, a NumPy float scalar's item
    # size read (a subclass's property would run unguarded: a known limit).
    # Forms this cannot tell from the many uses on the module's own objects,
    # and so does not hold: item and attribute access (obj[key],
    # .attr(...)), py::str and py::repr of an object, and a range-for over a
    # handle.
    allowed = {("api/common.h", "const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);"),
               ("api/common.h", "const int truth = PyObject_IsTrue(item.ptr());"),
               ("api/common.h", "if (item.attr(\"itemsize\").cast<py::ssize_t>() <= static_cast<py::ssize_t>(sizeof(double)))"),
               ("api/common.h", "for (int i = 0; i < 26; ++i) l[static_cast<std::size_t>(i)] = py::int_(b[i]);"),
               ("api/common.h", "inline std::string float_text(double v) { return py::repr(py::float_(v)).cast<std::string>(); }"),
               ("api/common.h", "for (int i = 0; i < 5; ++i) l[static_cast<std::size_t>(i)] = py::float_(static_cast<double>(p[i]));"),
               ("api/caller_conversions.h", "const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);"),
               ("api/caller_conversions.h", "const double v = PyFloat_AsDouble(o);"),
               ("module/exit_hook.cpp", 'PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);'),
               ("module/module.cpp", "PyObject* error = PyObject_CallOneArg(type, text);"),
               ("module/module.cpp",
                'PyObject* added = note_text ? PyObject_CallMethod(error, "add_note", "O", note_text) : nullptr;')}
    scalar = r"(std::)?(u?int\w*|bool|float|double|long|(py::|Py_)?ssize_t|size_t)"
    runs_code = re.compile(
        r"\b(PySequence_(Tuple|List|Fast|GetItem|Size|Length)|PyObject_(GetItem|Length|Size|GetIter|Call\w*|Repr|Str|"
        r"IsTrue|IsInstance)|PyIter_Next|PyNumber_(Index|Long|Float)|PyLong_As\w*|PyFloat_AsDouble|PyErr_CheckSignals)\s*\(|"
        rf"py::cast<{scalar}>|\.cast<{scalar}>\(|\bpy::(len|isinstance|int_|float_)\(|"
        r"#\s*include\s*[<\"]pybind11/stl\.h[>\"]")
    helper = re.compile(r"\brun_caller_code(_unless)?\(")
    offenders = []
    for root, _, files in os.walk(SOURCES):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            rel = os.path.relpath(path, SOURCES).replace(os.sep, "/")
            with open(path) as f:
                for n, line in enumerate(f, 1):
                    code = line.split("//")[0].strip()
                    if rel == "api/caller_conversions.h" and code == "#include <pybind11/stl.h>":
                        continue
                    if runs_code.search(code) and not helper.search(code) and (rel, code) not in allowed:
                        offenders.append(f"{rel}:{n}: {line.strip()}")
    assert not offenders, "\n".join(offenders)


def test_only_the_pool_and_the_one_wait_helper_wait_on_a_condition_variable():
    # Every other wait for another thread goes through wait_in_slices, which
    # asks the stop question between slices and lets a kept interpreter lock
    # go; a bare wait could wait for ever on what never comes, keeping the
    # lock. The pool's idle workers wait for work, not for a call.
    allowed = {("engine/parallel/work_stop.h", "woke_ready = cv.wait_for(lock, WAIT_SLICE, ready);"),
               ("engine/parallel/thread_pool.cpp", "queue_cv_.wait(lock);")}
    wait = re.compile(r"\.wait(_for|_until)?\s*\(|pthread_cond_(timed)?wait|sem_(timed)?wait")
    offenders = []
    for top in (ENGINE, SOURCES):
        for root, _, files in os.walk(top):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(root, name)
                rel = os.path.relpath(path, os.path.dirname(top))
                with open(path) as f:
                    for n, line in enumerate(f, 1):
                        code = line.split("//")[0]
                        if wait.search(code) and (rel, code.strip()) not in allowed:
                            offenders.append(f"{rel}:{n}: {line.strip()}")
    assert not offenders, "\n".join(offenders)


def code_of(text):
    """C++ source with its comments and string and character literals
    blanked (newlines kept), so that words inside them are not read as
    code."""
    literal = re.compile(r'//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])*\'', re.S)
    return literal.sub(lambda m: re.sub(r"[^\n]", " ", m.group()), text)


def scope_names_before(code, pos):
    """The text of every block that encloses `pos`, from the block's opening
    brace up to `pos`, without the blocks nested in it that end before
    `pos`: where a scope object still alive at `pos` is declared."""
    kept, depth = [], 0
    for i in range(pos - 1, -1, -1):
        c = code[i]
        if c == "}":
            depth += 1
        elif c == "{" and depth > 0:
            depth -= 1
        elif depth == 0:
            kept.append(c)
    return "".join(reversed(kept))


def test_the_engine_calls_a_progress_callable_only_inside_a_callback_scope():
    # A held object (a rollout strategy) tells the calls that a callback
    # makes by the mark this scope sets: for work of no call (C++ callers)
    # nothing else tells them from the rollout's own operations. Called
    # outside one, the callback's calls would enter the strategy in the
    # middle of its work on the rollout's thread, and wait for the rollout
    # that waits for them on its strands. Every name declared of the
    # callable's type (parameters and members) is followed to its calls; a
    # member's initialisation in a constructor is not a call.
    sources = {}
    for root, _, files in os.walk(ENGINE):
        for name in files:
            if name.endswith((".h", ".cpp")):
                path = os.path.join(root, name)
                with open(path) as f:
                    sources[f"engine/{os.path.relpath(path, ENGINE)}"] = code_of(f.read())
    declared = re.compile(r"\bProgressFn\s*(?:const\s*)?&{0,2}\s*(\w+)")
    names = {name for code in sources.values() for name in declared.findall(code)}
    assert names, "no callable of the progress type found: the test no longer reads the engine's names"
    call = re.compile(r"(?<![\w.>:])(" + "|".join(sorted(map(re.escape, names))) + r")\s*\(")
    initialiser = re.compile(r"\)\s*(?:noexcept\s*)?:(?!:)")
    scope = re.compile(r"\bCallbackScope\s+\w+\s*(?:;|\{\s*\}|\(\s*\))")
    calls, offenders = [], []
    for rel, code in sources.items():
        for m in call.finditer(code):
            statement = re.split(r"[;{}]", code[:m.start()])[-1]
            if initialiser.search(statement):
                continue
            line = code.count("\n", 0, m.start()) + 1
            calls.append(f"{rel}:{line}")
            if not scope.search(scope_names_before(code, m.start())):
                offenders.append(f"{rel}:{line}: {m.group(1)}(...) outside a CallbackScope")
    assert calls, "no call of a progress callable found in the engine"
    assert not offenders, "\n".join(offenders)
