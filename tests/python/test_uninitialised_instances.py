"""Instances whose constructor never ran (Cls.__new__(Cls), or a failed
__init__) are refused with TypeError wherever a binding needs the native
object: as the instance of a method or property, or as an argument taken by
reference, by pointer, by value or as a shared owner. The checks that could
crash run in a child process, over every class the module has."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

import tamrel_core as tc

from random_play import START

NOT_INITIALISED = "is not initialised: its constructor was not called"


def run_isolated(code, cwd):
    # The child imports this very module, wherever it was found.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(tc.__file__)))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, f"child died with {proc.returncode}:\n{proc.stderr[-3000:]}"
    return json.loads(proc.stdout.strip().splitlines()[-1])


# Every method and property of every class, on an instance made by __new__,
# with arguments that would be valid for a constructed instance.
EVERY_MEMBER = r"""
import inspect, json
import tamrel_core as tc

START = %r
PLAUSIBLE = [
    ("FixedSize(5)", [0.5, 0.1, 0.0, 0.1, 0.0]),
    ("Sequence[str]", ["x"]),
    ("Sequence[typing.SupportsInt", START),
    ("Sequence[typing.SupportsFloat", [0.5] * 5),
    ("ArrayLike", [START]),
    ("SupportsInt", 1),
    ("SupportsFloat", 0.5),
    ("bool", False),
    ("str", "x"),
]

def plausible(annotation):
    if annotation.startswith("tamrel_core."):
        cls = getattr(tc, annotation.split(".")[1])
        return next(iter(cls.__members__.values())) if hasattr(cls, "__members__") else cls.__new__(cls)
    for key, value in PLAUSIBLE:
        if key in annotation:
            return value
    return None

def first_signature(doc):
    lines = doc.split("\n")
    if len(lines) > 1 and lines[1] == "Overloaded function.":
        return next(l[3:] for l in lines if l.startswith("1. "))
    return lines[0]

def args_of(doc):
    first = first_signature(doc)
    inner = first[first.index("(") + 1:first.rindex(")")]
    args, depth, cur = [], 0, ""
    for ch in inner + ",":
        if ch == "," and depth == 0:
            name, _, annotation = cur.strip().partition(": ")
            if name and name not in ("self", "/"):
                args.append(plausible(annotation.split(" = ")[0]))
            cur = ""
            continue
        depth += ch in "[(" and 1 or (ch in "])" and -1 or 0)
        cur += ch
    return args

def outcome(call):
    try:
        call()
        return "returned"
    except Exception as e:
        return type(e).__name__ + ": " + str(e).split("\n")[0]

out = []
for name, cls in vars(tc).items():
    if not isinstance(cls, type) or issubclass(cls, BaseException):
        continue
    for attr in dir(cls):
        raw = inspect.getattr_static(cls, attr)
        if attr in ("__init__", "__setstate__") or attr.startswith("_pybind11") or isinstance(raw, staticmethod):
            continue
        if isinstance(raw, property):
            if type(raw) is not property:
                continue  # class-level property
            out.append((name, attr, outcome(lambda: getattr(cls.__new__(cls), attr))))
            if raw.fset is not None:
                value = plausible(raw.fset.__doc__.split(": ")[-1].split(")")[0])
                out.append((name, attr + " =", outcome(lambda: setattr(cls.__new__(cls), attr, value))))
            continue
        doc = getattr(getattr(cls, attr), "__doc__", None) or ""
        if not doc.startswith(attr + "(") or "self: " not in first_signature(doc):
            continue
        args = args_of(doc)
        out.append((name, attr, outcome(lambda: getattr(cls.__new__(cls), attr)(*args))))
print(json.dumps(out))
""" % (START,)


@pytest.mark.process
def test_every_method_and_property_refuses_an_uninitialised_instance(tmp_path):
    results = run_isolated(EVERY_MEMBER, tmp_path)
    classes = {c for c, _, _ in results}
    expected = {n for n, v in vars(tc).items() if isinstance(v, type) and not issubclass(v, BaseException)}
    # PubEval has nothing but a constructor.
    assert classes == expected - {"PubEval"}
    assert len(results) > 40
    wrong = [r for r in results if not (r[2].startswith("TypeError") and NOT_INITIALISED in r[2])]
    assert wrong == []


# Uninitialised instances as arguments, and what the message names.
AS_ARGUMENTS = r"""
import json
import tamrel_core as tc

START = %r

def new(cls):
    return cls.__new__(cls)

def outcome(call):
    try:
        call()
        return "returned"
    except Exception as e:
        return type(e).__name__ + ": " + str(e)

db = tc.BearoffDB()
net = tc.NeuralNetwork(4, 196, 0.1, 1)
net.save_weights("w196")
net244 = tc.NeuralNetwork(4, 244, 0.1, 1)
net244.save_weights("w244")
plan = tc.GamePlanStrategy("w196", "w244", "w244", "w244", "w244", 4, 4, 4, 4, 4)
probs = [0.6, 0.2, 0.01, 0.1, 0.01]
cases = {
    "network as shared owner": lambda: tc.NNStrategy(new(tc.NeuralNetwork)),
    "base strategy as shared owner": lambda: tc.BearoffStrategy(new(tc.GamePlanStrategy), db),
    "database by pointer": lambda: tc.BearoffStrategy(plan, new(tc.BearoffDB)),
    "enum by value": lambda: tc.cl2cf_money(probs, new(tc.CubeOwner), 0.68),
    "enum as constructor argument": lambda: tc.PubEval(new(tc.PubEvalWeights)),
    "enum as property value": lambda: setattr(tc.CubeInfo(), "owner", new(tc.CubeOwner)),
    "inherited method on a subclass": lambda: tc.Strategy.evaluate_board(new(tc.BackgameAwarePairStrategy),
                                                                          START, START),
    "own method": lambda: new(tc.CubeInfo).cube_value,
    "Python subclass": lambda: type("Sub", (tc.NeuralNetwork,), {}).__new__(
        type("Sub", (tc.NeuralNetwork,), {})).n_hidden(),
}
out = {k: outcome(f) for k, f in cases.items()}

# A constructor that fails leaves the instance unusable the same way.
s = new(tc.NNStrategy)
out["failed constructor"] = outcome(lambda: s.__init__("missing.w", 4, 196))
out["after failed constructor"] = outcome(lambda: s.evaluate_board(START, START))
# A constructor run late makes a normal instance.
c = new(tc.CubeInfo)
c.__init__(2, tc.CubeOwner.PLAYER)
out["constructed late"] = [c.cube_value, str(c.owner)]
print(json.dumps(out))
""" % (START,)


@pytest.mark.process
def test_uninitialised_instances_as_arguments(tmp_path):
    out = run_isolated(AS_ARGUMENTS, tmp_path)
    shared = "TypeError: an instance " + NOT_INITIALISED
    assert out.pop("network as shared owner") == shared
    assert out.pop("base strategy as shared owner") == shared
    assert out.pop("database by pointer") == "TypeError: BearoffDB instance " + NOT_INITIALISED
    assert out.pop("enum by value") == "TypeError: CubeOwner instance " + NOT_INITIALISED
    assert out.pop("enum as constructor argument") == "TypeError: PubEvalWeights instance " + NOT_INITIALISED
    assert out.pop("enum as property value") == "TypeError: CubeOwner instance " + NOT_INITIALISED
    # The message names the class the binding asked for.
    assert out.pop("inherited method on a subclass") == "TypeError: Strategy instance " + NOT_INITIALISED
    assert out.pop("own method") == "TypeError: CubeInfo instance " + NOT_INITIALISED
    assert out.pop("Python subclass") == "TypeError: NeuralNetwork instance " + NOT_INITIALISED
    assert out.pop("failed constructor").startswith("RuntimeError: Failed to load weights from: missing.w")
    assert out.pop("after failed constructor") == "TypeError: NNStrategy instance " + NOT_INITIALISED
    assert out.pop("constructed late") == [2, "CubeOwner.PLAYER"]
    assert out == {}


def test_objects_built_from_new_and_state_still_work():
    # Unpickling makes an instance with __new__ and fills it with
    # __setstate__: that path must stay open.
    import pickle

    for member in (tc.CubeOwner.OPPONENT, tc.PubEvalWeights.LISTNET):
        assert pickle.loads(pickle.dumps(member)) == member
    with pytest.raises(TypeError, match=NOT_INITIALISED):
        pickle.dumps(tc.CubeOwner.__new__(tc.CubeOwner))
