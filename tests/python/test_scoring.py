"""Benchmark scoring from Python: the scenario container and value objects,
hand-ranked scenarios scored by every kind of strategy, list and set forms,
per-scenario errors against totals, the rollout strategy as a chooser, and
the refusals."""
import random
import threading

import pytest

import tamrel_core as tc
from call_watch import run, wait_inside
from error_texts import assert_board_length_error
from play_nets import random_net, random_nets, zero_net, zero_nets
from random_play import START, random_positions


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    d = tmp_path_factory.mktemp("scoring")
    return {
        "zero": zero_net(d / "zero.w", 3, 196),
        "zero5": zero_nets(d, 5),
        "zero17": zero_nets(d, 17),
        "zero19": zero_nets(d, 19),
        "nn": random_net(d / "nn.w", 5, 196, 1),
        "contact": random_net(d / "c.w", 4, 244, 2),
        "crashed": random_net(d / "k.w", 4, 244, 3),
        "race": random_net(d / "r.w", 4, 196, 4),
        "five": random_nets(d, 5, 3, 20),
        "pairs": random_nets(d, 17, 2, 40),
    }


# --- the container and the value objects ------------------------------------


def test_scenario_set_add_size_and_failures():
    s = tc.ScenarioSet()
    assert s.size() == 0 == len(s)
    for _ in range(3):
        s.add(START, 3, 1, [START], [0.0])
    assert s.size() == 3 == len(s)
    s.add(START, 3, 1, [], [])  # nothing ranked
    s.add(START, 3, 1, [START], [0.0, 0.1, 0.2])  # more errors than boards
    assert len(s) == 5
    with pytest.raises(RuntimeError) as info:
        s.add(START[:25], 3, 1, [], [])
    assert_board_length_error(info, 25)
    with pytest.raises(RuntimeError) as info:
        s.add(START, 3, 1, [START, START + [0]], [0.0, 0.1])
    assert_board_length_error(info, 27)
    # Scoring reads an error for every ranked board and moves for dice 1..6.
    for die1, die2, errors in ((3, 1, [0.0]), (0, 1, [0.0, 0.1]), (3, 7, [0.0, 0.1])):
        with pytest.raises(ValueError):
            s.add(START, die1, die2, [START, START], errors)
        with pytest.raises(ValueError):
            tc.make_scenario(START, die1, die2, [START, START], errors)
    with pytest.raises(TypeError):
        s.add(START, 3.0, 1, [], [])
    assert len(s) == 5
    s.reserve(0)
    s.reserve(100)
    with pytest.raises(ValueError):
        s.reserve(-1)
    assert len(s) == 5


def test_scenario_and_result_objects():
    sc = tc.make_scenario(START, 4, 2, [START], [0.0])
    assert (sc.die1, sc.die2) == (4, 2)
    sc.die1 = 7
    assert sc.die1 == 7
    blank = tc.BenchmarkScenario()
    assert (blank.die1, blank.die2) == (0, 0)
    r = tc.BenchmarkResult()
    assert (r.total_error, r.count, r.score()) == (0.0, 0, 0.0)
    with pytest.raises(AttributeError):
        r.count = 3
    assert tc.make_scenario.__doc__.endswith("Create a BenchmarkScenario from Python data\n")


# --- hand-ranked scenarios --------------------------------------------------


def flip(b):
    return tc.flip_board(b)


def hand_ranked():
    """Six scenarios and the error each charges a strategy that plays the
    first legal move, as a strategy on all-zero networks does."""
    m = {roll: tc.possible_moves(START, *roll) for roll in ((3, 1), (6, 5), (4, 2), (5, 3))}
    bearoff = [0, 15] + [0] * 22 + [-15, 0]
    (only,) = tc.possible_moves(bearoff, 6, 5)
    other = list(bearoff)
    other[1] -= 1
    return [
        ((START, 3, 1, [flip(b) for b in m[3, 1][:3]], [0.5, 0.1, 0.2]), 0.0),  # best: never charged
        ((START, 6, 5, [flip(m[6, 5][1]), flip(m[6, 5][2]), flip(m[6, 5][0])], [0.0, 0.1, 0.25]), 0.25),
        ((START, 4, 2, [flip(m[4, 2][1]), flip(m[4, 2][2])], [0.0, 0.1, 0.3]), 0.3),  # unranked: last error
        ((START, 5, 3, [flip(m[5, 3][1])], [0.7]), 0.0),  # unranked, a single error
        ((bearoff, 6, 5, [flip(other), flip(only)], [0.0, 0.05]), 0.05),  # forced move
        ((START, 2, 1, [], []), 0.0),
    ]


def scenario_set(rows):
    s = tc.ScenarioSet()
    for args in rows:
        s.add(*args)
    return s


SCORERS = {
    "nn set": lambda n, s, l: tc.score_benchmarks_nn(s, n["zero"], 3, 196, n_threads=2),
    "nn list": lambda n, s, l: tc.score_benchmarks_nn(l, n["zero"], 3, 196, n_threads=2),
    "5nn": lambda n, s, l: tc.score_benchmarks_5nn(s, *n["zero5"], 3, 3, 3, 3, 3),
    "pair": lambda n, s, l: tc.score_benchmarks_pair(s, n["zero17"], [3] * 17),
    "stage9": lambda n, s, l: tc.score_benchmarks_stage9(s, n["zero19"], [3] * 19),
    "1-ply search": lambda n, s, l: tc.score_benchmarks_multipy(s, tc.create_multipy_nn(n["zero"], 3, n_plies=1)),
    # Every candidate screens alike and rolls out alike: of the five rolled
    # out, the first (screened first) stays.
    "rollout": lambda n, s, l: tc.score_benchmarks_rollout(s, rollout(n["zero5"], n_trials=4), n_threads=4),
}


def rollout(paths, **kw):
    kw = {"truncation_depth": 1, "enable_vr": False, "n_threads": 2, **kw}
    return tc.create_rollout_5nn(*paths, 3, 3, 3, 3, 3, **kw)


@pytest.mark.parametrize("name", SCORERS)
def test_hand_ranked_scenarios(nets, name):
    rows = hand_ranked()
    s = scenario_set(args for args, _ in rows)
    lst = [tc.make_scenario(*args) for args, _ in rows]
    r = SCORERS[name](nets, s, lst)
    assert r.count == 6
    assert r.total_error == pytest.approx(0.6, abs=1e-12)
    assert r.score() == pytest.approx(100.0)


def test_per_scenario_errors_of_hand_ranked_scenarios(nets):
    rows = hand_ranked()
    s = scenario_set(args for args, _ in rows)
    errors = tc.score_benchmarks_per_scenario_5nn(s, *nets["zero5"], 3, 3, 3, 3, 3)
    assert errors == pytest.approx([e for _, e in rows], abs=1e-12)
    assert tc.score_benchmarks_per_scenario_pair(s, nets["zero17"], [3] * 17) == errors


# --- random scenarios: forms and sums agree -----------------------------------


@pytest.fixture(scope="module")
def random_rows():
    rng = random.Random(9)
    rows = []
    for b in random_positions(300, seed=77):
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        moves = tc.possible_moves(b, d1, d2)
        ranked = [flip(rng.choice(moves)) for _ in range(min(3, len(moves)))]
        rows.append((b, d1, d2, ranked, [0.0] + [rng.random() for _ in range(len(ranked))]))
    return rows


def test_set_and_list_forms_agree(random_rows):
    s = scenario_set(random_rows)
    lst = [tc.make_scenario(*args) for args in random_rows]
    for weights in (tc.PubEvalWeights.TESAURO, tc.PubEvalWeights.LISTNET):
        a = tc.score_benchmarks_pubeval(s, weights, n_threads=1)
        b = tc.score_benchmarks_pubeval(lst, weights, n_threads=1)
        assert (a.total_error, a.count) == (b.total_error, b.count)
        assert a.total_error > 0
    assert tc.score_benchmarks_pubeval(tuple(lst)).count == 300


def test_per_scenario_sums_equal_the_totals(nets, random_rows):
    s = scenario_set(random_rows)
    five = nets["five"]
    each = tc.score_benchmarks_per_scenario_5nn(s, *five, 3, 3, 3, 3, 3, n_threads=3)
    total = tc.score_benchmarks_5nn(s, *five, 3, 3, 3, 3, 3, n_threads=1)
    assert len(each) == 300
    assert sum(each) == pytest.approx(total.total_error, abs=1e-9)
    each = tc.score_benchmarks_per_scenario_pair(s, nets["pairs"], [2] * 17)
    assert sum(each) == pytest.approx(tc.score_benchmarks_pair(s, nets["pairs"], [2] * 17).total_error, abs=1e-9)


def test_every_network_scorer_runs(nets, random_rows):
    s = scenario_set(random_rows)
    results = [
        tc.score_benchmarks_multi_nn(s, nets["contact"], nets["race"], 4),
        tc.score_benchmarks_3nn(s, nets["contact"], nets["crashed"], nets["race"], 4, 4, 4),
        tc.score_benchmarks_nn(s, nets["nn"], 5),
    ]
    for r in results:
        assert r.count == 300
        assert 0 < r.total_error < 300


# --- the rollout strategy as a chooser ---------------------------------------


@pytest.mark.parametrize("max_moves, threshold", [(1, 0.08), (0, 0.08), (5, -1.0)])
def test_a_rollout_chooser_keeping_one_move_plays_the_1ply_choice(nets, random_rows, max_moves, threshold):
    # Without trials any rollout raises ValueError, so none is made: a filter
    # that keeps nothing keeps the best screened move as well.
    s = scenario_set(random_rows)
    r = rollout(nets["five"], n_trials=0, filter_max_moves=max_moves, filter_threshold=threshold)
    got = tc.score_benchmarks_rollout(s, r, n_threads=8)
    ref = tc.score_benchmarks_5nn(s, *nets["five"], 3, 3, 3, 3, 3, n_threads=1)
    assert (got.total_error, got.count) == (ref.total_error, ref.count)


def error_of(row, chosen):
    ranked, errors = row[3], row[4]
    flipped = flip(chosen)
    if flipped in ranked:
        k = ranked.index(flipped)
        return 0.0 if k == 0 else errors[k]
    return errors[-1] if len(errors) >= 2 else 0.0


def test_a_rollout_chooser_plays_the_best_rolled_out_move_on_one_strand(nets, random_rows):
    rows = [row for row in random_rows if len(tc.possible_moves(*row[:3])) >= 2][:6]
    s = scenario_set(rows)
    r = rollout(nets["five"], n_trials=8, filter_max_moves=64, filter_threshold=100.0)
    # Every move is rolled out, so the choice is the best rollout (the
    # earlier on equal ones: equal values would make this check ambiguous).
    expected = 0.0
    for row in rows:
        values = [r.rollout_position(m).equity for m in tc.possible_moves(*row[:3])]
        assert len(set(values)) == len(values)
        best = max(range(len(values)), key=values.__getitem__)
        expected += error_of(row, tc.possible_moves(*row[:3])[best])
    assert expected > 0
    one = tc.score_benchmarks_rollout(s, r)  # n_threads defaults to 1
    assert one.count == 6
    assert one.total_error == pytest.approx(expected, abs=1e-12)

    # Asked for eight threads, scoring still makes one choice at a time (the
    # same result), and another Python thread's rollouts wait their turn.
    move = tc.possible_moves(*rows[0][:3])[0]
    alone = r.rollout_position(move).equity
    results = {}
    t = threading.Thread(target=lambda: results.update(r=run(tc.score_benchmarks_rollout, s, r, n_threads=8)))
    t.start()
    # From inside the scoring call on: on few CPUs (or a busy machine) the
    # scoring may otherwise end before this thread asks anything.
    wait_inside(t.ident)
    seen = []
    while True:
        seen.append(r.rollout_position(move).equity)
        if not t.is_alive():
            break
    t.join()
    assert (results["r"].total_error, results["r"].count) == (one.total_error, one.count)
    assert seen and set(seen) == {alone}


def test_empty_sets():
    s = tc.ScenarioSet()
    r = tc.score_benchmarks_pubeval(s)
    assert (r.total_error, r.count, r.score()) == (0.0, 0, 0.0)
    assert tc.score_benchmarks_pubeval([]).count == 0


def test_the_search_cache_is_cleared_before_scoring(nets):
    search = tc.create_multipy_nn(nets["nn"], 5, n_plies=2, full_depth_opponent=True)
    b = tc.possible_moves(START, 3, 1)[0]
    search.evaluate_board(b, START)
    search.evaluate_board(b, START)
    assert search.cache_hits() + search.cache_misses() > 0
    tc.score_benchmarks_multipy(tc.ScenarioSet(), search)
    assert (search.cache_hits(), search.cache_misses()) == (0, 0)


# --- refusals -------------------------------------------------------------


def test_refusals(nets, tmp_path):
    s = scenario_set(args for args, _ in hand_ranked())
    missing = str(tmp_path / "none.w")
    with pytest.raises(RuntimeError, match="^Failed to load weights from: "):
        tc.score_benchmarks_nn(s, missing)
    with pytest.raises(RuntimeError, match="^GamePlanPairStrategy requires exactly 17"):
        tc.score_benchmarks_pair(s, nets["zero17"][:16], [3] * 16)
    for bad in (None, [tc.BenchmarkScenario(), 3], "scenarios"):
        with pytest.raises(TypeError):
            tc.score_benchmarks_pubeval(bad)
    with pytest.raises(TypeError):
        tc.score_benchmarks_multipy(s, None)
    with pytest.raises(TypeError):
        tc.score_benchmarks_multipy(None, tc.create_multipy_nn(nets["nn"], 5))
    with pytest.raises(TypeError, match="requires a RolloutStrategy, not None"):
        tc.score_benchmarks_rollout(s, None)
    for bad in ((None, rollout(nets["zero5"])), (s, tc.create_multipy_nn(nets["nn"], 5))):
        with pytest.raises(TypeError):
            tc.score_benchmarks_rollout(*bad)
    assert tc.score_benchmarks_rollout(tc.ScenarioSet(), rollout(nets["zero5"])).count == 0
    # A scenario whose dice were changed after it was made.
    sc = tc.make_scenario(START, 3, 1, [], [])
    sc.die2 = 0
    with pytest.raises(ValueError, match="dice"):
        tc.score_benchmarks_pubeval([sc])
    with pytest.raises(ValueError, match="dice"):
        tc.score_benchmarks_nn([sc], nets["zero"], 3)


def test_adding_to_a_set_that_is_being_scored_is_refused(nets, random_rows):
    s = scenario_set(random_rows * 2)
    search = tc.create_multipy_nn(nets["nn"], 5, n_plies=2, full_depth_opponent=True)
    search.set_cache_enabled(False)
    results = {}

    def run():
        results["r"] = tc.score_benchmarks_multipy(s, search, n_threads=1)

    t = threading.Thread(target=run)
    t.start()
    refused = added = 0
    while t.is_alive():
        try:
            s.add(START, 3, 1, [], [])
            added += 1
        except RuntimeError as e:
            assert str(e) == "ScenarioSet cannot be changed while a scoring or training call reads it"
            refused += 1
        try:
            s.reserve(10**5)
        except RuntimeError:
            refused += 1
    t.join()
    assert refused > 0
    # Adds made before the call took the set are scored, later ones not.
    assert 600 <= results["r"].count <= 600 + added
    s.add(START, 3, 1, [], [])  # accepted again once the call is over
