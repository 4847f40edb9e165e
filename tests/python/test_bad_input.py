"""Bad input from Python is refused before any engine work instead of being
computed on: oversized board entries, batch arrays whose values are not
finite numbers in range, non-finite network scales and weights, unsound
bearoff tables, paths with a NUL character, cube owners that are no member,
cube values below 1 in match functions, and non-finite cube inputs."""

import os
import struct
import tempfile

import numpy as np
import pytest

import tamrel_core as tc

from random_play import START, make_board

BOUND = 100_000
BOARD_RULE = "Board entries must be between -100000 and 100000"
BATCH_RULE = "boards must hold numbers between -100000 and 100000"
PROBS = [0.55, 0.15, 0.01, 0.1, 0.005]
CENTERED = tc.CubeOwner.CENTERED


def pips(b):
    """Pip counts written out in Python integers: no overflow possible."""
    return (25 * b[25] + sum(i * b[i] for i in range(1, 25) if b[i] > 0),
            25 * b[0] + sum((25 - i) * -b[i] for i in range(1, 25) if b[i] < 0))


# --- Board entries are bounded --------------------------------------------------

BOARD_FUNCTIONS = {
    "pip_counts": tc.pip_counts,
    "flip_board": tc.flip_board,
    "possible_moves": lambda b: tc.possible_moves(b, 6, 5),
    "mobility_feature": tc.mobility_feature,
    "timing_feature": tc.timing_feature,
    "compute_extended_contact_inputs": tc.compute_extended_contact_inputs,
    "classify_game_plan": tc.classify_game_plan,
    "is_bearoff": lambda b: tc.BearoffDB().is_bearoff(b),
    "evaluate_board (pre-move board)": lambda b: tc.NNStrategy(tc.NeuralNetwork(3, 196, 0.1, 1)).evaluate_board(
        START, b),
}


def alternating(v):
    return [v if i % 2 else -v for i in range(26)]


@pytest.mark.parametrize("fn", BOARD_FUNCTIONS.values(), ids=BOARD_FUNCTIONS.keys())
@pytest.mark.parametrize("board, got", [
    ([BOUND + 1] * 26, BOUND + 1),
    (make_board(own={6: 5}, bar=-BOUND - 1), -BOUND - 1),
    (alternating(2**31 - 1), -(2**31 - 1)),
    ([-(2**31)] * 26, -(2**31)),
])
def test_board_entries_beyond_the_bound_are_refused(fn, board, got):
    with pytest.raises(ValueError, match=f"^{BOARD_RULE}, got {got}$"):
        fn(board)


@pytest.mark.parametrize("fn", BOARD_FUNCTIONS.values(), ids=BOARD_FUNCTIONS.keys())
def test_boards_at_the_bound_still_work(fn):
    for board in ([BOUND] * 26, alternating(BOUND), alternating(-BOUND), make_board(own={24: BOUND}, bar=BOUND)):
        fn(board)


@pytest.mark.parametrize("board", [[BOUND] * 26, alternating(-BOUND), make_board(own={24: BOUND}, bar=BOUND),
                                   make_board(own={1: 15, 24: 7}, opp={3: BOUND, 20: 2})])
def test_sums_over_boards_at_the_bound_are_exact(board):
    assert tc.pip_counts(board) == pips(board)
    assert tc.flip_board(tc.flip_board(board)) == board
    # The largest int sum over a board in the engine: up to 36 escapes times
    # 1..18 (19 from the bar) per checker.
    assert 0 <= tc.mobility_feature(board) <= 36 * 190 * BOUND


def test_mobility_at_the_bound_has_its_exact_value():
    # No opponent checker: every roll escapes from every point.
    board = [BOUND] * 26
    assert tc.mobility_feature(board) == 36 * (sum(range(1, 19)) + 19) * BOUND


def test_length_is_checked_before_the_entries():
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        tc.pip_counts([2**31 - 1] * 25)


# --- Batch arrays hold whole numbers in range -----------------------------------

BATCH_FUNCTIONS = {
    "classify_game_plans_batch": tc.classify_game_plans_batch,
    "classify_game_plan_pairs_batch": lambda a: tc.classify_game_plan_pairs_batch(a)[1],
    "encode_boards_batch": lambda a: tc.encode_boards_batch(a, 196),
}


def batch(values, dtype=None):
    rows = np.array([START, make_board(own={1: 5, 2: 5, 3: 5}, opp={20: 15})])
    out = rows.astype(dtype) if dtype is not None else rows.copy()
    out[1, 10] = values
    return out


@pytest.mark.parametrize("fn", BATCH_FUNCTIONS.values(), ids=BATCH_FUNCTIONS.keys())
def test_batches_of_whole_numbers_give_the_int32_result(fn):
    expected = fn(batch(0, np.int32))
    for variant in [batch(0, np.int8), batch(0, np.int64), batch(0, np.int16),
                    batch(0, np.float64), batch(0, np.float32), batch(0, np.float16), batch(0, object),
                    batch(0, np.int32).astype(">i4"), batch(0, np.float64).tolist(), np.asfortranarray(batch(0))]:
        np.testing.assert_array_equal(fn(variant), expected)
    bools = np.zeros((3, 26), dtype=bool)
    np.testing.assert_array_equal(fn(bools), fn(np.zeros((3, 26), np.int32)))
    unsigned = np.zeros((2, 26), np.uint64) + 3
    np.testing.assert_array_equal(fn(unsigned), fn(np.full((2, 26), 3, np.int32)))
    at_bound = batch(-BOUND, np.float64)
    np.testing.assert_array_equal(fn(at_bound), fn(batch(-BOUND, np.int32)))


@pytest.mark.parametrize("fn", BATCH_FUNCTIONS.values(), ids=BATCH_FUNCTIONS.keys())
@pytest.mark.parametrize("fraction, whole", [
    (batch(0.5, np.float64), batch(0, np.int32)),
    (batch(-2.25, np.float32), batch(-2, np.int32)),
    (batch(2.9, np.float16), batch(2, np.int32)),
    (batch(1.5, object), batch(1, np.int32)),
    (batch(-0.75, object), batch(0, np.int32)),
    (batch(BOUND + 0.5, np.float64), batch(BOUND, np.int32)),
    (batch(-BOUND - 0.5, np.float64), batch(-BOUND, np.int32)),
    (np.array([START], np.float64) + 0.999 * np.sign(START), np.array([START], np.int32)),
])
def test_batch_fractions_are_truncated_toward_zero(fn, fraction, whole):
    np.testing.assert_array_equal(fn(fraction), fn(whole))


@pytest.mark.parametrize("fn", BATCH_FUNCTIONS.values(), ids=BATCH_FUNCTIONS.keys())
@pytest.mark.parametrize("bad, got", [
    (batch(np.nan, np.float64), "nan"),
    (batch(np.inf, np.float32), "inf"),
    (batch(-np.inf, np.float64), "-inf"),
    (batch(1e10, np.float64), "10000000000.0"),
    (batch(BOUND + 1, np.float64), "100001.0"),
    (batch(BOUND + 1, np.int32), "100001"),
    (batch(2**40, np.int64), str(2**40)),
    (batch(-(2**63), np.int64), str(-(2**63))),
    (np.zeros((2, 26), np.uint64) + 2**63, str(2**63)),
    (batch(2**31, object), str(2**31)),
    (np.zeros((2, 26), complex), "values of type complex128"),
    (np.zeros((2, 26), np.clongdouble), f"values of type {np.dtype(np.clongdouble)}"),
    (np.array([[None] * 26] * 2), "None"),
    ([[0] * 25 + [float("nan")]], "nan"),
])
def test_batches_with_other_values_are_refused(fn, bad, got):
    with pytest.raises(ValueError) as e:
        fn(bad)
    assert str(e.value) == f"{BATCH_RULE}, got {got}"


@pytest.mark.parametrize("fn", BATCH_FUNCTIONS.values(), ids=BATCH_FUNCTIONS.keys())
@pytest.mark.parametrize("bad", [None, "x" * 26, [[0] * 26, [0] * 25], np.array([["1"] * 26])])
def test_batches_that_are_no_arrays_of_numbers_are_type_errors(fn, bad):
    with pytest.raises(TypeError):
        fn(bad)


def test_batch_shape_is_checked_before_values():
    with pytest.raises(RuntimeError, match=r"boards must be shape \[N, 26\]"):
        tc.encode_boards_batch(np.full((2, 25), np.nan))


# --- Long doubles are truncated in their own width --------------------------------

LONG_DOUBLE_IS_WIDER = np.finfo(np.longdouble).nmant > np.finfo(np.float64).nmant
LD = np.longdouble


def below(whole):
    """The long double next to `whole` on the side of zero: NumPy's cast reads
    it as one less in magnitude, where a double would round it to `whole`."""
    return np.nextafter(LD(whole), LD(0))


def long_double_rows(*edits):
    """START as long doubles, one row per {point: value} edit."""
    rows = np.array([START] * len(edits), dtype=LD)
    for row, edit in zip(rows, edits):
        for point, value in edit.items():
            row[point] = value
    return rows


def saved_weights(train):
    """A whole-array trainer as a function of its boards: the bytes of the
    weights file it saves (or its result, for one that saves nothing)."""
    def run(boards):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "w")
            r = train(boards, np.full((len(boards), 5), 0.5, np.float32), n_hidden=2, epochs=1, save_path=path)
            if not os.path.exists(path):
                return r
            with open(path, "rb") as f:
                return f.read()
    return run


WHOLE_ARRAY_FUNCTIONS = {
    **BATCH_FUNCTIONS,
    "classify_game_plan_pairs_batch (player)": lambda a: tc.classify_game_plan_pairs_batch(a)[0],
    "encode_boards_batch (244)": tc.encode_boards_batch,
    "supervised_train": saved_weights(tc.supervised_train),
    "cuda_supervised_train": saved_weights(tc.cuda_supervised_train),
    # A single board's entries convert one by one, each as int() reads it.
    "pip_counts of each row": lambda a: [tc.pip_counts(list(row)) for row in a],
}


def outcome(fn, boards):
    try:
        return fn(boards)
    except (ValueError, RuntimeError) as e:
        return type(e), str(e)


LONG_DOUBLE_BOARDS = {
    # 4 checkers on the six point (another game plan), 15 rather than 16
    # checkers (a position a trainer takes).
    "below whole numbers": long_double_rows({6: below(5)}, {6: below(6)}),
    # An empty point, not an opponent's blot (16 opponent checkers).
    "above minus one": long_double_rows({2: below(-1)}, {2: below(-1), 6: below(-5)}),
    # The largest entries accepted, whatever a trainer then says of them.
    "at the bound": long_double_rows({6: LD("100000.99999999999999")}, {19: LD("-100000.99999999999999")}),
}


@pytest.mark.skipif(not LONG_DOUBLE_IS_WIDER, reason="long double is double here")
@pytest.mark.parametrize("fn", WHOLE_ARRAY_FUNCTIONS.values(), ids=WHOLE_ARRAY_FUNCTIONS.keys())
@pytest.mark.parametrize("boards", LONG_DOUBLE_BOARDS.values(), ids=LONG_DOUBLE_BOARDS.keys())
@pytest.mark.parametrize("form", [np.asarray, lambda a: a.astype(object), lambda a: a.tolist()],
                         ids=["array", "object array", "nested list"])
def test_long_double_boards_read_as_their_int32_cast(capfd, fn, boards, form):
    expected = outcome(fn, boards.astype(np.int32))
    np.testing.assert_equal(outcome(fn, form(boards)), expected)
    capfd.readouterr()


@pytest.mark.skipif(not LONG_DOUBLE_IS_WIDER, reason="long double is double here")
@pytest.mark.parametrize("fn", BATCH_FUNCTIONS.values(), ids=BATCH_FUNCTIONS.keys())
@pytest.mark.parametrize("value, got", [
    (LD("100001.00000000000001"), "100001.00000000000001"),
    (-LD(BOUND + 1), "-100001.0"),
    (LD("nan"), "nan"),
], ids=["above the bound by a fraction", "below the bound", "nan"])
@pytest.mark.parametrize("form", [np.asarray, lambda a: a.astype(object)], ids=["array", "object array"])
def test_long_doubles_beyond_the_bound_are_refused_as_given(fn, value, got, form):
    with pytest.raises(ValueError) as e:
        fn(form(long_double_rows({10: value})))
    assert str(e.value) == f"{BATCH_RULE}, got {got}"


# --- Object arrays of NumPy booleans and 0-d arrays -------------------------------

# Every type a 0-d array item may have that NumPy's cast reads as a number.
ZERO_D_TYPES = [np.bool_, np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
                np.float16, np.float32, np.float64, np.longdouble]


def held(x, depth):
    """x inside `depth` 0-d object arrays."""
    for _ in range(depth):
        outer = np.empty((), dtype=object)
        outer[()] = x
        x = outer
    return x


def zero_d_forms(v):
    """The items that stand for the whole number v (with a fraction toward
    zero where a float carries one): np.bool_ for 0 and 1, a 0-d array of
    every type that holds it, and those inside one and two 0-d object
    arrays."""
    forms = [np.bool_(v)] if v in (0, 1) else []
    for t in ZERO_D_TYPES:
        if t is np.bool_:
            fits = v in (0, 1)
        elif np.issubdtype(t, np.integer):
            fits = np.iinfo(t).min <= v <= np.iinfo(t).max
        else:
            fits = True
        if fits:
            fraction = 0 if t is np.bool_ or np.issubdtype(t, np.integer) else 0.5 * np.sign(v)
            forms.append(np.array(v + fraction, dtype=t))
    return forms + [held(f, 1) for f in forms[::2]] + [held(f, 2) for f in forms[1::2]]


def zero_d_boards():
    """Three positions (the start, a bear-off, a crowded race) whose entries
    come as every zero_d_forms item in turn, in an object array."""
    rows = [START, make_board(own={1: 5, 2: 5, 3: 5}, opp={20: 15}),
            make_board(own={6: 4, 8: 3, 13: 5, 24: 2, 18: 1}, opp={1: 2, 12: 5, 17: 3, 19: 5})]
    out = np.empty((len(rows), 26), dtype=object)
    k = 0
    for i, row in enumerate(rows):
        for j, v in enumerate(row):
            forms = zero_d_forms(v)
            out[i, j] = forms[k % len(forms)]
            k += 1
    return out


def nested_list(a):
    """The object array's items in nested lists (NumPy makes an array of the
    widest type among them)."""
    return [list(row) for row in a]


@pytest.mark.parametrize("fn", WHOLE_ARRAY_FUNCTIONS.values(), ids=WHOLE_ARRAY_FUNCTIONS.keys())
@pytest.mark.parametrize("form", [lambda a: a, nested_list], ids=["object array", "nested list"])
def test_numpy_booleans_and_0d_arrays_read_as_their_int32_cast(capfd, fn, form):
    boards = zero_d_boards()
    expected = outcome(fn, np.asarray(boards).astype(np.int32))
    assert not isinstance(expected, tuple), expected  # the positions are sound
    np.testing.assert_equal(outcome(fn, form(boards)), expected)
    capfd.readouterr()


def holding_itself():
    a = np.empty((), dtype=object)
    a[()] = a
    return a


@pytest.mark.parametrize("fn", BATCH_FUNCTIONS.values(), ids=BATCH_FUNCTIONS.keys())
@pytest.mark.parametrize("item, got", [
    (np.array(np.nan), "nan"),
    (held(np.array(np.inf, np.float32), 2), "inf"),
    (np.array(BOUND + 1.5), "100001.5"),
    (np.array(LD("100001.00000000000001")), "100001.00000000000001" if LONG_DOUBLE_IS_WIDER else "100001.0"),
    (np.array(2**40), str(2**40)),
    (np.array(2**63, np.uint64), "array(9223372036854775808, dtype=uint64)"),
    # Complex numbers and text, as arrays of them are refused (NumPy's cast
    # would drop the imaginary part, or parse the text).
    (np.array(1 + 0j), "array(1.+0.j)"),
    (held(np.array(2, np.clongdouble), 1), "array(array(2.+0.j, dtype=complex256), dtype=object)"
     if np.dtype(np.clongdouble).itemsize == 32 else None),
    (np.array("3"), "array('3', dtype='<U1')"),
    (np.array(None, dtype=object), "array(None, dtype=object)"),
    # Arrays with dimensions, as lists are.
    (np.array([1]), "array([1])"),
    # NumPy's own cast of this one recurses until it crashes.
    (holding_itself(), "array(array(..., dtype=object), dtype=object)"),
], ids=["nan", "inf inside two", "beyond the bound", "long double beyond the bound", "2**40", "2**63 unsigned",
        "complex", "complex long double inside one", "text", "None", "one dimension", "holding itself"])
def test_0d_arrays_of_no_number_in_range_are_refused(fn, item, got):
    boards = np.array([START, START], dtype=object)
    boards[1, 10] = item
    with pytest.raises(ValueError) as e:
        fn(boards)
    if got is not None:
        assert str(e.value) == f"{BATCH_RULE}, got {got}"
    else:
        assert str(e.value).startswith(f"{BATCH_RULE}, got array(array(")


# --- Networks are finite --------------------------------------------------------

@pytest.mark.parametrize("eps", [float("nan"), float("inf"), -float("inf"), 1e39, 3e38])
def test_network_scale_must_give_finite_weights(eps):
    with pytest.raises(ValueError, match="eps"):
        tc.NeuralNetwork(3, 196, eps, 1)


def poisoned(path, value, at):
    data = bytearray(open(path, "rb").read())
    struct.pack_into("<f", data, 12 + 4 * at if at >= 0 else len(data) + 4 * at, value)
    out = str(path) + f".{at}.{value}"
    open(out, "wb").write(bytes(data))
    return out


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    d = tmp_path_factory.mktemp("finite_nets")
    paths = {}
    for name, (h, n) in {"w196": (3, 196), "w244": (3, 244)}.items():
        paths[name] = str(d / name)
        assert tc.NeuralNetwork(h, n, 0.1, 2).save_weights(paths[name])
    return paths


@pytest.mark.parametrize("value", [float("nan"), float("inf"), -float("inf")])
@pytest.mark.parametrize("at", [0, 196, -1])  # first weight, first hidden bias, last output bias
def test_weights_files_with_non_finite_values_do_not_load(nets, value, at):
    bad = poisoned(nets["w196"], value, at)
    net = tc.NeuralNetwork(3, 196, 0.1, 9)
    before = tc.NNStrategy(net).evaluate_board(START, START)
    assert net.load_weights(bad) is False
    assert tc.NNStrategy(net).evaluate_board(START, START) == before
    with pytest.raises(RuntimeError, match="^Failed to load weights from: "):
        tc.NNStrategy(bad, 3, 196)
    with pytest.raises(RuntimeError, match="^Failed to load race weights from: "):
        tc.MultiNNStrategy(nets["w244"], bad, 3)
    with pytest.raises(RuntimeError, match="^Failed to load source weights: "):
        tc.create_extended_from_tesauro(bad, bad + ".out", 3)
    assert not os.path.exists(bad + ".out")


# --- Bearoff tables are sound ----------------------------------------------------

N = 54_264
MEANS = 28 + N * 64
INDEX = MEANS + N * 4
ROWS = INDEX + N * 4


def _gammon_row(data):
    at = INDEX + 4 * tc.BearoffDB.position_index([15, 0, 0, 0, 0, 0])
    return ROWS + 64 * struct.unpack_from("<i", data, at)[0]


TABLE_FAULTS = {
    "a distribution that does not sum to the full count": lambda d: struct.pack_into("<H", d, 28 + 64 * 300, 7),
    "a NaN mean": lambda d: struct.pack_into("<f", d, MEANS + 4 * 300, float("nan")),
    "a negative mean": lambda d: struct.pack_into("<f", d, MEANS + 4 * 300, -2.0),
    "a gammon row likelier than not finishing": lambda d: d.__setitem__(
        slice(_gammon_row(d), _gammon_row(d) + 64), b"\xff" * 64),
    "a gammon row for a position of fewer than 15 checkers": lambda d: struct.pack_into(
        "<i", d, INDEX + 4 * tc.BearoffDB.position_index([14, 0, 0, 0, 0, 0]), 0),
}


@pytest.mark.parametrize("fault", TABLE_FAULTS.values(), ids=TABLE_FAULTS.keys())
def test_bearoff_files_with_unsound_tables_do_not_load(bearoff_db_file, tmp_path, fault):
    data = bytearray(bearoff_db_file.read_bytes())
    fault(data)
    bad = tmp_path / "bad.db"
    bad.write_bytes(bytes(data))
    board = make_board(own={1: 2, 3: 3}, opp={20: 4, 24: 1})
    db = tc.BearoffDB()
    assert db.load(str(bad)) is False and db.is_loaded() is False
    assert db.load(str(bearoff_db_file)) is True
    before = db.lookup_probs(board)
    assert db.load(str(bad)) is False
    assert db.is_loaded() is True and db.lookup_probs(board) == before


# --- Paths with a NUL character ---------------------------------------------------

def _nul_calls(nets):
    w196, w244 = nets["w196"], nets["w244"]
    pair = [w196] + [w244] * 16
    return {
        "NeuralNetwork.save_weights": lambda p: tc.NeuralNetwork(3, 196).save_weights(p),
        "NeuralNetwork.load_weights": lambda p: tc.NeuralNetwork(3, 196).load_weights(p),
        "NNStrategy": lambda p: tc.NNStrategy(p, 3, 196),
        "MultiNNStrategy (2 paths)": lambda p: tc.MultiNNStrategy(w244, p, 3),
        "MultiNNStrategy (3 paths)": lambda p: tc.MultiNNStrategy(w244, p, w196, 3),
        "MultiNNStrategy (3 sizes)": lambda p: tc.MultiNNStrategy(p, w244, w196, 3, 3, 3),
        "GamePlanStrategy": lambda p: tc.GamePlanStrategy(w196, w244, w244, p, w244, 3, 3, 3, 3, 3),
        "GamePlanPairStrategy": lambda p: tc.GamePlanPairStrategy(pair[:16] + [p], [3] * 17),
        "BackgameAwarePairStrategy": lambda p: tc.BackgameAwarePairStrategy(pair + [p, w244], [3] * 19),
        "create_strategy": lambda p: tc.create_strategy("pair", [p] + pair[1:], [3] * 17),
        "create_extended_from_tesauro (source)": lambda p: tc.create_extended_from_tesauro(p, "out.w", 3),
        "create_extended_from_tesauro (target)": lambda p: tc.create_extended_from_tesauro(w196, p, 3),
        "BearoffDB.load": lambda p: tc.BearoffDB().load(p),
        "BearoffDB.save": lambda p: tc.BearoffDB().save(p),
        # Functions that read several files refuse the path before reading any
        # (the paths before it would load).
        "create_multipy_nn": lambda p: tc.create_multipy_nn(p, 3, 196),
        "create_multipy_5nn": lambda p: tc.create_multipy_5nn(w196, w244, w244, w244, p, 3, 3, 3, 3, 3),
        "create_multipy_hybrid_5nn": lambda p: tc.create_multipy_hybrid_5nn(
            w196, w244, w244, w244, w244, 3, 3, 3, 3, 3, w196, w244, w244, w244, p, 3, 3, 3, 3, 3),
        "create_multipy_pair": lambda p: tc.create_multipy_pair(pair[:16] + [p], [3] * 17),
        "create_multipy_stage9": lambda p: tc.create_multipy_stage9(pair + [p, w244], [3] * 19),
        "create_multipy": lambda p: tc.create_multipy("pair", pair[:16] + [p], [3] * 17),
        "play_games_nn_vs_pubeval": lambda p: tc.play_games_nn_vs_pubeval(p, 3, 1),
        "play_games_pair_vs_self": lambda p: tc.play_games_pair_vs_self(pair[:16] + [p], [3] * 17, 1),
        "score_benchmarks_5nn": lambda p: tc.score_benchmarks_5nn(tc.ScenarioSet(), w196, w244, w244, w244, p,
                                                                  3, 3, 3, 3, 3),
        "score_benchmark_pr_1ply": lambda p: tc.score_benchmark_pr_1ply([], w196, w244, w244, w244, p,
                                                                         3, 3, 3, 3, 3),
    }


LIST_PATH_CALLS = {"GamePlanPairStrategy", "BackgameAwarePairStrategy", "create_strategy", "create_multipy_pair",
                   "create_multipy_stage9", "create_multipy", "play_games_pair_vs_self"}

# Each call with the path as str and as bytes; the single paths also as a
# bytearray (lists of paths take str only).
NUL_CASES = [(name, path) for name in _nul_calls({"w196": "", "w244": ""})
             for path in ("cut\0tail", b"cut\0tail", bytearray(b"cut\0tail"))
             if not isinstance(path, bytearray) or name not in LIST_PATH_CALLS]


@pytest.mark.parametrize("name, path", NUL_CASES, ids=[f"{n}-{type(p).__name__}" for n, p in NUL_CASES])
def test_paths_with_nul_are_refused(nets, bearoff_db, tmp_path, monkeypatch, name, path):
    monkeypatch.chdir(tmp_path)
    # A loaded database saves, so that only the path can fail.
    call = bearoff_db.save if name == "BearoffDB.save" else _nul_calls(nets)[name]
    with pytest.raises(ValueError, match="must not contain a NUL character"):
        call(path)
    assert os.listdir(tmp_path) == []


# --- Cube owners are members ------------------------------------------------------

OWNER_CALLS = {
    "can_double_match": lambda o: tc.can_double_match(5, 3, 1, o, False),
    "cl2cf_money": lambda o: tc.cl2cf_money(PROBS, o, 0.68),
    "cl2cf (money)": lambda o: tc.cl2cf(PROBS, 1, o, 0.68),
    "cl2cf (match)": lambda o: tc.cl2cf(PROBS, 1, o, 0.68, 5, 3),
    "cube_decision_1ply": lambda o: tc.cube_decision_1ply(PROBS, 1, o),
    "CubeInfo": lambda o: tc.CubeInfo(1, o),
    "CubeInfo.owner": lambda o: setattr(tc.CubeInfo(), "owner", o),
}


@pytest.mark.parametrize("call", OWNER_CALLS.values(), ids=OWNER_CALLS.keys())
@pytest.mark.parametrize("value", [7, -1, 3, 2**31 - 1])
def test_cube_owners_outside_the_members_are_refused(call, value):
    owner = tc.CubeOwner(value)  # constructing it stays allowed
    assert owner.value == value
    with pytest.raises(ValueError, match=f"^owner must be CubeOwner.CENTERED, PLAYER or OPPONENT, got {value}$"):
        call(owner)
    for member in tc.CubeOwner.__members__.values():
        call(member)
        call(tc.CubeOwner(member.value))


def test_cube_info_keeps_its_owner_when_refusing_one():
    c = tc.CubeInfo(2, tc.CubeOwner.PLAYER)
    with pytest.raises(ValueError):
        c.owner = tc.CubeOwner(7)
    assert c.owner == tc.CubeOwner.PLAYER


PUBEVAL_CALLS = {
    "PubEval": lambda w: tc.PubEval(w),
    "score_benchmarks_pubeval": lambda w: tc.score_benchmarks_pubeval(tc.ScenarioSet(), w),
    "play_games_pubeval (first)": lambda w: tc.play_games_pubeval(1, 7, w),
    "play_games_pubeval (second)": lambda w: tc.play_games_pubeval(1, 7, tc.PubEvalWeights.TESAURO, w),
}


@pytest.mark.parametrize("call", PUBEVAL_CALLS.values(), ids=PUBEVAL_CALLS.keys())
@pytest.mark.parametrize("value", [2, -1])
def test_linear_evaluator_weights_outside_the_members_are_refused(call, value):
    with pytest.raises(ValueError, match=f"^weights must be PubEvalWeights.TESAURO or LISTNET, got {value}$"):
        call(tc.PubEvalWeights(value))
    call(tc.PubEvalWeights(1))


# --- Cube values below 1 in match functions ------------------------------------

MATCH_CALLS = {
    "eq2mwc": lambda c: tc.eq2mwc(0.2, 5, 3, c),
    "mwc2eq": lambda c: tc.mwc2eq(0.6, 5, 3, c),
    "cubeless_mwc": lambda c: tc.cubeless_mwc(PROBS, 5, 3, c),
    "can_double_match": lambda c: tc.can_double_match(5, 3, c, CENTERED, False),
}


@pytest.mark.parametrize("call", MATCH_CALLS.values(), ids=MATCH_CALLS.keys())
@pytest.mark.parametrize("cube", [0, -1, -(2**31)])
def test_match_functions_refuse_cube_values_below_one(call, cube):
    with pytest.raises(ValueError, match="^cube_value must be at least 1 in match play$"):
        call(cube)
    call(1)


# --- Non-finite cube inputs ----------------------------------------------------

def _with_probs(fn):
    return lambda bad: fn([0.5, bad, 0.0, 0.1, 0.0])


FINITE_CALLS = {
    "cubeless_equity": _with_probs(tc.cubeless_equity),
    "cubeless_mwc": _with_probs(lambda p: tc.cubeless_mwc(p, 5, 3)),
    "eq2mwc": lambda bad: tc.eq2mwc(bad, 5, 3),
    "mwc2eq": lambda bad: tc.mwc2eq(bad, 5, 3),
    "cl2cf_money (probs)": _with_probs(lambda p: tc.cl2cf_money(p, CENTERED, 0.68)),
    "cl2cf_money (cube_x)": lambda bad: tc.cl2cf_money(PROBS, CENTERED, bad),
    "cl2cf (probs)": _with_probs(lambda p: tc.cl2cf(p, 1, CENTERED, 0.68, 5, 3)),
    "cl2cf (cube_x)": lambda bad: tc.cl2cf(PROBS, 1, CENTERED, bad),
    "match_live_cash_points": lambda bad: tc.match_live_cash_points(5, 3, 1, False, 0.2, 0.0, bad),
    "cube_efficiency": lambda bad: tc.cube_efficiency([0.5, bad], True, 50, 60),
    "cube_decision_1ply (probs)": _with_probs(tc.cube_decision_1ply),
    "cube_decision_1ply (cube_x)": lambda bad: tc.cube_decision_1ply(PROBS, cube_x=bad),
    "cube_decision_1ply (match)": _with_probs(lambda p: tc.cube_decision_1ply(p, away1=5, away2=3)),
}


@pytest.mark.parametrize("call", FINITE_CALLS.values(), ids=FINITE_CALLS.keys())
@pytest.mark.parametrize("bad", [float("nan"), float("inf"), -float("inf"), 1e39])  # 1e39: infinite as a float
def test_cube_functions_refuse_non_finite_inputs(call, bad):
    with pytest.raises(ValueError, match="finite"):
        call(bad)
    call(0.25)


# --- Counts beyond the machine ------------------------------------------------------

@pytest.mark.parametrize("n", [2**31 - 1, 2**40])
def test_reserving_more_scenarios_than_memory_holds_is_refused(n):
    s = tc.ScenarioSet()
    with pytest.raises(ValueError, match="exceeds the machine's memory"):
        s.reserve(n)
    s.reserve(10)
    assert len(s) == 0


# --- Search depths ------------------------------------------------------------------

def _depth_calls(nets):
    w196 = nets["w196"]
    search = tc.create_multipy_nn(w196, 3, 196, n_plies=1)
    return {
        "create_multipy_nn": lambda n: tc.create_multipy_nn(w196, 3, 196, n_plies=n),
        "cubeful_equity_nply": lambda n: tc.cubeful_equity_nply(START, tc.CubeOwner.CENTERED, search, n_plies=n),
        "create_rollout decision_ply": lambda n: tc.create_rollout(
            "pair", [w196] + [nets["w244"]] * 16, [3] * 17, n_trials=1, decision_ply=n),
    }


@pytest.mark.parametrize("name", ["create_multipy_nn", "cubeful_equity_nply", "create_rollout decision_ply"])
def test_search_depths_beyond_sixteen_plies_are_refused(nets, name):
    # Far deeper requests overflowed the stack or the memory instead of
    # merely running long.
    calls = _depth_calls(nets)
    for n in (17, 1000, 2**31 - 1):
        with pytest.raises(ValueError, match=f"^n_plies must be at most 16, got {n}$"):
            calls[name](n)
