"""Whether a call releases the interpreter lock: another Python thread ticks
every millisecond while the call runs; a call that holds the lock leaves
no tick inside its run (20 ms margins at both ends)."""
import threading
import time


def ticks_during(call):
    """Times at which another Python thread ran while call() ran, and the
    call's duration."""
    ticks, stop = [], threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    time.sleep(0.02)
    start = time.perf_counter()
    try:
        call()
    finally:
        end = time.perf_counter()
        stop.set()
        t.join()
    return [x for x in ticks if start + 0.02 < x < end - 0.02], end - start
