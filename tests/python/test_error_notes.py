"""Errors that keep their fixed text and type and say why in an exception
note, which every traceback shows under the message: a weights file that
does not load (which fault), a board of another length (the length given and
the layout), and a value the binding library cannot convert (the message
names the type wanted; inside a batch item the note names the item and the
field)."""
import struct

import pytest

import tamrel_core as tc
from netref import weights_file_bytes
from play_nets import plan_nets, random_net
from random_play import START

C = tc.CubeOwner.CENTERED
# The network every file below is tried on, and the bytes a file for it
# holds.
HIDDEN, INPUTS = 6, 196
FILE_BYTES = weights_file_bytes(HIDDEN, INPUTS)
LAYOUT = "a board has 26: index 0 the opponent's bar, 1 to 24 the points, 25 the side to move's bar"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    d = tmp_path_factory.mktemp("notes")
    good = random_net(d / "good.w", HIDDEN, INPUTS, 1)
    with open(good, "rb") as f:
        data = f.read()
    assert len(data) == FILE_BYTES

    def write(name, content):
        (d / name).write_bytes(content)
        return str(d / name)

    return {"good": good, "missing": str(d / "missing.w"), "directory": str(d), "empty": write("empty.w", b""),
            "short": write("short.w", data[:1000]), "junk": write("junk.w", b"no weights here " * 20),
            "nan": write("nan.w", data[:12] + struct.pack("<f", float("nan")) + data[16:])}


@pytest.mark.parametrize("name, n_hidden, reason", [
    ("missing", HIDDEN, "no such file"),
    ("directory", HIDDEN, "the file is not readable: Is a directory"),
    ("empty", HIDDEN, "the file is empty"),
    ("short", HIDDEN, f"the file is cut short: 1000 bytes, where a network of 6 hidden units and 196 inputs needs "
                      f"{FILE_BYTES} bytes"),
    ("junk", HIDDEN, "not a weights file: it does not start with the sizes of a network of 5 outputs"),
    ("nan", HIDDEN, "not a weights file: it holds a weight that is not a finite number"),
    ("good", 7, "the file is made for other sizes: 6 hidden units and 196 inputs, where 7 hidden units and 196 "
                "inputs were given"),
], ids=["missing", "directory", "empty", "cut short", "not weights", "not finite", "other sizes"])
def test_a_weights_file_that_does_not_load_says_why(files, name, n_hidden, reason):
    path = files[name]
    with pytest.raises(RuntimeError) as info:
        tc.NNStrategy(path, n_hidden, INPUTS)
    assert str(info.value) == f"Failed to load weights from: {path}"
    assert info.value.__notes__ == [reason]
    # load_weights answers as ever, with no exception to carry a note.
    assert tc.NeuralNetwork(n_hidden, INPUTS).load_weights(path) is False


def test_the_same_files_load_with_their_own_sizes(files):
    assert tc.NeuralNetwork(HIDDEN, INPUTS).load_weights(files["good"]) is True
    tc.NNStrategy(files["good"], HIDDEN, INPUTS)


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    return plan_nets(tmp_path_factory.mktemp("notes_five"), "plan", 5, 40)


def loaders(five, missing, tmp):
    """Every kind of call that loads a weights file, each with the missing
    file in the first place it reads, and the fixed text it fails with."""
    paths, sizes = five
    first_missing = [missing] + paths[1:]
    pair = [missing] + [paths[1]] * 16
    return {
        "NNStrategy": (lambda: tc.NNStrategy(missing, 8, 196), "Failed to load weights from: "),
        "MultiNNStrategy": (lambda: tc.MultiNNStrategy(missing, paths[0], 8), "Failed to load contact weights from: "),
        "GamePlanStrategy": (lambda: tc.GamePlanStrategy(*first_missing, *sizes), "Failed to load purerace weights: "),
        "GamePlanPairStrategy": (lambda: tc.GamePlanPairStrategy(pair, [3] * 17),
                                 "Failed to load weights for purerace: "),
        "BackgameAwarePairStrategy": (lambda: tc.BackgameAwarePairStrategy(pair + pair[:2], [3] * 19),
                                      "Failed to load weights for index 0: "),
        "create_strategy": (lambda: tc.create_strategy("5nn", first_missing, sizes),
                            "Failed to load purerace weights: "),
        "create_multipy_nn": (lambda: tc.create_multipy_nn(missing, 8, 196), "Failed to load weights from: "),
        "create_rollout_5nn": (lambda: tc.create_rollout_5nn(*first_missing, *sizes),
                               "Failed to load purerace weights: "),
        "cube_decision_nply": (lambda: tc.cube_decision_nply(START, 1, C, 2, *first_missing, *sizes),
                               "Failed to load purerace weights: "),
        "score_benchmarks_nn": (lambda: tc.score_benchmarks_nn(tc.ScenarioSet(), missing, 8),
                                "Failed to load weights from: "),
        "create_extended_from_tesauro": (lambda: tc.create_extended_from_tesauro(missing, str(tmp / "wide.w"), 8),
                                         "Failed to load source weights: "),
        "td_train": (lambda: tc.td_train(n_games=0, n_hidden=2, models_dir=str(tmp), resume_from=missing),
                     "Failed to load weights: "),
        "td_train_multi": (lambda: tc.td_train_multi(n_games=0, models_dir=str(tmp), resume_contact=missing),
                           "Failed to load contact weights: "),
        "td_train_tirvo": (lambda: tc.td_train_tirvo(n_games=0, n_hidden=2, models_dir=str(tmp), resume_from=missing,
                                                     start_board=START, bench_boards=[], bench_targets=[]),
                           "Failed to load weights: "),
        "supervised_train": (lambda: tc.supervised_train([START], [[0.5] * 5], weights_path=missing, n_hidden=2,
                                                         epochs=0), "Failed to load weights: "),
    }


LOADERS = ["NNStrategy", "MultiNNStrategy", "GamePlanStrategy", "GamePlanPairStrategy", "BackgameAwarePairStrategy",
           "create_strategy", "create_multipy_nn", "create_rollout_5nn", "cube_decision_nply", "score_benchmarks_nn",
           "create_extended_from_tesauro", "td_train", "td_train_multi", "td_train_tirvo", "supervised_train"]


@pytest.mark.parametrize("name", LOADERS)
def test_every_load_keeps_its_text_and_adds_the_fault(five, tmp_path, capfd, name):
    missing = str(tmp_path / "missing.w")
    call, text = loaders(five, missing, tmp_path)[name]
    with pytest.raises(RuntimeError) as info:
        call()
    assert str(info.value) == text + missing
    assert info.value.__notes__ == ["no such file"]
    capfd.readouterr()  # the trainers' banners


@pytest.mark.parametrize("length", [0, 1, 25, 27])
@pytest.mark.parametrize("call", [
    lambda b: tc.flip_board(b),
    lambda b: tc.possible_moves(b, 3, 1),
    lambda b: tc.pip_counts(b),
    lambda b: tc.ScenarioSet().add(START, 3, 1, [b], [0.0]),
], ids=["flip_board", "possible_moves", "pip_counts", "a ranked board of a scenario"])
def test_a_board_of_another_length_is_told_its_length_and_the_layout(call, length):
    with pytest.raises(RuntimeError) as info:
        call([0] * length)
    assert str(info.value) == "Board must have exactly 26 elements"
    assert info.value.__notes__ == [f"got {length} {'entry' if length == 1 else 'entries'}; {LAYOUT}"]


@pytest.fixture(scope="module")
def plans(five):
    return tc.GamePlanStrategy(*five[0], *five[1])


GOOD_PLAY = {"board": START, "die1": 3, "die2": 1, "cube_value": 1, "cube_owner": C}


@pytest.mark.parametrize("family, bad, python_type, wanted, field", [
    ("pre", (START, 1, 1), "int", "tamrel::CubeOwner", "owner (entry 2)"),
    ("pre", ([0.5] * 26, 1, C), "list", "std::vector<int", "board (entry 0)"),
    ("pre", (START, 1, C, 5, "5", False), "str", "int", "away2 (entry 4)"),
    ("post", (START, 0), "int", "tamrel::CubeOwner", "owner (entry 1)"),
    ("play", {**GOOD_PLAY, "cube_owner": 2}, "int", "tamrel::CubeOwner", "cube_owner"),
    ("play", {**GOOD_PLAY, "die1": 2.0}, "float", "int", "die1"),
])
def test_a_value_that_does_not_convert_names_the_type_wanted_the_item_and_the_field(plans, family, bad, python_type,
                                                                                    wanted, field):
    call = {"pre": lambda items: tc.batch_evaluate_positions(items, plans),
            "post": lambda items: tc.batch_evaluate_post_move(items, plans),
            "play": lambda items: tc.batch_checker_play(items, plans)}[family]
    good = {"pre": (START, 1, C), "post": (START, C), "play": GOOD_PLAY}[family]
    with pytest.raises(RuntimeError) as info:
        call([good, bad])
    message = str(info.value)
    # The binding library's text, as specified, now naming the type wanted
    # instead of advising a rebuild.
    assert message.startswith(f"Unable to cast Python instance of type <class '{python_type}'> to C++ type '{wanted}")
    assert "#define" not in message
    name = "inputs[1]" if family == "play" else "positions[1]"
    assert info.value.__notes__ == [f"while reading {name}, field {field}"]


def test_a_short_board_in_a_batch_item_has_both_notes(plans):
    with pytest.raises(RuntimeError) as info:
        tc.batch_evaluate_positions([(START, 1, C), (START[:25], 1, C)], plans)
    assert str(info.value) == "Board must have exactly 26 elements"
    assert info.value.__notes__ == [f"got 25 entries; {LAYOUT}", "while reading positions[1], field board (entry 0)"]
