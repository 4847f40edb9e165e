"""A load looks at its file before it reads it: the network's shape is
checked first, then the header is read, and only a header of this network's
sizes (of a database, for BearoffDB.load) lets the rest be read, no more
than the network needs, in chunks between which Ctrl-C and the program's
exit are asked. So an endless or huge source (/dev/zero, a sparse
terabyte, a pipe that never stops sending) costs a header's read, a pipe
fed steadily with a whole file holds up neither Ctrl-C nor the exit, and
memory that runs out is reported in words.

The loaders are those of the table the save tests share (savers.py), given
networks far larger than a header. The cases that signal or exit run in
processes of their own, all at once."""
import os
import struct
import subprocess
import sys
import textwrap
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

import tamrel_core as tc
from call_watch import Program, assert_ended_by_ctrl_c, assert_let_the_exit_go
from netref import weights_file_bytes
from savers import LOADERS, loader_source, make_loader

pytestmark = pytest.mark.process

MODULE_DIR = os.path.dirname(os.path.abspath(tc.__file__))

# Writes `source` (or zeros without end, for "-") into the FIFO at `path` in
# pieces of `piece` bytes with `pause` seconds between them, from the moment
# a reader opens it until the reader goes, the source ends or `limit`
# seconds have passed; then prints how many bytes the reader took.
FEEDER = textwrap.dedent("""
    import errno, os, sys, time
    path, source, piece, pause, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), \\
        float(sys.argv[5])
    data = None if source == "-" else open(source, "rb").read()
    deadline = time.monotonic() + limit
    fd = None
    while fd is None and time.monotonic() < deadline:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            time.sleep(0.002)
    sent = 0
    if fd is not None:
        os.set_blocking(fd, True)
        try:
            while time.monotonic() < deadline and (data is None or sent < len(data)):
                sent += os.write(fd, bytes(piece) if data is None else data[sent:sent + piece])
                time.sleep(pause)
        except BrokenPipeError:
            pass
    print(sent, flush=True)
""")


def feed(fifo, source, piece, pause, limit):
    return subprocess.Popen([sys.executable, "-c", FEEDER, fifo, source, str(piece), str(pause), str(limit)],
                            stdout=subprocess.PIPE, text=True)


def refusal(result):
    """How a load that did not load answered: False, or its error's text
    and notes."""
    if isinstance(result, RuntimeError):
        return " ".join([str(result)] + getattr(result, "__notes__", []))
    return result


# A network of this many hidden units takes 40 MB: far more than a header
# and a pipe's buffer.
LARGE = 50_000


@pytest.mark.parametrize("name", LOADERS)
def test_a_load_from_a_pipe_of_endless_zeros_takes_only_the_header(name, tmp_path):
    load = make_loader(name, str(tmp_path), LARGE)
    fifo = str(tmp_path / "zeros")
    os.mkfifo(fifo)
    feeder = feed(fifo, "-", 1 << 16, 0, 60)
    try:
        result = load(fifo)()
    except RuntimeError as e:
        result = e
    taken = int(feeder.communicate(timeout=60)[0])
    if name in ("BearoffDB.load", "NeuralNetwork.load_weights"):
        assert result is False
    else:
        assert "not a weights file: it does not start with the sizes of a network of 5 outputs" in refusal(result)
    # The header, and whatever the pipe held when the reader went.
    assert taken < 1 << 20, f"{taken} bytes taken"


LIMITED = textwrap.dedent("""
    import os, resource, sys
    sys.path.insert(0, sys.argv[1])
    # Room for the interpreter and the module, far less than any network
    # below.
    resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[2]), int(sys.argv[2])))
    import tamrel_core as tc
    models = sys.argv[3]
    # The answers go to standard output, what the module prints (a
    # trainer's progress) to standard error.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)

    def answer(call):
        try:
            call()
            return "answered"
        except (MemoryError, RuntimeError, ValueError) as e:
            return " ".join([type(e).__name__, str(e)] + getattr(e, "__notes__", []))

    import numpy as np
    START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    calls = {
        "td_train": lambda path, n: tc.td_train(n_games=0, n_hidden=n, resume_from=path, models_dir=models),
        "NNStrategy": lambda path, n: tc.NNStrategy(path, n, 196),
        "NeuralNetwork": lambda path, n: tc.NeuralNetwork(n, 196),
        "create_multipy_nn": lambda path, n: tc.create_multipy_nn(path, n, 196, n_plies=1),
        "create_extended_from_tesauro": lambda path, n: tc.create_extended_from_tesauro(
            path, os.path.join(models, "extended.weights"), n),
        "supervised_train": lambda path, n: tc.supervised_train(
            np.array([START], np.int32), np.zeros((1, 5), np.float32), weights_path=path, n_hidden=n, epochs=0),
    }
    for line in sys.stdin:
        call, path, n = line.split()  # path "-": none
        print(answer(lambda: calls[call]("" if path == "-" else path, int(n))), file=out, flush=True)
    # The peak of this program's own memory (the usage counters keep the
    # parent's peak across the exec).
    peak = next(line for line in open("/proc/self/status") if line.startswith("VmHWM:"))
    print(int(peak.split()[1]) * 1024, file=out, flush=True)
""")


def answers_under_a_memory_limit(calls, limit, models):
    """What each call (name, path, n_hidden) answers in a process whose
    address space is `limit` bytes, and the process's peak memory."""
    done = subprocess.run([sys.executable, "-c", LIMITED, MODULE_DIR, str(limit), str(models)], text=True,
                          input="".join(f"{c} {p} {n}\n" for c, p, n in calls), capture_output=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    lines = done.stdout.splitlines()
    return lines[:-1], int(lines[-1])


def sparse_file(path, size, header=b""):
    with open(path, "wb") as f:
        f.write(header)
        f.truncate(size)
    return str(path)


# A network of 10^6 hidden units and 196 inputs holds 1.6 GB (0.8 GB of it
# made with the network, the rest at its first pass), its file 0.8 GB:
# sizes any machine that runs the tests can hold, which a process limited
# to 640 MB of address space (the interpreter and the module take a few
# tens) cannot.
MILLION = 1_000_000
LIMIT = 640 << 20


def test_a_huge_source_is_refused_at_its_header(tmp_path):
    # Without a look at the header these would read the file's 0.8 GB (and
    # fail for memory within the limit).
    try:
        sparse = sparse_file(tmp_path / "sparse", 1 << 40)
    except OSError as e:
        pytest.skip(f"no sparse terabyte here: {e}")
    calls = [(call, source, MILLION) for call in ("td_train", "NNStrategy") for source in ("/dev/zero", sparse)]
    answers, peak = answers_under_a_memory_limit(calls, LIMIT, tmp_path)
    not_weights = "not a weights file: it does not start with the sizes of a network of 5 outputs"
    assert answers == [f"RuntimeError Failed to load weights: /dev/zero {not_weights}",
                       f"RuntimeError Failed to load weights: {sparse} {not_weights}",
                       f"RuntimeError Failed to load weights from: /dev/zero {not_weights}",
                       f"RuntimeError Failed to load weights from: {sparse} {not_weights}"]
    assert peak < LIMIT // 4, f"peak {peak} bytes"


def test_memory_that_runs_out_is_reported_in_words(tmp_path):
    # A network that cannot be made raises MemoryError saying which; a file
    # whose header gives the network's sizes and that the machine has no
    # room for raises MemoryError too, with the load's own message and the
    # reason as its note.
    n = MILLION
    try:
        whole = sparse_file(tmp_path / "whole", weights_file_bytes(n), struct.pack("3i", n, 196, 5))
    except OSError as e:
        pytest.skip(f"no sparse file of 0.8 GB here: {e}")
    loads = ["NNStrategy", "create_multipy_nn", "create_extended_from_tesauro", "supervised_train", "td_train"]
    calls = [("NeuralNetwork", "-", n), ("td_train", "-", n)] + [(call, whole, n) for call in loads]
    answers, _ = answers_under_a_memory_limit(calls, LIMIT, tmp_path)
    no_room = f"MemoryError cannot allocate a network of {n} hidden units and 196 inputs"
    assert [a[:len(no_room)] for a in answers[:2]] == [no_room, no_room]
    note = "there is not enough memory to load it"
    assert answers[2:] == [f"MemoryError Failed to load weights from: {whole} {note}",
                           f"MemoryError Failed to load weights from: {whole} {note}",
                           f"MemoryError Failed to load source weights: {whole} {note}",
                           f"MemoryError Failed to load weights: {whole} {note}",
                           f"MemoryError Failed to load weights: {whole} {note}"]


# A loader reading a pipe that a writer feeds steadily with a whole file,
# PIECE bytes every PAUSE seconds (a network of STEADY_HIDDEN hidden units
# takes FEED_SECONDS, 20 s; a bearoff database far longer), never pausing
# long enough for a wait to ask:
# signalled on the main thread, or run in a daemon thread while the main
# thread exits. (On the main thread the signal mostly lands while the read
# waits for the next piece, whose wait it cuts short and which then asks;
# the exit comes from another thread and is seen only by the questions
# between chunks.)
STEADY = textwrap.dedent("""
    import os, subprocess, sys
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import tamrel_core as tc
    from call_watch import load_on
    from savers import loader_source, make_loader

    work, name, where, db_file, feeder, hidden, piece, pause = sys.argv[3:11]
    # The program's lines go to standard output, what the module prints to
    # standard error.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    models = os.path.join(work, "models")
    os.mkdir(models)
    source = db_file if name == "BearoffDB.load" else loader_source(name, work, int(hidden))
    fifo = os.path.join(work, "steady")
    ready = make_loader(name, models, int(hidden))(fifo)
    os.mkfifo(fifo)
    subprocess.Popen([sys.executable, "-c", feeder, fifo, source, piece, pause, "60"], stdout=subprocess.DEVNULL)
    load_on(where, ready, out)
""")

PIECE, PAUSE = 64, 0.02
STEADY_HIDDEN = 80
# How long the feed of a network's file lasts (20.2 s): its bytes, piece by
# piece, a pause after each.
FEED_SECONDS = -(-weights_file_bytes(STEADY_HIDDEN) // PIECE) * PAUSE
# How long a program may run before it counts as hung: the feed of a
# network alone lasts FEED_SECONDS.
GUARD = 60
# Seconds from the signal, or from the main thread's exit, to the end,
# bound by what it proves: a load that did not ask between chunks reads on
# to the end of the feed, more than half of it still to come half a second
# in; the fix asks within a chunk. The programs run all at once, so on one
# loaded CPU an answer may queue behind the others for seconds: half the
# feed leaves room for that and still tells the two apart.
WITHIN = FEED_SECONDS / 2


def run_steady(tmp_path, db_file, name, where):
    """Runs the program for one loader to its end, signalling it half a
    second into its load when it loads on the main thread: its
    Program.ending, GUARD seconds after the signal at most."""
    program = Program(STEADY, tmp_path, name, where, db_file, FEEDER, str(STEADY_HIDDEN), str(PIECE), str(PAUSE))
    if where == "main thread" and program.started.wait(GUARD):
        time.sleep(0.5)  # well into the feed
        program.interrupt()
    return program.ending(time.monotonic() + GUARD)


@pytest.fixture(scope="module")
def steady(tmp_path_factory, bearoff_db_file):
    """Every loader under SIGINT on the main thread and in a daemon thread
    at exit, all at once (run_steady)."""
    tmp = tmp_path_factory.mktemp("steady")
    cases = [(name, where) for name in LOADERS for where in ("main thread", "daemon thread")]
    with ThreadPoolExecutor(len(cases)) as pool:
        runs = {case: pool.submit(run_steady, tmp, str(bearoff_db_file), *case) for case in cases}
    return {case: run.result() for case, run in runs.items()}


@pytest.mark.parametrize("name", LOADERS)
def test_ctrl_c_ends_a_load_from_a_pipe_fed_steadily(steady, name):
    assert_ended_by_ctrl_c(steady[(name, "main thread")], WITHIN)


@pytest.mark.parametrize("name", LOADERS)
def test_a_load_from_a_pipe_fed_steadily_does_not_hold_up_the_exit(steady, name):
    # A trainer whose resume file was still coming started nothing.
    assert_let_the_exit_go(steady[(name, "daemon thread")], WITHIN, GUARD, "models")
