import itertools
import os
import struct
from fractions import Fraction

import numpy as np
import pytest

import tamrel_core as tc
from error_texts import assert_board_length_error
from play_nets import plan_nets
from random_play import board_of, random_bearoffs

FILE_SIZE = 4_899_292
HEADER = struct.Struct("<7I")
DIST_BYTES = 54_264 * 32 * 2
MEAN_BYTES = 54_264 * 4
INDEX_OFFSET = HEADER.size + DIST_BYTES + MEAN_BYTES
ROWS_OFFSET = INDEX_OFFSET + 54_264 * 4


@pytest.fixture(scope="session")
def sample_boards():
    rng = np.random.default_rng(5)
    out = []
    for _ in range(300):
        mine = np.bincount(rng.integers(0, 6, rng.integers(0, 16)), minlength=6)
        theirs = np.bincount(rng.integers(0, 6, rng.integers(1, 16)), minlength=6)
        out.append(board_of([int(x) for x in mine], [int(x) for x in theirs]))
    return out


# ---------------------------------------------------------------- indexing


@pytest.mark.parametrize(
    "checkers, index",
    [
        ([0, 0, 0, 0, 0, 0], 0),
        ([1, 0, 0, 0, 0, 0], 1),
        ([0, 0, 1, 0, 0, 0], 3),
        ([0, 0, 0, 0, 0, 1], 6),
        ([2, 0, 0, 0, 0, 0], 7),
        ([15, 0, 0, 0, 0, 0], 38_760),
        ([0, 0, 0, 0, 0, 15], 54_263),
        ([3, 3, 3, 2, 2, 2], 43_691),
    ],
)
def test_position_index_of_given_arrays(checkers, index):
    assert tc.BearoffDB.position_index(checkers) == index
    assert tc.BearoffDB.index_to_position(index) == checkers


def test_position_index_is_a_bijection_ordered_by_checker_count():
    arrays = [
        head + (last,)
        for head in itertools.product(range(16), repeat=5)
        if sum(head) <= 15
        for last in range(16 - sum(head))
    ]
    assert len(arrays) == 54_264
    indices = [tc.BearoffDB.position_index(list(c)) for c in arrays]
    assert sorted(indices) == list(range(54_264))
    by_index = sorted(zip(indices, arrays))
    assert all(sum(a) <= sum(b) for (_, a), (_, b) in zip(by_index, by_index[1:]))
    for i in range(54_264):
        assert tuple(tc.BearoffDB.index_to_position(i)) == by_index[i][1]


def test_index_functions_reachable_from_an_instance_and_by_keyword():
    d = tc.BearoffDB()
    assert d.position_index(checkers=[0, 1, 0, 0, 0, 0]) == 2
    assert d.index_to_position(index=2) == [0, 1, 0, 0, 0, 0]


@pytest.mark.parametrize("checkers", [[0] * 5, [0] * 7, []])
def test_position_index_length_rule(checkers):
    with pytest.raises(RuntimeError, match="^checkers must have exactly 6 elements$"):
        tc.BearoffDB.position_index(checkers)


@pytest.mark.parametrize("checkers", [[16, 0, 0, 0, 0, 0], [5, 5, 5, 1, 0, 0], [-1, 0, 0, 0, 0, 2]])
def test_position_index_outside_the_tables_is_refused(checkers):
    with pytest.raises(ValueError):
        tc.BearoffDB.position_index(checkers)


def test_index_to_position_range():
    with pytest.raises(ValueError):
        tc.BearoffDB.index_to_position(54_264)
    with pytest.raises(ValueError):
        tc.BearoffDB.index_to_position(2**32 - 1)
    with pytest.raises(TypeError):
        tc.BearoffDB.index_to_position(-1)


# ------------------------------------------------------- empty database


def test_new_database_is_empty(tmp_path):
    d = tc.BearoffDB()
    assert d.is_loaded() is False
    assert d.is_bearoff(board_of([1, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0])) is False
    assert d.is_bearoff([0] * 26) is False
    path = tmp_path / "never.db"
    assert d.save(str(path)) is False
    assert not path.exists()


@pytest.mark.parametrize(
    "call",
    [
        lambda d, b: d.lookup_probs(b),
        lambda d, b: d.lookup_probs(b, True),
        lambda d, b: d.lookup_epc(b),
    ],
)
def test_lookups_on_empty_database_raise(call):
    with pytest.raises(ValueError, match="not loaded"):
        call(tc.BearoffDB(), board_of([1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1]))


def test_mean_rolls_of_empty_database_is_zero():
    assert tc.BearoffDB().get_mean_rolls(board_of([1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1]), 1) == 0.0


def test_wrong_board_length_raises_runtime_error(bearoff_db):
    for call in (bearoff_db.is_bearoff, bearoff_db.lookup_probs, bearoff_db.lookup_epc, bearoff_db.get_mean_rolls):
        with pytest.raises(RuntimeError) as info:
            call([0] * 25)
        assert_board_length_error(info, 25)


# ---------------------------------------------------------- exact answers


def test_generated_database_is_loaded(bearoff_db):
    assert bearoff_db.is_loaded() is True
    assert bearoff_db.is_bearoff(board_of([3, 0, 2, 0, 0, 1], [0, 4, 0, 0, 0, 2]))


def test_one_checker_against_a_lone_six_point_checker(bearoff_db):
    b = board_of([1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1])
    assert bearoff_db.lookup_probs(b) == pytest.approx([1, 0, 0, 0, 0], abs=1e-6)
    # 27 of 36 rolls bear the opponent's 6-point checker off at once.
    post = bearoff_db.lookup_probs(board=b, post_move=True)
    assert post == pytest.approx([1 - 49_151 / 65_535, 0, 0, 0, 0], abs=1e-6)
    assert post[0] == pytest.approx(0.25, abs=1e-4)


def test_lone_checker_on_the_six_point(bearoff_db):
    b = board_of([0, 0, 0, 0, 0, 1], [2, 0, 0, 0, 0, 0])
    # One roll with chance 27/36, two rolls otherwise.
    assert bearoff_db.get_mean_rolls(b) == pytest.approx(1.25, abs=1e-4)
    assert bearoff_db.lookup_epc(b) == pytest.approx(1.25 * 49 / 6, abs=1e-3)
    assert bearoff_db.get_mean_rolls(board_of([1, 0, 0, 0, 0, 0])) == 1.0
    assert bearoff_db.lookup_epc(board_of([2, 0, 0, 0, 0, 0])) == np.float32(49 / 6)


def test_fifteen_checkers_on_the_one_point(bearoff_db):
    # Exact: a double bears off four, any other roll two.
    dist = {15: Fraction(1)}
    mean = Fraction(0)
    for rolls in range(1, 9):
        nxt = {}
        for left, p in dist.items():
            for off, w in ((4, Fraction(6, 36)), (2, Fraction(30, 36))):
                rest = max(left - off, 0)
                nxt[rest] = nxt.get(rest, 0) + p * w
        mean += rolls * nxt.pop(0, 0)
        dist = nxt
    assert not dist
    b = board_of([15, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0])
    assert bearoff_db.get_mean_rolls(b) == pytest.approx(float(mean), abs=1e-4)
    # Every roll bears off at least two, so neither side can be gammoned.
    both = board_of([15, 0, 0, 0, 0, 0], [15, 0, 0, 0, 0, 0])
    for post_move in (False, True):
        p = bearoff_db.lookup_probs(both, post_move)
        assert p[1] == 0 and p[3] == 0


def test_player_off_against_fifteen_checkers_is_a_gammon(bearoff_db):
    b = board_of([0] * 6, [0, 0, 5, 5, 5, 0])
    for post_move in (False, True):
        assert bearoff_db.lookup_probs(b, post_move) == pytest.approx([1, 1, 0, 0, 0])


def test_probabilities_are_consistent(bearoff_db, sample_boards):
    for b in sample_boards:
        for post_move in (False, True):
            w, wg, wbg, lg, lbg = bearoff_db.lookup_probs(b, post_move)
            assert wbg == 0 and lbg == 0
            assert 0 <= wg <= w + 1e-6 and 0 <= lg <= 1 - w + 1e-6
        if sum(b[1:7]) == 0:
            continue  # a finished game has no meaningful pre-roll view
        # The opponent on roll in the flipped board is this side after its move.
        flipped = tc.flip_board(b)
        pre = bearoff_db.lookup_probs(flipped, False)
        post = bearoff_db.lookup_probs(b, True)
        assert post[0] == pytest.approx(1 - pre[0], abs=2e-5)
        assert post[1] == pytest.approx(pre[3], abs=2e-5)
        assert post[3] == pytest.approx(pre[1], abs=2e-5)


def test_every_probability_the_database_gives_lies_between_0_and_1(bearoff_db, tmp_path):
    # Its lookups, a strategy wrapped around it, a search with it attached and
    # the batches over that search: about one lookup in a thousand used to
    # round past a bound (a win of -1.19e-07 or 1.0000001).
    boards = random_bearoffs(8000, 23)
    paths, sizes = plan_nets(tmp_path, "p", 5, 40)
    search = tc.create_multipy_5nn(*paths, *sizes, n_plies=1)
    tc.multipy_set_bearoff_db(search, bearoff_db)
    wrapped = tc.BearoffStrategy(tc.GamePlanStrategy(*paths, *sizes), bearoff_db)
    centred = tc.CubeOwner.CENTERED
    some = boards[:3000]
    answers = {
        "lookup_probs": [bearoff_db.lookup_probs(b) for b in boards],
        "lookup_probs post_move": [bearoff_db.lookup_probs(b, True) for b in boards],
        "BearoffStrategy.evaluate_board": [wrapped.evaluate_board(b, b)["probs"] for b in some],
        "the search's evaluate_board": [search.evaluate_board(b, b)["probs"] for b in some],
        "batch_evaluate_positions": [r["probs"] for r in tc.batch_evaluate_positions([(b, 1, centred) for b in some],
                                                                                      search)],
        "batch_evaluate_post_move": [r["probs"] for r in tc.batch_evaluate_post_move([(b, centred) for b in some],
                                                                                      search)],
    }
    for name, probs in answers.items():
        a = np.array(probs, dtype=np.float64)
        outside = [(i, k, a[i, k]) for i, k in np.argwhere((a < 0) | (a > 1))]
        assert not outside, f"{name}: {len(outside)} outside [0, 1], first (board, column, value) {outside[0]}"
    # The bounds themselves are reached: certain wins and losses stay exact.
    lookups = np.array(answers["lookup_probs"])
    assert (lookups[:, 0] == 1).sum() > 100 and (lookups[:, 0] == 0).sum() > 100


def test_sides_and_effective_pip_counts(bearoff_db, sample_boards):
    for b in sample_boards:
        f = tc.flip_board(b)
        assert bearoff_db.lookup_epc(b, 1) == bearoff_db.lookup_epc(f, 0)
        assert bearoff_db.get_mean_rolls(b, player=1) == bearoff_db.get_mean_rolls(f)
        for player in (0, 1, 7):
            mean = np.float32(bearoff_db.get_mean_rolls(b, player))
            assert bearoff_db.lookup_epc(b, player=player) == float(mean * np.float32(49 / 6))
        assert bearoff_db.lookup_epc(b, 7) == bearoff_db.lookup_epc(b, 1)


def test_lookups_ignore_checkers_outside_the_home_boards(bearoff_db):
    b = board_of([2, 1, 0, 0, 0, 0], [0, 3, 0, 0, 0, 0])
    far = list(b)
    far[12], far[13], far[0] = 4, -2, 1
    assert not bearoff_db.is_bearoff(far)
    assert bearoff_db.lookup_probs(far) == bearoff_db.lookup_probs(b)
    assert bearoff_db.lookup_epc(far, 1) == bearoff_db.lookup_epc(b, 1)


@pytest.mark.parametrize(
    "call",
    [
        lambda d, b: d.lookup_probs(b),
        lambda d, b: d.lookup_probs(tc.flip_board(b), True),
        lambda d, b: d.lookup_epc(b, 0),
        lambda d, b: d.get_mean_rolls(tc.flip_board(b), 1),
    ],
)
def test_lookups_refuse_more_than_fifteen_checkers(bearoff_db, call):
    b = board_of([10, 0, 0, 0, 0, 6], [1, 0, 0, 0, 0, 0])
    assert bearoff_db.is_bearoff(b) is False
    with pytest.raises(ValueError, match="at most 15 checkers"):
        call(bearoff_db, b)


def test_single_side_lookups_check_only_that_side(bearoff_db):
    b = board_of([2, 0, 0, 0, 0, 0], [16, 0, 0, 0, 0, 0])
    assert bearoff_db.get_mean_rolls(b, 0) == 1.0
    with pytest.raises(ValueError):
        bearoff_db.lookup_epc(b, 1)


# ------------------------------------------------------------------- file


def test_file_layout_and_round_trip(bearoff_db, bearoff_db_file, tmp_path, sample_boards):
    data = bearoff_db_file.read_bytes()
    assert len(data) == FILE_SIZE
    assert data[:4] == bytes([0x52, 0x41, 0x45, 0x42])
    assert HEADER.unpack_from(data) == (0x42454152, 1, 6, 15, 32, 54_264, 15_504)

    other = tc.BearoffDB()
    assert other.load(path=str(bearoff_db_file)) is True
    assert other.is_loaded()
    again = tmp_path / "again.db"
    assert other.save(str(again)) is True
    assert again.read_bytes() == data
    for b in sample_boards:
        assert other.lookup_probs(b) == bearoff_db.lookup_probs(b)
        assert other.lookup_probs(b, True) == bearoff_db.lookup_probs(b, True)
        assert other.lookup_epc(b, 1) == bearoff_db.lookup_epc(b, 1)


def test_file_tables_sit_at_their_offsets(bearoff_db_file):
    data = bearoff_db_file.read_bytes()
    # Index 6, one checker on the 6-point: 27 of 36 rolls bear it off at once.
    assert struct.unpack_from("<32H", data, HEADER.size + 64 * 6) == (0, 49_151, 16_384) + (0,) * 29
    assert struct.unpack_from("<f", data, HEADER.size + DIST_BYTES + 4 * 6)[0] == np.float32(81_919 / 65_535)
    # Gammon rows exist for the 15-checker positions only, which start at index 38,760.
    row_of = [struct.unpack_from("<i", data, INDEX_OFFSET + 4 * i)[0] for i in (0, 38_759, 38_760, 54_263)]
    assert row_of == [-1, -1, 0, 15_503]
    # Row 0 is 15 checkers on the 1-point: every roll bears off at least one.
    assert struct.unpack_from("<32H", data, ROWS_OFFSET) == (65_535,) + (0,) * 31


def test_load_accepts_bytes_paths_and_trailing_bytes(bearoff_db, bearoff_db_file, tmp_path):
    padded = tmp_path / "padded.db"
    padded.write_bytes(bearoff_db_file.read_bytes() + b"\x00junk")
    d = tc.BearoffDB()
    assert d.load(os.fsencode(padded)) is True
    b = board_of([0, 2, 3, 0, 0, 1], [4, 0, 0, 1, 0, 0])
    assert d.lookup_probs(b) == bearoff_db.lookup_probs(b)


def test_file_without_gammon_rows(bearoff_db_file, tmp_path):
    data = bytearray(bearoff_db_file.read_bytes()[:ROWS_OFFSET])
    struct.pack_into("<I", data, 24, 0)
    data[INDEX_OFFSET:ROWS_OFFSET] = struct.pack("<i", -1) * 54_264
    path = tmp_path / "nogammons.db"
    path.write_bytes(bytes(data))
    d = tc.BearoffDB()
    assert d.load(str(path)) is True
    p = d.lookup_probs(board_of([0] * 6, [0, 0, 5, 5, 5, 0]))
    assert p[0] == 1 and p[1] == 0


def _corrupt(data, kind):
    data = bytearray(data)
    if kind == "magic":
        data[0] ^= 0xFF
    elif kind == "version":
        struct.pack_into("<I", data, 4, 2)
    elif kind == "points":
        struct.pack_into("<I", data, 8, 7)
    elif kind == "short_header":
        del data[20:]
    elif kind == "truncated_distributions":
        del data[HEADER.size + DIST_BYTES // 2 :]
    elif kind == "truncated_gammon_rows":
        del data[-100:]
    elif kind == "huge_row_count":
        struct.pack_into("<I", data, 24, 0xFFFFFFFF)
    elif kind == "too_many_rows":
        struct.pack_into("<I", data, 24, 15_505)
    elif kind == "row_index_past_rows":
        struct.pack_into("<i", data, INDEX_OFFSET + 4 * 38_760, 15_504)
    elif kind == "negative_row_index":
        struct.pack_into("<i", data, INDEX_OFFSET + 4 * 100, -2)
    elif kind == "fewer_rows_than_indexed":
        struct.pack_into("<I", data, 24, 100)
    elif kind == "empty":
        data = bytearray()
    return bytes(data)


CORRUPTIONS = [
    "magic",
    "version",
    "points",
    "short_header",
    "truncated_distributions",
    "truncated_gammon_rows",
    "huge_row_count",
    "too_many_rows",
    "row_index_past_rows",
    "negative_row_index",
    "fewer_rows_than_indexed",
    "empty",
]


@pytest.mark.parametrize("kind", CORRUPTIONS)
def test_corrupt_files_are_refused_and_change_nothing(bearoff_db, bearoff_db_file, tmp_path, kind):
    bad = tmp_path / f"{kind}.db"
    bad.write_bytes(_corrupt(bearoff_db_file.read_bytes(), kind))

    fresh = tc.BearoffDB()
    assert fresh.load(str(bad)) is False
    assert fresh.is_loaded() is False

    loaded = tc.BearoffDB()
    assert loaded.load(str(bearoff_db_file))
    assert loaded.load(str(bad)) is False
    assert loaded.is_loaded() is True
    again = tmp_path / f"{kind}.resaved"
    assert loaded.save(str(again))
    assert again.read_bytes() == bearoff_db_file.read_bytes()


def test_load_of_missing_file_or_directory(tmp_path):
    d = tc.BearoffDB()
    assert d.load(str(tmp_path / "missing.db")) is False
    assert d.load(str(tmp_path)) is False
    assert d.is_loaded() is False


def test_save_reports_failure(bearoff_db, tmp_path):
    assert bearoff_db.save(str(tmp_path)) is False
    assert bearoff_db.save(str(tmp_path / "no" / "such" / "dir.db")) is False
    if os.path.exists("/dev/full"):
        assert bearoff_db.save("/dev/full") is False


def test_generate_replaces_a_loaded_database(bearoff_db, bearoff_db_file, tmp_path):
    d = tc.BearoffDB()
    assert d.load(str(bearoff_db_file))
    d.generate()
    assert d.is_loaded()
    path = tmp_path / "regenerated.db"
    assert d.save(str(path))
    assert path.read_bytes() == bearoff_db_file.read_bytes()


def test_signatures_and_docstrings():
    assert tc.BearoffDB.load.__doc__.rstrip().endswith("Load bearoff database from file")
    assert tc.BearoffDB.generate.__doc__.rstrip().endswith("Generate the database via backward induction")
    assert tc.BearoffDB.lookup_probs.__doc__.rstrip().endswith(
        "Compute exact cubeless probabilities for a bearoff position.\n"
        "post_move=False: player on points 1-6 rolls first (on-roll/pre-roll).\n"
        "post_move=True: opponent rolls first (post-move, matches NN semantics)."
    )
    assert "post_move: bool = False" in tc.BearoffDB.lookup_probs.__doc__
    with pytest.raises(AttributeError):
        tc.BearoffDB().extra = 1


def test_lookups_stay_consistent_while_another_thread_regenerates():
    import threading

    target = tc.BearoffDB()
    target.generate()
    # The opponent has all fifteen checkers at home and a real gammon chance
    # against it, so every lookup reads the gammon rows that generation rebuilds.
    boards = [board_of([0, 0, 0, 3, 0, 0], [0, 0, 0, 0, 0, 15]), board_of([2, 2, 0, 0, 0, 0], [0, 0, 0, 0, 5, 10])]
    expected = [target.lookup_probs(b) for b in boards]
    assert all(e[1] > 0.3 for e in expected)
    done = threading.Event()

    def regenerate():
        for _ in range(5):
            target.generate()
        done.set()

    worker = threading.Thread(target=regenerate)
    worker.start()
    seen = 0
    while not done.is_set():
        for b, e in zip(boards, expected):
            assert target.lookup_probs(b) == e
            seen += 1
    worker.join()
    assert seen > 0 and target.is_loaded()
