"""A bearoff database loaded again (or generated) while work that reads it
runs: every call reads the tables it started with, whole, from one file;
never a mix of two files, never a freed row."""
import threading

import tamrel_core as tc
from play_nets import random_net


def items():
    """Bear-offs whose side that moved holds 15 checkers on its 1-point or
    its 6-point, against opponents of all sizes: each answer differs
    between the two files."""
    out = []
    for mine in ((15, 0, 0, 0, 0, 0), (0, 0, 0, 0, 0, 15)):
        for theirs in range(1, 16):
            for point in range(6):
                b = [0] * 26
                for k in range(6):
                    b[k + 1] = mine[k]
                b[24 - point] = -theirs
                out.append((b, tc.CubeOwner.CENTERED))
    return out * 20


def test_each_call_reads_one_file_while_the_database_is_loaded_again(two_files, tmp_path):
    a, b = two_files
    search = tc.create_multipy_nn(random_net(tmp_path / "n.w", 5, 196, 3), 5, 196, n_plies=1)
    db = tc.BearoffDB()
    tc.multipy_set_bearoff_db(search, db)
    work = items()

    def run():
        return [r["probs"] for r in tc.batch_evaluate_post_move(work, search, n_threads=3)]

    expected = {}
    for name, path in (("a", a), ("b", b)):
        assert db.load(path)
        expected[name] = run()
    assert expected["a"] != expected["b"]

    seen, stop = [], threading.Event()

    def reader():
        try:
            for _ in range(100):
                seen.append(run())
        finally:
            stop.set()

    t = threading.Thread(target=reader)
    t.start()
    loads = 0
    while not stop.is_set():
        assert db.load((a, b)[loads % 2])
        loads += 1
        if loads % 5 == 0:
            db.generate()  # the same tables as a.db, published anew
    t.join()
    assert loads > 2
    mixed = [k for k, got in enumerate(seen) if got not in (expected["a"], expected["b"])]
    assert not mixed, f"calls {mixed} of {len(seen)} read from both files"
