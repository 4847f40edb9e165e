import numpy as np
import pytest

import tamrel_core as tc
from error_texts import assert_board_length_error


def empty():
    return [0] * 26


def test_flip_start_and_involution(start, random_positions):
    assert tc.flip_board(start) == start
    for b in random_positions[:500]:
        f = tc.flip_board(b)
        assert f[0] == b[25] and f[25] == b[0]
        assert tc.flip_board(f) == b


def _gammon_board():
    # Side to move has borne off everything; the opponent has 15 on 13..24.
    b = empty()
    b[13], b[18], b[24] = -5, -5, -5
    return b


def test_check_game_over_codes():
    b = _gammon_board()
    assert tc.check_game_over(b) == 2
    bg = list(b)
    bg[24] += 1
    bg[3] = -1  # one checker in the winner's home board
    assert tc.check_game_over(bg) == 3
    bar = list(b)
    bar[24] += 1
    bar[0] = 1  # one checker on the opponent's bar
    assert tc.check_game_over(bar) == 3
    single = list(b)
    single[24] += 1  # 14 in play: one borne off
    assert tc.check_game_over(single) == 1
    # Mirror: the same positions flipped are losses of the same size.
    for board, code in ((b, 2), (bg, 3), (bar, 3), (single, 1)):
        assert tc.check_game_over(tc.flip_board(board)) == -code
    assert tc.check_game_over(empty()) == 0


def test_is_race_and_crashed(start):
    assert not tc.is_race(start)
    assert not tc.is_crashed(start)
    race = empty()
    race[5], race[20] = 3, -3
    assert tc.is_race(race)
    with_bar = list(race)
    with_bar[25] = 1
    assert not tc.is_race(with_bar)
    opp_bar = list(race)
    opp_bar[0] = 1
    assert not tc.is_race(opp_bar)
    only_opponent = empty()
    only_opponent[3] = -2
    assert tc.is_race(only_opponent)

    crashed = empty()
    crashed[1], crashed[2], crashed[3], crashed[20] = 5, 5, 4, 1
    crashed[12] = -15
    assert tc.is_crashed(crashed)
    assert tc.classify_position(crashed) == "crashed"
    crashed[6] = 1
    assert not tc.is_crashed(crashed)


def test_classify_position_prefers_race():
    # Satisfies the crashed test for the opponent, but no contact remains.
    b = empty()
    b[20], b[24] = 15, -15
    assert tc.is_crashed(b) and tc.is_race(b)
    assert tc.classify_position(b) == "race"
    assert tc.classify_position([0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]) == "contact"


def test_pip_counts(start, random_positions):
    assert tc.pip_counts(start) == (167, 167)
    b = empty()
    b[25], b[0] = 1, 1
    assert tc.pip_counts(b) == (25, 25)
    for p in random_positions[:300]:
        mine, theirs = tc.pip_counts(p)
        assert tc.pip_counts(tc.flip_board(p)) == (theirs, mine)


@pytest.mark.parametrize(
    "board",
    [
        list(range(26)),
        tuple([0] * 26),
        range(26),
        np.zeros(26, dtype=np.int64),
        np.zeros(26, dtype=np.float32),
        (x for x in [0] * 26),
        set(range(100, 126)),
        [True] * 26,
    ],
    ids=["list", "tuple", "range", "int64", "float32", "generator", "set", "bool"],
)
def test_board_argument_accepted(board):
    assert len(tc.flip_board(board)) == 26


@pytest.mark.parametrize("length", [0, 25, 27])
def test_board_wrong_length(length):
    with pytest.raises(RuntimeError) as info:
        tc.flip_board([0] * length)
    assert_board_length_error(info, length)


@pytest.mark.parametrize(
    "board",
    ["0" * 26, [1.0] + [0] * 25, np.zeros(26, dtype=np.float64), [2**31] + [0] * 25, None, 5],
    ids=["str", "float-element", "float64", "overflow", "none", "int"],
)
def test_board_argument_refused(board):
    with pytest.raises(TypeError):
        tc.flip_board(board)


def test_invert_probs():
    assert tc.invert_probs_py([0.75, 0.25, 0.125, 0.5, 0.25]) == [0.25, 0.5, 0.25, 0.25, 0.125]
    for bad in ([0.1] * 4, [0.1] * 6):
        with pytest.raises(TypeError):
            tc.invert_probs_py(bad)


START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]

# Name, arguments (None: positional only), docstring after the signature line.
BOARD_TOOLS = [
    ("is_race", None, ""),
    ("is_crashed", None, ""),
    ("classify_position", None, ""),
    ("classify_game_plan", None, ""),
    ("init_escape_tables", {}, "Initialize the escape lookup tables (called automatically on first use)"),
    ("flip_board", None, "Flip board perspective"),
    ("possible_moves", None, "Generate all legal post-move boards"),
    ("possible_single_die_moves", {"board": START, "die": 3}, "Generate all legal single-die moves with from/to info"),
    (
        "check_game_over",
        {"board": START},
        "Check if game is over. Returns 0=not over, 1/2/3=win single/gammon/bg, -1/-2/-3=loss",
    ),
    ("invert_probs_py", None, "Invert probabilities from one perspective to the other"),
    ("pip_counts", {"board": START}, "Return (player_pips, opponent_pips) for a 26-element board."),
    ("game_plan_pair_names", {}, "Return list of 17 pair names (purerace, race_race, race_att, ...)"),
]


@pytest.mark.parametrize("name, keywords, doc", BOARD_TOOLS, ids=[t[0] for t in BOARD_TOOLS])
def test_board_tool_signatures_and_docstrings(name, keywords, doc):
    f = getattr(tc, name)
    signature, _, rest = f.__doc__.partition("\n")
    assert rest.strip() == doc
    if keywords is None:
        assert "arg0" in signature  # registered without argument names
        with pytest.raises(TypeError):
            f(arg0=START)
    else:
        f(**keywords)


def test_board_results_show_as_lists_of_int():
    # The signatures tell what comes back: a board is a list of int.
    assert tc.flip_board.__doc__.partition("\n")[0].endswith(") -> list[int]")
    assert tc.possible_moves.__doc__.partition("\n")[0].endswith(") -> list[list[int]]")
    assert tc.flip_board(START) == START
    assert all(type(m) is list and len(m) == 26 and all(type(x) is int for x in m)
               for m in tc.possible_moves(START, 3, 1))
