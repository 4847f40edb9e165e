"""A load of a file on which another process holds a lease never holds up
Ctrl-C or the program's exit. Opening such a file without waiting is
refused, and the refusal asks the holder to let go; the load tries again in
pauses, asking the stop question once a slice, as it waits on a pipe, until
the holder lets go or the system breaks the lease (after
/proc/sys/fs/lease-break-time seconds, 45 by default): the load then goes
on as from any file.

The holder is a program of its own that leases the loaders' files for
writing (F_SETLEASE: a file it owns, or the CAP_LEASE capability) and lets
go only when told. The loaders are those of the table the save tests share
(savers.py), each in a program of its own, all at once: on the main thread
signalled with SIGINT, in a daemon thread while the main thread exits, and
on the main thread while the holder lets go."""
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

from call_watch import Program, assert_ended_by_ctrl_c, assert_let_the_exit_go
from savers import LOADERS, loader_source

pytestmark = pytest.mark.process

F_SETLEASE = 1024  # Linux's fcntl commands (fcntl.F_SETLEASE from Python 3.12 on)

# Leases the files given, for writing, and prints "leased" (or "no lease"
# and the reason, where the file system or the user may take none); lets go
# of every lease at a line "release" on its standard input, and ends when
# that input closes. It answers the system's request to let go (SIGIO) by
# holding on.
HOLDER = textwrap.dedent(f"""
    import fcntl, os, signal, sys
    signal.signal(signal.SIGIO, lambda *_: None)
    held = []
    try:
        for path in sys.argv[1:]:
            fd = os.open(path, os.O_RDONLY)
            held.append(fd)
            fcntl.fcntl(fd, {F_SETLEASE}, fcntl.F_WRLCK)
    except OSError as e:
        print("no lease", e, flush=True)
        sys.exit(0)
    print("leased", flush=True)
    for line in sys.stdin:
        if line.strip() == "release":
            for fd in held:
                fcntl.fcntl(fd, {F_SETLEASE}, fcntl.F_UNLCK)
            print("released", flush=True)
""")


class Lease:
    """A holder's leases on paths, for a with-block; skips the test where
    no lease can be taken."""

    def __init__(self, paths):
        self.p = subprocess.Popen([sys.executable, "-c", HOLDER, *map(str, paths)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline()
        if line != "leased\n":
            self.close()
            pytest.skip(f"no lease here: {line.strip()}")

    def release(self):
        """Lets go of every lease; returns once the holder has."""
        self.p.stdin.write("release\n")
        self.p.stdin.flush()
        assert self.p.stdout.readline() == "released\n"

    def close(self):
        if self.p.stdin:
            self.p.stdin.close()
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.close()


def lease_break_seconds():
    with open("/proc/sys/fs/lease-break-time") as f:
        return int(f.read())


# The seconds after which the system breaks a lease its holder keeps: until
# then an open that waits sits in the system (the fault held the exit that
# long). A program that takes a third of it to answer counts as not
# answering; one still running two thirds on has waited for the lease.
BREAK = lease_break_seconds()
WITHIN = BREAK / 3
GUARD = BREAK * 2 / 3

PROGRAM = textwrap.dedent("""
    import os, sys
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    import tamrel_core as tc
    from call_watch import load_on
    from savers import make_loader

    work, name, where, leased = sys.argv[3:7]
    # The program's lines go to standard output, what the module prints (a
    # trainer's progress) to standard error.
    out = os.fdopen(os.dup(1), "w")
    os.dup2(2, 1)
    load_on(where, make_loader(name, work)(leased), out)
""")


def leased_copies(directory, bearoff_db_file):
    """A file each loader loads whole, made in a directory of its own under
    directory (the bearoff database copied), by loader."""
    files = {}
    for name in LOADERS:
        d = directory / name.replace(".", "_")
        d.mkdir()
        if name == "BearoffDB.load":
            files[name] = str(d / "bearoff.db")
            shutil.copyfile(bearoff_db_file, files[name])
        else:
            files[name] = loader_source(name, str(d))
    return files


@pytest.fixture(scope="module")
def held(tmp_path_factory, bearoff_db_file):
    """Every loader on a file whose lease is kept for the whole run: under
    SIGINT on the main thread, and in a daemon thread while the main thread
    exits, all at once. By (loader, where): its Program.ending."""
    tmp = tmp_path_factory.mktemp("leased")
    files = leased_copies(tmp, bearoff_db_file)
    cases = [(name, where) for name in LOADERS for where in ("main thread", "daemon thread")]
    with Lease(files.values()):
        programs = {case: Program(PROGRAM, tmp, *case, files[case[0]]) for case in cases}
        on_main = [case for case in cases if case[1] == "main thread"]
        started = [case for case in on_main if programs[case].started.wait(GUARD)]
        time.sleep(0.5)  # well into the wait for the lease
        for case in started:
            programs[case].interrupt()
        deadline = time.monotonic() + GUARD
        return {case: program.ending(deadline) for case, program in programs.items()}


@pytest.mark.parametrize("name", LOADERS)
def test_ctrl_c_ends_a_load_of_a_leased_file(held, name):
    assert_ended_by_ctrl_c(held[(name, "main thread")], WITHIN)


@pytest.mark.parametrize("name", LOADERS)
def test_a_load_of_a_leased_file_does_not_hold_up_the_exit(held, name):
    # A trainer whose resume file was still leased started nothing.
    assert_let_the_exit_go(held[(name, "daemon thread")], WITHIN, GUARD)


@pytest.fixture(scope="module")
def released(tmp_path_factory, bearoff_db_file):
    """Every loader on the main thread on a leased file whose holder lets
    go once every load has waited a while: by loader, (status, the words of
    the lines printed, seconds from the release to the load's return,
    stderr)."""
    tmp = tmp_path_factory.mktemp("released")
    files = leased_copies(tmp, bearoff_db_file)
    with Lease(files.values()) as lease:
        programs = {name: Program(PROGRAM, tmp, name, "main thread", files[name]) for name in LOADERS}
        for program in programs.values():
            program.started.wait(GUARD)
        time.sleep(0.5)  # every load waits for its lease by now
        released_at = time.monotonic()
        lease.release()
        deadline = time.monotonic() + GUARD
        results = {}
        for name, program in programs.items():
            status, lines, _, err = program.finish(deadline)
            returned = [float(words[2]) for words in lines if words[0] == "returned"]
            results[name] = (status, lines, returned[0] - released_at if returned else None, err)
    return results


@pytest.mark.parametrize("name", LOADERS)
def test_a_load_of_a_leased_file_goes_on_once_the_holder_lets_go(released, name):
    status, lines, seconds, err = released[name]
    assert (status, [words[0] for words in lines]) == (0, ["returned"]), err[-2000:]
    assert lines[0][1] == "True", f"the load answered as failed: {lines}"
    assert seconds < WITHIN, f"returned {seconds:.2f} s after the holder let go"
