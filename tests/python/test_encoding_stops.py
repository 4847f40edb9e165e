"""A batch encoding of millions of boards is long work: Ctrl-C on the main
thread raises from inside it, and a program that exits while a daemon
thread encodes does not wait for the whole batch. Each program runs in a
process of its own, on one CPU, and first measures an uninterrupted
encoding of the same batch in the process's CPU time (the work done, which
a loaded machine does not stretch as it stretches the clock). The batch is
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

# About 0.7 s of one CPU's work (0.25 us a board) here, over 300 MB of
# boards: several polls' worth (a call polls for signals every 0.1 s of the
# clock), with room for a CPU three times faster.
ROWS = 3_000_000

PROGRAM = textwrap.dedent("""
    import atexit, json, os, sys, threading, time
    sys.path.insert(0, sys.argv[1])
    sys.path.insert(0, sys.argv[2])
    from cpus import first_cpus
    os.sched_setaffinity(0, first_cpus(1))
    mode, rows = sys.argv[3], int(sys.argv[4])
    exit_began = []

    def after_the_modules_hook():
        # Registered before the import, so run after the module's own exit
        # hook, which waits for the calls in flight (or leaves them).
        print(json.dumps(dict(full=full, after_exit=time.process_time() - exit_began[0])), flush=True)

    if mode == "exit":
        atexit.register(after_the_modules_hook)
    import numpy as np
    import tamrel_core as tc
    from call_watch import from_the_call, run, signal_inside, wait_inside
    from random_play import random_positions

    boards = np.tile(np.array(random_positions(1000, seed=3), np.int32), (rows // 1000, 1))
    tc.encode_boards_batch(boards[:1000], 1)
    began = time.process_time()
    tc.encode_boards_batch(boards, 1)
    full = time.process_time() - began

    if mode == "Ctrl-C":
        signal_inside()
        began = time.process_time()
        try:
            run(tc.encode_boards_batch, boards, 1)
            outcome = "returned"
        except KeyboardInterrupt as e:
            outcome = "KeyboardInterrupt " + ("from the call" if from_the_call(e) else "elsewhere")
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


def run_program(mode):
    r = subprocess.run([sys.executable, "-c", PROGRAM, module_dir(), HERE, mode, str(ROWS)], capture_output=True,
                       text=True, timeout=120)
    return r.returncode, r.stdout.splitlines(), r.stderr


def test_ctrl_c_raises_from_inside_a_long_batch_encoding():
    status, lines, err = run_program("Ctrl-C")
    assert status == 0, err
    result = json.loads(lines[-1])
    assert result["outcome"] == "KeyboardInterrupt from the call", (lines, err)
    # The signal is sent as the call begins and seen at its first poll, 0.1
    # s of the clock in (less of the CPU on a loaded machine); a call that
    # never asked would raise only once it had encoded the whole batch.
    assert result["raised"] < 0.5 * result["full"], result


def test_an_exit_while_a_daemon_thread_encodes_stops_the_encoding():
    status, lines, err = run_program("exit")
    assert status == 3, err
    assert "Fatal Python error" not in err and "terminate called" not in err, err[-2000:]
    # The stopped call never returns into its thread (the exit table in
    # docs/ARCHITECTURE.md), and the work done after the exit began is a
    # block of rows, not the rest of the batch.
    assert "the call returned into its thread" not in lines, lines
    result = json.loads(lines[-1])
    assert result["after_exit"] < 0.25 * result["full"], result
