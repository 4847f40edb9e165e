"""Batch analysis: whole lists of positions evaluated or played in one call.

Every result is checked against the module's single-position functions for
that item (the strategies' own evaluations, cl2cf, cube_decision_1ply, the
one-ply cube decision from weights files, cubeful_equity_nply, the search's
best_move_index), in list order, on one thread and on many. Tiny random
networks stand in for trained ones."""
import re

import numpy as np
import pytest

import tamrel_core as tc
from nply_ref import borne_off, trim
from play_nets import plan_nets, zero_nets
from random_play import START, make_board, random_positions

C = tc.CubeOwner.CENTERED
PLAYER = tc.CubeOwner.PLAYER
OPPONENT = tc.CubeOwner.OPPONENT
SWAP = {C: C, PLAYER: OPPONENT, OPPONENT: PLAYER}
PRE_ROLL_KEYS = ["probs", "cubeless_equity", "cubeful_equity", "equity_nd", "equity_dt", "equity_dp",
                 "should_double", "should_take", "is_beaver", "optimal_action"]
MOVE_KEYS = ["board", "equity", "cubeless_equity", "probs", "equity_diff", "eval_level"]
THREADS = [1, 3, 8, 0, -1, 2**31 - 1]
F32 = np.float32


# --- fixtures ----------------------------------------------------------------


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    return plan_nets(tmp_path_factory.mktemp("batch_five"), "plan", 5, 310)


@pytest.fixture(scope="module")
def five_strategy(five):
    return tc.GamePlanStrategy(*five[0], *five[1])


@pytest.fixture(scope="module")
def pair_strategy(tmp_path_factory):
    return tc.GamePlanPairStrategy(*plan_nets(tmp_path_factory.mktemp("batch_pair"), "pair", 17, 340))


@pytest.fixture(scope="module")
def search2(five):
    return tc.create_multipy_5nn(*five[0], *five[1], n_plies=2)


@pytest.fixture(scope="module")
def counted(five):
    """A search whose position cache counts every evaluation on the calling
    thread."""
    return tc.create_multipy_5nn(*five[0], *five[1], n_plies=2, full_depth_opponent=True)


@pytest.fixture(scope="module")
def search1(five):
    return tc.create_multipy_5nn(*five[0], *five[1], n_plies=1)


@pytest.fixture(scope="module", params=["five_strategy", "pair_strategy", "search2"])
def strategy(request):
    return request.getfixturevalue(request.param)


@pytest.fixture(scope="module")
def positions():
    """Pre-roll positions, contact and race, from seeded play."""
    return random_positions(600, seed=77)[::50]


# No legal play for 6-5: the side to move is on the bar against a closed board.
CLOSED_OUT = make_board(own={1: 3, 6: 5, 8: 3, 13: 3}, opp={19: 2, 20: 2, 21: 2, 22: 2, 23: 2, 24: 2, 12: 3},
                        bar=1)
# One legal play for 6-5: the side to move bears off its last two checkers.
LAST_TWO = make_board(own={1: 1, 2: 1}, opp={19: 5, 20: 5, 24: 5})


def cube_states():
    """(cube_value, owner, away1, away2, is_crawford): money and match."""
    return [(1, C, 0, 0, False), (2, PLAYER, 0, 0, False), (4, OPPONENT, 0, 0, False),
            (1, C, 5, 3, False), (2, PLAYER, 7, 4, False), (1, C, 1, 4, True)]


def pre_roll_items(positions):
    states = cube_states()
    return [(b, cv, o, a1, a2, cr) for i, b in enumerate(positions)
            for cv, o, a1, a2, cr in [states[i % len(states)], states[(i + 3) % len(states)]]]


def post_move_items(positions):
    states = cube_states()
    items = []
    for i, b in enumerate(positions):
        cv, o, a1, a2, cr = states[i % len(states)]
        items.append((tc.flip_board(b), o, cv, a1, a2, cr))
    return items


def checker_items(positions, rolls=((3, 1), (6, 6), (5, 2), (4, 3))):
    states = cube_states()
    items = []
    for i, b in enumerate(positions):
        cv, o, a1, a2, cr = states[i % len(states)]
        d1, d2 = rolls[i % len(rolls)]
        item = {"board": b, "die1": d1, "die2": d2, "cube_value": cv, "cube_owner": o}
        if a1 or a2:
            item.update(away1=a1, away2=a2, is_crawford=cr)
        items.append(item)
    return items


def fields(item):
    """(board, die1, die2, cube_value, owner, away1, away2, is_crawford)."""
    return (item["board"], item["die1"], item["die2"], item["cube_value"], item["cube_owner"],
            item.get("away1", 0), item.get("away2", 0), item.get("is_crawford", False))


def efficiency(probs, board):
    return tc.cube_efficiency(probs, tc.is_race(board), *tc.pip_counts(board))


def cubeless(p):
    """The cubeless equity in double precision, rounded to single."""
    return float(F32((((2.0 * p[0] - 1.0) + p[1]) - p[3]) + p[2] - p[4]))


# --- registration ------------------------------------------------------------


@pytest.mark.parametrize("name, strategies", [
    ("batch_evaluate_positions", ["MultiPlyStrategy", "GamePlanStrategy", "GamePlanPairStrategy"]),
    ("batch_evaluate_post_move", ["GamePlanStrategy", "GamePlanPairStrategy", "MultiPlyStrategy"]),
    ("batch_checker_play", ["GamePlanStrategy", "GamePlanPairStrategy", "GamePlanStrategy, MultiPlyStrategy",
                            "GamePlanPairStrategy, MultiPlyStrategy"]),
])
def test_overloads_in_registration_order(name, strategies):
    lines = [l for l in getattr(tc, name).__doc__.splitlines() if l[:1].isdigit()]
    assert len(lines) == len(strategies)
    for line, expected in zip(lines, strategies):
        # A class registered later shows under its engine name.
        classes = [re.split(r"\.|::", typ)[-1] for typ in re.findall(r"strategy\w*: ([\w.:]+)", line)]
        assert ", ".join(classes) == expected


# --- pre-roll evaluation -----------------------------------------------------


def test_pre_roll_equals_the_one_ply_functions(strategy, positions):
    items = pre_roll_items(positions)
    results = tc.batch_evaluate_positions(items, strategy, n_threads=4, beaver=False)
    assert len(results) == len(items)
    for (b, cv, owner, a1, a2, cr), r in zip(items, results):
        assert list(r) == PRE_ROLL_KEYS
        f = tc.flip_board(b)
        assert r["probs"] == trim(b, tc.invert_probs_py(strategy.evaluate_board(f, f)["probs"]))
        p = r["probs"]
        assert r["cubeless_equity"] == float(F32((((F32(2) * F32(p[0]) - F32(1)) + F32(p[1])) - F32(p[3]))
                                                 + F32(p[2]) - F32(p[4])))
        x = efficiency(p, b)
        assert r["cubeful_equity"] == tc.cl2cf(p, cv, owner, x, a1, a2, cr, True)
        d = tc.cube_decision_1ply(p, cv, owner, x, a1, a2, cr, True)
        assert (r["equity_nd"], r["equity_dt"], r["equity_dp"], r["should_double"], r["should_take"]) == (
            d.equity_nd, d.equity_dt, d.equity_dp, d.should_double, d.should_take)
        assert not r["is_beaver"]


@pytest.mark.parametrize("jacoby, beaver", [(True, True), (False, False), (True, False), (False, True)])
def test_pre_roll_equals_the_cube_decision_from_weights_files(five, five_strategy, positions, jacoby, beaver):
    items = pre_roll_items(positions)
    results = tc.batch_evaluate_positions(items, five_strategy, 3, jacoby, beaver)
    for (b, cv, owner, a1, a2, cr), r in zip(items, results):
        d = tc.evaluate_cube_decision(b, cv, owner, *five[0], *five[1], away1=a1, away2=a2, is_crawford=cr,
                                      jacoby=jacoby, beaver=beaver)
        for key in ["probs", "cubeless_equity", "equity_nd", "equity_dt", "equity_dp", "should_double",
                    "should_take", "is_beaver"]:
            assert r[key] == d[key], key
        expected = ("No Double" if not d["should_double"] else "Double/Beaver" if d["is_beaver"]
                    else "Double/Take" if d["should_take"] else "Double/Pass")
        assert r["optimal_action"] == expected


@pytest.mark.parametrize("short, full, same", [
    ((START, 2, PLAYER), (START, 2, PLAYER, 0, 0, False), True),
    ([START, 2, PLAYER, 5], (START, 2, PLAYER), True),
    ((START, 2, PLAYER, 5, 3), (START, 2, PLAYER), True),
    ((START, 2, PLAYER, 5, 3, False, "ignored"), (START, 2, PLAYER, 5, 3, False), True),
    ((START, 2, PLAYER, 5, 3, False), (START, 2, PLAYER), False),
    ((START, 1, C, 2, 1, 1), (START, 1, C, 2, 1, None), False),
])
def test_pre_roll_element_shapes(five_strategy, short, full, same):
    a, b = tc.batch_evaluate_positions([short, full], five_strategy)
    assert (a == b) == same


# --- post-move evaluation ----------------------------------------------------


def test_post_move_equals_the_one_ply_functions(strategy, positions):
    items = post_move_items(positions)
    results = tc.batch_evaluate_post_move(items, strategy, n_threads=4, jacoby=False)
    for (b, owner, cv, a1, a2, cr), r in zip(items, results):
        assert list(r) == ["probs", "cubeless_equity", "cubeful_equity"]
        assert r["probs"] == trim(b, strategy.evaluate_board(b, b)["probs"])
        assert r["cubeless_equity"] == cubeless(r["probs"])
        assert r["cubeful_equity"] == tc.cl2cf(r["probs"], cv, owner, efficiency(r["probs"], b), a1, a2, cr, False)


@pytest.mark.parametrize("element, reads_as", [
    ((START, PLAYER, 2), (START, PLAYER, 1, 0, 0, False)),
    ([START, PLAYER, 2, 5], (START, PLAYER, 1, 0, 0, False)),
    ((START, PLAYER, 2, 5, 3), (START, PLAYER, 2, 5, 3, False)),
    ((START, PLAYER, 1, 5, 3, True), (START, PLAYER, 1, 5, 3, True)),
    ((START, PLAYER, 1, 5, 3, True, "ignored"), (START, PLAYER, 1, 5, 3, True)),
])
def test_post_move_element_shapes(five_strategy, element, reads_as):
    got, expected, money = tc.batch_evaluate_post_move([element, reads_as, (START, PLAYER)], five_strategy)
    assert got == expected
    assert (got == money) == (reads_as[3] == 0)


# --- checker play at one ply -------------------------------------------------


@pytest.mark.parametrize("which", ["five", "pair"])
def test_checker_play_1ply_equals_the_single_evaluations(request, which, positions):
    s = request.getfixturevalue(which + "_strategy")
    items = checker_items(positions)
    results = tc.batch_checker_play(items, s, n_threads=4, beaver=False)
    for item, r in zip(items, results):
        board, d1, d2, cv, owner, a1, a2, cr = fields(item)
        assert list(r) == ["moves"]
        moves = r["moves"]
        assert sorted(m["board"] for m in moves) == tc.possible_moves(board, d1, d2)
        for m in moves:
            assert list(m) == MOVE_KEYS
            assert m["probs"] == trim(m["board"], s.evaluate_board(m["board"], board)["probs"])
            assert m["cubeless_equity"] == cubeless(m["probs"])
            assert m["equity"] == tc.cl2cf(m["probs"], cv, owner, efficiency(m["probs"], m["board"]), a1, a2, cr)
            assert m["equity_diff"] == float(F32(m["equity"]) - F32(moves[0]["equity"]))
            assert m["eval_level"] == "1-ply"
        assert [m["equity"] for m in moves] == sorted((m["equity"] for m in moves), reverse=True)
        assert moves[0]["equity_diff"] == 0.0


def test_checker_play_1ply_agrees_with_the_search_move_choice(five_strategy, search1, positions):
    # The search at one ply picks the highest cubeless equity among the plays.
    items = checker_items(positions)
    for item, r in zip(items, tc.batch_checker_play(items, five_strategy)):
        board, d1, d2 = item["board"], item["die1"], item["die2"]
        candidates = tc.possible_moves(board, d1, d2)
        chosen = candidates[search1.best_move_index(candidates, board)]
        by_board = {tuple(m["board"]): m["cubeless_equity"] for m in r["moves"]}
        assert by_board[tuple(chosen)] >= max(by_board.values()) - 1e-6


@pytest.mark.parametrize("item, n_moves", [
    ({"board": CLOSED_OUT, "die1": 6, "die2": 5, "cube_value": 1, "cube_owner": C}, 1),
    ({"board": LAST_TWO, "die1": 6, "die2": 5, "cube_value": 1, "cube_owner": C}, 1),
    ([("board", START), ("die1", 3), ("die2", 1), ("cube_value", 1), ("cube_owner", C)], 16),
])
def test_checker_play_item_forms_and_single_plays(five_strategy, search2, item, n_moves):
    for result in (tc.batch_checker_play([item], five_strategy),
                   tc.batch_checker_play([item], five_strategy, search2)):
        moves = result[0]["moves"]
        assert len(moves) == n_moves
        assert moves[0]["equity_diff"] == 0.0
    if n_moves == 1:
        assert moves[0]["eval_level"] == "2-ply"
    if dict(item)["board"] == CLOSED_OUT:
        assert moves[0]["board"] == CLOSED_OUT


def test_checker_play_match_keys_only_with_away1(five_strategy):
    base = {"board": START, "die1": 4, "die2": 2, "cube_value": 1, "cube_owner": PLAYER}
    money, ignored, match, crawford = tc.batch_checker_play(
        [base, {**base, "away2": 3, "is_crawford": True}, {**base, "away1": 2, "away2": 3},
         {**base, "away1": 1, "away2": 3, "is_crawford": True}], five_strategy)
    assert ignored == money
    assert match != money and crawford != match
    for filter_args in [(1, 0.0), (0, -1.0), (50, 10.0)]:
        assert tc.batch_checker_play([base], five_strategy, *filter_args) == [money]


# --- checker play at N-ply ---------------------------------------------------


def survivors_of(one_ply_moves, max_moves, threshold):
    best = F32(one_ply_moves[0]["equity"])
    s = 0
    while s < max_moves and s < len(one_ply_moves) and best - F32(one_ply_moves[s]["equity"]) < F32(threshold):
        s += 1
    return {tuple(m["board"]) for m in one_ply_moves[:max(1, s)]}


@pytest.mark.parametrize("which, max_moves, threshold", [("five", 5, 0.08), ("pair", 3, 0.2), ("five", 1, 0.5)])
def test_checker_play_nply_equals_the_single_functions(request, search2, positions, which, max_moves, threshold):
    s1 = request.getfixturevalue(which + "_strategy")
    items = checker_items(positions[:6])
    results = tc.batch_checker_play(items, s1, search2, max_moves, threshold, n_threads=3)
    one_ply = tc.batch_checker_play(items, s1)
    for item, r, r1 in zip(items, results, one_ply):
        board, d1, d2, cv, owner, a1, a2, cr = fields(item)
        moves = r["moves"]
        assert sorted(m["board"] for m in moves) == tc.possible_moves(board, d1, d2)
        deep = {tuple(m["board"]) for m in moves if m["eval_level"] == "2-ply"}
        assert deep == survivors_of(r1["moves"], max_moves, threshold) | {tuple(moves[1]["board"])}
        for m in moves:
            assert list(m) == MOVE_KEYS
            evaluator = search2 if m["eval_level"] == "2-ply" else s1
            assert m["probs"] == trim(m["board"], evaluator.evaluate_board(m["board"], board)["probs"])
            assert m["cubeless_equity"] == cubeless(m["probs"])
            # The position the opponent faces at the item's cube, scores
            # swapped.
            assert m["equity"] == -tc.cubeful_equity_nply(
                tc.flip_board(m["board"]), SWAP[owner], s1, n_plies=2, filter_max_moves=max_moves,
                filter_threshold=threshold, n_threads=1, cube_value=cv, away1=a2, away2=a1, is_crawford=cr)
            assert m["equity_diff"] == float(F32(m["equity"]) - F32(moves[0]["equity"]))
        assert [m["equity"] for m in moves] == sorted((m["equity"] for m in moves), reverse=True)


# Money, a match, both sides of it, the Crawford game and the games after it.
SCORES = [(0, 0, False), (5, 3, False), (3, 5, False), (1, 4, True), (4, 1, False), (2, 1, False), (1, 2, False)]


@pytest.mark.parametrize("away1, away2, crawford", SCORES)
def test_checker_play_nply_values_every_play_at_the_items_cube(five_strategy, search2, positions, away1, away2,
                                                              crawford):
    """1-, 2- and 4-cubes with each owner: every play's equity is the cubeful
    N-ply equity of the position the opponent faces at that cube, negated,
    and the plays are in its order. In money play equities are per unit of
    the cube, so the three cube values give the same plays, bit for bit; at
    a match score a 2-cube is another position than a 1-cube."""
    items = []
    for i, owner in enumerate((C, PLAYER, OPPONENT)):
        d1, d2 = ((6, 4), (3, 1), (5, 2))[i]
        for cv in (1, 2, 4):
            item = {"board": positions[i + 3], "die1": d1, "die2": d2, "cube_value": cv, "cube_owner": owner}
            if away1:
                item.update(away1=away1, away2=away2, is_crawford=crawford)
            items.append(item)
    results = tc.batch_checker_play(items, five_strategy, search2, n_threads=3)
    for item, r in zip(items, results):
        board, d1, d2, cv, owner, a1, a2, cr = fields(item)
        equities = [m["equity"] for m in r["moves"]]
        assert equities == sorted(equities, reverse=True)
        for m in r["moves"]:
            assert m["equity"] == -tc.cubeful_equity_nply(tc.flip_board(m["board"]), SWAP[owner], five_strategy,
                                                          n_plies=2, n_threads=1, cube_value=cv, away1=a2,
                                                          away2=a1, is_crawford=cr)
    # Items k, k + 1, k + 2: one position and roll at cubes 1, 2 and 4.
    for k in range(0, len(items), 3):
        one, two, four = ([(m["board"], m["equity"]) for m in r["moves"]] for r in results[k:k + 3])
        if away1:
            assert one != two
        else:
            assert one == two == four


def test_checker_play_with_a_one_ply_search_reads_one_ply(five_strategy, search1, positions):
    for r in tc.batch_checker_play(checker_items(positions[:4]), five_strategy, search1):
        assert {m["eval_level"] for m in r["moves"]} == {"1-ply"}


# --- outcomes a play rules out ----------------------------------------------


# The side to play has all fifteen checkers on its points 2 to 6; the
# opponent's last checker is on its 2-point and comes off at its next roll,
# whatever it throws. A play of 1-1 that bears a checker off loses a single
# game for sure, any other loses a gammon: the bearoff database says so
# exactly.
GAMMON_SAVE = make_board(own={2: 3, 3: 3, 4: 3, 5: 3, 6: 3}, opp={23: 1})
# (cube_value, owner, away1, away2, is_crawford): first the player's 2-cube
# at 2-away/4-away.
SAVE_STATES = [(2, PLAYER, 2, 4, False), (1, C, 0, 0, False), (2, OPPONENT, 0, 0, False), (1, C, 5, 3, False),
               (1, C, 1, 4, True), (2, OPPONENT, 4, 1, False)]


@pytest.fixture(scope="module")
def doomed(tmp_path_factory):
    """Strategies over networks that call every position a gammon loss for
    the side that moved: right about every play of GAMMON_SAVE but those
    that bear a checker off. (five, pair, 1-ply search, 2-ply search)"""
    d = tmp_path_factory.mktemp("batch_doomed")
    five = zero_nets(d, 5, outcome=(0, 0, 0, 1, 0))
    pair = zero_nets(d, 17, outcome=(0, 0, 0, 1, 0))
    return (tc.GamePlanStrategy(*five, 3, 3, 3, 3, 3), tc.GamePlanPairStrategy(pair, [3] * 17),
            tc.create_multipy_5nn(*five, 3, 3, 3, 3, 3, n_plies=1),
            tc.create_multipy_5nn(*five, 3, 3, 3, 3, 3, n_plies=2))


def save_item(cv, owner, a1, a2, cr):
    item = {"board": GAMMON_SAVE, "die1": 1, "die2": 1, "cube_value": cv, "cube_owner": owner}
    if a1:
        item.update(away1=a1, away2=a2, is_crawford=cr)
    return item


def exact_equity(exact, after, cv, owner, a1, a2, cr):
    return tc.cl2cf(exact, cv, owner, efficiency(exact, after), a1, a2, cr, True)


@pytest.mark.parametrize("state", SAVE_STATES)
def test_gammon_save_bear_offs_read_as_the_database_on_every_batch_road(doomed, bearoff_db, state):
    """Every play's probabilities, at one ply and at two, by the checker-play
    batches (both network families, alone and under a search) and the
    post-move batch (each strategy kind), are the database's exact ones, and
    its equities their cubeful values: the gammon the networks see after a
    checker has come off is gone. The two-ply equities, from a search of the
    opponent's finishing rolls, agree with them."""
    cv, owner, a1, a2, cr = state
    five, pair, search1, search2 = doomed
    item = save_item(*state)
    plays = tc.possible_moves(GAMMON_SAVE, 1, 1)
    exact = {tuple(b): bearoff_db.lookup_probs(b, True) for b in plays}
    saved = {b for b in exact if borne_off(list(b), 1) > 0}
    assert len(saved) == 16 and all(exact[b] == [0.0] * 5 for b in saved)
    assert all(exact[b] == [0.0, 0.0, 0.0, 1.0, 0.0] for b in exact if b not in saved)
    value = {b: exact_equity(p, list(b), cv, owner, a1, a2, cr) for b, p in exact.items()}
    checker_roads = [tc.batch_checker_play([item], five), tc.batch_checker_play([item], pair),
                     tc.batch_checker_play([item], five, search2), tc.batch_checker_play([item], pair, search2)]
    for road, (result,) in enumerate(checker_roads):
        moves = result["moves"]
        assert len(moves) == len(plays)
        for m in moves:
            b = tuple(m["board"])
            assert m["probs"] == exact[b]
            if road < 2:
                assert m["equity"] == value[b]
            else:
                assert m["equity"] == pytest.approx(value[b], abs=1e-6)
        # No play that loses the gammon ranks above a save (under the
        # Jacoby rule, or when the opponent needs one point, they are alike).
        assert min(m["equity"] for m in moves if tuple(m["board"]) in saved) >= max(
            m["equity"] for m in moves if tuple(m["board"]) not in saved)
    post = [(b, owner, cv, a1, a2, cr) for b in plays]
    for strategy in (five, pair, search1, search2):
        for b, r in zip(plays, tc.batch_evaluate_post_move(post, strategy)):
            assert r["probs"] == exact[tuple(b)]
            assert r["cubeful_equity"] == value[tuple(b)]
    if state == SAVE_STATES[0]:
        # The player's 2-cube at 2-away/4-away: each save loses exactly the
        # cube's worth.
        assert {value[b] for b in saved} == {-1.0}


@pytest.fixture(scope="module")
def bearing_off():
    """Pre-roll positions from seeded play where a side has borne off a
    checker (races and contact), with a roll that can bear off more."""
    picked = [b for b in random_positions(4000, seed=59) if borne_off(b, 1) or borne_off(b, -1)]
    return picked[::max(1, len(picked) // 10)][:10]


def test_no_batch_record_shows_an_outcome_its_board_rules_out(strategy, five_strategy, search2, bearing_off):
    """Random networks give gammons to any position. Every record of every
    batch shows the strategy's probabilities without the outcomes its board
    rules out, and its equities are those of the probabilities it shows."""
    assert bearing_off
    rules_out = 0
    items = [{"board": b, "die1": d, "die2": d, "cube_value": 1, "cube_owner": C} for d in (2, 5) for b in bearing_off]
    for r, item in zip(tc.batch_checker_play(items, five_strategy, search2), items):
        for m in r["moves"]:
            evaluator = search2 if m["eval_level"] == "2-ply" else five_strategy
            raw = evaluator.evaluate_board(m["board"], item["board"])["probs"]
            assert m["probs"] == trim(m["board"], raw)
            rules_out += m["probs"] != raw
    post = [(tc.flip_board(b), PLAYER, 2, 5, 3, False) for b in bearing_off]
    for (b, *cube), r in zip(post, tc.batch_evaluate_post_move(post, strategy)):
        raw = strategy.evaluate_board(b, b)["probs"]
        assert r["probs"] == trim(b, raw)
        assert r["cubeful_equity"] == tc.cl2cf(r["probs"], 2, PLAYER, efficiency(r["probs"], b), 5, 3, False, True)
        rules_out += r["probs"] != raw
    assert rules_out > 0


# --- threads -----------------------------------------------------------------


def test_results_do_not_depend_on_the_thread_count(five_strategy, pair_strategy, search2, positions):
    pre, post, play = pre_roll_items(positions), post_move_items(positions), checker_items(positions[:5])
    calls = [
        lambda n: tc.batch_evaluate_positions(pre, five_strategy, n),
        lambda n: tc.batch_evaluate_positions(pre, pair_strategy, n),
        lambda n: tc.batch_evaluate_positions(pre, search2, n),
        lambda n: tc.batch_evaluate_post_move(post, pair_strategy, n),
        lambda n: tc.batch_evaluate_post_move(post, search2, n),
        lambda n: tc.batch_checker_play(play, pair_strategy, n_threads=n),
        lambda n: tc.batch_checker_play(play, five_strategy, search2, n_threads=n),
    ]
    for call in calls:
        first = call(1)
        for n in THREADS[1:]:
            assert call(n) == first


def test_search_caches_are_cleared_after_every_call(five_strategy, counted):
    calls = [lambda: tc.batch_evaluate_positions([], counted),
             lambda: tc.batch_evaluate_post_move([(START, C)], counted, 1),
             lambda: tc.batch_checker_play([GOOD_PLAY], five_strategy, counted, n_threads=1),
             lambda: tc.batch_checker_play([GOOD_PLAY] * 3, five_strategy, counted, n_threads=3)]
    for call in calls:
        counted.evaluate_board(START, START)
        assert counted.cache_size() > 0
        call()
        assert (counted.cache_size(), counted.cache_hits(), counted.cache_misses()) == (0, 0, 0)


# --- errors ------------------------------------------------------------------

GOOD_PRE = (START, 1, C)
GOOD_POST = (START, C)
GOOD_PLAY = {"board": START, "die1": 3, "die2": 1, "cube_value": 1, "cube_owner": C}
GOOD = {"pre": GOOD_PRE, "post": GOOD_POST, "play": GOOD_PLAY}
# What each family's items hold, as the errors tell it.
PRE_FIELDS = "(board, cube_value, owner[, away1, away2, is_crawford])"
POST_FIELDS = "(board, owner[, cube_value, away1, away2[, is_crawford]])"
PLAY_FIELDS = "{board, die1, die2, cube_value, cube_owner[, away1, away2[, is_crawford]]}"
ITEM_FORMS = {"pre": ("positions", "tuple", PRE_FIELDS), "post": ("positions", "tuple", POST_FIELDS),
              "play": ("inputs", "dict", PLAY_FIELDS)}


def batch_call(family, five_strategy, search):
    """The batch function of a family of elements, as a function of its list."""
    return {"pre": lambda items: tc.batch_evaluate_positions(items, search, 1),
            "post": lambda items: tc.batch_evaluate_post_move(items, search, 1),
            "play": lambda items: tc.batch_checker_play(items, five_strategy, search, n_threads=1)}[family]


def filled_cache(search):
    """Fills the search's cache with one evaluation and returns its size and
    counters: a call that evaluates anything would clear them."""
    search.evaluate_board(START, START)
    state = cache_state(search)
    assert state[0] > 0
    return state


def cache_state(search):
    return (search.cache_size(), search.cache_hits(), search.cache_misses())


@pytest.mark.parametrize("family, bad, error, message", [
    ("pre", (START[:25], 1, C), RuntimeError, "Board must have exactly 26 elements"),
    ("pre", ([0.5] * 26, 1, C), RuntimeError, "Unable to cast Python instance of type"),
    ("pre", ([100001] + [0] * 25, 1, C), ValueError, r"positions\[2\]: Board entries must be between"),
    ("pre", (START, 1.0, C), RuntimeError, "Unable to cast Python instance of type"),
    ("pre", (START, 1, 1), RuntimeError, "Unable to cast Python instance of type"),
    ("pre", (START, 1, tc.CubeOwner(7)), ValueError, r"positions\[2\]: owner must be CubeOwner"),
    ("pre", (START, 1), IndexError, "tuple index out of range"),
    ("pre", 5, TypeError, rf"^positions\[2\] must be a tuple {re.escape(PRE_FIELDS)}, got int$"),
    ("pre", {"board": START}, TypeError, r"^positions\[2\] must be a tuple .*, got dict of 1 entry$"),
    ("post", "board", TypeError, r"^positions\[2\] must be a tuple .*, got str$"),
    ("pre", (START, 0, C, 5, 3, False), ValueError, r"positions\[2\]: cube_value must be at least 1, got 0$"),
    ("pre", (START, 1, C, 5, 3, "x"), RuntimeError, "Unable to cast Python instance of type"),
    ("post", (START, C, -1, 0, 2), ValueError, r"positions\[2\]: cube_value must be at least 1, got -1$"),
    ("post", (START, "CENTERED"), RuntimeError, "Unable to cast Python instance of type"),
    ("play", {**GOOD_PLAY, "die1": 7}, ValueError, r"inputs\[2\]: die1 must be between 1 and 6, got 7"),
    ("play", {**GOOD_PLAY, "die2": 0}, ValueError, r"inputs\[2\]: die2 must be between 1 and 6, got 0"),
    ("play", {**GOOD_PLAY, "die1": 2.0}, RuntimeError, "Unable to cast Python instance of type"),
    ("play", {**GOOD_PLAY, "away1": 3}, KeyError, "away2"),
    ("play", {k: v for k, v in GOOD_PLAY.items() if k != "cube_owner"}, KeyError, "cube_owner"),
    ("play", {**GOOD_PLAY, "cube_value": 0, "away1": 3, "away2": 3}, ValueError,
     r"inputs\[2\]: cube_value must be at least 1, got 0$"),
    ("play", [("board", START), "xy", ("x", 1, 2)], TypeError,
     rf"^inputs\[2\] must be a dict {re.escape(PLAY_FIELDS)}, got list of 3 entries \(entry 0: tuple\)$"),
    ("play", 5, TypeError, r"^inputs\[2\] must be a dict .*, got int$"),
    # Positions and scores no game can have.
    ("pre", (make_board(own={6: 16}, opp={19: 15}), 1, C), ValueError,
     r"^positions\[2\]: board has more than 15 checkers on a side$"),
    ("post", ([0] * 26, C), ValueError, r"^positions\[2\]: board has no checkers on either side$"),
    ("play", {**GOOD_PLAY, "board": make_board(own={6: 5}, opp={19: 14}, opp_bar=2)}, ValueError,
     r"^inputs\[2\]: board has more than 15 checkers on a side$"),
    ("pre", (START, 1, C, 0, 5, False), ValueError,
     r"^positions\[2\]: away1 and away2 must both be 0 \(money\) or both between 1 and 25, got 0 and 5$"),
    ("post", (START, C, 1, 26, 26), ValueError, r"^positions\[2\]: away1 and away2 .* got 26 and 26$"),
    ("play", {**GOOD_PLAY, "away1": -1, "away2": -1}, ValueError, r"^inputs\[2\]: away1 and away2 .* got -1 and -1$"),
    # A money cube below 1 is no cube: refused as in a match.
    ("pre", (START, -4, PLAYER, 0, 0, 1), ValueError, r"^positions\[2\]: cube_value must be at least 1, got -4$"),
    ("post", (START, C, 0, 0, 0, None), ValueError, r"^positions\[2\]: cube_value must be at least 1, got 0$"),
])
def test_a_bad_element_names_itself_and_nothing_is_evaluated(five_strategy, counted, family, bad, error, message):
    # The search would count its evaluations and clear its caches: neither
    # happens when an element fails.
    before = filled_cache(counted)
    good = GOOD[family]
    with pytest.raises(error, match=message) as info:
        batch_call(family, five_strategy, counted)([good, good, bad, good])
    name = "inputs[2]" if family == "play" else "positions[2]"
    # Errors whose text cannot name the element end in a note naming it (and
    # the field being read, once the element is one of the family's shape).
    assert name in str(info.value) or re.fullmatch(rf"while reading {re.escape(name)}(, field .+)?",
                                                   info.value.__notes__[-1])
    assert cache_state(counted) == before


@pytest.mark.parametrize("family, bad, note", [
    ("pre", (START, 1), f"field owner (entry 2): missing, the item has 2 entries; items are {PRE_FIELDS}"),
    ("pre", [START], f"field cube_value (entry 1): missing, the item has 1 entry; items are {PRE_FIELDS}"),
    ("post", (START,), f"field owner (entry 1): missing, the item has 1 entry; items are {POST_FIELDS}"),
    ("post", (), f"field board (entry 0): missing, the item has 0 entries; items are {POST_FIELDS}"),
])
def test_a_short_item_names_itself_the_missing_field_and_what_an_item_is(five_strategy, counted, family, bad, note):
    # Indexing past the end of the item raises IndexError as it stands; the
    # note says which item, which field it lacks and what an item holds.
    good = GOOD[family]
    with pytest.raises(IndexError) as info:
        batch_call(family, five_strategy, counted)([good, good, bad, good])
    assert str(info.value) == "tuple index out of range"
    assert info.value.__notes__ == [f"while reading positions[2], {note}"]


def test_a_missing_key_names_the_item_the_key_and_what_an_item_is(five_strategy, counted):
    bad = {k: v for k, v in GOOD_PLAY.items() if k != "die2"}
    with pytest.raises(KeyError, match="die2") as info:
        batch_call("play", five_strategy, counted)([GOOD_PLAY, bad])
    assert info.value.__notes__ == [f"while reading inputs[1], field die2: missing; items are {PLAY_FIELDS}"]


def every_batch_function(five_strategy, pair_strategy, search2):
    """(family, function of the list) for every overload of the three batch
    functions."""
    calls = [("pre", lambda s: lambda items: tc.batch_evaluate_positions(items, s), (search2, five_strategy,
                                                                                     pair_strategy)),
             ("post", lambda s: lambda items: tc.batch_evaluate_post_move(items, s), (five_strategy, pair_strategy,
                                                                                      search2)),
             ("play", lambda s: lambda items: tc.batch_checker_play(items, s), (five_strategy, pair_strategy)),
             ("play", lambda s: lambda items: tc.batch_checker_play(items, s, search2), (five_strategy,
                                                                                          pair_strategy))]
    return [(family, make(s)) for family, make, strategies in calls for s in strategies]


def test_boards_given_as_items_are_told_what_an_item_is(five_strategy, pair_strategy, search2, positions):
    # The whole array of boards, its rows, and its rows as lists: what was
    # given, and what the list and its items must be, in every overload.
    boards = np.array(positions[:3], dtype=np.int32)
    for family, call in every_batch_function(five_strategy, pair_strategy, search2):
        name, shape, fields = ITEM_FORMS[family]
        for given, message in [
            (boards, f"{name} must be a list of {shape}s {fields}, got numpy.ndarray of shape (3, 26)"),
            ((GOOD[family],), f"{name} must be a list of {shape}s {fields}, got tuple of 1 entry "
                              f"(entry 0: {type(GOOD[family]).__name__})"),
            (list(boards), f"{name}[0] must be a {shape} {fields}, got numpy.ndarray of shape (26,)"),
            (boards.tolist(), f"{name}[0] must be a {shape} {fields}, got list of 26 entries (entry 0: int)"),
        ]:
            with pytest.raises(TypeError) as info:
                call(given)
            assert str(info.value) == message


@pytest.mark.parametrize("family", ["pre", "post", "play"])
def test_a_none_owner_matches_no_overload(five_strategy, counted, family):
    # None is no CubeOwner: as for any argument that does not convert, the
    # binding library's TypeError, and nothing is evaluated.
    bad = {"pre": (START, 1, None), "post": (START, None),
           "play": {**GOOD_PLAY, "cube_owner": None}}[family]
    good = GOOD[family]
    call = batch_call(family, five_strategy, counted)
    call([good])  # the same call with an owner works
    before = filled_cache(counted)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call([good, bad])
    assert cache_state(counted) == before


class CountedRow(np.ndarray):
    """A NumPy row that counts the reads of its entries one at a time."""
    reads = 0

    def __getitem__(self, k):
        CountedRow.reads += 1
        return super().__getitem__(k)

    def __iter__(self):
        CountedRow.reads += 1
        return super().__iter__()


def with_board(family, item, board):
    return {**item, "board": board} if family == "play" else (board,) + tuple(item[1:])


def test_integer_rows_read_as_their_lists_through_their_buffer(five_strategy, positions):
    # Rows of every integer width, strided, in the other byte order, as
    # booleans: each item reads as the list of its values. Those the module
    # reads through the buffer are never read entry by entry, so a batch of
    # rows costs no more than one of lists.
    wide = np.zeros((len(positions), 52), np.int64)
    wide[:, ::2] = positions
    forms = [np.asarray(positions, t) for t in (np.int8, np.int16, np.int32, np.int64, ">i4")]
    forms += [wide[:, ::2], np.asarray(positions, np.int32).view(CountedRow), np.asarray(positions) > 0]
    one_ply = {"pre": lambda items: tc.batch_evaluate_positions(items, five_strategy, 1),
               "post": lambda items: tc.batch_evaluate_post_move(items, five_strategy, 1),
               "play": lambda items: tc.batch_checker_play(items, five_strategy, n_threads=1)}
    for family, call in one_ply.items():
        for rows in forms:
            want = call([with_board(family, GOOD[family], b) for b in rows.astype(np.int64).tolist()])
            items = [with_board(family, GOOD[family], b) for b in rows]
            CountedRow.reads = 0
            assert call(items) == want, (family, rows.dtype)
            assert CountedRow.reads == 0


@pytest.mark.parametrize("row", [
    np.array(START[:25], np.int32),
    np.array([2**40] + START[1:], np.int64),
    np.array([200000] + START[1:], np.int64),
    np.full(26, 2**63, np.uint64),
], ids=["short", "beyond int32", "beyond the bound", "beyond int64"])
def test_a_bad_integer_row_fails_as_its_list_does(five_strategy, row):
    # The same error and notes (a cast error names the type it was given).
    errors = []
    for board in (row, row.tolist()):
        with pytest.raises(Exception) as info:
            tc.batch_evaluate_positions([(board, 1, C)], five_strategy)
        message = str(info.value).replace("<class 'numpy.ndarray'>", "<class 'list'>")
        errors.append((type(info.value), message, getattr(info.value, "__notes__", [])))
    assert errors[0] == errors[1]


def test_unchecked_values_pass(five_strategy):
    # Any truth value serves as the Crawford flag.
    tc.batch_evaluate_positions([(START, 1, C), (START, 4, PLAYER, 0, 0, 1)], five_strategy)
    tc.batch_evaluate_post_move([(START, C, 1, 0, 0, None)], five_strategy)


@pytest.mark.parametrize("call", [
    lambda s, m: tc.batch_evaluate_positions([], None),
    lambda s, m: tc.batch_evaluate_positions([GOOD_PRE], None, 2),
    lambda s, m: tc.batch_evaluate_post_move([], None),
    lambda s, m: tc.batch_checker_play([], None),
    lambda s, m: tc.batch_checker_play([GOOD_PLAY], None, m),
    lambda s, m: tc.batch_checker_play([], s, None),
    lambda s, m: tc.batch_checker_play([GOOD_PLAY], None, None),
])
def test_none_for_a_strategy_is_a_type_error(five_strategy, search2, call):
    with pytest.raises(TypeError, match="not None"):
        call(five_strategy, search2)


@pytest.mark.parametrize("call", [
    lambda s: tc.batch_evaluate_post_move([GOOD_POST], tc.PubEval()),
    lambda s: tc.batch_checker_play([GOOD_PLAY], s, s),
    lambda s: tc.batch_evaluate_positions((GOOD_PRE,), tc.PubEval()),
])
def test_arguments_of_other_types_match_no_overload(five_strategy, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(five_strategy)


def test_empty_lists(five_strategy, pair_strategy, search2):
    assert tc.batch_evaluate_positions([], pair_strategy) == []
    assert tc.batch_evaluate_post_move([], five_strategy, 8) == []
    assert tc.batch_checker_play([], five_strategy, search2) == []
