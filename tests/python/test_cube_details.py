"""N-ply cube decisions with per-roll details (incl_2ply_details=True).

Independent facts: a plain-Python 2-ply search over possible_moves,
flip_board, evaluate_board and the module's cube arithmetic; positions
whose details follow by hand (game-ending rolls, certain cashes, bear-offs
from the database); the decision as the weighted average of its rolls and
each roll as the average of its replies; concurrent calls against serial
ones. Tiny random networks stand in for trained ones."""
import threading

import pytest

import tamrel_core as tc
from play_nets import five_kwargs, plan_nets
from nply_ref import ROLLS, invert, trim
from random_play import make_board

C = tc.CubeOwner.CENTERED
PLAYER = tc.CubeOwner.PLAYER
OPPONENT = tc.CubeOwner.OPPONENT

DECISION_KEYS = ["probs", "cubeless_equity", "equity_nd", "equity_dt", "equity_dp", "should_double",
                 "should_take", "optimal_equity", "is_beaver", "n_plies", "details"]
ENTRY_KEYS = ["die1", "die2", "checkers", "cubeful_equity", "probs"]

# Every roll bears off the last two checkers and wins a gammon.
GAMMON_IN_ONE = make_board({1: 2}, {13: 15})
# Wins with 3-3, 4-4, 5-5, 6-6 and 6-5; otherwise the opponent bears off its
# last checker (after doubling the player out).
SIX_OF_36 = make_board({6: 1, 5: 1}, {24: 1})
# Whatever the player rolls, the opponent then bears off two checkers and
# wins a gammon.
OPPONENT_GAMMON = make_board({13: 15}, {24: 2})


# --- fixtures ----------------------------------------------------------------


@pytest.fixture(scope="module")
def five(tmp_path_factory):
    return plan_nets(tmp_path_factory.mktemp("details_five"), "plan", 5, 410)


@pytest.fixture(scope="module")
def other_five(tmp_path_factory):
    return plan_nets(tmp_path_factory.mktemp("details_other"), "plan", 5, 470)


@pytest.fixture(scope="module")
def pair_files(tmp_path_factory):
    return plan_nets(tmp_path_factory.mktemp("details_pair"), "pair", 17, 440)


def decide(kind, files, board, **kw):
    """One of the three decision functions with details."""
    if kind == "five":
        return tc.cube_decision_nply(board, incl_2ply_details=True, **five_kwargs(files), **kw)
    if kind == "pair":
        return tc.cube_decision_nply_pair(board, weight_paths=files[0], hidden_sizes=files[1],
                                          incl_2ply_details=True, **kw)
    return tc.cube_decision_nply_unified(board, strategy_type="pair", weight_paths=files[0],
                                         hidden_sizes=files[1], incl_2ply_details=True, **kw)


@pytest.fixture(scope="module")
def positions(random_positions):
    contact = [b for b in random_positions if not tc.is_race(b)]
    race = [b for b in random_positions if tc.is_race(b)]
    return contact[:3] + race[:1]


def weighted(entries, key="cubeful_equity"):
    return sum(w * e[key] for (_, _, w), e in zip(ROLLS, entries)) / 36.0


# --- a plain-Python 2-ply reference -----------------------------------------------


def equity(p):
    return (p[1] + p[2] - 1.0) + ((2.0 * p[0] - p[3]) - p[4])


def swap(owner):
    return {C: C, PLAYER: OPPONENT, OPPONENT: PLAYER}[owner]


def leaf_value(p, x, owner, jacoby, beaver):
    """The opponent's value at a 1-ply leaf with its own cube action
    (money, its view): no double, or double and the player's best answer."""
    nd = tc.cl2cf_money(p, owner, x, jacoby and owner == C)
    if owner == OPPONENT:
        return nd
    dt = 2.0 * tc.cl2cf_money(p, OPPONENT, x, False)
    if beaver and dt < 0:
        dt *= 2.0
    return min(dt, 1.0) if nd <= dt and nd <= 1.0 else nd


def two_ply_details(board, probs_of, owner, jacoby, beaver):
    """The nd and dt entries (checkers, equity, probs) of every roll at two
    plies, money play with a cube of 1: the cubeless best move, then the
    opponent's 1-ply leaf in the given cube and in the doubled one."""
    nd, dt = [], []
    for d1, d2, _ in ROLLS:
        cands = tc.possible_moves(board, d1, d2)
        move = board
        if cands:
            scores = [tc.check_game_over(c) or equity(probs_of(c)) for c in cands]
            move = cands[scores.index(max(scores))]
        code = tc.check_game_over(move)
        if code:
            single = 1.0 if code > 0 else -1.0
            nd.append((move, single if jacoby and owner == C else float(code), None))
            dt.append((move, 2.0 * code, None))
            continue
        opp = tc.flip_board(move)
        p = trim(opp, invert(probs_of(move)))
        own, theirs = tc.pip_counts(opp)
        x = tc.cube_efficiency(p, tc.is_race(opp), own, theirs)
        nd.append((move, -leaf_value(p, x, swap(owner), jacoby, beaver), invert(p)))
        dt.append((move, -2.0 * leaf_value(p, x, PLAYER, False, beaver), invert(p)))
    return nd, dt


@pytest.mark.parametrize("owner,jacoby,beaver", [(C, True, True), (C, False, False), (PLAYER, True, True),
                                                 (OPPONENT, False, True)])
def test_two_plies_match_a_plain_python_search(pair_files, positions, owner, jacoby, beaver):
    pair = tc.GamePlanPairStrategy(*pair_files)
    probs_of = lambda c: pair.evaluate_board(c, c)["probs"]
    for b in positions:
        r = decide("pair", pair_files, b, owner=owner, jacoby=jacoby, beaver=beaver)
        want_nd, want_dt = two_ply_details(b, probs_of, owner, jacoby, beaver)
        for got, want in ((r["details"]["nd"], want_nd), (r["details"]["dt"], want_dt)):
            for e, (move, eq, probs) in zip(got, want):
                assert e["checkers"] == move
                assert e["cubeful_equity"] == pytest.approx(eq, abs=2e-6)
                if probs is not None:
                    assert e["probs"] == pytest.approx(probs, abs=1e-6)
        assert r["equity_nd"] == pytest.approx(weighted(r["details"]["nd"]), abs=2e-6)


# --- layout and relations ----------------------------------------------------------


@pytest.mark.parametrize("kind", ["five", "pair", "unified"])
@pytest.mark.parametrize("n_plies", [2, 3])
def test_layout_and_averages(kind, n_plies, five, pair_files, positions):
    files = five if kind == "five" else pair_files
    for b in positions[:2]:
        # Without the beaver, whose second doubling counts in an entry but
        # not in its replies.
        for cube in ({"beaver": False}, {"away1": 5, "away2": 3}):
            r = decide(kind, files, b, n_plies=n_plies, **cube)
            assert list(r) == DECISION_KEYS
            details = r["details"]
            assert list(details) == ["nd", "dt"]
            money = "away1" not in cube
            for branch in ("nd", "dt"):
                entries = details[branch]
                assert [(e["die1"], e["die2"]) for e in entries] == [(d1, d2) for d1, d2, _ in ROLLS]
                for (d1, d2, _), e in zip(ROLLS, entries):
                    assert list(e)[:5] == ENTRY_KEYS
                    assert e["checkers"] in tc.possible_moves(b, d1, d2)
                    over = tc.check_game_over(e["checkers"]) != 0
                    if over or n_plies == 2:
                        assert list(e) == ENTRY_KEYS
                        continue
                    # One of the two, never both.
                    assert list(e) in (ENTRY_KEYS + ["opponent_dp"], ENTRY_KEYS + ["opponent_rolls"])
                    if "opponent_dp" in e:
                        assert e["opponent_dp"] is True
                        continue
                    replies = e["opponent_rolls"]
                    assert [(o["die1"], o["die2"]) for o in replies] == [(a, c) for a, c, _ in ROLLS]
                    assert all(list(o) == ENTRY_KEYS for o in replies)
                    mean = [sum(w * o["probs"][k] for (_, _, w), o in zip(ROLLS, replies)) / 36.0 for k in range(5)]
                    assert e["probs"] == pytest.approx(mean, abs=2e-6)
                    if money:
                        assert e["cubeful_equity"] == pytest.approx(weighted(replies), abs=4e-6)
            for a in range(21):
                nd, dt = details["nd"][a], details["dt"][a]
                assert (nd["checkers"], nd["probs"]) == (dt["checkers"], dt["probs"])
            assert r["equity_nd"] == pytest.approx(weighted(details["nd"]), abs=2e-6)
            if money:
                assert r["equity_dt"] == pytest.approx(weighted(details["dt"]), abs=4e-6)


# --- hand-worked positions ---------------------------------------------------------


@pytest.mark.parametrize("n_plies", [2, 3])
def test_every_roll_ends_the_game(five, n_plies):
    for jacoby in (True, False):
        r = tc.cube_decision_nply(GAMMON_IN_ONE, n_plies=n_plies, jacoby=jacoby, incl_2ply_details=True,
                                  **five_kwargs(five))
        for branch, value in (("nd", 1.0 if jacoby else 2.0), ("dt", 4.0)):
            for e in r["details"][branch]:
                assert list(e) == ENTRY_KEYS  # no opponent entries after a finished game
                assert e["probs"] == [1.0, 1.0, 0.0, 0.0, 0.0]
                assert e["cubeful_equity"] == value
                assert e["checkers"] == make_board({}, {13: 15})
        assert r["equity_nd"] == (1.0 if jacoby else 2.0)
        assert r["equity_dt"] == 4.0
        assert not r["should_double"]


@pytest.mark.parametrize("n_plies", [2, 3, 4])
def test_bear_off_with_the_database(five, bearoff_db, n_plies):
    r = tc.cube_decision_nply(SIX_OF_36, n_plies=n_plies, bearoff_db=bearoff_db, incl_2ply_details=True,
                              **five_kwargs(five))
    wins = {(3, 3), (4, 4), (5, 5), (6, 6), (5, 6)}
    for branch, win, loss in (("nd", 1.0, -1.0), ("dt", 2.0, -2.0)):
        for (d1, d2, _), e in zip(ROLLS, r["details"][branch]):
            won = (d1, d2) in wins
            assert (tc.check_game_over(e["checkers"]) != 0) == won
            assert e["cubeful_equity"] == pytest.approx(win if won else loss, abs=1e-6)
            assert e["probs"] == pytest.approx([1.0 if won else 0.0, 0, 0, 0, 0], abs=1e-6)
            # Beyond two plies every loss is the opponent's double and the player's pass.
            assert list(e) == ENTRY_KEYS + (["opponent_dp"] if not won and n_plies > 2 else [])
    assert r["equity_nd"] == pytest.approx(-2.0 / 3.0, abs=1e-6)
    assert r["equity_dt"] == pytest.approx(-8.0 / 3.0, abs=2e-6)  # beavered
    assert r["is_beaver"] and not r["should_double"] and r["should_take"]
    # The separate cubeless search: the database to its float precision.
    assert r["probs"] == pytest.approx([1.0 / 6.0, 0, 0, 0, 0], abs=2e-5)


@pytest.mark.parametrize("n_plies", [3, 4])
def test_opponent_cashes_only_where_it_must(five, n_plies):
    for jacoby in (True, False):
        r = tc.cube_decision_nply(OPPONENT_GAMMON, n_plies=n_plies, jacoby=jacoby, beaver=False,
                                  incl_2ply_details=True, **five_kwargs(five))
        for e in r["details"]["nd"]:
            if jacoby:
                # Only a single game counts in the centred cube: double, pass.
                assert list(e) == ENTRY_KEYS + ["opponent_dp"] and e["cubeful_equity"] == -1.0
            else:
                assert [o["cubeful_equity"] for o in e["opponent_rolls"]] == [-2.0] * 21
        for e in r["details"]["dt"]:
            # Holding the cube the opponent plays on for the gammon.
            replies = e["opponent_rolls"]
            assert [o["cubeful_equity"] for o in replies] == [-4.0] * 21
            assert all(o["probs"] == [0.0, 0.0, 0.0, 1.0, 0.0] and o["checkers"][24] == 0 for o in replies)
            assert e["cubeful_equity"] == -4.0
        assert (r["equity_nd"], r["equity_dt"]) == ((-1.0 if jacoby else -2.0), -4.0)


def test_unloaded_database_is_ignored(five, positions):
    b = positions[0]
    plain = tc.cube_decision_nply(b, n_plies=3, incl_2ply_details=True, **five_kwargs(five))
    assert tc.cube_decision_nply(b, n_plies=3, incl_2ply_details=True, bearoff_db=tc.BearoffDB(),
                                 **five_kwargs(five)) == plain


def test_counters_move_only_with_details(five, positions):
    tc.reset_cubeful_counters()
    tc.cube_decision_nply(positions[0], n_plies=3, **five_kwargs(five))
    assert set(tc.get_cubeful_counters().values()) == {0}
    tc.cube_decision_nply(positions[0], n_plies=3, incl_2ply_details=True, **five_kwargs(five))
    c = tc.get_cubeful_counters()
    assert 300 < c["leaf_count"] + c["cache_hit_count"] <= 21 * 21
    assert c["internal_count"] == c["move_gen_count"] == 0  # three plies: the recursion values leaves only


# --- threads ---------------------------------------------------------------------


def test_concurrent_calls_match_serial_ones(five, other_five, positions):
    """Several Python threads at once, other networks and other cube
    states on the same positions: the pool serves them all, and every call
    gives what it gives alone."""
    jobs = [(five, {}), (five, {"away1": 5, "away2": 3}), (other_five, {}), (other_five, {"owner": PLAYER})]
    boards = positions[:2]
    call = lambda files, b, kw, threads: tc.cube_decision_nply(b, n_plies=3, n_threads=threads,
                                                               incl_2ply_details=True, **five_kwargs(files), **kw)
    want = [[call(files, b, kw, 1) for b in boards] for files, kw in jobs]
    rounds = 8
    barrier = threading.Barrier(len(jobs))
    got = [[None] * rounds for _ in jobs]
    errors = []

    def run(j):
        files, kw = jobs[j]
        try:
            for k in range(rounds):
                barrier.wait()
                got[j][k] = call(files, boards[k % len(boards)], kw, 4)
        except Exception as e:  # reported below
            errors.append(e)
            barrier.abort()

    threads = [threading.Thread(target=run, args=(j,)) for j in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for j in range(len(jobs)):
        for k in range(rounds):
            assert got[j][k] == want[j][k % len(boards)], (j, k)


@pytest.mark.parametrize("cube_value", [2**31 - 1])
def test_money_cube_values_out_of_the_ordinary(five, positions, cube_value):
    """A huge money cube is worth the same per unit as a cube of 1 (cubes
    below 1 are refused: test_impossible_input.py)."""
    r = tc.cube_decision_nply(positions[0], n_plies=3, cube_value=cube_value, incl_2ply_details=True,
                              **five_kwargs(five))
    unit = tc.cube_decision_nply(positions[0], n_plies=3, incl_2ply_details=True, **five_kwargs(five))
    for branch in ("nd", "dt"):
        for e, u in zip(r["details"][branch], unit["details"][branch]):
            assert e == u
    assert r["equity_nd"] == unit["equity_nd"]
