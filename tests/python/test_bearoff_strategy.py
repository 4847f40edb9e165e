import gc
import random
import weakref

import pytest

import tamrel_core as tc
from play_nets import random_nets
from random_play import START, board_of

# The class frame and the constructor's refusals first; then the wrapper
# around a game-plan strategy built from tiny networks saved to temporary
# files.


def test_strategy_is_abstract_and_bearoff_strategy_derives_from_it():
    with pytest.raises(TypeError, match="No constructor defined"):
        tc.Strategy()
    assert issubclass(tc.BearoffStrategy, tc.Strategy)
    assert not issubclass(tc.PubEval, tc.Strategy)
    assert tc.BearoffStrategy.evaluate_board is tc.Strategy.evaluate_board


def test_evaluate_board_signature_and_docstring():
    doc = tc.Strategy.evaluate_board.__doc__
    assert "board: " in doc and "pre_move_board: " in doc and "-> dict" in doc
    assert doc.rstrip().endswith("Evaluate post-move board, returns probs and equity (polymorphic).")
    assert "base: tamrel_core.Strategy, db: tamrel_core.BearoffDB)" in tc.BearoffStrategy.__init__.__doc__


@pytest.mark.parametrize(
    "kwargs",
    [
        {"base": None, "db": tc.BearoffDB()},
        {"base": None, "db": None},
    ],
)
def test_missing_base_is_a_type_error(kwargs):
    with pytest.raises(TypeError, match="BearoffStrategy requires a base Strategy, not None"):
        tc.BearoffStrategy(**kwargs)


@pytest.mark.parametrize("base", [tc.PubEval(), tc.BearoffDB(), "strategy"])
def test_objects_outside_the_strategy_family_are_refused(base):
    with pytest.raises(TypeError, match="incompatible constructor arguments"):
        tc.BearoffStrategy(base, tc.BearoffDB())


def test_a_failed_construction_does_not_hold_the_database():
    db = tc.BearoffDB()
    ref = weakref.ref(db)
    with pytest.raises(TypeError):
        tc.BearoffStrategy(None, db)
    del db
    gc.collect()
    assert ref() is None


# --- around a real base strategy ----------------------------------------------

@pytest.fixture(scope="module")
def make_base(tmp_path_factory):
    paths = random_nets(tmp_path_factory.mktemp("base"), 5, 4, 90)
    return lambda: tc.GamePlanStrategy(*paths, 4, 4, 4, 4, 4)


def equity(p):
    return ((((2 * p[0]) - 1) + p[1]) - p[3]) + p[2] - p[4]


def test_bearoff_answers_equal_lookup(bearoff_db, make_base):
    s = tc.BearoffStrategy(make_base(), bearoff_db)
    rng = random.Random(3)
    for _ in range(300):
        mine = [0] * 6
        theirs = [0] * 6
        for _ in range(rng.randint(0, 15)):
            mine[rng.randrange(6)] += 1
        for _ in range(rng.randint(1, 15)):
            theirs[rng.randrange(6)] += 1
        b = board_of(mine, theirs)
        r = s.evaluate_board(b, b)
        assert list(r) == ["probs", "equity"]
        assert r["probs"] == bearoff_db.lookup_probs(b, post_move=True)
        assert r["equity"] == equity(r["probs"])


def test_elsewhere_equals_base(bearoff_db, make_base):
    base = make_base()
    s = tc.BearoffStrategy(base, bearoff_db)
    for m in tc.possible_moves(START, 3, 1):
        assert s.evaluate_board(m, START) == base.evaluate_board(m, START)
    nested = tc.BearoffStrategy(s, tc.BearoffDB())
    b = board_of([1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 1])
    assert nested.evaluate_board(b, b) == s.evaluate_board(b, b)
    assert tc.BearoffStrategy(base, tc.BearoffDB()).evaluate_board(b, b) == base.evaluate_board(b, b)
    # The base alone answers this bear-off with its network, not exactly.
    assert base.evaluate_board(b, b) != s.evaluate_board(b, b)


def attached(way, db, make_base, five_paths):
    """A strategy that answers bear-offs from db, attached the given way."""
    if way == "BearoffStrategy":
        return tc.BearoffStrategy(make_base(), db)
    if way == "multipy_set_bearoff_db":
        s = tc.create_multipy_5nn(*five_paths, 4, 4, 4, 4, 4, n_plies=2)
        tc.multipy_set_bearoff_db(s, db)
        return s
    s = tc.create_rollout_5nn(*five_paths, 4, 4, 4, 4, 4, n_trials=36, truncation_depth=2, n_threads=1)
    tc.rollout_set_bearoff_db(s, db)
    return s


@pytest.fixture(scope="module")
def five_paths(tmp_path_factory):
    return random_nets(tmp_path_factory.mktemp("held"), 5, 4, 91)


@pytest.mark.parametrize("way", ["BearoffStrategy", "multipy_set_bearoff_db", "rollout_set_bearoff_db"])
def test_an_attached_database_lives_as_long_as_the_strategy_that_uses_it(way, bearoff_db, make_base,
                                                                          five_paths):
    # The strategy lives on inside another one (a wrapper whose own empty
    # database answers nothing) after the Python objects of it and of the
    # database are gone: its answers stay those of the database.
    d = tc.BearoffDB()
    d.generate()
    s = attached(way, d, make_base, five_paths)
    holder = tc.BearoffStrategy(s, tc.BearoffDB())
    b = board_of([1, 2, 0, 3, 0, 1], [0, 2, 1, 0, 2, 1])
    want = holder.evaluate_board(b, b)
    if way == "BearoffStrategy":
        assert want["probs"] == bearoff_db.lookup_probs(b, True)
    del s, d
    gc.collect()
    # New databases would take the memory of a freed one.
    junk = [tc.BearoffDB() for _ in range(4)]
    assert holder.evaluate_board(b, b) == want
    del junk


def test_none_db_is_type_error(make_base):
    with pytest.raises(TypeError, match="BearoffStrategy requires a BearoffDB, not None"):
        tc.BearoffStrategy(make_base(), None)


def test_board_length(bearoff_db, make_base):
    s = tc.BearoffStrategy(make_base(), bearoff_db)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        s.evaluate_board([0] * 25, [0] * 26)
    with pytest.raises(RuntimeError, match="Board must have exactly 26 elements"):
        s.evaluate_board([0] * 26, [0] * 27)


def test_base_shared(bearoff_db, make_base):
    base = make_base()
    s = tc.BearoffStrategy(base, bearoff_db)
    expected = base.evaluate_board(START, START)
    del base
    gc.collect()
    assert s.evaluate_board(START, START) == expected
