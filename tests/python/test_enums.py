import pickle

import pytest

import tamrel_core as tc


@pytest.mark.parametrize(
    "enum, members",
    [
        ("CubeOwner", [("CENTERED", 0), ("PLAYER", 1), ("OPPONENT", 2)]),
        ("PubEvalWeights", [("TESAURO", 0), ("LISTNET", 1)]),
    ],
)
def test_members_values_and_surface(enum, members):
    E = getattr(tc, enum)
    assert list(E.__members__.keys()) == [n for n, _ in members]
    for name, value in members:
        m = getattr(E, name)
        assert m.value == value and int(m) == value and hash(m) == value
        assert m.name == name
        assert str(m) == f"{enum}.{name}"
        assert repr(m) == f"<{enum}.{name}: {value}>"
        assert not hasattr(tc, name)  # members are not exported
        assert pickle.loads(pickle.dumps(m)) == m
    assert E.__doc__ == "Members:" + "".join(f"\n\n  {n}" for n, _ in members)


def test_construction_and_equality():
    p = tc.CubeOwner(1)
    assert p == tc.CubeOwner.PLAYER and p is not tc.CubeOwner.PLAYER
    assert tc.CubeOwner(value=2) == tc.CubeOwner.OPPONENT
    assert tc.CubeOwner.PLAYER != 1 and not (tc.CubeOwner.PLAYER == 1)
    assert tc.PubEvalWeights.TESAURO != tc.CubeOwner.CENTERED
    assert (tc.CubeOwner.PLAYER == None) is False  # noqa: E711
    odd = tc.CubeOwner(7)
    assert odd.value == 7 and odd.name == "???" and repr(odd) == "<CubeOwner.???: 7>"
    assert all(odd != m for m in tc.CubeOwner.__members__.values())


@pytest.mark.parametrize("value", [1.0, 2**31, None, "1"])
def test_bad_constructor_values(value):
    with pytest.raises(TypeError):
        tc.CubeOwner(value)


def test_no_ordering():
    with pytest.raises(TypeError):
        tc.CubeOwner.PLAYER < tc.CubeOwner.OPPONENT


@pytest.mark.parametrize(
    "call",
    [
        lambda v: tc.CubeInfo(2, v),
        lambda v: tc.PubEval(v),
    ],
    ids=["CubeOwner-parameter", "PubEvalWeights-parameter"],
)
@pytest.mark.parametrize("value", [0, 1, None, 1.0], ids=["zero", "one", "none", "float"])
def test_enum_parameters_take_only_their_members(call, value):
    with pytest.raises(TypeError, match="incompatible"):
        call(value)


def test_enum_parameters_refuse_the_other_enum():
    with pytest.raises(TypeError):
        tc.CubeInfo(2, tc.PubEvalWeights.LISTNET)
    with pytest.raises(TypeError):
        tc.PubEval(tc.CubeOwner.CENTERED)
    assert tc.CubeInfo(2, tc.CubeOwner.PLAYER).owner == tc.CubeOwner.PLAYER


def test_setstate_and_comparison_arguments_are_positional():
    fresh = tc.CubeOwner.__new__(tc.CubeOwner)
    with pytest.raises(TypeError):
        fresh.__setstate__(state=1)
    with pytest.raises(TypeError):
        fresh.__setstate__(1.5)
    fresh.__setstate__(2)
    assert fresh == tc.CubeOwner.OPPONENT
    with pytest.raises(TypeError):
        tc.CubeOwner.PLAYER.__eq__(other=tc.CubeOwner.PLAYER)
    assert tc.CubeOwner.PLAYER.__getstate__() == 1
