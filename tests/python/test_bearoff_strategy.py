import gc
import weakref

import pytest

import tamrel_core as tc

# No Strategy subclass can be built from Python without another strategy to
# wrap yet, so these tests cover the class frame and the constructor's
# refusals; evaluation and the database keep-alive are covered by the C++
# tests of the wrapper.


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
