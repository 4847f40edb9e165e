import errno
import os
import struct

import numpy as np
import pytest

import tamrel_core as tc
from error_texts import assert_error
from netref import forward64, read_weights, weights_file_bytes


def saved_bytes(net, tmp_path, name="snap.w"):
    path = tmp_path / name
    assert net.save_weights(str(path))
    return path.read_bytes()


# --- construction -----------------------------------------------------------


def test_defaults():
    net = tc.NeuralNetwork()
    assert (net.n_hidden(), net.n_inputs()) == (120, 196)
    assert "0.10000000149011612" in tc.NeuralNetwork.__init__.__doc__


def test_same_arguments_give_the_same_weights(tmp_path):
    a = saved_bytes(tc.NeuralNetwork(7, 12, 0.2, 5), tmp_path, "a.w")
    b = saved_bytes(tc.NeuralNetwork(7, 12, 0.2, 5), tmp_path, "b.w")
    c = saved_bytes(tc.NeuralNetwork(7, 12, 0.2, 6), tmp_path, "c.w")
    assert a == b
    assert a != c


def test_zero_scale_gives_zero_weights(tmp_path):
    tc.NeuralNetwork(4, 6, 0.0, 1).save_weights(str(tmp_path / "z.w"))
    _, hidden, output = read_weights(tmp_path / "z.w")
    assert not hidden.any() and not output.any()


@pytest.mark.parametrize(
    "args",
    [(0, 196), (-1, 196), (120, 0), (120, -3), (2**30, 2**30), (2**31 - 1, 1)],
)
def test_sizes_without_meaning_or_too_large_raise_value_error(args):
    with pytest.raises(ValueError):
        tc.NeuralNetwork(*args)


@pytest.mark.parametrize(
    "kwargs",
    [{"seed": -1}, {"seed": 2**32}, {"n_hidden": 1.5}, {"n_inputs": 2**31}, {"eps": "x"}],
)
def test_wrong_argument_types_raise_type_error(kwargs):
    with pytest.raises(TypeError):
        tc.NeuralNetwork(**kwargs)


# --- weights file -----------------------------------------------------------


@pytest.mark.parametrize("h,n", [(5, 10), (120, 196), (3, 244)])
def test_save_writes_the_documented_layout_and_loads_back(tmp_path, h, n):
    net = tc.NeuralNetwork(h, n, 0.1, 3)
    path = tmp_path / "w.bin"
    assert net.save_weights(str(path)) is True
    assert path.stat().st_size == weights_file_bytes(h, n)
    header, hidden, output = read_weights(path)
    assert header == (h, n, 5)
    assert hidden.shape == (h, n + 1) and output.shape == (5, h + 1)

    other = tc.NeuralNetwork(h, n, 0.1, 4)
    assert other.load_weights(str(path)) is True
    assert saved_bytes(other, tmp_path) == path.read_bytes()


@pytest.mark.parametrize("header", [(6, 10, 5), (5, 11, 5), (5, 10, 4)])
def test_header_mismatch_is_refused_and_changes_nothing(tmp_path, header):
    src = tc.NeuralNetwork(5, 10, 0.1, 1)
    body = saved_bytes(src, tmp_path, "src.w")[12:]
    path = tmp_path / "bad.w"
    path.write_bytes(struct.pack("<3i", *header) + body)
    net = tc.NeuralNetwork(5, 10, 0.1, 2)
    before = saved_bytes(net, tmp_path)
    assert net.load_weights(str(path)) is False
    assert saved_bytes(net, tmp_path) == before


@pytest.mark.parametrize("keep", [0, 11, 12, 100, weights_file_bytes(5, 10) - 1])
def test_short_file_is_refused_and_changes_nothing(tmp_path, keep):
    full = saved_bytes(tc.NeuralNetwork(5, 10, 0.1, 1), tmp_path, "src.w")
    path = tmp_path / "short.w"
    path.write_bytes(full[:keep])
    net = tc.NeuralNetwork(5, 10, 0.1, 2)
    before = saved_bytes(net, tmp_path)
    assert net.load_weights(str(path)) is False
    assert saved_bytes(net, tmp_path) == before


def test_extra_bytes_after_the_weights_are_ignored(tmp_path):
    full = saved_bytes(tc.NeuralNetwork(5, 10, 0.1, 1), tmp_path, "src.w")
    path = tmp_path / "long.w"
    path.write_bytes(full + b"trailing")
    net = tc.NeuralNetwork(5, 10, 0.1, 2)
    assert net.load_weights(str(path)) is True
    assert saved_bytes(net, tmp_path) == full


def test_unreadable_and_unwritable_paths_return_false(tmp_path):
    net = tc.NeuralNetwork(5, 10)
    assert net.load_weights(str(tmp_path / "missing.w")) is False
    assert net.load_weights(str(tmp_path)) is False
    assert net.save_weights(str(tmp_path / "no_dir" / "x.w")) is False
    assert net.save_weights(str(tmp_path)) is False


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
@pytest.mark.parametrize("h,n", [(5, 10), (120, 196)])
def test_save_reports_a_write_that_fails(h, n):
    # A small file fails only when the buffer is flushed on close, a large
    # one already while writing.
    assert tc.NeuralNetwork(h, n).save_weights("/dev/full") is False


def test_paths_are_positional_only(tmp_path):
    net = tc.NeuralNetwork(5, 10)
    with pytest.raises(TypeError):
        net.save_weights(path=str(tmp_path / "x.w"))
    assert net.save_weights(os.fsencode(tmp_path / "x.w")) is True


# --- compute_equity ---------------------------------------------------------


@pytest.mark.parametrize(
    "probs,equity",
    [
        ([1, 0, 0, 0, 0], 1.0),
        ([0.5, 0, 0, 0, 0], 0.0),
        ([1, 1, 1, 0, 0], 3.0),
        ([0, 0, 0, 1, 1], -3.0),
        ([0.25, 0.125, 0.0625, 0.5, 0.25], 2 * 0.25 - 1 + 0.125 + 0.0625 - 0.5 - 0.25),
    ],
)
def test_compute_equity(probs, equity):
    assert tc.NeuralNetwork.compute_equity(probs) == equity


def test_compute_equity_uses_single_precision_values():
    p0 = float(np.float32(0.1))
    assert tc.NeuralNetwork.compute_equity([0.1, 0, 0, 0, 0]) == 2 * p0 - 1


@pytest.mark.parametrize("bad", [[1, 0, 0, 0], [1, 0, 0, 0, 0, 0], ["a", 0, 0, 0, 0]])
def test_compute_equity_needs_five_numbers(bad):
    with pytest.raises(TypeError):
        tc.NeuralNetwork.compute_equity(bad)


# --- widening 196 -> 244 ----------------------------------------------------


@pytest.fixture
def source_file(tmp_path):
    path = tmp_path / "src196.w"
    assert tc.NeuralNetwork(8, 196, 0.3, 11).save_weights(str(path))
    return path


def widen(src, dst, seed=42, n_hidden=8):
    return tc.create_extended_from_tesauro(str(src), str(dst), n_hidden, seed)


def test_widening_with_the_defaults(tmp_path):
    src = tmp_path / "src.w"
    tc.NeuralNetwork(120, 196).save_weights(str(src))
    assert tc.create_extended_from_tesauro(str(src), str(tmp_path / "dst.w")) is True
    assert tc.NeuralNetwork(120, 244).load_weights(str(tmp_path / "dst.w")) is True
    assert tc.NeuralNetwork(120, 196).load_weights(str(tmp_path / "dst.w")) is False


def test_widening_copies_columns_and_fills_the_rest_from_the_seed(tmp_path, source_file):
    dst = tmp_path / "dst.w"
    assert widen(source_file, dst, seed=9) is True
    header, hidden, output = read_weights(dst)
    _, s_hidden, s_output = read_weights(source_file)
    assert header == (8, 244, 5)
    assert np.array_equal(output, s_output)
    assert np.array_equal(hidden[:, 0:98], s_hidden[:, 0:98])  # own points, bar, borne off
    assert np.array_equal(hidden[:, 122:220], s_hidden[:, 98:196])  # opponent's, same inputs
    assert np.array_equal(hidden[:, 244], s_hidden[:, 196])  # bias
    # Every other column is the fresh 244-input network of scale 0.01 and that seed.
    fresh = tmp_path / "fresh.w"
    tc.NeuralNetwork(8, 244, 0.01, 9).save_weights(str(fresh))
    _, f_hidden, _ = read_weights(fresh)
    rest = np.r_[98:122, 220:244]
    assert np.array_equal(hidden[:, rest], f_hidden[:, rest])


def test_widened_network_evaluates_196_inputs_as_the_source(tmp_path, source_file):
    dst = tmp_path / "dst.w"
    widen(source_file, dst)
    _, s_hidden, s_output = read_weights(source_file)
    _, hidden, output = read_weights(dst)
    rng = np.random.default_rng(1)
    for _ in range(5):
        x196 = np.where(rng.random(196) < 0.15, rng.choice([0.5, 1.0, 1.5], 196), 0.0)
        x244 = np.zeros(244)
        x244[0:98] = x196[0:98]
        x244[122:220] = x196[98:196]
        assert np.allclose(forward64(hidden, output, x244), forward64(s_hidden, s_output, x196), rtol=0, atol=1e-12)


def test_widening_seed_changes_only_the_filled_columns(tmp_path, source_file):
    a, b, c = tmp_path / "a.w", tmp_path / "b.w", tmp_path / "c.w"
    widen(source_file, a, seed=1)
    widen(source_file, b, seed=1)
    widen(source_file, c, seed=2)
    assert a.read_bytes() == b.read_bytes()
    _, ha, oa = read_weights(a)
    _, hc, oc = read_weights(c)
    copied = np.r_[0:98, 122:220, 244]
    assert np.array_equal(ha[:, copied], hc[:, copied]) and np.array_equal(oa, oc)
    assert not np.array_equal(ha, hc)


@pytest.mark.parametrize("n_hidden", [7, 9])
def test_widening_a_source_of_another_size_fails(tmp_path, source_file, n_hidden):
    dst = tmp_path / "dst.w"
    with pytest.raises(RuntimeError) as err:
        widen(source_file, dst, n_hidden=n_hidden)
    assert str(err.value) == f"Failed to load source weights: {source_file}"
    assert not dst.exists()


def test_widening_a_244_input_source_fails(tmp_path):
    src = tmp_path / "wide.w"
    tc.NeuralNetwork(8, 244).save_weights(str(src))
    with pytest.raises(RuntimeError, match="^Failed to load source weights: "):
        widen(src, tmp_path / "dst.w")


@pytest.mark.parametrize("target, note", [
    ("no_dir/dst.w", "a new file cannot be created in {tmp_path}/no_dir: " + os.strerror(errno.ENOENT)),
    ("a_dir", "it is a directory"),
])
def test_a_widening_that_cannot_be_saved_fails_and_says_why(tmp_path, source_file, target, note):
    # As the trainers do: the fixed text, and the system's reason in a note.
    (tmp_path / "a_dir").mkdir()
    dst = tmp_path / target
    with pytest.raises(RuntimeError) as err:
        widen(source_file, dst)
    assert_error(err, f"Failed to save extended weights: {dst}", [note.format(tmp_path=tmp_path)])


def test_widening_refuses_a_negative_seed(tmp_path, source_file):
    with pytest.raises(TypeError):
        widen(source_file, tmp_path / "dst.w", seed=-1)
