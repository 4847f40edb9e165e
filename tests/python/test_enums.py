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
