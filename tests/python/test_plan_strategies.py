"""Strategies that choose a network by game plan, by plan pair, or with
backgame specialists, and the factory by type name.

Reference values are computed here in NumPy from the saved weights files and
the module's own encodings, with the exact logistic in double precision; the
module's networks use a sigmoid table, hence the tolerance."""
import random
import re

import numpy as np
import pytest

import tamrel_core as tc
from netref import NumpyNet
from nply_ref import TERMINAL
from play_nets import plan_nets
from random_play import START, make_board, random_positions

TOL = 2e-5
SHORT = {"racing": 1, "attacking": 2, "priming": 3, "anchoring": 4}
PLANS = ["purerace", "racing", "attacking", "priming", "anchoring"]


# --- fixtures ----------------------------------------------------------------


def make_nets(tmp, prefix, count, seed0):
    """Tiny networks saved under tmp, with their NumPy references (saturating
    logistic, as the engine's table)."""
    return [NumpyNet(path, saturate=True) for path in plan_nets(tmp, prefix, count, seed0)[0]]


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    return make_nets(tmp_path_factory.mktemp("five"), "plan", 5, 10)


@pytest.fixture(scope="module")
def pairs(tmp_path_factory):
    return make_nets(tmp_path_factory.mktemp("pairs"), "pair", 17, 40)


@pytest.fixture(scope="module")
def backgame(tmp_path_factory):
    return make_nets(tmp_path_factory.mktemp("backgame"), "bg", 21, 70)


def paths_of(nets):
    return [n.path for n in nets]


def sizes_of(nets):
    return [n.n_hidden for n in nets]


def five_strategy(five):
    return tc.GamePlanStrategy(*paths_of(five), *sizes_of(five))


def equity(p):
    return ((((2.0 * p[0]) - 1.0) + p[1]) - p[3]) + p[2] - p[4]


def pair_class(board):
    own = tc.classify_game_plan(board)
    if own == "purerace":
        return 0
    opp = tc.classify_game_plan(tc.flip_board(board))
    return 4 * (SHORT[own] - 1) + (SHORT[opp] - 1) + 1


# Opening 3-1 played 8/5 6/5.
ATTACKING = list(START)
ATTACKING[8] -= 1
ATTACKING[6] -= 1
ATTACKING[5] += 2
LEADING_OWN = {7: 3, 8: 3, 9: 3, 10: 3, 13: 3}
HAND_BUILT = {
    "purerace": make_board({6: 5, 5: 5, 4: 5}, {20: 5, 21: 5, 22: 5}),
    "racing": make_board(LEADING_OWN, {6: 2, 11: 13}),
    "attacking": ATTACKING,
    "priming": make_board(LEADING_OWN, {3: 2, 11: 13}),
    "anchoring": list(START),
}


def decisions(pre_boards, seed):
    """Each pre-move board with every candidate of a random roll."""
    rng = random.Random(seed)
    return [(pre, tc.possible_moves(pre, rng.randint(1, 6), rng.randint(1, 6))) for pre in pre_boards]


@pytest.fixture(scope="module")
def sample():
    """Hand-built positions of every plan and both views of each, then one
    position of every plan pair and more from random play; with candidates."""
    pool = random_positions(4000, seed=11)
    by_class = {}
    for b in pool:
        by_class.setdefault(pair_class(b), b)
    hand = list(HAND_BUILT.values()) + [tc.flip_board(b) for b in HAND_BUILT.values()]
    pre = hand + [by_class[k] for k in sorted(by_class)] + pool[:150]
    return decisions(pre, seed=3)


def check_probs(result, expected):
    assert list(result) == ["probs", "equity"]
    assert np.allclose(result["probs"], expected, rtol=0, atol=TOL), (result["probs"], expected)
    assert result["equity"] == equity(result["probs"])


def expected_probs(net, board):
    code = tc.check_game_over(board)
    return TERMINAL[code] if code else net.forward(board)


# --- networks chosen ---------------------------------------------------------


def test_networks_give_distinct_answers(five, pairs, backgame):
    # Otherwise the tests below could not tell one network from another.
    for nets in (five[1:], pairs[1:], backgame[1:]):
        outs = np.array([n.forward(START) for n in nets])
        gaps = np.abs(outs[:, None, :] - outs[None, :, :]).max(axis=2)
        assert gaps[~np.eye(len(nets), dtype=bool)].min() > 100 * TOL


def test_hand_built_positions_have_their_plans():
    for plan, board in HAND_BUILT.items():
        assert tc.classify_game_plan(board) == plan


def test_game_plan_strategy_uses_the_pre_move_plan(five, sample):
    s = five_strategy(five)
    plans = set()
    for pre, candidates in sample:
        plan = tc.classify_game_plan(pre)
        plans.add(plan)
        for c in candidates:
            r = s.evaluate_board(c, pre)
            check_probs(r, expected_probs(five[PLANS.index(plan)], c))
            assert tc.Strategy.evaluate_board(s, c, pre) == r
    assert plans == set(PLANS)


def test_game_plan_strategy_network_follows_the_pre_move_board_only(five):
    s = five_strategy(five)
    board = tc.possible_moves(START, 3, 1)[0]
    for plan, pre in HAND_BUILT.items():
        check_probs(s.evaluate_board(board, pre), five[PLANS.index(plan)].forward(board))


def test_pair_strategy_uses_the_pre_move_pair(pairs, sample):
    s = tc.GamePlanPairStrategy(paths_of(pairs), sizes_of(pairs))
    seen = set()
    for pre, candidates in sample:
        k = pair_class(pre)
        seen.add(k)
        for c in candidates:
            r = s.evaluate_board(c, pre)
            check_probs(r, expected_probs(pairs[k], c))
            assert tc.Strategy.evaluate_board(s, c, pre) == r
    assert seen == set(range(17))


# Anchoring side to move holding points 20 and 21 against a racing opponent.
RACING_OPP = {12: 8, 19: 6, 15: 1}
BACKGAMES = [
    # board, index with 19 networks, index with 21
    (make_board({20: 2, 21: 2, 13: 5, 8: 3, 3: 3}, RACING_OPP), 17, 17),
    (make_board({20: 2, 21: 2, 22: 2, 13: 5, 8: 2, 3: 2}, RACING_OPP), 17, 21),
    (make_board({20: 2, 21: 2, 22: 1, 23: 1, 24: 1, 6: 7, 7: 1}, RACING_OPP), 17, 21),
    (make_board({20: 2, 21: 2, 22: 1, 23: 1, 24: 1, 6: 8}, RACING_OPP), 17, 17),
    (make_board({20: 2, 21: 2, 22: 1, 23: 1, 8: 8, 9: 1}, RACING_OPP), 17, 17),
    (make_board({20: 2, 21: 2, 13: 5, 8: 3, 3: 3}, {11: 11, 19: 2, 18: 2}), 13, 13),
    (make_board({20: 2, 21: 1, 22: 1, 13: 5, 8: 3, 3: 3}, RACING_OPP), 13, 13),
]
MIRROR = {17: 18, 21: 22, 13: 4}


@pytest.fixture(scope="module")
def bg_strategies(backgame):
    plain = tc.BackgameAwarePairStrategy(paths_of(backgame)[:19], sizes_of(backgame)[:19])
    hybrid = tc.BackgameAwarePairStrategy(paths_of(backgame), sizes_of(backgame))
    return plain, hybrid


@pytest.mark.parametrize("board,plain_idx,hybrid_idx", BACKGAMES)
def test_select_nn_idx_of_hand_built_backgames(bg_strategies, board, plain_idx, hybrid_idx):
    plain, hybrid = bg_strategies
    assert tc.classify_game_plan(board) == "anchoring"
    assert tc.classify_game_plan(tc.flip_board(board)) == "racing"
    assert (plain.select_nn_idx(board), hybrid.select_nn_idx(board)) == (plain_idx, hybrid_idx)
    mirrored = tc.flip_board(board)
    assert (plain.select_nn_idx(mirrored), hybrid.select_nn_idx(mirrored)) == (MIRROR[plain_idx], MIRROR[hybrid_idx])


def test_select_nn_idx_elsewhere_is_the_pair_class(bg_strategies):
    plain, hybrid = bg_strategies
    assert plain.select_nn_idx(HAND_BUILT["purerace"]) == 0
    for b in random_positions(1500, seed=21):
        k = pair_class(b)
        i = hybrid.select_nn_idx(b)
        if k == 13:
            assert i in (13, 17, 21)
        elif k == 4:
            assert i in (4, 18, 22)
        else:
            assert i == k
        assert plain.select_nn_idx(b) == {21: 17, 22: 18}.get(i, i)


def blend(backgame, board, own_side):
    """Backgame network and partner, weighted in single precision."""
    a = backgame[17 if own_side else 18].forward(board)
    b = backgame[19 if own_side else 20].forward(board)
    region = range(19, 25) if own_side else range(1, 7)
    anchors = sum(1 for p in region if (board[p] if own_side else -board[p]) >= 2)
    pips = tc.pip_counts(board)[0 if own_side else 1]
    f32 = np.float32
    c0 = f32(0.4) if anchors >= 4 else f32(0.35) if anchors == 3 else f32(0.3)
    if pips <= 170:
        c = c0
    elif pips >= 230:
        c = f32(2) * c0
    else:
        c = c0 * f32(f32(pips - 170) * f32(0.016666668) + f32(1))
    d = f32(1) - c
    return float(d) * a + float(c) * b, a, b


@pytest.mark.parametrize("board,plain_idx,hybrid_idx", BACKGAMES)
def test_backgame_evaluation(backgame, bg_strategies, board, plain_idx, hybrid_idx):
    plain, hybrid = bg_strategies
    for s, idx in ((plain, plain_idx), (hybrid, hybrid_idx)):
        for b, i in ((board, idx), (tc.flip_board(board), MIRROR[idx])):
            if i in (21, 22):
                want, a, other = blend(backgame, b, i == 21)
                # The blend is neither network alone.
                assert np.abs(want - a).max() > 100 * TOL and np.abs(want - other).max() > 100 * TOL
            else:
                want = backgame[i].forward(b)
            # The pre-move board chooses; scored here on itself.
            check_probs(s.evaluate_board(b, b), want)
            assert tc.Strategy.evaluate_board(s, b, b) == s.evaluate_board(b, b)


def test_backgame_blend_weights_over_the_pip_range(backgame, bg_strategies):
    """Three anchors held, the other nine checkers spread to reach pip
    counts below, inside and above the ramp of the partner's weight."""
    _, hybrid = bg_strategies
    for target in range(160, 290, 6):
        own = {20: 2, 21: 2, 22: 2}
        left = target - 126 - 9  # pips above one per checker
        for _ in range(9):
            p = min(18, 1 + left)
            while p in RACING_OPP:
                p -= 1
            left -= p - 1
            own[p] = own.get(p, 0) + 1
        b = make_board(own, RACING_OPP)
        assert tc.pip_counts(b) == (target, 150)
        assert hybrid.select_nn_idx(b) == 21
        check_probs(hybrid.evaluate_board(b, b), blend(backgame, b, True)[0])


# --- construction and its errors ---------------------------------------------


def test_class_frame_and_docstrings():
    for cls in (tc.GamePlanStrategy, tc.GamePlanPairStrategy, tc.BackgameAwarePairStrategy):
        assert issubclass(cls, tc.Strategy)
        assert cls.evaluate_board is not tc.Strategy.evaluate_board
        assert cls.evaluate_board.__doc__.rstrip().endswith(
            "Evaluate board at 1-ply (raw NN), returns probs and equity"
        )
    init = tc.GamePlanStrategy.__init__.__doc__
    assert init.count("\n") <= 1  # a signature, no docstring
    for name, default in [("purerace", 80), ("racing", 120), ("attacking", 120), ("priming", 120), ("anchoring", 120)]:
        assert re.search(rf"n_hidden_{name}: [^,]* = {default}\b", init)
    assert tc.GamePlanPairStrategy.__init__.__doc__.rstrip().endswith(
        "Create 17-NN strategy: weight_paths[0]=purerace, [1-16]=contact pairs; hidden_sizes[0-16] "
        "corresponding hidden layer sizes"
    )
    assert tc.BackgameAwarePairStrategy.__init__.__doc__.rstrip().endswith(
        "Create 19-NN strategy: [0]=purerace, [1-16]=contact pairs, [17]=player backgame, [18]=opponent backgame"
    )
    assert tc.BackgameAwarePairStrategy.select_nn_idx.__doc__.rstrip().endswith(
        "Return the NN index the strategy uses for a board position (17/18 = backgame; "
        "21/22 = blended backgame on hybrid models)."
    )
    assert tc.create_strategy.__doc__.rstrip().endswith("Create a base Strategy by type (5nn, pair, backgame_pair)")


def test_game_plan_strategy_default_hidden_sizes(tmp_path):
    paths = []
    for i, (h, n) in enumerate([(80, 196), (120, 244), (120, 244), (120, 244), (120, 244)]):
        paths.append(str(tmp_path / f"d{i}.w"))
        tc.NeuralNetwork(h, n, 0.1, i).save_weights(paths[-1])
    s = tc.GamePlanStrategy(*paths)
    assert 0.0 <= s.evaluate_board(START, START)["probs"][0] <= 1.0
    with pytest.raises(RuntimeError, match="Failed to load purerace weights: "):
        tc.GamePlanStrategy(*paths, n_hidden_purerace=120)


def test_game_plan_strategy_reports_the_first_file_that_does_not_load(five, tmp_path):
    paths = paths_of(five)
    sizes = sizes_of(five)
    for bad, plan in enumerate(PLANS):
        p = list(paths)
        for k in range(bad, 5):  # later files missing too: they are never reached
            p[k] = str(tmp_path / f"missing{k}.w")
        with pytest.raises(RuntimeError) as e:
            tc.GamePlanStrategy(*p, *sizes)
        assert str(e.value) == f"Failed to load {plan} weights: {p[bad]}"
        wrong = list(sizes)
        wrong[bad] += 1
        with pytest.raises(RuntimeError) as e:
            tc.GamePlanStrategy(*paths, *wrong)
        assert str(e.value) == f"Failed to load {plan} weights: {paths[bad]}"


def test_pair_strategy_errors(pairs, tmp_path):
    missing = str(tmp_path / "missing.w")
    # Counts come first: the missing files are never read.
    for n_paths, n_sizes in [(16, 17), (16, 16), (17, 18), (0, 0)]:
        with pytest.raises(RuntimeError) as e:
            tc.GamePlanPairStrategy([missing] * n_paths, [3] * n_sizes)
        assert str(e.value) == (
            f"GamePlanPairStrategy requires exactly 17 weight paths and hidden sizes, got {n_paths}/{n_sizes}"
        )
    paths = paths_of(pairs)
    names = tc.game_plan_pair_names()
    for bad in (0, 6, 13, 16):
        p = list(paths)
        p[bad] = missing
        p[-1] = missing
        with pytest.raises(RuntimeError) as e:
            tc.GamePlanPairStrategy(p, sizes_of(pairs))
        assert str(e.value) == f"Failed to load weights for {names[bad]}: {missing}"
    assert names[13] == "anch_race"


def test_backgame_strategy_errors(backgame, tmp_path):
    missing = str(tmp_path / "missing.w")
    for n_paths, n_sizes in [(20, 20), (19, 18), (19, 21), (21, 19), (17, 17), (22, 22)]:
        with pytest.raises(RuntimeError) as e:
            tc.BackgameAwarePairStrategy([missing] * n_paths, [3] * n_sizes)
        assert str(e.value) == (
            "BackgameAwarePairStrategy requires 19 or 21 weight paths and matching hidden sizes, "
            f"got {n_paths}/{n_sizes}"
        )
    for bad in (0, 17, 20):
        p = paths_of(backgame)
        p[bad] = missing
        p[-1] = missing
        with pytest.raises(RuntimeError) as e:
            tc.BackgameAwarePairStrategy(p, sizes_of(backgame))
        assert str(e.value) == f"Failed to load weights for index {bad}: {missing}"


def test_argument_conversion(five, pairs):
    paths, sizes = paths_of(pairs), sizes_of(pairs)
    expected = tc.GamePlanPairStrategy(paths, sizes).evaluate_board(START, START)
    # Any sequence, and generators, but no str for a list.
    assert tc.GamePlanPairStrategy(tuple(paths), (s for s in sizes)).evaluate_board(START, START) == expected
    assert tc.GamePlanPairStrategy(weight_paths=paths, hidden_sizes=sizes).evaluate_board(START, START) == expected
    as_bytes = [p.encode() for p in paths[:9]] + [bytearray(p.encode()) for p in paths[9:]]
    assert tc.GamePlanPairStrategy(as_bytes, sizes).evaluate_board(START, START) == expected
    with pytest.raises(ValueError):  # the network's own size rule, before its file is read
        tc.GamePlanPairStrategy(paths, sizes[:16] + [0])
    with pytest.raises(TypeError):
        tc.GamePlanPairStrategy("x" * 17, sizes)
    with pytest.raises(TypeError):
        tc.GamePlanPairStrategy(paths, [float(s) for s in sizes])
    with pytest.raises(TypeError):
        tc.GamePlanStrategy(*paths_of(five)[:4], None)
    with pytest.raises(TypeError):
        tc.create_strategy(None, paths, sizes)
    s = five_strategy(five)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        s.evaluate_board(START[:25], START)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        s.evaluate_board(START, START + [0])
    bg = tc.BackgameAwarePairStrategy(paths_of(pairs) + paths_of(pairs)[1:3], sizes + sizes[1:3])
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        bg.select_nn_idx(START[:25])


def test_finished_boards_never_reach_a_network(five, pairs, backgame):
    strategies = [
        five_strategy(five),
        tc.GamePlanPairStrategy(paths_of(pairs), sizes_of(pairs)),
        tc.BackgameAwarePairStrategy(paths_of(backgame), sizes_of(backgame)),
    ]
    boards = {
        1: make_board({}, {23: 1}),
        2: make_board({}, {24: 15}),
        3: make_board({}, {5: 15}),
        -1: make_board({23: 1}, {}),
        -2: make_board({5: 15}, {}),
        -3: make_board({24: 15}, {}),
    }
    for code, b in boards.items():
        assert tc.check_game_over(b) == code
        for s in strategies:
            r = s.evaluate_board(b, START)
            assert r == {"probs": [float(x) for x in TERMINAL[code]], "equity": float(code)}


# --- the factory by type name ------------------------------------------------


@pytest.mark.parametrize("name", ["5NN", " 5nn", "5nn ", "", "Pair", "backgame-pair", "nn"])
def test_unknown_type_names(tmp_path, name):
    missing = [str(tmp_path / "missing.w")] * 5
    with pytest.raises(ValueError) as e:
        tc.create_strategy(name, missing, [3] * 5)
    assert str(e.value) == f"Unknown strategy type: {name}. Valid types: 5nn, pair, backgame_pair"


def test_factory_builds_each_family(five, pairs, backgame, bg_strategies):
    s = tc.create_strategy("5nn", paths_of(five), sizes_of(five))
    assert type(s) is tc.GamePlanStrategy and isinstance(s, tc.Strategy)
    p = tc.create_strategy("pair", paths_of(pairs), sizes_of(pairs))
    assert type(p) is tc.GamePlanPairStrategy
    b = tc.create_strategy(strategy_type="backgame_pair", weight_paths=paths_of(backgame), hidden_sizes=sizes_of(backgame))
    assert type(b) is tc.BackgameAwarePairStrategy
    b19 = tc.create_strategy("backgame_pair", paths_of(backgame)[:19], sizes_of(backgame)[:19])
    board = BACKGAMES[1][0]
    assert (b19.select_nn_idx(board), b.select_nn_idx(board)) == (17, 21)
    direct = [five_strategy(five), tc.GamePlanPairStrategy(paths_of(pairs), sizes_of(pairs)), bg_strategies[1]]
    for made, ref in zip([s, p, b], direct):
        for pre, c in [(START, tc.possible_moves(START, 6, 5)[0]), (board, board)]:
            assert made.evaluate_board(c, pre) == ref.evaluate_board(c, pre)


def test_factory_errors_in_order(five, pairs, backgame, tmp_path):
    missing = str(tmp_path / "missing.w")
    paths, sizes = paths_of(five), sizes_of(five)
    # Too few entries: the checked access fails before any file is read.
    with pytest.raises(IndexError):
        tc.create_strategy("5nn", [missing] * 5, sizes[:4])
    with pytest.raises(IndexError):
        tc.create_strategy("5nn", [missing] * 4, sizes)
    # Too many: the first five load, then the count is refused...
    count_msg = "GamePlanStrategy vector constructor requires exactly 5 weight paths and 5 hidden sizes"
    for p, h in [(paths + [missing], sizes + [3]), (paths + [missing], sizes), (paths, sizes + [3])]:
        with pytest.raises(ValueError) as e:
            tc.create_strategy("5nn", p, h)
        assert str(e.value) == count_msg
    # ...unless one of them does not load.
    p = paths + [missing]
    p[2] = missing
    with pytest.raises(RuntimeError) as e:
        tc.create_strategy("5nn", p, sizes + [3])
    assert str(e.value) == f"Failed to load attacking weights: {missing}"
    with pytest.raises(RuntimeError) as e:
        tc.create_strategy("pair", [missing] * 16, [3] * 16)
    assert str(e.value).endswith("got 16/16")
    with pytest.raises(RuntimeError) as e:
        tc.create_strategy("backgame_pair", [missing] * 19, [3] * 21)
    assert str(e.value).endswith("got 19/21")
    with pytest.raises(RuntimeError, match="Failed to load weights for index 3: "):
        p = paths_of(backgame)
        p[3] = missing
        tc.create_strategy("backgame_pair", p, sizes_of(backgame))


def test_factory_result_is_shared(five):
    s = tc.create_strategy("5nn", paths_of(five), sizes_of(five))
    expected = s.evaluate_board(START, START)
    wrapper = tc.BearoffStrategy(s, tc.BearoffDB())
    del s
    import gc

    gc.collect()
    assert wrapper.evaluate_board(START, START) == expected
