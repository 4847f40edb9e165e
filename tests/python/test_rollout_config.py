"""Rollout settings objects and the rollout factories: defaults, views into
their owners, value conversions, argument lists and the configuration each
factory writes."""
import gc
import os
import re
import subprocess
import sys
import textwrap

import pytest

import tamrel_core as tc
from error_texts import assert_dice_table_refusal, physical_memory
from play_nets import five_kwargs, random_nets
from random_play import START

F32_008 = 0.07999999821186066


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    return random_nets(tmp_path_factory.mktemp("rollout_five"), 5, 3, 200)


@pytest.fixture(scope="module")
def lists(tmp_path_factory):
    """Weights for 17 pair networks and 21 backgame-aware networks."""
    return random_nets(tmp_path_factory.mktemp("rollout_lists"), 21, 2, 300)


def read_config(c):
    return {
        "n_trials": c.n_trials,
        "truncation_depth": c.truncation_depth,
        "decision_ply": c.decision_ply,
        "truncation_ply": c.truncation_ply,
        "enable_vr": c.enable_vr,
        "n_threads": c.n_threads,
        "seed": c.seed,
        "ultra_late_threshold": c.ultra_late_threshold,
        "cubeful_trial_moves": c.cubeful_trial_moves,
        "cubeful_late_threshold": c.cubeful_late_threshold,
        "target_se": c.target_se,
        "max_batches": c.max_batches,
        "filter": (c.filter.max_moves, c.filter.threshold),
    }


DEFAULTS = {
    "n_trials": 36,
    "truncation_depth": 7,
    "decision_ply": 1,
    "truncation_ply": -1,
    "enable_vr": True,
    "n_threads": 0,
    "seed": 42,
    "ultra_late_threshold": 2,
    "cubeful_trial_moves": True,
    "cubeful_late_threshold": 0,
    "target_se": 0.0,
    "max_batches": 50,
    "filter": (5, F32_008),
}


# --- RolloutConfig and TrialEvalConfig ------------------------------------------


def test_rollout_config_defaults():
    assert read_config(tc.RolloutConfig()) == DEFAULTS


def test_filter_is_a_view_and_assignment_copies():
    c = tc.RolloutConfig()
    f = c.filter
    f.max_moves = 9
    assert c.filter.max_moves == 9
    mf = tc.MoveFilter(3, 0.5)
    c.filter = mf
    mf.max_moves = 11
    assert (c.filter.max_moves, c.filter.threshold) == (3, 0.5)
    with pytest.raises(TypeError):
        c.filter = None
    with pytest.raises(TypeError):
        c.filter = (3, 0.5)
    # The view keeps a temporary configuration alive.
    view = tc.RolloutConfig().filter
    gc.collect()
    assert view.max_moves == 5
    # Presets are copies: changing one does not reach a new config.
    tc.MOVE_FILTER_TINY.max_moves = 6
    try:
        assert tc.RolloutConfig().filter.max_moves == 5
    finally:
        tc.MOVE_FILTER_TINY.max_moves = 5


@pytest.mark.parametrize(
    "field, value, expected",
    [
        ("seed", 4294967295, 4294967295),
        ("enable_vr", None, False),
        ("enable_vr", 2, True),
        ("cubeful_trial_moves", 0.0, False),
        ("target_se", 1, 1.0),
        ("n_trials", -5, -5),  # stored unchecked
        ("max_batches", 7, 7),
    ],
)
def test_config_conversions_on_write(field, value, expected):
    c = tc.RolloutConfig()
    setattr(c, field, value)
    got = getattr(c, field)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "field, value",
    [("seed", -1), ("seed", 2**32), ("enable_vr", "yes"), ("n_trials", 1.5), ("n_trials", 2**31), ("target_se", "x")],
)
def test_config_refuses_values_and_keeps_the_old_one(field, value):
    c = tc.RolloutConfig()
    before = getattr(c, field)
    with pytest.raises(TypeError):
        setattr(c, field, value)
    assert getattr(c, field) == before


def test_config_has_only_its_properties():
    c = tc.RolloutConfig()
    for hidden in ("late_ply", "late_threshold", "parallelize_trials", "checker", "cube", "cancel_flag"):
        assert not hasattr(c, hidden)
    with pytest.raises(AttributeError):
        c.late_ply = 3


@pytest.mark.parametrize(
    "args, is_set, is_rollout",
    [
        ((), False, False),
        ((0, 0, 5, 1), False, False),
        ((2,), True, False),
        ((0, 36), True, True),
        ((2, 72, 5, 1), True, True),
        ((-1, 0), False, False),
    ],
)
def test_trial_eval_config(args, is_set, is_rollout):
    t = tc.TrialEvalConfig(*args)
    full = list(args) + [0, 0, 5, 1][len(args):]
    assert [t.ply, t.rollout_trials, t.rollout_depth, t.rollout_ply] == full
    assert t.is_set() is is_set
    assert t.is_rollout() is is_rollout


def test_trial_eval_config_keywords_and_refusals():
    t = tc.TrialEvalConfig(rollout_trials=72, rollout_depth=7)
    assert (t.ply, t.rollout_trials, t.rollout_depth, t.rollout_ply) == (0, 72, 7, 1)
    t.rollout_ply = 2
    assert t.rollout_ply == 2
    with pytest.raises(TypeError):
        tc.TrialEvalConfig(1.5)
    assert "truncated rollout" in tc.TrialEvalConfig.__init__.__doc__


def test_classes_without_constructors():
    for cls in (tc.RolloutResult, tc.RolloutStrategy):
        with pytest.raises(TypeError):
            cls()
    assert issubclass(tc.RolloutStrategy, tc.Strategy)
    assert issubclass(tc.RolloutCancelled, Exception)
    assert not issubclass(tc.RolloutCancelled, RuntimeError)
    assert tc.RolloutCancelled.__module__ == "tamrel_core"


# --- factories ----------------------------------------------------------------

SHARED = (
    "n_trials truncation_depth decision_ply filter_max_moves filter_threshold n_threads seed late_ply "
    "late_threshold enable_vr parallelize_trials checker checker_late cube cube_late ultra_late_threshold"
).split()
FIVE = "purerace_weights racing_weights attacking_weights priming_weights anchoring_weights".split()
HIDDEN = [f"n_hidden_{p}" for p in "purerace racing attacking priming anchoring".split()]
SIGNATURES = {
    "create_rollout_5nn": FIVE + HIDDEN + SHARED,
    "create_rollout_hybrid_5nn": FIVE + HIDDEN + ["filter_" + a for a in FIVE] + ["filter_" + h for h in HIDDEN] + SHARED,
    "create_rollout_pair": ["weight_paths", "hidden_sizes"] + SHARED,
    "create_rollout_stage9": ["weight_paths", "hidden_sizes"] + SHARED,
    "create_rollout": ["strategy_type", "weight_paths", "hidden_sizes"] + SHARED
    + "cubeful_trial_moves cubeful_late_threshold target_se max_batches truncation_ply".split(),
}


@pytest.mark.parametrize("name", sorted(SIGNATURES))
def test_factory_argument_lists(name):
    doc = getattr(tc, name).__doc__
    first = doc.splitlines()[0]
    names = re.findall(r"(\w+): ", first[first.index("(") :])
    assert names == SIGNATURES[name]
    assert first.endswith("-> tamrel_core.RolloutStrategy")


def test_create_rollout_5nn_defaults(five):
    s = tc.create_rollout_5nn(*five, 3, 3, 3, 3, 3)
    assert isinstance(s, tc.RolloutStrategy) and isinstance(s, tc.Strategy)
    assert read_config(s.config()) == DEFAULTS


def test_hybrid_needs_its_filter_paths(five):
    with pytest.raises(TypeError):
        tc.create_rollout_hybrid_5nn(*five)
    s = tc.create_rollout_hybrid_5nn(
        *five, 3, 3, 3, 3, 3, *five, 3, 3, 3, 3, 3, n_trials=12, decision_ply=2, seed=4294967295
    )
    assert (s.config().n_trials, s.config().decision_ply, s.config().seed) == (12, 2, 4294967295)


def test_list_factories_defaults(lists):
    sizes = [2] * 21
    for s in (
        tc.create_rollout_pair(lists[:17], sizes[:17]),
        tc.create_rollout_stage9(lists[:19], sizes[:19]),
        tc.create_rollout("pair", lists[:17], sizes[:17]),
    ):
        c = read_config(s.config())
        assert (c["n_trials"], c["truncation_depth"], c["n_threads"]) == (1296, 0, 1)
        assert (c["truncation_ply"], c["cubeful_trial_moves"], c["target_se"], c["max_batches"]) == (-1, True, 0.0, 50)


def test_create_rollout_passes_its_extra_settings(five):
    s = tc.create_rollout(
        "5nn", five, [3] * 5, n_trials=10, truncation_ply=2, cubeful_trial_moves=False,
        cubeful_late_threshold=4, target_se=0.01, max_batches=7, filter_max_moves=3, filter_threshold=0.5,
    )
    c = read_config(s.config())
    assert c["truncation_ply"] == 2
    assert c["cubeful_trial_moves"] is False
    assert c["cubeful_late_threshold"] == 4
    assert c["target_se"] == 0.01
    assert c["max_batches"] == 7
    assert c["filter"] == (3, 0.5)


def test_factory_failures(five, lists):
    with pytest.raises(ValueError, match="Unknown strategy type: 5NN"):
        tc.create_rollout("5NN", five, [3] * 5)
    with pytest.raises(IndexError):
        tc.create_rollout("5nn", five[:4], [3] * 4)
    with pytest.raises(ValueError, match="exactly 5 weight paths"):
        tc.create_rollout("5nn", five + five[:1], [3] * 6)
    with pytest.raises(RuntimeError, match="17"):
        tc.create_rollout_pair(lists[:5], [2] * 5)
    with pytest.raises(RuntimeError, match="Failed to load purerace weights: /no/such/file"):
        tc.create_rollout_5nn("/no/such/file", *five[1:])
    with pytest.raises(TypeError):
        tc.create_rollout_5nn(*five, seed=-1)
    with pytest.raises(TypeError):
        tc.create_rollout_5nn(*five, checker=None)
    with pytest.raises(TypeError):
        tc.create_rollout_pair("a single path", [2])


# Every way a rollout strategy is made builds its table of dice at once. A
# count whose table exceeds the machine's memory is refused before anything
# is allocated, naming what it would take; moves per trial are the default
# truncation depth's (7 + 10) or a whole game's (200).
HUGE_COUNT_MAKERS = {
    "create_rollout_5nn": (17, lambda five, lists, n: tc.create_rollout_5nn(*five, 3, 3, 3, 3, 3, n_trials=n)),
    "create_rollout_hybrid_5nn": (17, lambda five, lists, n: tc.create_rollout_hybrid_5nn(
        *five, 3, 3, 3, 3, 3, *five, 3, 3, 3, 3, 3, n_trials=n)),
    "create_rollout_pair": (200, lambda five, lists, n: tc.create_rollout_pair(lists[:17], [2] * 17, n_trials=n)),
    "create_rollout_stage9": (200, lambda five, lists, n: tc.create_rollout_stage9(lists[:19], [2] * 19, n_trials=n)),
    "create_rollout": (200, lambda five, lists, n: tc.create_rollout("5nn", five, [3] * 5, n_trials=n)),
    "cube_decision_rollout": (200, lambda five, lists, n: tc.cube_decision_rollout(
        START, **five_kwargs((five, [3] * 5)), n_trials=n)),
}


@pytest.mark.parametrize("moves, make", HUGE_COUNT_MAKERS.values(), ids=HUGE_COUNT_MAKERS.keys())
@pytest.mark.parametrize("n_trials", [10**9, 2**31 - 1])
def test_trial_counts_beyond_memory_are_refused_with_their_table_size(five, lists, moves, make, n_trials):
    with pytest.raises(ValueError) as info:
        make(five, lists, n_trials)
    assert_dice_table_refusal(info, n_trials, moves)


# A table within the machine's memory that the allocator refuses (here
# under an address-space limit) is a MemoryError that says the same.
NOT_ALLOCATED = """
    import resource, sys
    sys.path.insert(0, sys.argv[1])
    import tamrel_core as tc
    five, n = sys.argv[2:7], 20_000_000
    board = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
    with open("/proc/self/status") as f:
        size = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size + 2**28, resource.RLIM_INFINITY))
    s = tc.create_rollout_5nn(*five, 3, 3, 3, 3, 3, n_trials=4, n_threads=1)
    for call in (lambda: tc.create_rollout_5nn(*five, 3, 3, 3, 3, 3, n_trials=n, n_threads=1),
                 lambda: s.rollout_position(board)):
        s.config().n_trials = n
        try:
            call()
            print("done")
        except MemoryError as e:
            print(e)
    s.config().n_trials = 4
    print(type(s.rollout_position(board)).__name__)
"""


@pytest.mark.process
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process's size from /proc")
@pytest.mark.skipif("san" in os.environ.get("LD_PRELOAD", ""), reason="a sanitizer's runtime needs its own address space")
def test_a_table_the_allocator_refuses_is_a_memory_error_that_names_it(five):
    if physical_memory() < 2**33:
        pytest.skip("the table of about 3 GB must fit well within the machine's memory")
    program = textwrap.dedent(NOT_ALLOCATED)
    r = subprocess.run([sys.executable, "-c", program, os.path.dirname(os.path.abspath(tc.__file__)), *five],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    refusal = re.compile(r"n_trials of 20000000 needs a dice table of (\d+) bytes \(17 moves per trial\), "
                         r"which could not be allocated")
    lines = r.stdout.splitlines()
    assert [bool(refusal.fullmatch(line)) for line in lines[:2]] == [True, True], lines
    assert lines[2:] == ["RolloutResult"]


# A count raised through the config whose table fits and whose results do
# not: every kind of rollout says what the count needs and lets its table
# go, so that the process shrinks back for later rollouts of a few trials.
# Beyond the machine's memory (a table of 6/7 of it: rows of 12 moves take
# 120 bytes, a result at least 40) the refusal comes before anything is
# allocated; within it, under an address-space limit of the table's size
# (measured as a factory builds it) and half the results, when the results
# are refused. The limit also keeps a rollout that would allocate the
# larger count from taking the machine's memory.
RESULTS_NOT_ALLOCATED = """
    import resource, sys
    sys.path.insert(0, sys.argv[1])
    import tamrel_core as tc
    five, memory, n = sys.argv[2:7], int(sys.argv[7]), 4_000_000
    board = tc.possible_moves([0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0], 3, 1)[0]
    def size():
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
    def make(n_trials):
        return tc.create_rollout_5nn(*five, 3, 3, 3, 3, 3, n_trials=n_trials, truncation_depth=2, n_threads=1)
    s = make(4)
    before = size()
    big = make(n)
    table = size() - before
    del big
    resource.setrlimit(resource.RLIMIT_AS, (before + table + 40 * n // 2, resource.RLIM_INFINITY))
    calls = {
        "rollout_position": lambda: s.rollout_position(board),
        "cube_decision": lambda: s.cube_decision(board, owner=tc.CubeOwner.CENTERED),
        "cube_decision in batches": lambda: s.cube_decision(board, owner=tc.CubeOwner.CENTERED),
    }
    for name, call in calls.items():
        s.config().target_se = 1e-9 if "batches" in name else 0.0
        s.config().max_batches = 2
        for count in (memory // 140, n):
            s.config().n_trials = count
            try:
                call()
                print(name, "done")
            except (MemoryError, ValueError) as e:
                print(name, type(e).__name__, e)
            s.config().n_trials = 4
            call()
            print(name, "then", size() - before < table // 2)
"""


@pytest.mark.process
@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads the process's size from /proc")
@pytest.mark.skipif("san" in os.environ.get("LD_PRELOAD", ""), reason="a sanitizer's runtime needs its own address space")
def test_trial_results_that_do_not_fit_are_named_and_leave_no_table_behind(five):
    memory = physical_memory()
    if not 2**31 < memory < 140 * 2**31:
        pytest.skip("the table and the results of about 700 MB must fit well within the machine's memory, "
                    "and a table of 6/7 of it must have a count of int size")
    program = textwrap.dedent(RESULTS_NOT_ALLOCATED)
    r = subprocess.run([sys.executable, "-c", program, os.path.dirname(os.path.abspath(tc.__file__)), *five,
                        str(memory)], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    big = memory // 140
    table = r"needs a dice table of (\d+) bytes \(12 moves per trial\)"
    beyond = f"ValueError n_trials of {big} {table} and (\\d+) bytes for the trials' results, more than the machine's " \
             f"memory \\({memory} bytes\\)"
    refused = f"MemoryError n_trials of 4000000 {table}"
    refusals = {
        # Slots of 40 and 56 bytes: the table was built, the results refused.
        "rollout_position": [beyond, refused + " and 160000000 bytes for the trials' results, which could not be "
                                                "allocated"],
        "cube_decision": [beyond, refused + " and 224000000 bytes for the trials' results, which could not be "
                                            "allocated"],
        # The results first, then a table of fresh dice for each batch.
        "cube_decision in batches": [beyond, refused + ", which could not be allocated"],
    }
    lines = iter(r.stdout.splitlines())
    for name, patterns in refusals.items():
        for pattern in patterns:
            failed, then = next(lines, ""), next(lines, "")
            m = re.fullmatch(f"{re.escape(name)} {pattern}", failed)
            assert m, failed
            if pattern is beyond:
                table_bytes, results = map(int, m.groups())
                assert table_bytes < memory < table_bytes + results
            assert then == f"{name} then True"
    assert next(lines, None) is None


def test_trial_levels_reach_the_strategy(five):
    # A nested rollout level and a search level build and run (only the
    # strategy sees them; the config has no property for them).
    s = tc.create_rollout_5nn(
        *five, 3, 3, 3, 3, 3, n_trials=4, truncation_depth=2, n_threads=1,
        checker=tc.TrialEvalConfig(0, 4, 1, 1), cube=tc.TrialEvalConfig(2),
    )
    board = tc.possible_moves([0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0], 3, 1)[0]
    r = s.rollout_position(board)
    assert -3.0 <= r.equity <= 3.0
