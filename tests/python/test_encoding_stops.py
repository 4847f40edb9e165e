"""A batch encoding of millions of boards is long work: Ctrl-C on the main
thread raises from inside it (from the encoding, and from the conversion of
boards given as Python objects before it), and a program that exits while a
daemon thread encodes does not wait for the whole batch. Each program runs
in a process of its own, on one CPU, and first measures an uninterrupted
call on the same batch in the process's CPU time (the work done, which a
loaded machine does not stretch as it stretches the clock). The batch is
encoded into one input a row, so that its result takes no memory to speak
of."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from call_watch import module_dir

pytestmark = pytest.mark.process

HERE = os.path.dirname(os.path.abspath(__file__))

# Rows of each form of the boards: about 0.7 s of one CPU's work here (0.25
# us a board encoded, 2 us a board of Python ints converted), over 300 MB
# of int32 boards or 100 MB of references: several polls' worth (a call
# polls for signals every 0.1 s of the clock), with room for a CPU three
# times faster.
ROWS = {"int32": 3_000_000, "Python ints": 400_000}

PROGRAM = textwrap.dedent("""
    import atexit, json, os, signal, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    from cpus import first_cpus
    os.sched_setaffinity(0, first_cpus(1))
    mode, form, rows = sys.argv[3], sys.argv[4], int(sys.argv[5])
    exit_began = []

    def after_the_modules_hook():
        # Registered before the import, so run after the module's own exit
        # hook, which waits for the calls in flight (or leaves them).
        print(json.dumps(dict(full=full, after_exit=time.process_time() - exit_began[0])), flush=True)

    if mode == "exit":
        atexit.register(after_the_modules_hook)
    import numpy as np
    import tamrel_core as tc
    from call_watch import from_the_call, inside_run, run, signal_inside, wait_inside
    from random_play import random_positions

    dtype = np.int32 if form == "int32" else object
    boards = np.tile(np.array(random_positions(1000, seed=3), dtype), (rows // 1000, 1))
    tc.encode_boards_batch(boards[:1000], 1)
    began = time.process_time()
    tc.encode_boards_batch(boards, 1)
    full = time.process_time() - began

    if mode == "Ctrl-C":
        def tick(signum, frame):
            if inside_run(frame):
                signal.setitimer(signal.ITIMER_REAL, 0)
                os.kill(os.getpid(), signal.SIGINT)

        if form == "int32":
            signal_inside()  # from a watching thread, once the call has let the lock go to encode
        else:
            # The conversion keeps the lock, so no other thread runs: a
            # timer's handler, run by the call's own poll, sends the signal.
            signal.signal(signal.SIGALRM, tick)
            signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        began = time.process_time()
        try:
            run(tc.encode_boards_batch, boards, 1)
            outcome = "returned"
        except KeyboardInterrupt as e:
            outcome = "KeyboardInterrupt " + ("from the call" if from_the_call(e, handlers=(tick,)) else "elsewhere")
        print(json.dumps(dict(outcome=outcome, full=full, raised=time.process_time() - began)), flush=True)
    else:
        def encode():
            try:
                run(tc.encode_boards_batch, boards, 1)
            finally:
                print("the call returned into its thread", flush=True)

        t = threading.Thread(target=encode, daemon=True)
        t.start()
        wait_inside(t.ident)
        exit_began.append(time.process_time())
        sys.exit(3)
""")


def run_program(mode, form):
    r = subprocess.run([sys.executable, "-c", PROGRAM, module_dir(), HERE, mode, form, str(ROWS[form])],
                       capture_output=True, text=True, timeout=120)
    return r.returncode, r.stdout.splitlines(), r.stderr


@pytest.mark.parametrize("form", list(ROWS))
def test_ctrl_c_raises_from_inside_a_long_batch_encoding(form):
    status, lines, err = run_program("Ctrl-C", form)
    assert status == 0, err
    result = json.loads(lines[-1])
    assert result["outcome"] == "KeyboardInterrupt from the call", (lines, err)
    # The signal is sent as the call begins and seen at its first poll, 0.1
    # s of the clock in (less of the CPU on a loaded machine); a call that
    # never asked would raise only once it had converted and encoded the
    # whole batch.
    assert result["raised"] < 0.5 * result["full"], result


def test_an_exit_while_a_daemon_thread_encodes_stops_the_encoding():
    # (A conversion of Python objects keeps the interpreter lock, so the
    # exit cannot begin before it ends: the limit of every call that keeps
    # the lock, in the table of docs/ARCHITECTURE.md.)
    status, lines, err = run_program("exit", "int32")
    assert status == 3, err
    assert "Fatal Python error" not in err and "terminate called" not in err, err[-2000:]
    # The stopped call never returns into its thread (the exit table in
    # docs/ARCHITECTURE.md), and the work done after the exit began is a
    # block of rows, not the rest of the batch.
    assert "the call returned into its thread" not in lines, lines
    result = json.loads(lines[-1])
    assert result["after_exit"] < 0.25 * result["full"], result
