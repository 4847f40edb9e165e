"""196- and 244-input encodings, single and over NumPy arrays."""
import numpy as np
import pytest

import tamrel_core as tc
from error_texts import assert_error
from random_play import START, make_board, random_positions

F32 = np.float32


@pytest.fixture(scope="module")
def positions():
    return random_positions(3000, seed=11)


@pytest.fixture(scope="module")
def board_array(positions):
    return np.array(positions, dtype=np.int32)


def test_start_position_196():
    x = tc.compute_tesauro_inputs(START)
    assert x.dtype == np.float32 and x.shape == (196,)
    assert list(x[20:24]) == [1, 1, 1, 1]  # five on point 6
    assert list(x[92:96]) == [1, 1, 0, 0]  # two on point 24
    assert list(x[98:102]) == [1, 1, 0, 0]  # two opponent checkers on point 1
    assert x[96] == x[97] == x[194] == x[195] == 0
    assert x[:96].sum() == 4 + 3 + 4 + 2  # points 6, 8, 13, 24
    assert x[98:194].sum() == x[:96].sum()


def test_start_position_feature_blocks():
    expected = np.array(
        [1 / 36, 2, 0, 0, 9 / 36, 1, 1, 10 / 167, 1.19, 0, 0, 0, 14 / 36, (14 / 36) ** 2, 2234 / 3600,
         0.105, 0, 0.76, 1 - 92 / 110, 0, 0.25, 25 / 36], dtype=np.float32)
    x = tc.compute_extended_contact_inputs(START)
    assert x.dtype == np.float32 and x.shape == (244,)
    np.testing.assert_array_equal(x[100:122], x[222:244])
    np.testing.assert_allclose(x[100:122], expected, rtol=3e-7, atol=0)


def test_borne_off_inputs_of_196_are_fifteenths():
    # Own side: 6 borne off; opponent: 11 borne off.
    b = make_board({1: 4, 2: 5}, {24: 2, 20: 2})
    x = tc.compute_tesauro_inputs(b)
    np.testing.assert_array_max_ulp(x[[97, 195]], np.array([6 / 15, 11 / 15], dtype=np.float32), maxulp=1)


@pytest.mark.parametrize("off,units", [
    (0, (0, 0, 0)), (3, (0.6, 0, 0)), (5, (1, 0, 0)), (7, (1, 0.4, 0)),
    (10, (1, 1, 0)), (12, (1, 1, 0.4)), (15, (1, 1, 1)),
])
def test_borne_off_units_of_244(off, units):
    own = {3: 15 - off} if off < 15 else {}
    b = make_board(own, {22: 15 - off} if off < 15 else {})
    x = tc.compute_extended_contact_inputs(b)
    np.testing.assert_allclose(x[97:100], units, rtol=1e-6, atol=0)
    np.testing.assert_allclose(x[219:222], units, rtol=1e-6, atol=0)


def test_point_units_clamp_above_fifteen():
    b = make_board({6: 16, 5: 4, 4: 15}, {20: 17, 21: 1})
    for x, opp in ((tc.compute_tesauro_inputs(b), 98), (tc.compute_extended_contact_inputs(b), 122)):
        assert list(x[20:24]) == [1, 1, 1, 6]
        assert list(x[16:20]) == [1, 1, 1, 0.5]
        assert list(x[12:16]) == [1, 1, 1, 6]
        assert list(x[opp + 76:opp + 80]) == [1, 1, 1, 6]  # point 20
        assert list(x[opp + 80:opp + 84]) == [1, 0, 0, 0]  # point 21
        assert list(x[opp + 20:opp + 24]) == [0, 0, 0, 0]  # own point, no opponent units


def test_side_without_forward_anchor_gets_two():
    b = make_board({6: 5, 8: 5, 12: 5}, {1: 2, 20: 13})
    assert tc.forward_anchor_points(b)[0] == 0
    assert tc.compute_extended_contact_inputs(b)[101] == 2.0


def feature_block(b):
    """The 22 feature inputs of the side to move, built from the feature functions."""
    k36, k6, k24 = F32(1 / 36), F32(1 / 6), F32(1 / 24)
    fwd = tc.forward_anchor_points(b)[0]
    acont, cont = F32(tc.acontainment_feature(b)), F32(tc.containment_feature(b))
    vals = [
        F32(tc.prob_no_enter_from_bar(b)[0]),
        F32(2.0) if fwd == 0 else F32(fwd) * k6,
        F32(tc.hitting_shots(b)) * k36,
        F32(tc.double_hitting_shots(b)) * k36,
        F32(tc.back_escapes(b)) * k36,
        F32(tc.max_point(b)) * k24,
        F32(tc.max_anchor_point(b)) * k24,
        F32(tc.break_contact(b)) * F32(1 / 167),
        F32(tc.free_pip(b)) * F32(0.01),
        F32(tc.compute_piploss(b)) * F32(1 / 432),
        acont, acont * acont, cont, cont * cont,
        F32(tc.mobility_feature(b)) * F32(1 / 3600),
        F32(tc.moment2_feature(b)) * F32(0.0025),
        F32(tc.enter_loss(b)) * F32(1 / 294),
        F32(tc.timing_feature(b)) * F32(0.01),
        F32(tc.backbone_feature(b)),
        F32(tc.backg_feature(b)),
        F32(tc.backg1_feature(b)),
        F32(tc.back_rescue_escapes(b)) * k36,
    ]
    return np.array(vals, dtype=np.float32)


def test_feature_blocks_match_the_feature_functions(positions):
    for b in positions[:1000]:
        x = tc.compute_extended_contact_inputs(b)
        np.testing.assert_array_equal(x[100:122], feature_block(b))
        np.testing.assert_array_equal(x[222:244], feature_block(tc.flip_board(b)))


def test_flip_exchanges_the_halves(positions):
    for b in positions:
        x = tc.compute_extended_contact_inputs(b)
        y = tc.compute_extended_contact_inputs(tc.flip_board(b))
        side_pts, opp_pts = x[:96].reshape(24, 4), x[122:218].reshape(24, 4)
        np.testing.assert_array_equal(y[:96].reshape(24, 4), opp_pts[::-1])
        np.testing.assert_array_equal(y[122:218].reshape(24, 4), side_pts[::-1])
        np.testing.assert_array_equal(y[96:122], x[218:244])
        np.testing.assert_array_equal(y[218:244], x[96:122])


def test_units_in_range(positions):
    for b in positions:
        t = tc.compute_tesauro_inputs(b)
        x = tc.compute_extended_contact_inputs(b)
        assert t.shape == (196,) and x.shape == (244,)
        for pts in (t[:96], t[98:194], x[:96], x[122:218]):
            u = pts.reshape(24, 4)
            assert set(np.unique(u[:, :3])) <= {0.0, 1.0}
            assert ((u[:, 3] >= 0) & (u[:, 3] <= 6)).all()
            # Units fill in order: a later unit is set only if the earlier ones are.
            assert (np.diff(u[:, :3], axis=1) <= 0).all()
        assert (t[[96, 194]] >= 0).all() and (x[[96, 218]] >= 0).all()
        assert ((t[[97, 195]] >= 0) & (t[[97, 195]] <= 1)).all()
        for off in (97, 219):
            assert ((x[off:off + 3] >= 0) & (x[off:off + 3] <= 1)).all()
        for block in (x[100:122], x[222:244]):
            assert np.isfinite(block).all() and (block >= 0).all()
            unit = block[[0, 2, 3, 4, 5, 6, 10, 11, 12, 13, 16, 18, 21]]
            assert (unit <= 1).all()
            assert block[1] <= 2


@pytest.mark.parametrize("n_inputs", [196, 244, 100, 0])
def test_batch_equals_single_rows(positions, board_array, n_inputs):
    out = tc.encode_boards_batch(board_array, n_inputs)
    assert out.dtype == np.float32 and out.shape == (len(positions), n_inputs)
    assert out.flags["C_CONTIGUOUS"]
    single = tc.compute_tesauro_inputs if n_inputs == 196 else tc.compute_extended_contact_inputs
    for i, b in enumerate(positions):
        np.testing.assert_array_equal(out[i], single(b)[:n_inputs])


def test_batch_default_is_244(board_array):
    out = tc.encode_boards_batch(boards=board_array[:5])
    np.testing.assert_array_equal(out, tc.encode_boards_batch(board_array[:5], n_inputs=244))
    assert out.shape == (5, 244)


def test_batch_accepts_lists_and_casts(positions, board_array):
    expected = tc.encode_boards_batch(board_array[:50])
    np.testing.assert_array_equal(tc.encode_boards_batch(positions[:50]), expected)
    floats = board_array[:50].astype(np.float64)
    np.testing.assert_array_equal(tc.encode_boards_batch(floats), expected)  # whole numbers only
    np.testing.assert_array_equal(tc.encode_boards_batch(board_array[:50].astype(">i4")), expected)


def test_batch_reads_strided_and_fortran_arrays_correctly(board_array):
    sub = board_array[:200]
    expected = tc.encode_boards_batch(sub, 196)
    wide = np.zeros((200, 52), dtype=np.int32)
    wide[:, ::2] = sub
    views = [
        wide[:, ::2],  # strided columns
        np.asfortranarray(sub),
        np.ascontiguousarray(sub.T).T,  # transposed view
        np.repeat(sub, 2, axis=0)[::2],  # strided rows
    ]
    for v in views:
        assert v.shape == (200, 26) and v.dtype == np.int32
        np.testing.assert_array_equal(tc.encode_boards_batch(v, 196), expected)


def test_batch_of_no_boards():
    for n in (196, 244, 7):
        out = tc.encode_boards_batch(np.zeros((0, 26), dtype=np.int32), n)
        assert out.shape == (0, n) and out.dtype == np.float32


@pytest.mark.parametrize("bad", [
    np.zeros(26, dtype=np.int32),
    np.zeros((3, 25), dtype=np.int32),
    np.zeros((3, 27), dtype=np.int32),
    np.zeros((2, 3, 26), dtype=np.int32),
    np.int32(5),
])
def test_batch_rejects_wrong_shapes(bad):
    # The text is fixed; the note gives the shape.
    for call in (lambda: tc.encode_boards_batch(bad), lambda: tc.encode_boards_batch(bad, 196)):
        with pytest.raises(RuntimeError) as info:
            call()
        assert_error(info, "boards must be shape [N, 26]", [f"got shape {np.shape(bad)}"])


def test_batch_rejects_bad_n_inputs_and_arguments(board_array):
    with pytest.raises(ValueError, match="244"):
        tc.encode_boards_batch(board_array[:3], 245)
    with pytest.raises(ValueError, match="244"):
        tc.encode_boards_batch(board_array[:3], 100000)
    with pytest.raises(ValueError):
        tc.encode_boards_batch(board_array[:3], -1)
    with pytest.raises(TypeError):
        tc.encode_boards_batch(board_array[:3], 196.0)
    with pytest.raises(TypeError):
        tc.encode_boards_batch(None)
    with pytest.raises(TypeError):
        tc.encode_boards_batch([[0] * 26, [0] * 25])


@pytest.mark.parametrize("fn", [tc.compute_tesauro_inputs, tc.compute_extended_contact_inputs])
def test_single_encoders_check_the_board(fn):
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        fn(START + [0])
    with pytest.raises(TypeError):
        fn("0" * 26)
