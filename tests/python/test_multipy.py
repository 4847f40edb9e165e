"""The multi-ply search from Python: move filters and presets, the search
factories and the chains they build, cache controls and counters, bearoff
attachment, and the interpreter lock around a search."""
import gc
import os

import pytest

import tamrel_core as tc
from error_texts import assert_board_length_error
from lockcheck import ticks_during
from nply_ref import cubeless32, invert, trim, two_ply_probs
from play_nets import inputs_of, random_net, random_nets
from random_play import START, random_positions

F32_008 = 0.07999999821186066


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    d = tmp_path_factory.mktemp("multipy")
    return {
        "a": random_net(d / "a.w", 6, 196, 1),
        "b": random_net(d / "b.w", 6, 196, 2),
        "five_default": [random_net(d / f"p{i}.w", 120 if i == 0 else 250, inputs_of(i), 10 + i) for i in range(5)],
        "five_small": random_nets(d, 5, 4, 20),
        "hybrid_leaf": [random_net(d / f"h{i}.w", 200 if i == 0 else 400, inputs_of(i), 30 + i) for i in range(5)],
        "hybrid_filter": [random_net(d / f"f{i}.w", 100 if i == 0 else 200, inputs_of(i), 40 + i) for i in range(5)],
        "pairs": random_nets(d, 17, 3, 50),
        "backgame": random_nets(d, 19, 3, 80),
    }


def chain(search):
    return [(s["ply"], s["max_moves"], s["threshold"]) for s in search.filter_chain()]


def f32(x):
    import struct

    return struct.unpack("f", struct.pack("f", x))[0]


# --- move filters -------------------------------------------------------------


def test_move_filter_values_and_presets():
    assert (tc.MoveFilter().max_moves, tc.MoveFilter().threshold) == (8, f32(0.16))
    assert (tc.MoveFilter(3, 0.5).max_moves, tc.MoveFilter(3, 0.5).threshold) == (3, 0.5)
    assert (tc.MoveFilter(0, -1.0).max_moves, tc.MoveFilter(0, -1.0).threshold) == (0, -1.0)
    presets = [tc.MOVE_FILTER_TINY, tc.MOVE_FILTER_NARROW, tc.MOVE_FILTER_NORMAL, tc.MOVE_FILTER_LARGE,
               tc.MOVE_FILTER_HUGE]
    assert [(p.max_moves, p.threshold) for p in presets] == [
        (5, f32(0.08)), (8, f32(0.12)), (8, f32(0.16)), (16, f32(0.32)), (20, f32(0.44))]


def test_presets_are_independent_objects():
    saved = tc.MOVE_FILTER_LARGE.max_moves
    try:
        tc.MOVE_FILTER_LARGE.max_moves = 3
        assert tc.MOVE_FILTER_LARGE.max_moves == 3
        assert tc.MoveFilter().max_moves == 8
        assert tc.MOVE_FILTER_HUGE.max_moves == 20
    finally:
        tc.MOVE_FILTER_LARGE.max_moves = saved


@pytest.mark.parametrize("args", [(1.5, 0.1), ("3", 0.1), (3, "x")])
def test_move_filter_refuses_unconvertible_values(args):
    with pytest.raises(TypeError):
        tc.MoveFilter(*args)


# --- factories and their chains -------------------------------------------------


@pytest.mark.parametrize(
    "n_plies, max_moves, threshold, expected",
    [
        (0, 5, 0.08, []),
        (1, 5, 0.08, []),
        (2, 5, 0.08, [(1, 5, F32_008)]),
        (3, 8, 0.16, [(1, 8, f32(0.16))]),
        (4, 5, 0.08, [(1, 5, F32_008), (3, 2, f32(0.02))]),
        (4, 8, 0.04, [(1, 8, f32(0.04)), (3, 3, 0.01)]),
        (4, 20, 0.44, [(1, 20, f32(0.44)), (3, 8, f32(0.11))]),
        (2, 0, -1.0, [(1, 1, 0.0)]),
    ],
)
def test_chain_of_a_search(nets, n_plies, max_moves, threshold, expected):
    s = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=n_plies, filter_max_moves=max_moves,
                             filter_threshold=threshold)
    assert s.n_plies() == max(1, n_plies)
    assert chain(s) == [(p, m, f32(t)) for p, m, t in expected]
    for step in s.filter_chain():
        assert list(step) == ["ply", "max_moves", "threshold"]


def test_5nn_factory_defaults(nets):
    s = tc.create_multipy_5nn(*nets["five_default"])
    assert isinstance(s, tc.MultiPlyStrategy) and isinstance(s, tc.Strategy)
    assert s.n_plies() == 2
    assert chain(s) == [(1, 5, F32_008)]
    assert s.cache_enabled()


def test_every_factory_builds_a_search(nets):
    small = nets["five_small"]
    sizes5 = [4] * 5
    built = [
        tc.create_multipy_5nn(*small, *sizes5, n_plies=3),
        tc.create_multipy_nn(nets["a"], 6, 196, n_plies=3),
        tc.create_multipy_pair(nets["pairs"], [3] * 17, n_plies=3),
        tc.create_multipy_stage9(nets["backgame"], [3] * 19, n_plies=3),
        tc.create_multipy("5nn", small, sizes5, n_plies=3),
        tc.create_multipy("pair", nets["pairs"], [3] * 17, n_plies=3),
        tc.create_multipy("backgame_pair", nets["backgame"], [3] * 19, n_plies=3),
    ]
    for s in built:
        assert type(s) is tc.MultiPlyStrategy
        assert s.n_plies() == 3 and chain(s) == [(1, 5, F32_008)]


def test_hybrid_factory_sizes_and_positional_rule(nets):
    leaf, filt = nets["hybrid_leaf"], nets["hybrid_filter"]
    with pytest.raises(TypeError):
        tc.create_multipy_hybrid_5nn(*leaf, *filt)
    kw = dict(zip(["filter_purerace_weights", "filter_racing_weights", "filter_attacking_weights",
                   "filter_priming_weights", "filter_anchoring_weights"], filt))
    # Files of 200/400 and 100/200 hidden units load only with the defaults.
    s = tc.create_multipy_hybrid_5nn(*leaf, **kw)
    assert s.n_plies() == 2
    with pytest.raises(RuntimeError, match="Failed to load"):
        tc.create_multipy_hybrid_5nn(*leaf, **kw, filter_n_hidden_racing=201)


def test_factory_errors(nets):
    small = nets["five_small"]
    with pytest.raises(ValueError, match="exactly 5 weight paths"):
        tc.create_multipy("5nn", small + [small[0]], [4] * 6)
    with pytest.raises(ValueError, match=r"^Unknown strategy type: 5NN\. Valid types: 5nn, pair, backgame_pair$"):
        tc.create_multipy("5NN", small, [4] * 5)
    with pytest.raises(IndexError):
        tc.create_multipy("5nn", small[:4], [4] * 4)
    with pytest.raises(RuntimeError, match="Failed to load"):
        tc.create_multipy_nn(nets["a"] + ".missing")
    with pytest.raises(TypeError):
        tc.create_multipy_nn(nets["a"], 6.5)


def test_multipy_class_has_no_constructor():
    with pytest.raises(TypeError):
        tc.MultiPlyStrategy()


# --- evaluation, caches and counters -----------------------------------------


def post_move(i):
    pre = random_positions(60, seed=7)[i]
    return tc.possible_moves(pre, 4, 2)[0], pre


def test_depth_one_equals_the_base(nets):
    s = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=1)
    base = tc.NNStrategy(nets["a"], 6, 196)
    for i in range(5):
        b, pre = post_move(i)
        assert s.evaluate_board(b, pre) == base.evaluate_board(b, pre)
        assert tc.Strategy.evaluate_board(s, b, pre) == base.evaluate_board(b, pre)


def test_cache_counters(nets):
    s = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=2, full_depth_opponent=True)
    s.clear_cache()
    assert (s.cache_hits(), s.cache_misses(), s.cache_size()) == (0, 0, 0)
    b, pre = post_move(3)
    first = s.evaluate_board(b, pre)
    assert (s.cache_hits(), s.cache_misses(), s.cache_size()) == (0, 1, 1)
    assert s.evaluate_board(b, pre) == first
    assert (s.cache_hits(), s.cache_misses(), s.cache_size()) == (1, 1, 1)
    s.set_cache_enabled(False)
    assert not s.cache_enabled()
    assert s.evaluate_board(b, pre) == first
    assert (s.cache_hits(), s.cache_misses(), s.cache_size()) == (1, 2, 1)
    s.set_cache_enabled()
    assert s.cache_enabled()
    s.clear_cache()
    assert (s.cache_hits(), s.cache_misses(), s.cache_size()) == (0, 0, 0)


def test_a_search_built_after_another_dropped_one_answers_for_itself(nets):
    b, pre = post_move(5)
    a = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=2, full_depth_opponent=True)
    a.clear_cache()
    value_a = a.evaluate_board(b, pre)
    del a
    gc.collect()
    rebuilt = [tc.create_multipy_nn(nets["b"], 6, 196, n_plies=2, full_depth_opponent=True) for _ in range(4)]
    for s in rebuilt:
        got = s.evaluate_board(b, pre)
        s.set_cache_enabled(False)
        assert got == s.evaluate_board(b, pre)
        assert got != value_a


def test_best_move_index_arguments(nets):
    s = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=2, full_depth_opponent=True)
    moves = tc.possible_moves(START, 3, 1)
    assert s.best_move_index([moves[3]], START) == 0
    i = s.best_move_index(moves, START)
    assert 0 <= i < len(moves)
    import numpy as np

    assert s.best_move_index([tuple(m) for m in moves], START) == i
    assert s.best_move_index([np.array(m, dtype=np.int64) for m in moves], START) == i
    with pytest.raises(TypeError):
        s.best_move_index(tuple(moves), START)
    with pytest.raises(RuntimeError) as info:
        s.best_move_index([moves[0][:25]], START)
    assert_board_length_error(info, 25)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type"):
        s.best_move_index([moves[0], 5], START)
    with pytest.raises(RuntimeError) as info:
        s.evaluate_board(moves[0], START[:25])
    assert_board_length_error(info, 25)


# --- bearoff attachment -------------------------------------------------------


def bearoff_board():
    b = [0] * 26
    b[1], b[2], b[3] = 2, 3, 1
    b[24], b[23], b[22] = -1, -2, -2
    return b


def test_bearoff_database_answers_and_is_kept_alive(nets, bearoff_db):
    s = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=2, full_depth_opponent=True)
    b = bearoff_board()
    exact = bearoff_db.lookup_probs(b, True)
    tc.multipy_set_bearoff_db(s, bearoff_db)
    assert s.evaluate_board(b, b)["probs"] == pytest.approx(exact, abs=0)

    own = tc.BearoffDB()
    own.generate()
    t = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=2, full_depth_opponent=True)
    assert tc.multipy_set_bearoff_db(t, own) is None
    del own
    gc.collect()
    assert t.evaluate_board(b, b)["probs"] == pytest.approx(exact, abs=0)
    assert tc.multipy_set_bearoff_db(t, None) is None


def test_set_bearoff_db_refuses_none_strategy(bearoff_db, nets):
    with pytest.raises(TypeError):
        tc.multipy_set_bearoff_db(None, bearoff_db)
    with pytest.raises(TypeError):
        tc.multipy_set_bearoff_db(tc.NNStrategy(nets["a"], 6, 196), bearoff_db)


# --- the interpreter lock -----------------------------------------------------


def test_other_threads_run_while_a_search_runs(nets):
    # A few searches in a row: with the lock held, the other thread could
    # tick only between two calls.
    s = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=3, full_depth_opponent=True)
    s.set_cache_enabled(False)
    boards = [post_move(i) for i in range(8, 12)]
    ticks, seconds = ticks_during(lambda: [s.evaluate_board(b, pre) for b, pre in boards])
    assert seconds > 0.2, "the searches were too short to tell"
    assert len(ticks) > 4 * len(boards)
    decisions = [(tc.possible_moves(pre, 6, 1), pre) for _, pre in boards[:2]]
    ticks, seconds = ticks_during(lambda: [s.best_move_index(m, pre) for m, pre in decisions])
    assert seconds > 0.2, "the searches were too short to tell"
    assert len(ticks) > 4 * len(decisions)


def cubeless_choice(p, c):
    return float(cubeless32(p))


# --- the default road and move choice ---------------------------------------------


def test_default_road_leaves_the_position_cache_alone(nets):
    s = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=3)
    s.clear_cache()
    b, pre = post_move(11)
    first = s.evaluate_board(b, pre)
    assert s.evaluate_board(b, pre) == first
    assert (s.cache_hits(), s.cache_misses(), s.cache_size()) == (0, 0, 0)


def test_empty_and_single_candidate_lists(nets):
    s = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=3)
    assert s.best_move_index([], START) == 0
    assert s.best_move_index([tc.possible_moves(START, 6, 5)[0]], START) == 0


def test_a_filter_keeping_one_move_gives_the_one_ply_choice(nets):
    nn = tc.NNStrategy(nets["a"], 6, 196)
    s = tc.create_multipy_nn(nets["a"], 6, 196, n_plies=3, filter_max_moves=1)
    for pre in random_positions(30, seed=3)[:8]:
        moves = tc.possible_moves(pre, 6, 4)
        one_ply = [nn.evaluate_board(m, pre)["equity"] for m in moves]
        assert s.best_move_index(moves, pre) == one_ply.index(max(one_ply))


def test_two_ply_choice_matches_a_plain_python_search(nets):
    """Depth 2 with filter (5, 0.08): the five best 1-ply candidates within
    0.08, each valued by a 2-ply search written here, the best one chosen."""
    nn = tc.NNStrategy(nets["b"], 6, 196)
    s = tc.create_multipy_nn(nets["b"], 6, 196, n_plies=2)
    probs_of = lambda c: nn.evaluate_board(c, c)["probs"]
    checked = 0
    for pre in random_positions(200, seed=17)[::25]:
        moves = tc.possible_moves(pre, 3, 2)
        one_ply = [nn.evaluate_board(m, pre)["equity"] for m in moves]
        order = sorted(range(len(moves)), key=lambda i: -one_ply[i])
        survivors = [i for k, i in enumerate(order) if k < 5 and one_ply[order[0]] - one_ply[i] <= F32_008]
        values = {}
        for i in survivors:
            p = trim(moves[i], invert(two_ply_probs(tc.flip_board(moves[i]), probs_of, cubeless_choice)))
            values[i] = 2 * p[0] - 1 + p[1] + p[2] - p[3] - p[4]
        ranked = sorted(values.values(), reverse=True)
        if len(ranked) > 1 and ranked[0] - ranked[1] < 1e-4:
            continue  # too close to call in double precision
        assert s.best_move_index(moves, pre) == max(values, key=values.get)
        checked += 1
    assert checked >= 5


def test_the_base_form_keeps_the_lock_through_a_parallel_search():
    # Strategy.evaluate_board keeps the interpreter lock for the work, also
    # while its thread waits for the pool's strands of that work: only a
    # wait for another call lets it go.
    nets = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "networks")
    plans = [os.path.join(nets, f"gameplan_{p}.weights") for p in ("purerace", "racing", "attacking", "priming",
                                                                     "anchoring")]
    s = tc.create_multipy_5nn(*plans, 32, 40, 40, 40, 40, n_plies=5, filter_max_moves=8, filter_threshold=2.0,
                              parallel_evaluate=True, parallel_threads=3)
    after = tc.possible_moves(START, 3, 1)[0]
    ticks, seconds = ticks_during(lambda: tc.Strategy.evaluate_board(s, after, START))
    assert seconds > 0.2, "the search was too short to tell"
    assert ticks == []
