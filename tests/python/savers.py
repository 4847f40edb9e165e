"""Every function of the module that saves files for a caller (weights, best
weights, training histories, bearoff databases, extended weights), in one
table that each save test runs over, in its own process and in the children
it starts. A saver saves to a path (a str) the files files(path) names."""
import os
from typing import Callable, NamedTuple

import numpy as np

import tamrel_core as tc
from random_play import START

NAMES = ["save_weights", "BearoffDB.save", "create_extended_from_tesauro", "supervised_train", "td_train"]

B3 = np.array([START] * 3, np.int32)
T3 = np.full((3, 5), 0.5, np.float32)


class Saver(NamedTuple):
    save: Callable       # save(path): saves; what the call returned, or the RuntimeError it raised
    files: Callable      # files(path): the files a save to `path` writes, the first the main one
    holds_new: Callable  # holds_new(file): the file holds what the save wrote
    failed: Callable     # failed(path, outcome): how a save whose main file could not be written answered
    keeps_lock: bool     # the interpreter lock stays held while it writes
    # What a save to the empty path does: "refused" (answers as failed),
    # "no file" (saves nothing: the run goes on), or "names files" (the path
    # only names a model, whose files it writes).
    empty_path: str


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
        return Saver(lambda path: outcome(lambda: tc.NeuralNetwork(120, 196).save_weights(path)),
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

        return Saver(lambda path: outcome(lambda: bearoff_db.save(path)), lambda path: [path], holds_db,
                     lambda path, result: result is False, False, "refused")
    if name == "create_extended_from_tesauro":
        src = os.path.join(workdir, "w196")
        assert tc.NeuralNetwork(120, 196).save_weights(src)
        return Saver(lambda path: outcome(lambda: tc.create_extended_from_tesauro(src, path, 120)),
                     lambda path: [path], lambda f: tc.NeuralNetwork(120, 244).load_weights(f),
                     said_failed_to_save, False, "refused")
    if name == "supervised_train":
        plays = ranked_plays()
        # The weights of the last epoch and those of the best one.
        return Saver(lambda path: outcome(lambda: tc.supervised_train(B3, T3, n_hidden=120, epochs=1, save_path=path,
                                                                      benchmark_scenarios=plays)),
                     lambda path: [path, path + ".best"], lambda f: tc.NeuralNetwork(120, 196).load_weights(f),
                     said_failed_to_save, False, "no file")
    if name == "td_train":
        def holds_td(f):
            if f.endswith(".weights"):
                return tc.NeuralNetwork(2, 196).load_weights(f)
            with open(f) as g:
                return g.read().startswith("game,contact_score,elapsed_seconds\n")

        def history_written(path, result):
            # A checkpoint that cannot be saved does not stop a run; its
            # history is written.
            with open(path + ".history.csv") as g:
                return not isinstance(result, Exception) and g.readline().startswith("game,")

        # The model's files are named from the path: the directory and the
        # model name.
        return Saver(lambda path: outcome(lambda: tc.td_train(n_games=0, n_hidden=2, benchmark_interval=1,
                                                              model_name=os.path.basename(path),
                                                              models_dir=os.path.dirname(path))),
                     lambda path: [path + ".weights", path + ".history.csv"], holds_td, history_written, True,
                     "names files")
    raise KeyError(name)
