"""The recipes examples/batch_analysis.py, process_pool.py, play_games.py,
bearoff.py and speed.py, run as a user runs them (a subprocess, from
another directory), with their printed figures checked against the module's
own functions."""
import json
import math
import os
import re
from collections import Counter

import pytest

import tamrel_core as tc
from recipes import NETWORKS, load_recipe, run_recipe

# Every test here runs a recipe in a fresh process.
pytestmark = [pytest.mark.slow, pytest.mark.process]

PLANS = ("purerace", "racing", "attacking", "priming", "anchoring")
C = tc.CubeOwner


def run(name, *args, cwd=None):
    r = run_recipe(name, *args, cwd=cwd)
    assert r.returncode == 0, r.stderr
    return r.stdout


recipe_module = load_recipe


@pytest.fixture(scope="module")
def plan_nets():
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        info = json.load(f)
    plan = info["gameplan"]
    return [os.path.join(NETWORKS, plan["files"][p]) for p in PLANS], [plan["n_hidden"][p] for p in PLANS], info


def numbers(line):
    return [float(x) for x in re.findall(r"[-+]?\d+(?:\.\d+)?", line)]


# --- batch_analysis.py ---------------------------------------------------------------------------


def table_rows(out):
    return [line for line in out.splitlines() if re.match(r"^\s+\d+ [a-z]+ ", line)]


def test_batch_analysis_table_matches_single_position_decisions(tmp_path, plan_nets):
    paths, hidden, _ = plan_nets
    out = run("batch_analysis.py", cwd=tmp_path)
    assert out.startswith("200 positions from random play (seed 1), 1-ply")
    rows = table_rows(out)
    assert len(rows) == 15
    boards = recipe_module("batch_analysis.py").random_positions(200, 1)
    for row, board in zip(rows, boards):
        i, plan, win, wg, lg, cubeless, nd, optimal, action = row.split(None, 8)
        d = tc.evaluate_cube_decision(board, 1, C.CENTERED, *paths, *hidden)
        assert plan == tc.classify_game_plan(board)
        assert float(win) == pytest.approx(d["probs"][0], abs=6e-4)
        assert float(cubeless) == pytest.approx(d["cubeless_equity"], abs=6e-4)
        assert float(nd) == pytest.approx(d["equity_nd"], abs=6e-4)
        assert float(optimal) == pytest.approx(d["optimal_equity"], abs=6e-4)
        expected = ("No Double" if not d["should_double"] else "Double/Beaver" if d["is_beaver"]
                    else "Double/Take" if d["should_take"] else "Double/Pass")
        assert action == expected


@pytest.mark.parametrize("args, count, label", [
    ((), 200, "1-ply"),
    (("120", "--plies", "2", "--threads", "3", "--rows", "120"), 120, "2-ply"),
])
def test_batch_analysis_summary_counts_every_position(tmp_path, args, count, label):
    out = run("batch_analysis.py", *args, cwd=tmp_path)
    assert out.startswith(f"{count} positions from random play (seed 1), {label}")
    actions = next(line for line in out.splitlines() if line.startswith("cube actions:"))
    plans = next(line for line in out.splitlines() if line.startswith("game plans:"))
    assert sum(int(n) for n in re.findall(r" (\d+)", actions)) == count
    assert sum(int(n) for n in re.findall(r" (\d+)", plans)) == count
    for row in table_rows(out):
        nd, optimal, action = row.split(None, 8)[6:]
        # The optimal equity is the no-double value unless doubling is right,
        # and then more; a pass is worth one cube.
        assert float(optimal) >= float(nd)
        if action == "No Double":
            assert optimal == nd
        if action == "Double/Pass":
            assert optimal == "+1.000"


def test_batch_analysis_does_not_depend_on_threads(tmp_path):
    tables = [run("batch_analysis.py", "300", "--threads", n, "--rows", "300", cwd=tmp_path).split("\none call")[0]
              for n in ("1", "0")]
    assert tables[0] == tables[1]


# --- process_pool.py -----------------------------------------------------------------------------


@pytest.mark.parametrize("start", ["spawn", "forkserver"])
def test_process_pool_workers_build_their_own_strategy(tmp_path, plan_nets, start):
    # Strategies do not pickle: each worker builds its own in the pool's
    # initializer, and the pool's answers are those of one batch call.
    out = run("process_pool.py", "120", "--processes", "2", "--start", start, cwd=tmp_path)
    assert out.splitlines()[-1] == "the same as one call in this process: True"
    boards = recipe_module("batch_analysis.py").random_positions(120, 1)
    paths, hidden, _ = plan_nets
    results = tc.batch_evaluate_positions([(b, 1, C.CENTERED) for b in boards], tc.GamePlanStrategy(*paths, *hidden))
    counted = sorted(Counter(r["optimal_action"] for r in results).items())
    assert out.splitlines()[1] == "cube actions: " + ", ".join(f"{a} {n}" for a, n in counted)


# --- play_games.py -------------------------------------------------------------------------------


def printed_counts(out):
    p1 = next(line for line in out.splitlines() if line.startswith("player 1 "))
    p2 = next(line for line in out.splitlines() if line.startswith("player 2 "))
    return [int(x) for x in p1.split()[2:]], [int(x) for x in p2.split()[2:]]


@pytest.mark.parametrize("args, expected", [
    ((), lambda paths, hidden, info: tc.play_games_5nn_vs_pubeval(
        *paths, *hidden, n_games=2000, seed=1, n_threads=8)),
    (("300", "--player", "single", "--opponent", "listnet", "--seed", "5"),
     lambda paths, hidden, info: tc.play_games_nn_vs_pubeval(
         os.path.join(NETWORKS, info["single"]["file"]), info["single"]["n_hidden"], n_games=300, seed=5,
         pe_weights=tc.PubEvalWeights.LISTNET, n_threads=8)),
    (("40", "--plies", "2", "--threads", "2"),
     lambda paths, hidden, info: tc.play_games_multipy_vs_pubeval(
         tc.create_multipy_5nn(*paths, *hidden, n_plies=2), n_games=40, seed=1, n_threads=2)),
])
def test_play_games_prints_the_series_and_its_statistics(tmp_path, plan_nets, args, expected):
    out = run("play_games.py", *args, cwd=tmp_path)
    s = expected(*plan_nets)
    (w1, g1, b1, t1), (w2, g2, b2, t2) = printed_counts(out)
    assert (w1, g1, b1, w2, g2, b2) == (s.p1_wins, s.p1_gammons, s.p1_backgammons,
                                        s.p2_wins, s.p2_gammons, s.p2_backgammons)
    assert out.startswith(f"{s.n_games} games: ")
    assert t1 + t2 == s.n_games and t1 == w1 + g1 + b1
    rate = next(line for line in out.splitlines() if line.startswith("player 1 win rate"))
    assert numbers(rate)[1] == pytest.approx(100 * t1 / s.n_games, abs=0.051)
    ppg_line = next(line for line in out.splitlines() if line.startswith("points per game"))
    ppg, se = numbers(ppg_line)[1:3]
    mean = s.avg_ppg()
    var = sum(c * (v - mean) ** 2 for v, c in
              zip((1, 2, 3, -1, -2, -3), (w1, g1, b1, w2, g2, b2))) / (s.n_games - 1)
    assert ppg == pytest.approx(mean, abs=5.01e-4)
    assert se == pytest.approx(math.sqrt(var / s.n_games), abs=5.01e-4)


def test_play_games_trained_networks_beat_pubeval(tmp_path):
    out = run("play_games.py", cwd=tmp_path)
    ppg, se = numbers(next(line for line in out.splitlines() if line.startswith("points per game")))[1:3]
    assert ppg - 3 * se > 0.2, out


# --- bearoff.py ----------------------------------------------------------------------------------


def test_bearoff_recipe_saves_loads_and_answers_exactly(tmp_path, bearoff_db):
    out = run("bearoff.py", cwd=tmp_path)
    lines = out.splitlines()
    assert "loaded: True" in lines[0]
    saved = re.match(r"saved to (.+): True \(4,899,292 bytes\)$", lines[1])
    assert saved, lines[1]
    assert not os.path.exists(saved.group(1)), "the temporary copy is removed"
    assert lines[2] == "loaded back: True"
    bo = recipe_module("bearoff.py")
    for name, mine, theirs in bo.POSITIONS:
        row = next(line for line in lines if line.startswith(name))
        on_roll, on_roll_g, after, after_g = numbers(row[len(name):])[:4]
        b = bo.bear_off(mine, theirs)
        pre, post = bearoff_db.lookup_probs(b), bearoff_db.lookup_probs(b, post_move=True)
        assert (on_roll, on_roll_g, after, after_g) == pytest.approx((pre[0], pre[1], post[0], post[1]), abs=6e-5)
    # Checked by hand: two checkers each, the opponent's on its 5- and 6-point
    # bear off at once with 6-5 and doubles from 3-3 up (6 rolls of 36).
    assert "0.8333" in next(line for line in lines if line.startswith("two checkers each"))
    assert "is_bearoff False" in out
    assert "the networks play [1, 0, 0, 0, 0, 2], the exact strategy [0, 0, 1, 1, 0, 1]" in out
    summary = next(line for line in lines if "random bear-off plays" in line)
    decided, differ, percent, loss = numbers(summary)
    assert decided == 300 and 0 < differ < decided and loss > 0


def test_bearoff_recipe_keeps_a_given_path(tmp_path):
    path = tmp_path / "kept.db"
    out = run("bearoff.py", "--path", str(path), "--positions", "20", cwd=tmp_path)
    assert f"saved to {path}: True" in out
    copy = tc.BearoffDB()
    assert copy.load(str(path)) and copy.is_loaded()
    assert "20 random bear-off plays" in out


# --- speed.py ------------------------------------------------------------------------------------


def test_speed_recipe_times_every_way(tmp_path):
    out = run("speed.py", cwd=tmp_path)
    # The recipe asserts that every way gives the same results; here each
    # comparison printed its rows, the first as the reference (ratio 1.0).
    for title, rows in (("1. one-ply cube decisions of 300 positions", 4), ("2. 2-ply evaluation of 150", 2),
                        ("3. 3-ply best play for 24 rolls", 3), ("4. 2000 games", 2)):
        block = out.split(title, 1)[1].split("\n\n", 1)[0].strip().splitlines()[1:]
        assert len(block) == rows, block
        assert all(re.search(r"\d ms   x\s+\d+\.\d$", line) for line in block), block
        assert block[0].endswith("x   1.0")
