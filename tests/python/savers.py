"""Every function of the module that saves files for a caller (weights, best
weights, training histories, bearoff databases, extended weights), in one
table that each save test runs over, in its own process and in the children
it starts. A saver saves to a path (a str) the files files(path) names.
Beside it, the table of the functions that load a caller's file.

Each call is made ready as a partial of the module's own callable, so that
calling it adds no Python frame between the caller and the module: a program
that watches for a thread to be inside the call (call_watch) sees it."""
import errno
import os
from functools import partial
from typing import Callable, NamedTuple

import numpy as np

import tamrel_core as tc
from random_play import START

NAMES = ["save_weights", "BearoffDB.save", "create_extended_from_tesauro", "supervised_train", "td_train"]

B3 = np.array([START] * 3, np.int32)
T3 = np.full((3, 5), 0.5, np.float32)


class Saver(NamedTuple):
    call: Callable       # call(path): the module's call that saves to path, made ready (run it to save)
    files: Callable      # files(path): the files a save to `path` writes, the first the main one
    holds_new: Callable  # holds_new(file): the file holds what the save wrote
    failed: Callable     # failed(path, outcome): how a save whose main file could not be written answered
    keeps_lock: bool     # the interpreter lock stays held while it writes
    # What a save to the empty path does: "refused" (answers as failed),
    # "no file" (saves nothing: the run goes on), or "names files" (the path
    # only names a model, whose files it writes).
    empty_path: str
    # A trainer's files are checkpoints, rewritten again and again: a regular
    # file is replaced or not saved, never written in place (where a save
    # that fails part-way would destroy the last one).
    keeps_whole: bool = False

    def save(self, path):
        """Saves: what the call returned, or the RuntimeError it raised."""
        return outcome(self.call(path))


def ranked_plays():
    """Ranked checker plays of the opening rolls, so that a training run
    scores its networks and keeps the best one's file."""
    s = tc.ScenarioSet()
    for d1, d2 in ((3, 1), (6, 4), (5, 2)):
        moves = tc.possible_moves(START, d1, d2)
        s.add(START, d1, d2, [tc.flip_board(m) for m in moves], [0.01 * k for k in range(len(moves))])
    return s


def outcome(call):
    try:
        return call()
    except RuntimeError as e:
        return e


def said_failed_to_save(path, result):
    return isinstance(result, RuntimeError) and str(result).startswith("Failed to save")


def make(name, workdir, bearoff_db):
    """The saver called name; workdir: a directory for what it reads;
    bearoff_db: a database with tables, which BearoffDB.save writes."""
    if name == "save_weights":
        return Saver(lambda path: partial(tc.NeuralNetwork(120, 196).save_weights, path),
                     lambda path: [path], lambda f: tc.NeuralNetwork(120, 196).load_weights(f),
                     lambda path, result: result is False, False, "refused")
    if name == "BearoffDB.save":
        reference = os.path.join(workdir, "reference.db")
        assert bearoff_db.save(reference) is True
        with open(reference, "rb") as f:
            want = f.read()

        def holds_db(f):
            with open(f, "rb") as g:
                return g.read() == want

        return Saver(lambda path: partial(bearoff_db.save, path), lambda path: [path], holds_db,
                     lambda path, result: result is False, False, "refused")
    if name == "create_extended_from_tesauro":
        src = os.path.join(workdir, "w196")
        assert tc.NeuralNetwork(120, 196).save_weights(src)
        return Saver(lambda path: partial(tc.create_extended_from_tesauro, src, path, 120),
                     lambda path: [path], lambda f: tc.NeuralNetwork(120, 244).load_weights(f),
                     said_failed_to_save, False, "refused")
    if name == "supervised_train":
        plays = ranked_plays()
        # The weights of the last epoch and those of the best one.
        return Saver(lambda path: partial(tc.supervised_train, B3, T3, n_hidden=120, epochs=1, save_path=path,
                                          benchmark_scenarios=plays),
                     lambda path: [path, path + ".best"], lambda f: tc.NeuralNetwork(120, 196).load_weights(f),
                     said_failed_to_save, False, "no file", True)
    if name == "td_train":
        def holds_td(f):
            if f.endswith(".weights"):
                return tc.NeuralNetwork(2, 196).load_weights(f)
            with open(f) as g:
                return g.read().startswith("game,contact_score,elapsed_seconds\n")

        # The model's files are named from the path: the directory and the
        # model name. A run whose weights cannot be saved raises, as
        # supervised_train does.
        return Saver(lambda path: partial(tc.td_train, n_games=0, n_hidden=2, benchmark_interval=1,
                                          model_name=os.path.basename(path), models_dir=os.path.dirname(path)),
                     lambda path: [path + ".weights", path + ".history.csv"], holds_td, said_failed_to_save, True,
                     "names files", True)
    raise KeyError(name)


def links_nowhere(d):
    """Links a trainer's weights file might be, that no save could ever write
    through (the save tried before the run meets each as the save would): by
    kind, the link's target (None: the link names itself) and the reason the
    refusal gives. d: the directory the links are made in."""
    d = str(d)
    return {
        "a link that names itself": (None, "it cannot be looked up: " + os.strerror(errno.ELOOP)),
        "a link into a missing directory": (os.path.join(d, "missing", "w"),
                                            "its directory " + os.path.join(d, "missing") + " does not exist"),
        "a link into /proc": ("/proc/tamrel.weights", "a new file cannot be created in /proc: "
                              + os.strerror(errno.ENOENT)),
        # Closed to root too: the kernel makes no file there.
        "a link into a directory that refuses new files": ("/sys/kernel/tamrel.weights",
                                                           "a new file cannot be created in /sys/kernel: "
                                                           + os.strerror(errno.EACCES)),
    }


def make_link(path, target):
    """The link at path to target (None: to itself)."""
    os.symlink(os.path.basename(path) if target is None else target, path)


LOADERS = ["NeuralNetwork.load_weights", "BearoffDB.load", "NNStrategy", "create_multipy_nn", "GamePlanStrategy",
           "cube_decision_nply", "create_extended_from_tesauro", "supervised_train", "td_train"]


def loaded_hidden(name, n_hidden=None):
    """The hidden units of the network the loader called name reads:
    n_hidden when given, else 8 (3 for the game-plan calls)."""
    if n_hidden is not None:
        return n_hidden
    return 3 if name in ("GamePlanStrategy", "cube_decision_nply") else 8


def make_loader(name, workdir, n_hidden=None):
    """The loader called name: load(path), the module's call that reads the
    caller's file at path, made ready (run it to load). The file is a
    network's weights, of loaded_hidden(name, n_hidden) hidden units and 196
    inputs (the pure-race plan, for the game-plan calls), or a bearoff
    database for BearoffDB.load. workdir: a directory for the other files
    the call reads or writes, made here."""
    def network(file, n_hidden, n_inputs):
        path = os.path.join(workdir, file)
        assert tc.NeuralNetwork(n_hidden, n_inputs, 0.3, 1).save_weights(path)
        return path

    h = loaded_hidden(name, n_hidden)
    if name == "NeuralNetwork.load_weights":
        return lambda path: partial(tc.NeuralNetwork(h, 196).load_weights, path)
    if name == "BearoffDB.load":
        return lambda path: partial(tc.BearoffDB().load, path)
    if name == "NNStrategy":
        return lambda path: partial(tc.NNStrategy, path, h, 196)
    if name == "create_multipy_nn":
        return lambda path: partial(tc.create_multipy_nn, path, h, 196, n_plies=1)
    if name in ("GamePlanStrategy", "cube_decision_nply"):
        # The other four plans, after the pure-race one at path.
        plans = [network(f"plan{i}.weights", 3, 244) for i in range(1, 5)]
        if name == "GamePlanStrategy":
            return lambda path: partial(tc.GamePlanStrategy, path, *plans, h, 3, 3, 3, 3)
        return lambda path: partial(tc.cube_decision_nply, START, 1, tc.CubeOwner.CENTERED, 1, path, *plans,
                                    h, 3, 3, 3, 3)
    if name == "create_extended_from_tesauro":
        return lambda path: partial(tc.create_extended_from_tesauro, path, os.path.join(workdir, "extended.weights"), h)
    if name == "supervised_train":
        return lambda path: partial(tc.supervised_train, B3, T3, weights_path=path, n_hidden=h, epochs=0)
    if name == "td_train":
        # It keeps the interpreter lock for its run, but not while it reads.
        return lambda path: partial(tc.td_train, n_games=0, n_hidden=h, resume_from=path, models_dir=workdir,
                                    model_name="resumed")
    raise KeyError(name)


def loader_source(name, workdir, n_hidden=None):
    """A file, made in workdir, that the loader called name loads whole: the
    network make_loader describes, or a bearoff database."""
    if name == "BearoffDB.load":
        path = os.path.join(workdir, "bearoff.db")
        if not os.path.exists(path):
            db = tc.BearoffDB()
            db.generate()
            assert db.save(path)
        return path
    h = loaded_hidden(name, n_hidden)
    path = os.path.join(workdir, f"source{h}.weights")
    if not os.path.exists(path):
        assert tc.NeuralNetwork(h, 196, 0.3, 1).save_weights(path)
    return path
