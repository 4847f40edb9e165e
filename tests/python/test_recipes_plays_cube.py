"""The recipes examples/best_plays.py, examples/cube_decision.py and
examples/time_budget.py, run as a user runs them (from another directory,
the module found through PYTHONPATH), and the helpers of best_plays (the
move notation) and time_budget (what fits a budget)."""

import json
import os
import re

import pytest

import tamrel_core as tc
from recipes import NETWORKS, load_recipe, run_recipe

PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
START_ARG = ",".join(map(str, START))
# The default positions of the two recipes.
MIDDLE = [0, -1, 2, 0, 0, 0, 4, 3, 2, 0, 0, 0, -3, 2, 0, 0, 0, -3, 0, -6, 0, -2, 2, 0, 0, 0]
CUBE = [0, -1, 0, -1, 2, 0, 3, 0, 4, 2, 0, 2, -4, -1, 0, 0, 0, -3, 0, -5, 0, 0, 0, 1, 1, 0]


def run(tmp_path, recipe, *args):
    return run_recipe(recipe, *args, cwd=tmp_path)


def table(stdout):
    """The ranked rows of best_plays: (rank, play, [equity or None per ply])."""
    rows = []
    for line in stdout.splitlines():
        m = re.match(r"^\s*(\d+) (.+?)\s{2,}((?:\s*(?:[+-]\d\.\d{3}|-))+)\s*$", line)
        if m:
            cells = [None if c == "-" else float(c) for c in m.group(3).split()]
            rows.append((int(m.group(1)), m.group(2).strip(), cells))
    return rows


def plan_networks():
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        plan = json.load(f)["gameplan"]
    return ({f"{p}_weights": os.path.join(NETWORKS, plan["files"][p]) for p in PLANS}
            | {f"n_hidden_{p}": plan["n_hidden"][p] for p in PLANS})


@pytest.fixture(scope="module")
def notation():
    return load_recipe("best_plays.py").play


# --- best_plays.py ---------------------------------------------------------------


@pytest.mark.slow
@pytest.mark.process
def test_best_plays_ranks_the_default_roll_at_three_depths(tmp_path):
    r = run(tmp_path, "best_plays.py")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert "roll 6-4: 20 legal plays" in out
    assert "135 pips" in out and "131 pips" in out
    rows = table(out)
    assert len(rows) == 10 and "... 10 more" in out
    assert rows[0][1:] == ("13/7 13/9", [-0.205, -0.180, -0.135])
    assert rows[1][1] == "22/16 22/18"
    # The 3-ply column holds the five best plays of the 2-ply ranking, in order.
    deep = [r[2][2] for r in rows if r[2][2] is not None]
    assert len(deep) == 5 and deep == sorted(deep, reverse=True)
    assert all(r[2][2] is None for r in rows[5:])
    # The best play changes with every ply.
    best = {n: max(rows, key=lambda row: row[2][n])[1] for n in (0, 1)}
    assert best == {0: "22/16 22/18", 1: "22/16 6/2"}
    assert "best at 3 plies: 13/7 13/9" in out
    assert "best_move_index of the 3-ply search: 13/7 13/9" in out


@pytest.mark.slow
@pytest.mark.process
@pytest.mark.parametrize("dice, count, best", [("31", 16, "8/5 6/5"), ("6-6", 11, "24/18(2) 13/7(2)"),
                                               ("6,5", 7, "24/13")])
def test_best_plays_takes_a_board_and_dice(tmp_path, dice, count, best):
    r = run(tmp_path, "best_plays.py", "--board", START_ARG, "--dice", dice)
    assert r.returncode == 0, r.stderr
    d1, d2 = (int(c) for c in dice if c.isdigit())
    assert f"roll {d1}-{d2}: {count} legal plays" in r.stdout
    assert "167 pips" in r.stdout
    assert table(r.stdout)[0][1] == best
    assert f"best_move_index of the 3-ply search: {best}" in r.stdout


@pytest.mark.slow
@pytest.mark.process
def test_best_plays_depth_and_counts(tmp_path):
    r = run(tmp_path, "best_plays.py", "--plies", "2", "--top", "0", "--show", "3")
    assert r.returncode == 0, r.stderr
    assert "3-ply" not in r.stdout and "best at 2 plies: 22/16 6/2" in r.stdout
    rows = table(r.stdout)
    assert [row[1] for row in rows] == ["22/16 6/2", "22/16 22/18", "13/7 13/9"]
    assert all(len(row[2]) == 2 and None not in row[2] for row in rows)
    assert "... 17 more" in r.stdout

    # At 1 ply every play is valued (--top concerns the deepest of several plies).
    r = run(tmp_path, "best_plays.py", "--plies", "1", "--show", "20")
    assert r.returncode == 0, r.stderr
    rows = table(r.stdout)
    values = [row[2][0] for row in rows]
    assert len(rows) == 20 and values == sorted(values, reverse=True)
    assert "best at 1 ply: 22/16 22/18" in r.stdout


@pytest.mark.slow
@pytest.mark.process
@pytest.mark.parametrize("args, message", [
    (["--dice", "77"], "dice must be two digits from 1 to 6"),
    (["--dice", "6"], "dice must be two digits from 1 to 6"),
    (["--board", START_ARG.rsplit(",", 1)[0]], "a board is 26 comma-separated integers, got 25"),
    (["--board", "a,b"], "a board is 26 comma-separated integers"),
])
def test_best_plays_refuses_bad_arguments(tmp_path, args, message):
    r = run(tmp_path, "best_plays.py", *args)
    assert r.returncode == 2 and message in r.stderr, r.stderr


# --- the notation helper -----------------------------------------------------------

HOME = [0, 2, 0, 4, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -15, 0, 0, 0, 0, 0, 0, 0]
BLOT = [0, -2, 0, 1, 0, 2, 4, 0, 2, 0, 0, 0, -4, 4, 0, 0, 0, -2, -1, -4, -2, 0, 0, 0, 2, 0]
ON_BAR = START[:24] + [1, 1]


@pytest.mark.parametrize("board, d1, d2, expected", [
    (START, 3, 1, ["24/21 24/23", "24/20", "24/23 13/10", "13/9"]),
    (START, 6, 6, ["24/18(2) 13/7(2)"]),
    (BLOT, 6, 5, ["24/18*/13", "24/18* 13/8"]),
    (ON_BAR, 3, 1, ["bar/21", "bar/24 13/10", "bar/22 6/5"]),
    (HOME, 6, 5, ["6/off 5/off", "6/1 6/off"]),
    (HOME, 2, 2, ["6/4(2) 5/3(2)", "6/off 5/3"]),
])
def test_play_names_moves_in_the_usual_notation(notation, board, d1, d2, expected):
    names = [notation(board, m, d1, d2) for m in tc.possible_moves(board, d1, d2)]
    assert set(expected) <= set(names), names


def test_play_tells_every_play_of_a_roll_apart(notation):
    boards = [START, MIDDLE, BLOT, ON_BAR, HOME, CUBE]
    for board in boards:
        for d1 in range(1, 7):
            for d2 in range(d1, 7):
                moves = tc.possible_moves(board, d1, d2)
                names = [notation(board, m, d1, d2) for m in moves]
                assert len(set(names)) == len(moves), (board, d1, d2, names)


def test_play_without_a_legal_move_and_with_a_foreign_board(notation):
    closed = [0, 0, 0, 0, 0, 0, 14, 0, 0, 0, 0, 0, -3, 0, 0, 0, 0, 0, -2, -2, -2, -2, -2, -2, 0, 1]
    assert notation(closed, closed, 6, 5) == "(no legal move)"
    with pytest.raises(ValueError, match="not reachable"):
        notation(START, HOME, 3, 1)


# --- cube_decision.py ------------------------------------------------------------


def branch_lines(stdout, heading):
    """The lines of one decision block of cube_decision, from its heading on."""
    lines = stdout.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(heading))
    return lines[start:start + 6]


@pytest.mark.slow
@pytest.mark.process
def test_cube_decision_money_and_match_branches(tmp_path):
    r = run(tmp_path, "cube_decision.py")
    assert r.returncode == 0, r.stderr
    money = branch_lines(r.stdout, "money, cube 1 centred, Jacoby rule, beavers")
    assert re.search(r"no double\s+\+0\.581$", money[2])
    assert re.search(r"double/take\s+\+0\.726$", money[3])
    assert re.search(r"double/pass\s+\+1\.000$", money[4])
    assert money[5].strip() == "-> double, take (equity +0.726)"

    # The match block: the same search's equities, and each branch turned
    # into a match winning chance at the current cube value.
    d = tc.cube_decision_nply(CUBE, n_plies=2, away1=3, away2=5, **plan_networks())
    match = branch_lines(r.stdout, "3-away/5-away, cube 1 centred")
    assert f"before this game {tc.get_met(3, 5):.1%}" in match[0]
    for line, key in zip(match[2:5], ("equity_nd", "equity_dt", "equity_dp")):
        assert line.split()[-2:] == [f"{d[key]:+.3f}", f"{tc.eq2mwc(d[key], 3, 5, 1):.1%}"], line
    assert match[4].split()[-1] == f"{tc.get_met(2, 5):.1%}" == "74.4%"       # a passed double wins 1 point
    assert match[5].strip() == "-> no double, take (MWC 70.6%)"


@pytest.mark.slow
@pytest.mark.process
@pytest.mark.parametrize("args, heading, last", [
    (["--away", "5", "3"], "5-away/3-away", "-> double, take (MWC 42.0%)"),
    (["--away", "5", "3", "--plies", "1"], "5-away/3-away", "-> double, pass (MWC 42.8%)"),
    (["--away", "3", "1"], "3-away/1-away, cube", "-> double, take (MWC 44.0%)"),
    (["--away", "3", "1", "--crawford"], "3-away/1-away, Crawford game",
     "-> the side on roll may not double (MWC 33.0%)"),
    (["--owner", "opponent", "--cube", "2"], "money, cube 2 owned by the opponent",
     "-> the side on roll may not double (equity +0.363)"),
    # At one ply the money decision judges the double all the same (and its
    # optimal_equity is the double/take value, +0.842): the side that may not
    # double is worth its no-double value.
    (["--owner", "opponent", "--cube", "2", "--plies", "1"], "money, cube 2 owned by the opponent",
     "-> the side on roll may not double (equity +0.421)"),
    (["--board", START_ARG, "--plies", "1"], "money", "-> no double, take (equity +0.025)"),
])
def test_cube_decision_scores_cubes_and_positions(tmp_path, args, heading, last):
    r = run(tmp_path, "cube_decision.py", *args)
    assert r.returncode == 0, r.stderr
    assert branch_lines(r.stdout, heading)[5].strip() == last


@pytest.mark.slow
@pytest.mark.process
def test_cube_decision_shows_what_the_trailers_automatic_double_costs(tmp_path):
    # After the Crawford game the trailer always doubles; at 2-away/1-away
    # this gammonish position is worth more played on than passed.
    r = run(tmp_path, "cube_decision.py", "--away", "2", "1")
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    i = next(k for k, line in enumerate(lines) if line.startswith("2-away/1-away, cube 1 centred"))
    assert lines[i + 2].split()[-1] == "51.8%" and lines[i + 4].split()[-1] == "50.0%"
    assert lines[i + 5].strip() == "-> double, pass (MWC 50.0%)"
    assert lines[i + 6].strip() == ("(the trailer's double after the Crawford game is the rule followed here; "
                                    "playing on would be worth MWC 51.8%)")


@pytest.mark.slow
@pytest.mark.process
@pytest.mark.parametrize("flag, dt", [(None, "-0.592"), ("--no-beaver", "-0.296")])
def test_cube_decision_money_rules(tmp_path, flag, dt):
    r = run(tmp_path, "cube_decision.py", "--board", START_ARG, "--plies", "1", *([flag] if flag else []))
    assert r.returncode == 0, r.stderr
    money = branch_lines(r.stdout, "money")
    assert money[3].split()[-1] == dt
    assert ("beavers" in money[0]) == (flag is None)


@pytest.mark.slow
@pytest.mark.process
@pytest.mark.parametrize("args, message", [
    (["--away", "3", "0"], "--away takes two match scores from 1 to 25"),
    (["--away", "3", "5", "--crawford"], "--crawford needs a side 1 away"),
    (["--cube", "0"], "--cube must be at least 1"),
])
def test_cube_decision_refuses_bad_arguments(tmp_path, args, message):
    r = run(tmp_path, "cube_decision.py", *args)
    assert r.returncode == 2 and message in r.stderr, r.stderr


# --- time_budget.py -------------------------------------------------------------
# Its timings are printed, never checked: what is checked is that every call
# is timed, on the positions the recipe says, and what fits a budget.


def seconds_of(text):
    value, unit = text.split()
    return float(value) / (1000 if unit == "ms" else 1)


@pytest.mark.slow
@pytest.mark.process
def test_time_budget_times_every_call_and_says_what_fits(tmp_path):
    r = run(tmp_path, "time_budget.py", "--positions", "2", "--max-plies", "2")
    assert r.returncode == 0, r.stderr
    out = r.stdout
    assert out.startswith("2 positions from self-play (seed 59), scores of a 5-point match, centred cube")
    cells = [[c.strip() for c in line.split("|")[1:-1]] for line in out.splitlines() if line.startswith("| `")]
    assert [c[:3] for c in cells] == [
        ["`batch_checker_play`", "1", ""], ["`batch_checker_play`", "2", "TINY (default)"],
        ["`batch_checker_play`", "2", "none"], ["`best_move_index`", "2", "TINY (default)"],
        ["`cube_decision_nply`", "1", ""], ["`cube_decision_nply`", "2", ""]]
    for call, _, _, mean, worst, plays, per_play in cells:
        assert 0 < seconds_of(mean) <= seconds_of(worst)
        assert (plays == per_play == "") == (call == "`cube_decision_nply`")
    # The worst position's legal plays: a count of one of the two positions
    # the recipe draws.
    recipe = load_recipe("time_budget.py")
    paths, hidden = recipe.load_plan_networks()
    drawn = recipe.game_positions(2, 59, tc.create_multipy_5nn(*paths, *hidden, n_plies=1))
    counts = {str(len(tc.possible_moves(*p))) for p in drawn}
    assert {c[5] for c in cells[:4]} <= counts
    budgets = [line for line in out.splitlines() if re.match(r"\| [15] s \|", line)]
    assert len(budgets) == 2
    for line in budgets:
        fits = [c.strip() for c in line.split("|")[2:-1]]
        assert len(fits) == 4
        assert all(re.fullmatch(r"none|(1 ply|2 plies)( always, 2 on average| on average only)?", f)
                   for f in fits), fits
    money = run(tmp_path, "time_budget.py", "--positions", "1", "--max-plies", "1", "--match", "0")
    assert money.returncode == 0 and ", money, centred cube" in money.stdout, money.stderr


@pytest.fixture(scope="module")
def budget():
    return load_recipe("time_budget.py")


def test_time_budget_fits_each_kind_by_its_worst_and_its_mean_time(budget):
    # (call, plies, filter, kinds, seconds per position, plays): a depth fits
    # always when its worst time does, on average when its mean does; a row
    # may serve two kinds (one ply has no filter to choose).
    rows = [("a", 1, "", ("A", "B"), [0.1, 0.2], None),
            ("a", 2, "", ("A",), [0.2, 1.6], None),       # mean 0.9, worst 1.6
            ("a", 2, "", ("B",), [0.6, 1.8], None),       # mean 1.2
            ("a", 3, "", ("A",), [3.0, 6.0], None),       # mean 4.5, worst 6
            ("c", 1, "", ("C",), [2.0, 7.0], None)]
    assert budget.fits(rows, 1.0) == {"A": (1, 2), "B": (1, 1), "C": (0, 0)}
    assert budget.fits(rows, 5.0) == {"A": (2, 3), "B": (2, 2), "C": (0, 1)}
    assert [budget.fitting(*f) for f in budget.fits(rows, 1.0).values()] == [
        "1 ply always, 2 on average", "1 ply", "none"]
    assert [budget.fitting(*f) for f in budget.fits(rows, 5.0).values()] == [
        "2 plies always, 3 on average", "2 plies", "1 ply on average only"]


@pytest.mark.slow
@pytest.mark.process
@pytest.mark.parametrize("args, message", [
    (["--positions", "0"], "--positions must be at least 1"),
    (["--match", "26"], "--match takes a match length of 1 to 25 points, or 0 for money"),
])
def test_time_budget_refuses_bad_arguments(tmp_path, args, message):
    r = run(tmp_path, "time_budget.py", *args)
    assert r.returncode == 2 and message in r.stderr, r.stderr
