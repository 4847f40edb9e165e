"""The rollout and training recipes (examples/rollout.py,
examples/train_network.py), run as a user runs them, with their main output
checked against the module itself."""

import filecmp
import json
import math
import os
import re
from types import SimpleNamespace

import pytest

import tamrel_core as tc
from recipes import NETWORKS, load_recipe, run_recipe



def run_lines(name, *args, cwd=None):
    r = run_recipe(name, *args, cwd=cwd)
    assert r.returncode == 0, r.stderr
    assert "Traceback" not in r.stderr, r.stderr
    return r.stdout.splitlines()


# ---------------------------------------------------------------- rollout.py


def progress_counts(lines, total):
    return [int(m.group(1)) for line in lines if (m := re.fullmatch(rf"\s+trials (\d+)/{total}", line))]


@pytest.mark.slow
@pytest.mark.process
def test_rollout_recipe_progress_cancel_and_reuse(tmp_path):
    lines = run_lines("rollout.py", cwd=tmp_path)  # from another directory: networks found via __file__
    text = "\n".join(lines)
    assert lines[0].startswith("rollout of the opening 3-1 played 8/5 6/5: 1296 trials cut off after 7 moves")

    # First rollout: progress lines that only grow and end at the total, then
    # the result (the same bits on every machine and thread count).
    first_block = lines[1:lines.index(next(l for l in lines if l.startswith("equity")))]
    counts = progress_counts(first_block, 1296)
    assert len(counts) == len(first_block) >= 5
    assert counts == sorted(counts) and counts[-1] == 1296
    equities = [l for l in lines if l.startswith("equity")]
    assert len(equities) == 2
    assert equities[0].startswith("equity +0.1562 ± 0.0063")
    assert equities[0].split("  [")[0] == equities[1]  # the third rollout gives the first result again

    # Second rollout: cancelled from the callback a third of the way in.
    m = re.search(r"RolloutCancelled: Rollout cancelled \(last report (\d+)/1296 trials", text)
    assert m, text
    assert 432 <= int(m.group(1)) < 1296
    for expected in (
        "is_cancelled() = True",
        "a new rollout raises RolloutCancelled at once",
        "reset_cancel(): is_cancelled() = False",
        "same result as the first rollout: True",
    ):
        assert expected in lines, expected
    assert lines.index("is_cancelled() = True") < lines.index("reset_cancel(): is_cancelled() = False")


@pytest.mark.slow
@pytest.mark.process
def test_rollout_recipe_matches_the_module():
    """The recipe's first result is the module's rollout of the same position."""
    recipe = load_recipe("rollout.py")
    paths, hidden = recipe.plan_networks()
    after = list(recipe.START)
    after[8] -= 1
    after[6] -= 1
    after[5] += 2
    ro = tc.create_rollout_5nn(*paths, *hidden, n_trials=144, truncation_depth=7, n_threads=2)
    r = ro.evaluate_board(after, recipe.START)
    lines = run_lines("rollout.py", "--trials", "144", "--threads", "2")
    assert lines[lines.index(next(l for l in lines if l.startswith("equity")))].startswith(recipe.describe(r))


@pytest.mark.slow
@pytest.mark.process
@pytest.mark.parametrize(
    "args, cancelled, flag_line",
    [
        # One thread never looks at the flag: both rollouts run to their end.
        (["--threads", "1", "--trials", "144"], False, "a rollout on one thread ignores the flag: it ran to its end"),
        # A timer thread cancels the rollout (it fires long before 1296 trials are done).
        (["--cancel-after", "0", "--threads", "2"], True, "a new rollout raises RolloutCancelled at once"),
    ],
)
def test_rollout_recipe_cancel_modes(args, cancelled, flag_line):
    lines = run_lines("rollout.py", *args)
    text = "\n".join(lines)
    assert ("RolloutCancelled: Rollout cancelled" in text) == cancelled, text
    assert ("ran to its end (one thread never looks at the flag)" in text) == (not cancelled), text
    assert flag_line in lines
    assert "reset_cancel(): is_cancelled() = False" in lines
    assert lines[-1] == "same result as the first rollout: True"


def test_rollout_progress_printer_keeps_the_largest_count(capsys):
    """Reports out of order (as the pool sends them) never move the line back."""
    recipe = load_recipe("rollout.py")
    seen = []
    p = recipe.Progress(step=100, on_report=lambda done, total: seen.append(done))
    for done in (16, 120, 104, 250, 200, 300, 288):
        p(done, 300)
    out = capsys.readouterr().out.splitlines()
    assert out == ["  trials 120/300", "  trials 250/300", "  trials 300/300"]
    assert seen == [16, 120, 120, 250, 250, 300, 300]


# ---------------------------------------------------------- train_network.py


def pubeval_line(lines, name):
    line = next(l for l in lines if l.strip().startswith(name))
    m = re.search(r"points per game ([+-]\d+\.\d+) ± (\d+\.\d+)\s+wins (\d+\.\d%)", line)
    assert m, line
    return float(m.group(1)), float(m.group(2)), m.group(3)


def expected_line(stats):
    """Mean, standard error and win share computed game by game."""
    values = ([1] * stats.p1_wins + [2] * stats.p1_gammons + [3] * stats.p1_backgammons
              + [-1] * stats.p2_wins + [-2] * stats.p2_gammons + [-3] * stats.p2_backgammons)
    n = len(values)
    mean = sum(values) / n
    se = math.sqrt(sum((v - mean) ** 2 for v in values) / (n - 1) / n)
    return mean, se, sum(v > 0 for v in values) / n


@pytest.mark.slow
@pytest.mark.process
def test_train_recipe_trains_writes_and_measures(tmp_path):
    out = tmp_path / "models"
    lines = run_lines("train_network.py", "--out", str(out))
    assert lines[0].startswith("training td_single: 5000 games of self-play, 32 hidden units")

    # The trainer's own lines reach standard output, one per checkpoint.
    games = [int(l.split()[1]) for l in lines if l.startswith("Game ")]
    assert games == [0, 1000, 2000, 3000, 4000, 5000]
    assert next(l for l in lines if l.startswith("Game   5000")).endswith("(final)")

    assert "files: td_single.history.csv, td_single.weights" in lines
    with open(out / "td_single.history.csv") as f:
        history = f.read().splitlines()
    assert history[0] == "game,contact_score,elapsed_seconds"
    assert [row.split(",")[0] for row in history[1:]] == ["0", "1000", "2000", "3000", "4000", "5000"]
    rate = float(re.search(r"speed: ([\d,]+) games per second", "\n".join(lines)).group(1).replace(",", ""))
    assert rate > 0

    # Points per game, standard error and wins as the games give them.
    with open(os.path.join(NETWORKS, "networks.json")) as f:
        single = json.load(f)["single"]
    for name, path, hidden in (
        ("trained network", str(out / "td_single.weights"), 32),
        ("committed single network", os.path.join(NETWORKS, single["file"]), single["n_hidden"]),
    ):
        stats = tc.play_games_nn_vs_pubeval(path, hidden, n_games=2000, seed=7, n_threads=4)
        ppg, se, wins = pubeval_line(lines, name)
        mean, sd, won = expected_line(stats)
        assert ppg == pytest.approx(mean, abs=5e-4) and ppg == pytest.approx(stats.avg_ppg(), abs=5e-4)
        assert se == pytest.approx(sd, abs=5e-4)
        assert wins == f"{won:.1%}"
    # The committed network beats PubEval clearly; 5000 games do not yet.
    assert pubeval_line(lines, "committed single network")[0] > 0.2
    assert pubeval_line(lines, "trained network")[0] < pubeval_line(lines, "committed single network")[0]


@pytest.mark.slow
@pytest.mark.process
def test_train_recipe_quiet_passes_its_settings_to_the_trainer(tmp_path):
    """--quiet keeps the lines in a log; the weights are those td_train makes
    with the same settings."""
    out = tmp_path / "quiet"
    lines = run_lines("train_network.py", "--quiet", "--games", "600", "--hidden", "8", "--alpha", "0.05",
                       "--seed", "3", "--interval", "200", "--name", "small", "--match-games", "100",
                       "--out", str(out))
    assert not any(l.startswith("Game      0") for l in lines)  # only the last line is quoted
    log = out / "small.log"
    assert f"progress lines in {log}; the last one:" in lines
    with open(log) as f:
        logged = f.read().splitlines()
    assert [l.split()[1] for l in logged] == ["0", "200", "400", "600"]
    assert lines[lines.index(f"progress lines in {log}; the last one:") + 1] == logged[-1]

    ref = tmp_path / "ref"
    ref.mkdir()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as null:
            os.dup2(null.fileno(), 1)
            tc.td_train(n_games=600, n_hidden=8, alpha=0.05, seed=3, benchmark_interval=200,
                        model_name="small", models_dir=str(ref))
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    assert filecmp.cmp(out / "small.weights", ref / "small.weights", shallow=False)


@pytest.mark.parametrize(
    "counts",
    [
        dict(p1_wins=4, p1_gammons=1, p1_backgammons=0, p2_wins=3, p2_gammons=0, p2_backgammons=2),
        dict(p1_wins=10, p1_gammons=0, p1_backgammons=0, p2_wins=0, p2_gammons=0, p2_backgammons=0),
        dict(p1_wins=0, p1_gammons=0, p1_backgammons=5, p2_wins=7, p2_gammons=3, p2_backgammons=0),
    ],
)
def test_points_per_game_from_counters(counts):
    recipe = load_recipe("train_network.py")
    stats = SimpleNamespace(n_games=sum(counts.values()), **counts)
    mean, se = recipe.points_per_game(stats)
    exp_mean, exp_se, _ = expected_line(stats)
    assert mean == pytest.approx(exp_mean) and se == pytest.approx(exp_se)
