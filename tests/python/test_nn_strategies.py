"""NNStrategy and MultiNNStrategy through the module: evaluations against a
NumPy forward pass over the saved weights files and the module's own
encodings, the choice of network, construction and its errors."""

import gc
import random

import numpy as np
import pytest

import tamrel_core as tc
from error_texts import assert_board_length_error
from netref import NumpyNet, encode

from random_play import START, make_board, random_positions

# Networks written once per session: name -> (hidden units, inputs, seed).
NETS = {
    "one196": (12, 196, 7),
    "one244": (12, 244, 8),
    "contact": (10, 244, 21),
    "crashed": (10, 244, 22),
    "race": (10, 196, 23),
    "contact6": (6, 244, 31),
    "crashed7": (7, 244, 32),
    "race8": (8, 196, 33),
    "other196": (12, 196, 99),
}

TOL = 1e-6  # float32 network with a tabled logistic against float64 NumPy (seen: 3.5e-7)

# The side that moved has borne off every checker; the opponent some.
WON_SINGLE = make_board(opp={20: 14})
# ... and the opponent none, with nothing in the winner's home board.
WON_GAMMON = make_board(opp={20: 15})


@pytest.fixture(scope="session")
def weights(tmp_path_factory):
    d = tmp_path_factory.mktemp("nets")
    paths = {}
    for name, (h, n, seed) in NETS.items():
        paths[name] = str(d / f"{name}.w")
        assert tc.NeuralNetwork(h, n, 0.3, seed).save_weights(paths[name])
    paths["missing"] = str(d / "missing.w")
    return paths


@pytest.fixture(scope="session")
def ref(weights):
    return {name: NumpyNet(weights[name]) for name in NETS}


@pytest.fixture(scope="session")
def decisions():
    """(post-move board, pre-move board) pairs from random play, unfinished."""
    rng = random.Random(5)
    out = []
    for pre in random_positions(1500, seed=77):
        board = rng.choice(tc.possible_moves(pre, rng.randint(1, 6), rng.randint(1, 6)))
        if tc.check_game_over(board) == 0:
            out.append((board, pre))
    return out


@pytest.fixture(scope="session")
def by_class(decisions):
    groups = {"contact": [], "crashed": [], "race": []}
    for board, pre in decisions:
        groups[tc.classify_position(board)].append((board, pre))
    assert all(len(v) >= 20 for v in groups.values()), {k: len(v) for k, v in groups.items()}
    return groups


def assert_evaluation(result, expected_probs):
    assert list(result) == ["probs", "equity"]
    p = result["probs"]
    assert len(p) == 5 and all(type(v) is float for v in p)
    np.testing.assert_allclose(p, expected_probs, rtol=0, atol=TOL)
    # Equity from the returned probabilities, left to right in double precision.
    assert result["equity"] == ((((2 * p[0]) - 1) + p[1]) - p[3]) + p[2] - p[4]


# --- NNStrategy -------------------------------------------------------------


@pytest.mark.parametrize("name", ["one196", "one244"])
def test_nn_strategy_from_file_and_from_network_match_numpy(name, weights, ref, decisions):
    h, n, seed = NETS[name]
    from_file = tc.NNStrategy(weights[name], h, n)
    from_net = tc.NNStrategy(tc.NeuralNetwork(h, n, 0.3, seed))
    for board, pre in decisions[:400]:
        expected = ref[name](encode(board, n))
        assert_evaluation(from_file.evaluate_board(board, pre), expected)
        assert from_net.evaluate_board(board, pre) == from_file.evaluate_board(board, pre)


def test_nn_strategy_default_sizes_are_120_hidden_and_196_inputs(tmp_path, ref):
    path = str(tmp_path / "default.w")
    tc.NeuralNetwork(120, 196, 0.1, 3).save_weights(path)
    s = tc.NNStrategy(path)
    board = list(START)
    assert_evaluation(s.evaluate_board(board, board), NumpyNet(path)(tc.compute_tesauro_inputs(board)))
    with pytest.raises(RuntimeError, match="^Failed to load weights from: "):
        tc.NNStrategy(path, 120, 244)


def test_nn_strategy_shares_its_network(weights, ref, decisions):
    net = tc.NeuralNetwork(*NETS["one196"][:2], 0.3, NETS["one196"][2])
    s = tc.NNStrategy(net)
    board, pre = decisions[0]
    x = tc.compute_tesauro_inputs(board)
    assert_evaluation(s.evaluate_board(board, pre), ref["one196"](x))
    assert net.load_weights(weights["other196"])
    assert_evaluation(s.evaluate_board(board, pre), ref["other196"](x))
    del net
    gc.collect()
    assert_evaluation(s.evaluate_board(board, pre), ref["other196"](x))


# --- MultiNNStrategy ----------------------------------------------------------

THREE_NETWORKS = {"contact": "contact", "crashed": "crashed", "race": "race"}
TWO_NETWORKS = {"contact": "contact", "crashed": "contact", "race": "race"}
SIZED_NETWORKS = {"contact": "contact6", "crashed": "crashed7", "race": "race8"}


@pytest.mark.parametrize(
    "make, chosen",
    [
        (lambda w: tc.MultiNNStrategy(w["contact"], w["race"], 10), TWO_NETWORKS),
        (lambda w: tc.MultiNNStrategy(w["contact"], w["crashed"], w["race"], 10), THREE_NETWORKS),
        (lambda w: tc.MultiNNStrategy(w["contact6"], w["crashed7"], w["race8"], 6, 7, 8), SIZED_NETWORKS),
        (
            lambda w: tc.MultiNNStrategy(contact_weights=w["contact"], race_weights=w["race"], n_hidden=10),
            TWO_NETWORKS,
        ),
    ],
    ids=["two paths", "three paths", "three sizes", "keywords"],
)
def test_multi_nn_strategy_picks_the_network_of_the_board(make, chosen, weights, ref, by_class):
    s = make(weights)
    for cls, pairs in by_class.items():
        net = ref[chosen[cls]]
        for board, pre in pairs[:60]:
            assert_evaluation(s.evaluate_board(board, pre), net(encode(board, net.n_inputs)))


def test_crashed_positions_reach_a_different_network_with_three_paths(weights, ref, by_class):
    two = tc.MultiNNStrategy(weights["contact"], weights["race"], 10)
    three = tc.MultiNNStrategy(weights["contact"], weights["crashed"], weights["race"], 10)
    for board, pre in by_class["crashed"][:20]:
        assert two.evaluate_board(board, pre)["probs"] != three.evaluate_board(board, pre)["probs"]


def test_a_race_after_a_contact_move_uses_the_race_network(weights, ref, by_class):
    s = tc.MultiNNStrategy(weights["contact"], weights["crashed"], weights["race"], 10)
    pairs = [(b, pre) for b, pre in by_class["race"] if not tc.is_race(pre)]
    assert pairs
    for board, pre in pairs:
        assert_evaluation(s.evaluate_board(board, pre), ref["race"](tc.compute_tesauro_inputs(board)))


# --- Both classes -----------------------------------------------------------


def strategies(w):
    return [
        tc.NNStrategy(w["one196"], 12, 196),
        tc.NNStrategy(w["one244"], 12, 244),
        tc.MultiNNStrategy(w["contact"], w["race"], 10),
        tc.MultiNNStrategy(w["contact"], w["crashed"], w["race"], 10),
    ]


def test_the_pre_move_board_is_only_checked(weights, decisions):
    race_pre = make_board(own={3: 15}, opp={22: 15})
    for s in strategies(weights):
        for board, pre in decisions[:50]:
            want = s.evaluate_board(board, pre)
            assert s.evaluate_board(board, race_pre) == want
            assert s.evaluate_board(board, tc.flip_board(pre)) == want
        with pytest.raises(RuntimeError) as info:
            s.evaluate_board(board, pre[:25])
        assert_board_length_error(info, 25)
        with pytest.raises(RuntimeError) as info:
            s.evaluate_board(board + [0], pre)
        assert_board_length_error(info, 27)


@pytest.mark.parametrize(
    "board, probs, equity",
    [(WON_SINGLE, [1.0, 0.0, 0.0, 0.0, 0.0], 1.0), (WON_GAMMON, [1.0, 1.0, 0.0, 0.0, 0.0], 2.0)],
)
def test_finished_games_are_answered_without_a_network(weights, board, probs, equity):
    assert tc.check_game_over(board) == int(equity)
    for s in strategies(weights):
        assert s.evaluate_board(board, tc.flip_board(board)) == {"probs": probs, "equity": equity}


def test_classes_stand_outside_the_strategy_family(weights):
    s = tc.NNStrategy(weights["one196"], 12)
    m = tc.MultiNNStrategy(weights["contact"], weights["race"], 10)
    for obj, cls in [(s, tc.NNStrategy), (m, tc.MultiNNStrategy)]:
        assert not isinstance(obj, tc.Strategy)
        assert not issubclass(cls, tc.Strategy)
        with pytest.raises(TypeError):
            tc.Strategy.evaluate_board(obj, WON_SINGLE, WON_SINGLE)
        with pytest.raises(TypeError):
            tc.BearoffStrategy(obj, tc.BearoffDB())
        with pytest.raises(AttributeError):
            obj.extra = 1


def test_signatures_and_docstrings():
    init = tc.NNStrategy.__init__.__doc__
    assert "__init__(self: tamrel_core.NNStrategy, arg0: tamrel_core.NeuralNetwork) -> None" in init
    assert "weights_path: str, n_hidden: " in init and "= 120, n_inputs: " in init and "= 196) -> None" in init
    multi = tc.MultiNNStrategy.__init__.__doc__
    assert "contact_weights: str, race_weights: str, n_hidden: " in multi
    assert "contact_weights: str, crashed_weights: str, race_weights: str, n_hidden: " in multi
    assert "n_hidden_contact: " in multi and "n_hidden_crashed: " in multi and "n_hidden_race: " in multi
    assert multi.count("= 120") == 2
    for cls in (tc.NNStrategy, tc.MultiNNStrategy):
        doc = cls.evaluate_board.__doc__
        assert "board: " in doc and "pre_move_board: " in doc and "-> dict" in doc
        assert doc.rstrip().endswith("\nEvaluate board, returns probs and equity")
        assert cls.__doc__ is None


# --- Construction errors ----------------------------------------------------


@pytest.mark.parametrize(
    "make, message, file",
    [
        (lambda w: tc.NNStrategy(w["missing"]), "Failed to load weights from: ", "missing"),
        (lambda w: tc.NNStrategy(w["one196"], 13, 196), "Failed to load weights from: ", "one196"),
        (lambda w: tc.NNStrategy(w["one244"], 12), "Failed to load weights from: ", "one244"),
        (lambda w: tc.MultiNNStrategy(w["missing"], w["race"]), "Failed to load contact weights from: ", "missing"),
        (lambda w: tc.MultiNNStrategy(w["contact"], w["missing"], 10), "Failed to load race weights from: ", "missing"),
        (lambda w: tc.MultiNNStrategy(w["contact"], w["race"], 11), "Failed to load contact weights from: ", "contact"),
        (
            lambda w: tc.MultiNNStrategy(w["contact"], w["missing"], w["missing"] + "2", 10),
            "Failed to load crashed weights from: ",
            "missing",
        ),
        (
            lambda w: tc.MultiNNStrategy(w["missing"], w["missing"] + "2", w["race"], 10),
            "Failed to load contact weights from: ",
            "missing",
        ),
        (
            lambda w: tc.MultiNNStrategy(w["contact6"], w["crashed7"], w["race8"], 6, 7, 9),
            "Failed to load race weights from: ",
            "race8",
        ),
        (
            lambda w: tc.MultiNNStrategy(w["contact6"], w["race8"], w["race8"], 6, 8, 8),
            "Failed to load crashed weights from: ",
            "race8",
        ),
    ],
)
def test_files_that_do_not_load(make, message, file, weights):
    with pytest.raises(RuntimeError) as info:
        make(weights)
    assert str(info.value) == message + weights[file]


def test_a_missing_network_is_a_type_error():
    with pytest.raises(TypeError, match="^NNStrategy requires a NeuralNetwork, not None$"):
        tc.NNStrategy(None)


@pytest.mark.parametrize("n_inputs", [100, 195, 245, 1])
def test_networks_of_other_input_counts_are_refused(n_inputs, tmp_path):
    message = f"^NNStrategy requires a network of 196 or 244 inputs, got {n_inputs}$"
    net = tc.NeuralNetwork(4, n_inputs, 0.1, 1)
    with pytest.raises(ValueError, match=message):
        tc.NNStrategy(net)
    # Also from a file that would load into such a network.
    path = str(tmp_path / "odd.w")
    assert net.save_weights(path)
    with pytest.raises(ValueError, match=message):
        tc.NNStrategy(path, 4, n_inputs)


@pytest.mark.parametrize(
    "args",
    [(), (1.5,), ("path", 1.5), ("a", "b", "c", 1, 2), (tc.PubEval(),)],
)
def test_arguments_of_the_wrong_kind(args):
    cls = tc.MultiNNStrategy if len(args) == 5 else tc.NNStrategy
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        cls(*args)


# --- PubEval ------------------------------------------------------------------


def test_pubeval_construction():
    tc.PubEval()
    tc.PubEval(tc.PubEvalWeights.LISTNET)
    tc.PubEval(weights=tc.PubEvalWeights.TESAURO)
    with pytest.raises(TypeError):
        tc.PubEval(1)
    with pytest.raises(TypeError):
        tc.PubEval(tc.CubeOwner.PLAYER)
    assert [n for n in vars(tc.PubEval) if not n.startswith("_")] == []
    assert "weights: tamrel_core.PubEvalWeights = <PubEvalWeights.TESAURO: 0>" in tc.PubEval.__init__.__doc__
