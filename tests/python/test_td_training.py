"""TD self-play training from Python: fresh networks with each regime's
seeds, runs that repeat and resume, the result objects, every check made
before a run starts, the interpreter lock kept or released, scenario sets
held for reading, the printed lines of a fresh process, and a short run that
already plays far better than the network it started from."""
import errno
import math
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import tamrel_core as tc
from error_texts import assert_board_length_error, assert_error
from lockcheck import ticks_during
from random_play import START, make_board, random_positions
from savers import links_nowhere, make_link

HERE = os.path.dirname(os.path.abspath(__file__))

PLANS = ["purerace", "racing", "attacking", "priming", "anchoring"]
PAIRS = list(tc.game_plan_pair_names())
SMALL_PAIRS = [3] * 17


def fresh(tmp_path, n_hidden, n_inputs, seed, eps=0.1):
    path = tmp_path / f"fresh_{n_hidden}_{n_inputs}_{seed}.w"
    tc.NeuralNetwork(n_hidden, n_inputs, eps, seed).save_weights(str(path))
    return path.read_bytes()


def varied_set(n=60, seed=7):
    """Scenarios whose ranked answers are every legal move in generation
    order with rising errors, so a network's score depends on its weights."""
    s = tc.ScenarioSet()
    for i, b in enumerate(random_positions(n, seed=seed)):
        d1, d2 = 1 + i % 6, 1 + (i * 5 + 2) % 6
        moves = tc.possible_moves(b, d1, d2)
        if len(moves) > 2:
            s.add(b, d1, d2, [tc.flip_board(m) for m in moves], [0.01 * k for k in range(len(moves))])
    return s


def listing(d):
    return sorted(p.name for p in Path(d).iterdir())


def progress_lines(out):
    return [line for line in out.splitlines() if line.startswith("Game ")]


# --- fresh networks, repeated and resumed runs ------------------------------


REGIMES = {
    "td_train": (
        dict(n_hidden=7, eps=0.2, seed=11, model_name="a"),
        [("a.weights", 7, 196, 11)],
    ),
    "td_train_multi": (
        dict(n_hidden_contact=3, n_hidden_crashed=4, n_hidden_race=5, model_name="b"),
        [("b_contact.weights", 3, 244, 42), ("b_crashed.weights", 4, 244, 45), ("b_race.weights", 5, 196, 49)],
    ),
    "td_train_gameplan": (
        dict(n_hidden_purerace=2, n_hidden_racing=3, n_hidden_attacking=4, n_hidden_priming=5,
             n_hidden_anchoring=6, seed=100, model_name="c"),
        [(f"c_{p}.weights", 2 + i, 196 if i == 0 else 244, 100 + (0, 1, 2, 3, 7)[i]) for i, p in enumerate(PLANS)],
    ),
    "td_train_gameplan_pair": (
        dict(hidden_sizes=[2 + i for i in range(17)], model_name="d"),
        [(f"d_{p}.weights", 2 + i, 196 if i == 0 else 244, 42 + i) for i, p in enumerate(PAIRS)],
    ),
    "td_train_tirvo": (
        dict(n_hidden=9, seed=5, model_name="e", start_board=START, bench_boards=[], bench_targets=[]),
        [("e.weights", 9, 244, 5)],
    ),
}


@pytest.mark.parametrize("name", REGIMES)
def test_no_games_write_fresh_networks_with_the_regimes_seeds(name, tmp_path, capfd):
    kwargs, files = REGIMES[name]
    eps = kwargs.get("eps", 0.1)
    r = getattr(tc, name)(n_games=0, models_dir=str(tmp_path), **kwargs)
    assert r.games_played == 0
    assert [(h.game_number, h.contact_score) for h in r.history] == [
        (0, 0.0 if name == "td_train_gameplan_pair" else -1.0)]
    for file, n_hidden, n_inputs, seed in files:
        assert (tmp_path / file).read_bytes() == fresh(tmp_path, n_hidden, n_inputs, seed, eps), file
    assert not [f for f in listing(tmp_path) if f.endswith(".best") or f.endswith(".tmp")]
    assert capfd.readouterr().out.rstrip("\n").split("\n")[-1].endswith("  (final)")


@pytest.mark.parametrize("name", REGIMES)
@pytest.mark.parametrize("n_games", [-1, -(2**31)])
def test_a_negative_game_count_reports_what_was_done(name, n_games, tmp_path, capfd):
    # No game is played, as with 0, and 0 is reported: in the result, the
    # history, its file and the final line.
    kwargs, files = REGIMES[name]
    r = getattr(tc, name)(n_games=n_games, models_dir=str(tmp_path), **kwargs)
    assert r.games_played == 0
    assert [h.game_number for h in r.history] == [0]
    history = (tmp_path / f"{kwargs['model_name']}.history.csv").read_text().split("\n")
    assert history[1].startswith("0,")
    assert re.match(r"Game +0 .*\(final\)$", capfd.readouterr().out.rstrip("\n").split("\n")[-1])
    for file, n_hidden, n_inputs, seed in files:
        assert (tmp_path / file).read_bytes() == fresh(tmp_path, n_hidden, n_inputs, seed, kwargs.get("eps", 0.1))


def test_history_file_and_checkpoints(tmp_path, capfd):
    r = tc.td_train(n_games=25, n_hidden=4, benchmark_interval=10, models_dir=str(tmp_path), model_name="h")
    assert [h.game_number for h in r.history] == [0, 10, 20, 25]
    assert r.games_played == 25
    lines = (tmp_path / "h.history.csv").read_text().split("\n")
    assert lines[0] == "game,contact_score,elapsed_seconds"
    assert lines[-1] == ""  # every line ends in a line feed
    rows = [line.split(",") for line in lines[1:-1]]
    assert [(int(g), s) for g, s, _ in rows] == [(0, "-1"), (10, "-1"), (20, "-1"), (25, "-1")]
    elapsed = [float(t) for _, _, t in rows]
    assert elapsed == sorted(elapsed)
    assert [h.elapsed_seconds for h in r.history] == pytest.approx(elapsed, rel=1e-5)
    assert r.total_seconds >= r.history[-1].elapsed_seconds
    capfd.readouterr()


def test_same_seed_repeats_and_another_seed_differs(tmp_path, capfd):
    def run(name, seed):
        r = tc.td_train_multi(n_games=6, n_hidden_contact=3, n_hidden_crashed=3, n_hidden_race=3, seed=seed,
                              benchmark_interval=2, models_dir=str(tmp_path), model_name=name,
                              contact_benchmark=varied_set())
        files = [(tmp_path / f"{name}_{k}.weights").read_bytes() for k in ("contact", "crashed", "race")]
        return files, [(h.game_number, h.contact_score) for h in r.history]

    a, b, c = run("a", 3), run("b", 3), run("c", 4)
    assert a == b
    assert a[0] != c[0]
    assert all(score >= 0 for _, score in a[1])
    capfd.readouterr()


def test_resuming_from_the_fresh_file_continues_exactly(tmp_path, capfd):
    d = str(tmp_path)
    tc.td_train(n_games=0, n_hidden=5, models_dir=d, model_name="start")
    tc.td_train(n_games=8, n_hidden=5, models_dir=d, model_name="plain")
    tc.td_train(n_games=8, n_hidden=5, models_dir=d, model_name="resumed", resume_from=str(tmp_path / "start.weights"))
    assert (tmp_path / "plain.weights").read_bytes() == (tmp_path / "resumed.weights").read_bytes()
    # Resuming the trained file goes on from its weights, not from the seed's.
    tc.td_train(n_games=8, n_hidden=5, models_dir=d, model_name="more", resume_from=str(tmp_path / "plain.weights"))
    assert (tmp_path / "more.weights").read_bytes() not in (
        (tmp_path / "plain.weights").read_bytes(), (tmp_path / "start.weights").read_bytes())
    with pytest.raises(RuntimeError) as info:
        tc.td_train(n_games=3, models_dir=d, model_name="x", resume_from=str(tmp_path / "missing.weights"))
    assert_error(info, f"Failed to load weights: {tmp_path / 'missing.weights'}", ["no such file"])
    assert not (tmp_path / "x.weights").exists()
    capfd.readouterr()


# Where each regime of several networks takes its first network's resume file.
FIRST_RESUME = {"td_train_multi": "resume_contact", "td_train_gameplan": "resume_purerace",
                "td_train_gameplan_pair": "resume_paths"}


@pytest.mark.parametrize("name", FIRST_RESUME)
def test_a_set_resumed_from_a_pipe_reads_the_pipe_once(name, tmp_path, capfd):
    # A pipe gives its bytes once, and no checkpoint's switch replaces one:
    # a set whose first resume file is a pipe a thread writes once resumes
    # as from a regular file (read again to check the set was one
    # checkpoint's, it waited for a second writer, or failed to load).
    kwargs, files = REGIMES[name]
    d = str(tmp_path)
    getattr(tc, name)(n_games=2, models_dir=d, **kwargs)
    source, fifo = tmp_path / files[0][0], tmp_path / "first.fifo"
    data = source.read_bytes()
    os.mkfifo(fifo)
    done = threading.Event()

    def writer():
        with open(fifo, "wb") as f:
            f.write(data)
        # A second reader would wait for ever: this writer gives it nothing.
        if not done.wait(10):
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))

    def resumed(model, path):
        args = dict(kwargs, model_name=model, **{FIRST_RESUME[name]: [str(path)] if "paths" in FIRST_RESUME[name]
                                                  else str(path)})
        getattr(tc, name)(n_games=0, models_dir=d, **args)
        return (tmp_path / (model + files[0][0][1:])).read_bytes()

    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    try:
        assert resumed("piped", fifo) == resumed("plain", source) == data
    finally:
        done.set()
        thread.join(15)
    capfd.readouterr()


def test_pair_lists_padding_sharing_and_benchmarks(tmp_path, capfd):
    d = str(tmp_path)
    tc.td_train_gameplan_pair(n_games=0, hidden_sizes=SMALL_PAIRS, seed=500, models_dir=d, model_name="src")
    scenarios = varied_set()
    # Three resume paths fill indexes 0..2; index 7 shares att_att's network;
    # a set only at index 1 decides the contact average.
    resume = [str(tmp_path / f"src_{p}.weights") for p in PAIRS[:3]]
    cmap = list(range(17))
    cmap[7] = 6
    r = tc.td_train_gameplan_pair(n_games=4, hidden_sizes=SMALL_PAIRS, benchmark_interval=2, models_dir=d,
                                  model_name="dst", resume_paths=resume, benchmarks=[None, scenarios],
                                  canonical_map=cmap)
    out = capfd.readouterr().out
    assert "    att_prim -> att_att\n" in out
    for p in PAIRS[:3]:
        assert f"  Resumed {p} from: {tmp_path / ('src_' + p + '.weights')}\n" in out
    assert "Resumed race_prim" not in out
    assert not (tmp_path / "dst_att_prim.weights").exists()
    # The final contact average is the score of the final networks on the set.
    paths = [str(tmp_path / f"dst_{PAIRS[cmap[i]]}.weights") for i in range(17)]
    final = tc.score_benchmarks_pair(scenarios, paths, SMALL_PAIRS, n_threads=1).score()
    assert r.history[-1].contact_score == pytest.approx(final, rel=1e-12)
    assert "  race=" in out and "  att=" not in out

    # Entries past the 17th are ignored, whatever they hold.
    tc.td_train_gameplan_pair(n_games=0, hidden_sizes=SMALL_PAIRS, models_dir=d, model_name="long",
                              resume_paths=[""] * 17 + ["no such file"] * 3, benchmarks=[None] * 17 + [42, "x"])
    capfd.readouterr()


def test_none_and_an_empty_set_mean_no_benchmark(tmp_path, capfd):
    for name, scenarios in (("none", None), ("empty", tc.ScenarioSet())):
        r = tc.td_train(n_games=2, n_hidden=3, benchmark_interval=1, models_dir=str(tmp_path), model_name=name,
                        scenarios=scenarios)
        assert {h.contact_score for h in r.history} == {-1.0}
    capfd.readouterr()


# --- result objects ---------------------------------------------------------


def test_result_objects(tmp_path, capfd):
    r = tc.td_train(n_games=3, n_hidden=3, benchmark_interval=1, models_dir=str(tmp_path))
    capfd.readouterr()
    first, second = r.history, r.history
    assert first is not second
    assert [(h.game_number, h.contact_score, h.elapsed_seconds) for h in first] == [
        (h.game_number, h.contact_score, h.elapsed_seconds) for h in second]
    entry = first[2]
    del r, first, second
    assert entry.game_number == 2  # the entry keeps its result alive
    for obj, attr in ((entry, "game_number"), (entry, "contact_score"), (entry, "elapsed_seconds")):
        with pytest.raises(AttributeError):
            setattr(obj, attr, 1)
    for cls in (tc.TDTrainResult, tc.TrainingHistoryEntry):
        with pytest.raises(TypeError):
            cls()
    assert tc.td_train_multi.__doc__.rstrip().endswith(
        "Run multi-network TD(0) self-play training (contact+crashed 214-input, race 196-input)")


# --- checks before training -------------------------------------------------


BASE = {
    "td_train": dict(n_hidden=2),
    "td_train_multi": dict(n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2),
    "td_train_gameplan": dict(n_hidden_purerace=2, n_hidden_racing=2, n_hidden_attacking=2, n_hidden_priming=2,
                              n_hidden_anchoring=2),
    "td_train_gameplan_pair": dict(hidden_sizes=[2] * 17),
    "td_train_tirvo": dict(n_hidden=2, start_board=START, bench_boards=[], bench_targets=[]),
}

PAIR_MAP = list(range(17))


def with_map(i, v):
    m = list(PAIR_MAP)
    m[i] = v
    return m


REFUSED = [
    (name, dict(benchmark_interval=0), ValueError, "benchmark_interval must be at least 1, got 0")
    for name in BASE
] + [
    ("td_train", dict(models_dir="{tmp}/missing"), ValueError, "models_dir is not an existing directory"),
    ("td_train_gameplan", dict(n_hidden_priming=0), ValueError, "n_hidden_priming must be at least 1"),
    ("td_train_gameplan_pair", dict(hidden_sizes=[2] * 16, canonical_map=[0] * 5, benchmarks=[1]), RuntimeError,
     "^hidden_sizes must have 17 elements$"),
    ("td_train_gameplan_pair", dict(canonical_map=[0] * 5), RuntimeError, "^canonical_map must have 17 elements$"),
    ("td_train_gameplan_pair", dict(benchmarks=[None, "scenarios"]), RuntimeError, "Unable to cast"),
    ("td_train_gameplan_pair", dict(benchmarks=(None,)), TypeError, "incompatible function arguments"),
    ("td_train_gameplan_pair", dict(canonical_map=with_map(0, 3)), ValueError, "canonical_map entry 0 must be 0"),
    ("td_train_gameplan_pair", dict(canonical_map=with_map(5, 9)), ValueError,
     "canonical_map entry 5 must be between 1 and 5, got 9"),
    ("td_train_gameplan_pair", dict(canonical_map=with_map(4, 0)), ValueError, "canonical_map entry 4"),
    ("td_train_gameplan_pair", dict(canonical_map=with_map(16, 40)), ValueError, "canonical_map entry 16"),
    ("td_train", dict(seed=-1), TypeError, "incompatible function arguments"),
    ("td_train", dict(scenarios=[1]), TypeError, "incompatible function arguments"),
    ("td_train_tirvo", dict(bench_boards=[START] * 2, bench_targets=[0.0] * 3), RuntimeError,
     "^td_train_tirvo: bench_boards and bench_targets size mismatch$"),
    ("td_train_tirvo", dict(start_board=make_board({6: 16})), ValueError, "start_board has more than 15 checkers"),
    ("td_train_tirvo", dict(start_board=make_board({6: 5}, {19: 5}, opp_bar=-1)), ValueError,
     "start_board has a negative bar count"),
    ("td_train_tirvo", dict(bench_boards=[START, make_board({6: 5}, {19: 16})], bench_targets=[0.0, 0.0]), ValueError,
     "bench board 1 has more than 15 checkers"),
    ("td_train_tirvo", dict(bench_boards=[START] * 2, bench_targets=[0.0, float("nan")]), ValueError,
     "bench target 1 must be a finite number"),
    ("td_train", dict(alpha=float("nan")), ValueError, "alpha must be a finite number"),
    ("td_train_gameplan_pair", dict(alpha=float("inf")), ValueError, "alpha must be a finite number"),
    ("td_train_multi", dict(eps=float("-inf")), ValueError, "eps must be a finite number"),
] + [
    (name, {arg: value}, ValueError, f"^{arg} must not contain a NUL character$")
    for name, arg, value in [
        ("td_train", "models_dir", "{tmp}\0x"), ("td_train", "model_name", "a\0b"), ("td_train", "resume_from", "a\0"),
        ("td_train_multi", "resume_crashed", "\0"), ("td_train_gameplan", "resume_anchoring", "x\0y"),
        ("td_train_gameplan_pair", "model_name", "m\0"), ("td_train_tirvo", "resume_from", "r\0"),
    ]
] + [("td_train_gameplan_pair", dict(resume_paths=["", "p\0"]), ValueError,
      "^resume_paths must not contain a NUL character$")]


@pytest.mark.parametrize("name,kwargs,error,message", REFUSED)
def test_refused_before_training(name, kwargs, error, message, tmp_path, capfd):
    args = dict(BASE[name], n_games=5, models_dir=str(tmp_path))
    args.update({k: v.format(tmp=tmp_path) if isinstance(v, str) else v for k, v in kwargs.items()})
    with pytest.raises(error, match=message):
        getattr(tc, name)(**args)
    assert listing(tmp_path) == []
    assert capfd.readouterr().out == ""


# A file each regime writes at every checkpoint, made a directory first.
TAKEN = {
    "td_train": "run.weights",
    "td_train_multi": "run_crashed.weights",
    "td_train_gameplan": "run_priming.weights",
    "td_train_gameplan_pair": "run.history.csv",
    "td_train_tirvo": "run.weights",
}


@pytest.mark.parametrize("name", REGIMES)
def test_a_checkpoint_file_no_save_could_write_is_refused_before_training(name, tmp_path, capfd):
    # A failed checkpoint save is skipped, so the run would train for
    # nothing: a path that names a directory, or lies in a directory that
    # does not exist, is refused before the first game (after the banner of
    # a regime that prints one).
    (tmp_path / TAKEN[name]).mkdir()
    kind = "history" if TAKEN[name].endswith(".csv") else "weights"
    for model_name, refused, note in [
        ("run", tmp_path / TAKEN[name], "it is a directory"),
        ("missing/run", tmp_path / "missing" / "run", f"its directory {tmp_path / 'missing'} does not exist"),
    ]:
        args = dict(BASE[name], n_games=50, benchmark_interval=10, models_dir=str(tmp_path), model_name=model_name)
        with pytest.raises(RuntimeError) as info:
            getattr(tc, name)(**args)
        if model_name == "run":
            assert str(info.value) == f"Failed to save {kind}: {refused}"
        else:
            assert str(info.value).startswith(f"Failed to save weights: {refused}")
        assert info.value.__notes__ == [note]
        assert progress_lines(capfd.readouterr().out) == []
    assert listing(tmp_path) == [TAKEN[name]]


# A weights file of each regime (a best file for the fixed-start regime,
# which writes one with a bench), and the first one each regime saves.
KEPT = {
    "td_train": ("run.weights", "run.weights"),
    "td_train_multi": ("run_crashed.weights", "run_contact.weights"),
    "td_train_gameplan": ("run_priming.weights", "run_purerace.weights"),
    "td_train_gameplan_pair": ("run_race_att.weights", "run_purerace.weights"),
    "td_train_tirvo": ("run.weights.best", "run.weights"),
}
WITH_BENCH = dict(bench_boards=[START], bench_targets=[0.0])


@pytest.mark.parametrize("kind", ["a link to /dev/full", "a pipe no one reads"])
@pytest.mark.parametrize("name", REGIMES)
def test_a_weights_file_that_cannot_keep_a_network_is_refused_before_training(name, kind, tmp_path, capfd):
    # Every save there would fail (or keep nothing), so a run would end with
    # its networks nowhere: it is refused before the first game, after the
    # banner of a regime that prints one.
    file = tmp_path / KEPT[name][0]
    if kind == "a pipe no one reads":
        os.mkfifo(file)
    else:
        os.symlink("/dev/full", file)
    args = dict(BASE[name], n_games=50, benchmark_interval=10, models_dir=str(tmp_path), model_name="run")
    if name == "td_train_tirvo":
        args.update(WITH_BENCH)
    with pytest.raises(RuntimeError) as info:
        getattr(tc, name)(**args)
    assert_error(info, f"Failed to save weights: {file}",
                 ["it is a pipe" if kind == "a pipe no one reads" else "it is a character device"])
    assert progress_lines(capfd.readouterr().out) == []
    assert listing(tmp_path) == [file.name]


# The best-weights file of each regime that writes one (given what it needs
# to), and the longest model name whose weights files all fit a file name
# of 255 characters: its first best file's name is longer (260 and 259).
BEST = {
    "td_train_tirvo": ("run.weights.best", 247, WITH_BENCH),
    "td_train_gameplan": ("run_purerace.weights.best", 237, dict(attacking_benchmark=varied_set(n=10))),
    "td_train_gameplan_pair": ("run_purerace.weights.best", 237, {}),
}
NEVER_SAVED = ["a weights name of 300 characters", "a best-weights name too long for its directory",
               "a new name in a directory that refuses new files"] + list(links_nowhere("d"))


@pytest.mark.parametrize("case", NEVER_SAVED)
def test_a_file_no_save_could_write_is_refused_before_the_first_game(case, tmp_path, capfd):
    # Each is tried as the save will meet it, before any game: the run would
    # otherwise raise at its first save of that file (a best file only at
    # the first improvement, after every game before it).
    for name in REGIMES:
        if case.startswith("a best-weights") and name not in BEST:
            continue
        d = tmp_path / name
        d.mkdir()
        args = dict(BASE[name], n_games=50, benchmark_interval=10, models_dir=str(d), model_name="run")
        if name in BEST:
            args.update(BEST[name][2])
        first = KEPT[name][1]
        if case.startswith(("a weights name", "a best-weights")):
            file, length = (first, 300) if case.startswith("a weights name") else BEST[name][:2]
            args["model_name"] = "w" * length
            refused = d / file.replace("run", "w" * length)
            note = "it cannot be looked up: " + os.strerror(errno.ENAMETOOLONG)
        elif case.startswith("a new name"):
            args["models_dir"] = "/sys/kernel"
            refused = Path("/sys/kernel") / first
            note = "a new file cannot be created in /sys/kernel: " + os.strerror(errno.EACCES)
        else:
            target, note = links_nowhere(d)[case]
            refused = d / first
            make_link(refused, target)
        made = listing(d)
        with pytest.raises(RuntimeError) as info:
            getattr(tc, name)(**args)
        assert_error(info, f"Failed to save weights: {refused}", [note])
        assert progress_lines(capfd.readouterr().out) == [], name
        assert listing(d) == made, name


# Run as an ordinary user (root first becomes one), for whom a directory
# without write permission refuses new files: each regime's files of a
# first run, then the directory closed, then the same run again. A save
# there could only write the files in place, where the first write that
# failed part-way would destroy the checkpoint: refused before the first
# game, every file as the first run left it.
CLOSED_DIRECTORY = r"""
import os, shutil, sys, tempfile
import tamrel_core as tc
sys.path.insert(0, sys.argv[1])
from test_td_training import BASE, WITH_BENCH

if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
for name in BASE:
    d = tempfile.mkdtemp()
    args = dict(BASE[name], n_games=4, benchmark_interval=2, models_dir=d, model_name="run")
    if name == "td_train_tirvo":
        args.update(WITH_BENCH)
    getattr(tc, name)(**args)
    files = {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)}
    os.chmod(d, 0o555)
    try:
        getattr(tc, name)(**args)
        print("==", name, "returned", flush=True)
    except RuntimeError as e:
        print("==", name, e, getattr(e, "__notes__", []), flush=True)
    os.chmod(d, 0o755)
    print("==", name, "kept" if files == {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)}
          else "changed", flush=True)
    shutil.rmtree(d)
"""


def run_program(program, *args):
    """What a program printed, run in a fresh interpreter that finds this
    file's helpers (its first argument is their directory)."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), HERE])))
    done = subprocess.run([sys.executable, "-c", program, HERE, *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def said_of_each_regime(out):
    """The lines "== <regime> <what>" a program printed, by regime."""
    said = {}
    for line in out.splitlines():
        if line.startswith("== "):
            name, what = line[3:].split(" ", 1)
            said.setdefault(name, []).append(what)
    return said


@pytest.mark.process
def test_a_file_in_a_directory_that_refuses_new_files_is_refused_before_the_first_game():
    refusals = said_of_each_regime(run_program(CLOSED_DIRECTORY))
    for name in BASE:
        (refusal, kept), = [refusals[name]]
        m = re.fullmatch(r"Failed to save weights: (/\S+)/" + re.escape(KEPT[name][1]) + r" \['(.*)'\]", refusal)
        assert m, (name, refusal)
        assert m[2] == f"its directory {m[1]} refuses new files, so a failed save would destroy the last checkpoint"
        assert kept == "kept", name


# Every regime in turn, in a process whose files cannot grow beyond 1000
# bytes: a history file fits, no weights file does. Each run is introduced
# by a line of its own; its progress lines follow, then what it raised.
FULL_DISK = r"""
import os, resource, signal, sys
import tamrel_core as tc
sys.path.insert(0, sys.argv[1])
from random_play import START
from test_td_training import BASE, WITH_BENCH

signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1000, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
for name in BASE:
    models = os.path.join(sys.argv[2], name)
    os.mkdir(models)
    args = dict(BASE[name], n_games=20, benchmark_interval=5, models_dir=models, model_name="run")
    if name == "td_train_tirvo":
        args.update(WITH_BENCH)
    print("==", name, flush=True)
    try:
        getattr(tc, name)(**args)
        print("-> returned", flush=True)
    except RuntimeError as e:
        print("->", e, getattr(e, "__notes__", []), flush=True)
"""


def test_a_weights_save_that_fails_ends_the_run_with_its_error(tmp_path):
    # The files pass the checks made before the first game; the first save
    # fails, and the run ends there (after the line of its checkpoint)
    # instead of training on with nothing saved, saying why.
    runs = {}
    for line in run_program(FULL_DISK, tmp_path).splitlines():
        if line.startswith("== "):
            name = line[3:]
            runs[name] = []
        elif line.startswith("Game ") or line.startswith("-> "):
            runs[name].append(line)
    for name in BASE:
        first = tmp_path / name / KEPT[name][1]
        assert [line.split()[:2] for line in runs[name][:-1]] == [["Game", "0"]], runs[name]
        assert runs[name][-1] == f"-> Failed to save weights: {first} {[os.strerror(errno.EFBIG)]}", name
        assert not first.exists()


# The regimes of several networks, each with one network too large for a
# file-size limit of 8000 bytes (the others fit, and come first), and the
# file of that network.
SETS = {
    "td_train_multi": (dict(n_hidden_contact=4, n_hidden_crashed=4, n_hidden_race=30), "run_race.weights"),
    "td_train_gameplan": (dict(n_hidden_purerace=4, n_hidden_racing=4, n_hidden_attacking=30, n_hidden_priming=4,
                               n_hidden_anchoring=4), "run_attacking.weights"),
    "td_train_gameplan_pair": (dict(hidden_sizes=[4] * 5 + [30] + [4] * 11), f"run_{PAIRS[5]}.weights"),
}

# A first run of each regime (the pair regime writes best files too), then
# the same run with another seed under the limit: its first checkpoint's
# networks are written until the large one fails. Then the names of the
# files that differ from the first run's.
FILLED_DISK = r"""
import os, resource, signal, sys
import tamrel_core as tc
sys.path.insert(0, sys.argv[1])
from test_td_training import SETS


def files(d):
    return {f: open(os.path.join(d, f), "rb").read() for f in os.listdir(d)}


signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
unlimited = resource.getrlimit(resource.RLIMIT_FSIZE)
for name, (sizes, _) in SETS.items():
    models = os.path.join(sys.argv[2], name)
    os.mkdir(models)
    args = dict(sizes, n_games=2, benchmark_interval=1, models_dir=models, model_name="run")
    getattr(tc, name)(seed=1, **args)
    first = files(models)
    resource.setrlimit(resource.RLIMIT_FSIZE, (8000, unlimited[1]))
    try:
        getattr(tc, name)(seed=2, **args)
        print("==", name, "returned", flush=True)
    except RuntimeError as e:
        print("==", name, e, getattr(e, "__notes__", []), flush=True)
    resource.setrlimit(resource.RLIMIT_FSIZE, unlimited)
    now = files(models)
    print("==", name, "changed:", sorted(f for f in first.keys() | now.keys() if first.get(f) != now.get(f)),
          flush=True)
"""


def test_a_checkpoint_of_several_networks_is_saved_whole_or_not_at_all(tmp_path):
    # The failed checkpoint replaces none of the networks it wrote before
    # the large one: every file is the first run's, history included, so
    # that a resume never mixes networks of two checkpoints.
    said = said_of_each_regime(run_program(FILLED_DISK, tmp_path))
    for name, (_, large) in SETS.items():
        assert said[name] == [f"Failed to save weights: {tmp_path / name / large} {[os.strerror(errno.EFBIG)]}",
                              "changed: []"], name


# Each regime's resume keyword, given one path, with the sizes of the network
# it resumes (BASE's) and the message of a resume file that does not load.
RESUMED = {
    "td_train": (lambda p: dict(resume_from=p), (2, 196), "Failed to load weights: "),
    "td_train_multi": (lambda p: dict(resume_race=p), (2, 196), "Failed to load race weights: "),
    "td_train_gameplan": (lambda p: dict(resume_priming=p), (2, 244), "Failed to load priming weights: "),
    "td_train_gameplan_pair": (lambda p: dict(resume_paths=["", "", p]), (2, 244),
                               "Failed to load race_att weights: "),
    "td_train_tirvo": (lambda p: dict(resume_from=p), (2, 244), "Failed to load weights: "),
}


@pytest.mark.parametrize("name", REGIMES)
def test_resume_files_load_before_the_checkpoint_files_are_checked(name, tmp_path, capfd):
    # A resume file that does not load is what a run reports, also when no
    # save could write its checkpoint files; once its resume files load,
    # those files are refused before the first game.
    resume, (n_hidden, n_inputs), load_error = RESUMED[name]
    start = str(tmp_path / "start.weights")
    args = dict(BASE[name], n_games=50, benchmark_interval=10, models_dir=str(tmp_path), model_name="missing/run")
    with pytest.raises(RuntimeError) as info:
        getattr(tc, name)(**args, **resume(start))
    assert_error(info, load_error + start, ["no such file"])
    assert tc.NeuralNetwork(n_hidden, n_inputs).save_weights(start)
    with pytest.raises(RuntimeError) as info:
        getattr(tc, name)(**args, **resume(start))
    assert str(info.value).startswith(f"Failed to save weights: {tmp_path / 'missing' / 'run'}")
    assert info.value.__notes__ == [f"its directory {tmp_path / 'missing'} does not exist"]
    assert progress_lines(capfd.readouterr().out) == []
    assert listing(tmp_path) == ["start.weights"]


@pytest.mark.parametrize("kwargs, length", [
    # Before the mismatch of the benchmark lists.
    (dict(start_board=START[:25], bench_boards=[START] * 2, bench_targets=[0.0] * 3), 25),
    (dict(bench_boards=[START, START[:3]], bench_targets=[0.0] * 2), 3),
], ids=["start board", "benchmark board"])
def test_a_board_of_another_length_is_refused_before_training(kwargs, length, tmp_path, capfd):
    args = dict(BASE["td_train_tirvo"], n_games=5, models_dir=str(tmp_path))
    args.update(kwargs)
    with pytest.raises(RuntimeError) as info:
        tc.td_train_tirvo(**args)
    assert_board_length_error(info, length)
    assert listing(tmp_path) == []
    assert capfd.readouterr().out == ""


def test_an_empty_models_dir_is_the_current_directory(tmp_path, monkeypatch, capfd):
    monkeypatch.chdir(tmp_path)
    tc.td_train(n_games=0, n_hidden=2, models_dir="", model_name="here")
    assert listing(tmp_path) == ["here.history.csv", "here.weights"]
    capfd.readouterr()


def test_a_game_that_cannot_end_raises(tmp_path, capfd):
    stuck = make_board({p: 2 for p in range(1, 7)}, {p: 2 for p in range(19, 25)}, bar=1, opp_bar=1)
    with pytest.raises(RuntimeError, match="did not end within 10000 moves"):
        tc.td_train_tirvo(n_games=2, n_hidden=2, models_dir=str(tmp_path), start_board=stuck, bench_boards=[],
                          bench_targets=[])
    capfd.readouterr()


# --- the interpreter lock and scenario sets ---------------------------------


@pytest.mark.parametrize("name", ["td_train", "td_train_multi", "td_train_gameplan", "td_train_gameplan_pair",
                                  "td_train_tirvo"])
def test_lock_kept_by_td_train_only(name, tmp_path, capfd):
    games = {"td_train": 800, "td_train_multi": 40, "td_train_tirvo": 40}.get(name, 200)
    ticks, seconds = ticks_during(lambda: getattr(tc, name)(n_games=games, models_dir=str(tmp_path),
                                                            **BASE[name]))
    capfd.readouterr()
    assert seconds > 0.1, "the run was too short to tell"
    if name == "td_train":
        assert ticks == []
    else:
        assert len(ticks) > 5


def test_a_set_being_trained_on_refuses_changes(tmp_path, capfd):
    s = varied_set()
    done = threading.Event()

    def train():
        tc.td_train_multi(n_games=60, models_dir=str(tmp_path), contact_benchmark=s, **BASE["td_train_multi"])
        done.set()

    t = threading.Thread(target=train)
    t.start()
    refused = False
    while not done.is_set() and not refused:
        try:
            s.add(START, 3, 1, [START], [0.0])
        except RuntimeError as e:
            refused = "cannot be changed while" in str(e)
        time.sleep(0.002)
    t.join()
    capfd.readouterr()
    assert refused
    s.add(START, 3, 1, [START], [0.0])  # open again once the run is over


# --- printed lines in a fresh process ---------------------------------------


SCRIPT = r"""
import sys
import tamrel_core as tc
d = sys.argv[1]
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
free = tc.ScenarioSet()
free.add(START, 3, 1, [tc.flip_board(tc.possible_moves(START, 3, 1)[0])], [0.0])
tc.td_train(n_games=5, n_hidden=3, benchmark_interval=2, models_dir=d)
tc.td_train_multi(n_games=2, alpha=0.05, n_hidden_contact=2, n_hidden_crashed=3, n_hidden_race=4,
                  benchmark_interval=2, models_dir=d)
tc.td_train_gameplan(n_games=4, n_hidden_purerace=2, n_hidden_racing=2, n_hidden_attacking=2, n_hidden_priming=2,
                     n_hidden_anchoring=2, seed=7, benchmark_interval=2, models_dir=d, attacking_benchmark=free)
tc.td_train_gameplan_pair(n_games=2, hidden_sizes=[2] * 17, alpha=0.25, benchmark_interval=1, models_dir=d,
                          canonical_map=[0, 1, 2, 3, 4, 5, 6, 6] + list(range(8, 17)), benchmarks=[free])
won = [0] * 26
won[20] = -10
tc.td_train_tirvo(n_games=2, n_hidden=2, benchmark_interval=1, models_dir=d, start_board=START,
                  bench_boards=[won], bench_targets=[1.0], resume_from=d + "/td_tirvo.weights"
                  if len(sys.argv) > 2 else "")
tc.td_train(n_games=0, n_hidden=3, models_dir=d)
"""

T = r"  time=\d+\.\ds"
OUT = r"  out: s=\d+\.\d% g=\d+\.\d% b=\d+\.\d%"

EXPECTED = [
    r"Game      0  contact=-1\.00" + T,
    r"Game      2  contact=-1\.00" + OUT + T,
    r"Game      4  contact=-1\.00" + OUT + T,
    r"Game      5  contact=-1\.00" + OUT + T + r"  \(final\)",
    "=== Multi-Network TD Training ===",
    "  Contact: 2 hidden, 244 inputs",
    "  Crashed: 3 hidden, 244 inputs",
    "  Race:    4 hidden, 196 inputs",
    r"  Alpha:   0\.05",
    "  Games:   2",
    "  Seed:    42",
    "",
    r"Game      0  contact=-1\.00  upd%: c=0 x=0 r=0" + T,
    r"Game      2  contact=-1\.00  upd%: c=\d+ x=\d+ r=\d+" + OUT + T + r"  \(final\)",
    r"=== Game Plan TD Training \(5-NN\) ===",
    "  PureRace:  2 hidden, 196 inputs",
    "  Racing:    2 hidden, 244 inputs",
    "  Attacking: 2 hidden, 244 inputs",
    "  Priming:   2 hidden, 244 inputs",
    "  Anchoring: 2 hidden, 244 inputs",
    r"  Alpha:     0\.1",
    "  Games:     4",
    "  Seed:      7",
    "",
    r"Game       0  pr=-1\.00  atk=0\.00  prm=-1\.00  anc=-1\.00  race=-1\.00  upd%: pr=0 r=0 a=0 p=0 n=0" + T,
    r"Game       2  pr=-1\.00  atk=0\.00  prm=-1\.00  anc=-1\.00  race=-1\.00  upd%: pr=\d+ r=\d+ a=\d+ p=\d+ n=\d+"
    + OUT + T,
    r"  \*\* New best \(atk=0\.0\)",
    r"Game       4  pr=-1\.00  atk=0\.00 .*" + T + r"  \(final\)",
    r"=== Game Plan Pair TD Training \(17-NN\) ===",
] + [f"  {p:<12}: 2 hidden, {196 if i == 0 else 244} inputs" for i, p in enumerate(PAIRS)] + [
    r"  Alpha:     0\.25",
    "  Games:     2",
    "  Seed:      42",
    "",
    "  NN sharing:",
    "    att_prim -> att_att",
    "",
    r"Game 0        pr=0\.00  upd%:" + T,
    r"Game 1        pr=0\.00  upd%:( (pu|ra|at|pr|an)=\d+)+" + OUT + T,
    r"  \*\* New best \(contact_avg=0\.0\)",
    r"Game 2        pr=0\.00  upd%:( (pu|ra|at|pr|an)=\d+)+" + OUT + T + r"  \(final\)",
    r"=== Vevezovuror TD Training \(single 244-input NN\) ===",
    "  Hidden:  2, 244 inputs",
    r"  Alpha:   0\.1",
    "  Games:   2",
    "  Seed:    42",
    "",
    r"Game       0  bg=\d+\.\d\d" + T,
    r"Game       1  bg=\d+\.\d\d" + OUT + T,
    r"  \*\* New best \(bg=\d+\.\d\d\)",
    r"Game       2  bg=\d+\.\d\d" + OUT + T + r"  \(final\)",
    r"Game      0  contact=-1\.00" + T + r"  \(final\)",
]


@pytest.mark.process
def test_printed_lines_of_a_fresh_process(tmp_path):
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], capture_output=True, text=True,
                         check=True, timeout=120)
    assert run.stderr == ""
    lines = run.stdout.split("\n")
    assert lines[-1] == ""
    lines = lines[:-1]
    assert len(lines) == len(EXPECTED), run.stdout
    for line, pattern in zip(lines, EXPECTED):
        assert re.fullmatch(pattern, line), (line, pattern)
    # A second best line of the fixed start could only show a lower score.
    scores = [float(m) for m in re.findall(r"New best \(bg=(\d+\.\d\d)\)", run.stdout)]
    assert scores == sorted(scores, reverse=True)


@pytest.mark.process
def test_the_resume_line_of_the_fixed_start_banner(tmp_path):
    subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path)], capture_output=True, check=True, timeout=120)
    run = subprocess.run([sys.executable, "-c", SCRIPT, str(tmp_path), "resume"], capture_output=True, text=True,
                         check=True, timeout=120)
    assert f"\n  Seed:    42\n  Resume:  {tmp_path}/td_tirvo.weights\n\nGame       0  bg=" in run.stdout


# --- strength ---------------------------------------------------------------


def test_a_short_run_beats_the_untrained_network_by_a_wide_margin(tmp_path, capfd):
    d = str(tmp_path)
    tc.td_train(n_games=3000, n_hidden=40, seed=3, benchmark_interval=3000, models_dir=d, model_name="short")
    tc.td_train(n_games=0, n_hidden=40, seed=3, models_dir=d, model_name="untrained")
    capfd.readouterr()

    def vs_pubeval(name):
        s = tc.play_games_nn_vs_pubeval(f"{d}/{name}.weights", n_hidden=40, n_games=2000, seed=9, n_threads=4)
        points = {1: s.p1_wins, 2: s.p1_gammons, 3: s.p1_backgammons, -1: s.p2_wins, -2: s.p2_gammons,
                  -3: s.p2_backgammons}
        mean = s.avg_ppg()
        var = sum(c * (v - mean) ** 2 for v, c in points.items()) / (s.n_games - 1)
        return mean, math.sqrt(var / s.n_games)

    (trained, se_t), (untrained, se_u) = vs_pubeval("short"), vs_pubeval("untrained")
    # Ten standard errors of the difference, and at least half a point.
    assert trained - untrained > max(0.5, 10 * math.hypot(se_t, se_u)), (trained, untrained)
