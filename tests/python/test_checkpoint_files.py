"""A TD trainer's checkpoint is one set of files that switches in one step:
a process killed at any moment of a run with a checkpoint after every game
leaves, once the next start has settled what it left, every network (and
best network) of one checkpoint, a history that names it, and no temporary
file of the run. Before the first game the trainers look at what their
renames will meet (another user's file in a directory with the sticky bit,
an immutable or append-only file or directory, a file mounted on its own)
and refuse two files of one run that end at one file, with the reason in a
note and nothing written."""
import errno
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import tamrel_core as tc
from error_texts import assert_error

HERE = os.path.dirname(os.path.abspath(__file__))

PLANS = ["purerace", "racing", "attacking", "priming", "anchoring"]
PAIRS = list(tc.game_plan_pair_names())

# The trainers of several networks, with networks of two hidden units: their
# sizes and the endings of their weights files.
SETS = {
    "td_train_multi": (dict(n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2), ["contact", "crashed", "race"]),
    "td_train_gameplan": ({f"n_hidden_{p}": 2 for p in PLANS}, PLANS),
    "td_train_gameplan_pair": (dict(hidden_sizes=[2] * 17), PAIRS),
}
RESUME = {"td_train_multi": lambda paths: {f"resume_{n}": p for n, p in zip(SETS["td_train_multi"][1], paths)},
          "td_train_gameplan": lambda paths: {f"resume_{n}": p for n, p in zip(PLANS, paths)},
          "td_train_gameplan_pair": lambda paths: dict(resume_paths=paths)}


def train(name, models, n_games, model="run", interval=1, resume_from=None):
    """A run of trainer `name` into directory `models`, resumed from the
    weights files of model `resume_from` there when it is given."""
    kwargs, networks = SETS[name]
    extra = RESUME[name]([os.path.join(models, f"{resume_from}_{n}.weights") for n in networks]) if resume_from else {}
    # Seed 5: the games of these networks all end (a seed whose games
    # loop past the move cap would end a long run by itself).
    return getattr(tc, name)(n_games=n_games, benchmark_interval=interval, seed=5, models_dir=str(models),
                             model_name=model, **kwargs, **extra)


def contents(d):
    """Every file in directory d, by name: its bytes."""
    return {f: (d / f).read_bytes() for f in os.listdir(d)}


def weights_names(name, model="run"):
    return [f"{model}_{n}.weights" for n in SETS[name][1]]


def history_games(models, model="run"):
    lines = (Path(models) / f"{model}.history.csv").read_text().splitlines()[1:]
    return [int(line.split(",")[0]) for line in lines]


# --- a kill at a random moment ----------------------------------------------

KILLED = r"""
import sys
sys.path.insert(0, sys.argv[1])
import tamrel_core as tc
from test_checkpoint_files import train
train(sys.argv[2], sys.argv[3], 10**6)
"""

KILLS_PER_TRAINER = 8


class References:
    """The files a run of n games leaves, by trainer and n (a run with a
    checkpoint every game trains as one with checkpoints 0 and n only)."""

    def __init__(self, root):
        self.root, self.made = root, {}

    def files(self, name, n):
        if (name, n) not in self.made:
            d = self.root / f"ref_{name}_{n}"
            d.mkdir()
            train(name, d, n, interval=max(n, 1))
            self.made[name, n] = {f: data for f, data in contents(d).items() if ".weights" in f}
        return self.made[name, n]


def settled_and_one_checkpoint(name, d, refs):
    """What the next start leaves of a killed run in d: None when every
    network is one checkpoint's, the history names it and no temporary file
    is left; otherwise what is wrong."""
    # The next start: a run resumed from the killed run's networks.
    try:
        train(name, d, 0, model="next", resume_from="run")
        resumed = True
    except RuntimeError as e:
        # Only a run that switched no checkpoint leaves no network to resume.
        if not str(e).startswith("Failed to load") or getattr(e, "__notes__", None) != ["no such file"]:
            return f"the resumed run raised {e!r} {getattr(e, '__notes__', None)}"
        resumed = False
    files = sorted(os.listdir(d))
    left = [f for f in files if f.endswith(".tmp") or f.endswith(".switch")]
    if left:
        return f"left after the next start: {left}"
    run = [f for f in files if f.startswith("run")]
    if not resumed:
        return f"no network to resume, but {run}" if run else None
    games = history_games(d)
    if games != list(range(len(games))):
        return f"the history names checkpoints {games}"
    last = games[-1]
    ref, best = refs.files(name, last), refs.files(name, 1)
    for f in run:
        if f.endswith(".weights") and (d / f).read_bytes() != ref[f]:
            return f"{f} is not checkpoint {last}'s network (the history's last)"
        if f.endswith(".best") and (d / f).read_bytes() != best[f]:
            return f"{f} is not checkpoint 1's network"
    return None


@pytest.mark.process
@pytest.mark.parametrize("name", SETS)
def test_a_run_killed_at_any_moment_leaves_one_checkpoint_the_next_start_settles(name, tmp_path, capfd):
    # Each run makes a checkpoint after every game; it is killed at a random
    # moment (from its start, or once its first checkpoint is saved), and
    # the next start (a run resumed from its networks) settles what it
    # left. Then every network is the checkpoint the history names last,
    # and no temporary file of the run is left. A fresh run to the same
    # names starts cleanly after it.
    rng = random.Random(list(SETS).index(name))  # the same moments in every process
    refs = References(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [os.environ.get("PYTHONPATH"), HERE])))
    faults = []
    for k in range(KILLS_PER_TRAINER):
        d = tmp_path / f"run_{k}"
        d.mkdir()
        p = subprocess.Popen([sys.executable, "-c", KILLED, HERE, name, str(d)], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            if k % 4 == 0:
                time.sleep(rng.uniform(0.05, 0.4))
            else:
                deadline = time.monotonic() + 60
                while not (d / "run.history.csv").exists() and time.monotonic() < deadline and p.poll() is None:
                    time.sleep(0.001)
                time.sleep(rng.uniform(0, 0.06))
        finally:
            p.kill()
            err = p.communicate()[1]
        assert p.returncode == -9, err[-2000:]
        fault = settled_and_one_checkpoint(name, d, refs)
        if fault:
            faults.append(f"kill {k}: {fault}")
        train(name, d, 0)
        assert [f for f in os.listdir(d) if f.endswith(".tmp") or f.endswith(".switch")] == []
    capfd.readouterr()
    assert faults == []


# --- renames the system refuses ---------------------------------------------

def chattr(flags, path):
    """Sets file attributes (root only); False where the file system has none."""
    return subprocess.run(["chattr", flags, str(path)], capture_output=True).returncode == 0


needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="setting these needs root")


# Attributes under which a rename is refused, also to root: (the trainer,
# what is given the attribute (one of its files, or "." for the models
# directory), the attribute, the file the refusal names, the note).
REFUSING_ATTRIBUTES = {
    # td_train_multi would have replaced the contact network and then failed
    # at the crashed one, leaving networks of two checkpoints.
    "an immutable weights file": ("td_train_multi", "run_crashed.weights", "+i", "run_crashed.weights",
                                  "it is immutable, so a rename cannot replace it"),
    "an append-only weights file": ("td_train_multi", "run_crashed.weights", "+a", "run_crashed.weights",
                                    "it is append-only, so a rename cannot replace it"),
    # No entry of an append-only directory may be removed: a temporary file
    # made there could never be renamed over a network (nor removed).
    "an append-only directory": ("td_train_gameplan", ".", "+a", "run_purerace.weights",
                                 "its directory {models} is append-only, so no file in it can be replaced"),
}


@needs_root
@pytest.mark.parametrize("case", REFUSING_ATTRIBUTES)
def test_a_file_or_directory_a_rename_cannot_change_is_refused_before_the_first_game(case, tmp_path, capfd):
    name, target, attribute, refused, note = REFUSING_ATTRIBUTES[case]
    models = tmp_path / "models"
    models.mkdir()
    train(name, models, 2)
    target = models / target
    if shutil.which("chattr") is None or not chattr(attribute, target):
        pytest.skip("no chattr, or a file system without these attributes")
    try:
        before = contents(models)
        with pytest.raises(RuntimeError) as info:
            train(name, models, 2)
        assert_error(info, f"Failed to save weights: {models / refused}", [note.format(models=models)])
        assert contents(models) == before
    finally:
        chattr(attribute.replace("+", "-"), target)
    capfd.readouterr()


# The end of a program that runs td_train_multi into directory d: what
# the run said.
RUN_MULTI = r"""
try:
    tc.td_train_multi(n_games=2, n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2, models_dir=d,
                      model_name="run")
    print("returned")
except RuntimeError as e:
    print(e, e.__notes__)
"""

# Runs td_train_multi in a directory with the sticky bit that the program
# does not own: argv[2] says who runs it.
STICKY = r"""
import os, sys
import tamrel_core as tc
d = sys.argv[1]
if sys.argv[2] == "an ordinary user":
    os.setgid(65534)
    os.setuid(65534)
""" + RUN_MULTI


@needs_root
@pytest.mark.process
@pytest.mark.parametrize("saver", ["root, CAP_FOWNER dropped", "an ordinary user", "root, CAP_FOWNER kept"])
def test_another_users_file_in_a_sticky_directory_is_refused_unless_the_saver_may_replace_it(saver, request):
    # In a directory with the sticky bit (as /tmp), a file may be replaced
    # only by its owner, the directory's owner, or a holder of CAP_FOWNER:
    # here the crashed network is nobody's (root's for the ordinary user,
    # nobody) and the directory another account's.
    if saver.startswith("root, CAP_FOWNER dropped") and shutil.which("setpriv") is None:
        pytest.skip("no setpriv to drop a capability")
    # Outside pytest's own directories, which are closed to other users.
    d = Path(tempfile.mkdtemp(prefix="tamrel_sticky_"))
    request.addfinalizer(lambda: shutil.rmtree(d, ignore_errors=True))
    train("td_train_multi", d, 2)
    crashed = d / "run_crashed.weights"
    ordinary = saver == "an ordinary user"
    for f in os.listdir(d):  # the ordinary user's own, but the crashed network (root's)
        os.chmod(d / f, 0o644)
        if ordinary:
            os.chown(d / f, 65534, 65534)
    os.chown(crashed, 0 if ordinary else 65534, 0 if ordinary else 65534)
    os.chown(d, 1, 1)
    os.chmod(d, 0o1777)
    before = contents(d)
    command = [sys.executable, "-c", STICKY, str(d), saver]
    if saver == "root, CAP_FOWNER dropped":
        command = ["setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner"] + command
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    said = done.stdout.splitlines()[-1]
    if saver != "root, CAP_FOWNER kept":
        note = (f"it belongs to another user in {d}, a directory with the sticky bit, where only its owner may "
                f"replace it")
        assert said == f"Failed to save weights: {crashed} {[note]}"
        assert contents(d) == before
    else:
        assert said == "returned"
        assert os.stat(crashed).st_uid == 65534  # root kept the file its owner's


MOUNTED = r"""
import os, subprocess, sys
import tamrel_core as tc
d, source = sys.argv[1], sys.argv[2]
subprocess.run(["mount", "--bind", source, os.path.join(d, "run_race.weights")], check=True)
""" + RUN_MULTI


@needs_root
@pytest.mark.process
def test_a_weights_file_mounted_on_its_own_is_refused_before_the_first_game(tmp_path):
    # As a container is given a file: a rename over it fails (EBUSY).
    if shutil.which("unshare") is None or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
        pytest.skip("no mount namespace to mount a file in")
    train("td_train_multi", tmp_path, 2)
    source = tmp_path / "elsewhere.weights"
    shutil.copy(tmp_path / "run_race.weights", source)
    before = contents(tmp_path)
    done = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, "-c", MOUNTED, str(tmp_path),
                           str(source)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    race = tmp_path / "run_race.weights"
    assert done.stdout.splitlines()[-1] == \
        f"Failed to save weights: {race} ['it is a mount point, which a rename cannot replace']"
    assert contents(tmp_path) == before


# --- two files of one run at one file ----------------------------------------

LINKS = {
    # Which of a run's names is made a link to which other (by its ending),
    # and the regime.
    "a weights file linked to another": ("td_train_gameplan", "run_priming.weights", "run_attacking.weights"),
    "a best file linked to its weights file": ("td_train_gameplan_pair", "run_purerace.weights.best",
                                               "run_purerace.weights"),
    "the history linked to a weights file": ("td_train_multi", "run.history.csv", "run_race.weights"),
}


@pytest.mark.parametrize("how", ["symbolic", "hard"])
@pytest.mark.parametrize("case", LINKS)
def test_two_files_of_one_run_that_end_at_one_file_are_refused_before_the_first_game(case, how, tmp_path, capfd):
    # Every checkpoint would write one network over the other, and the run
    # would return with a network gone.
    name, link, target = LINKS[case]
    train(name, tmp_path, 2)
    (tmp_path / link).unlink()
    if how == "symbolic":
        os.symlink(target, tmp_path / link)
    else:
        os.link(tmp_path / target, tmp_path / link)
    before = contents(tmp_path)
    with pytest.raises(RuntimeError) as info:
        train(name, tmp_path, 2)
    kind = "history" if link.endswith(".csv") else "weights"
    # The later of the two names in the run's order is refused, the other named.
    assert_error(info, f"Failed to save {kind}: {tmp_path / link}", [f"it is the same file as {tmp_path / target}"])
    assert contents(tmp_path) == before
    capfd.readouterr()


def test_a_link_between_two_names_not_yet_taken_is_refused_too(tmp_path, capfd):
    # Two names that a rename would make one file: the same name in the
    # same directory, through a link to nothing.
    os.symlink("run_attacking.weights", tmp_path / "run_priming.weights")
    with pytest.raises(RuntimeError) as info:
        train("td_train_gameplan", tmp_path, 2)
    assert_error(info, f"Failed to save weights: {tmp_path / 'run_priming.weights'}",
                 [f"it is the same file as {tmp_path / 'run_attacking.weights'}"])
    assert os.listdir(tmp_path) == ["run_priming.weights"]
    capfd.readouterr()
