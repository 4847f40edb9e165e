#!/usr/bin/env python3
"""Adversarial calls over the whole public surface of tamrel_core.

Every public name of the module is found by enumeration (module functions,
classes with their constructors, methods, static methods and properties,
enums), its signatures are read from the docstrings the binding library
writes, and each is called with plausible arguments and then with one
argument at a time replaced by something hostile: None, huge and negative
integers, NaN and infinities, wrong lengths and types, empty and nested
lists, instances whose constructor never ran, enum values that are no
member, paths with a NUL character, corrupt weights and bearoff files.

The calls run in batches, each in a fresh Python process in its own
scratch directory, one call at a time under an alarm. The report lists:

  crash        the process died (a signal, or a sanitizer report)
  hang         one call ran past the time limit
  nonfinite    a NaN or infinite float came back (or showed when the
               object made by the call was probed) from finite inputs
  uninit       an instance whose constructor never ran was used without
               TypeError
  nul-path     a path with a NUL character was not refused with ValueError
  bad-member   an enum value that is no member was not refused with
               ValueError
  system-error SystemError, or the binding library's cast failure for a
               missing holder
  accepted     an input no game can have was analysed instead of refused
               with ValueError (a board with more than 15 checkers of a
               side, none at all, or a negative count on a bar, a match score that is neither money nor
               1..25 points, a cube value below 1, an efficiency override
               above 1, a NaN or infinite benchmark error or rollout
               equity), or a batch item without an owner did not fail as an
               argument that does not convert (TypeError)
  partial      a rollout cancelled and at once reset from another thread
               returned statistics of fewer trials than asked for
  refused      an input with a meaning of its own (a negative or NaN
               efficiency override) was refused
  save         a save touched a file it did not make (files planted at
               the names a temporary file might take), a reader saw a
               file that no save wrote whole while two writers saved to
               one path, a save failed because of the other, a saver
               killed while it wrote lost the last whole file, a save to
               a pipe no one reads hung or reported success, a ticking
               Python thread stalled while a save waited for a slow
               reader, a TD trainer whose weights file is a pipe (which
               keeps nothing of a checkpoint) did not refuse it before its
               first game with "Failed to save weights: <path>", or a save
               changed the owner, group or mode of the file it replaced
               (or, as root without CAP_FOWNER, failed to save over
               another user's file)
  exit         the interpreter exited while a rollout (with and without a
               progress callback) or a parallel search ran in a daemon
               thread, and the process did not end with the program's own
               status; or a call of any kind in flight on a daemon thread
               when the program exited (by sys.exit, at the end of its
               script or from a signal handler, with buffered or
               unbuffered streams) returned into its thread, or let go
               the lock its thread held around it
  fork         a child forked (from the main thread, from another thread,
               or from inside a progress callback) while a rollout, a
               parallel search, a game series, batch analysis or training
               ran in a daemon thread of the parent did not end within the
               time limit, crashed or ended with another status than its
               own, when it exited at once, fell off the end or first did
               parallel work; or that work (with the strategy the parent's
               thread was using, and with objects of its own) gave other
               results than before the fork
  subinterpreter
               importing the module in a subinterpreter (before the main
               interpreter imports it, after it has, and while its work
               runs in another thread) did not raise ImportError at once,
               or the main interpreter's module no longer worked after
  signal       SIGINT during a long call made from the main thread (every
               trainer, td_train with the interpreter lock held; game
               series, batch analysis of each kind at 1-ply and N-ply and
               rollouts with and without a progress callback, on one and on
               three threads; cube decision rollouts; benchmark scoring; an
               N-ply cube decision on three threads), sent at three moments:
               the process was still running a few seconds after the
               signal, or did not end with KeyboardInterrupt; a handler's
               own exception did not come out; with a handler that does not
               raise, the call did not return the result it gives without
               signals; a training file was left that does not load
  reload       a call (a batch, a rollout, a search) by a MultiPlyStrategy,
               a rollout strategy or a BearoffStrategy whose bearoff
               database was loaded again from two files in turn, and
               generated, while the call ran, answered from neither file
               or failed (a crash shows under crash)
  callable     a module call made inside a progress callable (a rollout on
               one and on three threads) or inside a SIGINT handler that
               does not raise, at once or after a 150 ms pause (making a
               rollout strategy, a bearoff lookup, generating a database,
               loading the call's database again, loading a network), hung,
               failed or answered otherwise than outside, or the outer call
               then did not give its complete result; or a call from the
               code a rollout runs (its callables, a SIGALRM handler, the
               callables of rollouts nested two and three deep) into the
               strategy that rollout holds was not refused at once with
               the strategy's own error (cancel, is_cancelled, reset_cancel
               and config answering), or a rollout of the chain then did
               not give its own answer
  wait         a call keeping the interpreter lock (the base form, a
               BearoffStrategy, cubeful_equity_nply) on a rollout strategy
               that another thread's rollout holds did not answer as alone
               once the holder ended, or stopped other threads while it
               waited
  trainer      a trainer whose resume file is a FIFO written later did not
               resume as from a regular file; one resumed from /dev/null or
               /dev/zero did not raise its load error; one whose weights or
               best-weights file no save could keep (a link to /dev/full, a
               FIFO no one reads, a directory, a name too long, links that
               name themselves or lead where no file can be made, a file in
               a directory that refuses new files) did not raise "Failed to
               save weights: <path>" with a note before writing anything; a
               checkpoint of several networks that failed part-way under a
               file-size limit left networks of two checkpoints, a history
               of another, or a temporary file; a run killed at a random
               moment left, once the next start (resumed, or a fresh run
               to its names) settled it, networks of two checkpoints, a
               history naming another, a temporary file or its record; a
               file whose rename the system refuses (another user's in a
               sticky directory to a root without CAP_FOWNER, immutable,
               append-only, in an append-only directory, mounted on its
               own), or two files of one run at one file, were not refused
               before the first game with the reason in a note; a check
               cut short left a file at a weights name or anything the
               next start did not remove; supervised_train gave a pipe's
               reader other than one network, its last (or best), or took
               a socket; another user's link in a sticky directory (at a
               trainer's files, its resume file, or to their directory) was
               followed or not refused in words before the first game, or
               one the kernel follows was not followed; another user's
               pipe at a history, swapped for their link as a switch began,
               let the history reach the file the link leads to; settling
               touched another user's link or file at a killed switch's
               names; a
               switch record was not 0600 under every umask, a start
               waiting on one did not say so, raise on SIGINT, let the
               process exit or go on once it was let go, or waited on
               another user's record; a damaged record over a switch whose
               temporary files are there was not refused in words naming
               them (or one with none was not removed); a history that
               cannot be written did not fail the checkpoint before
               anything switched; a resume of a live run gave networks of
               two checkpoints, or did not wait out another user's switch
               at its set's record (resume once it went, refuse in words
               if it stayed); root of a user namespace (mapping root alone,
               or a rootless container's wide map) was not refused another
               user's file in a sticky directory before the first game; a
               save, run or resume through a directory another user swaps
               for their link touched the saver's other directory or left a
               temporary file; a short path through links past PATH_MAX was
               not saved, loaded or resumed; a descriptor's link
               (/proc/self/fd/N, /dev/stdout, /dev/stdin) was not followed
               to the descriptor's own file (a pipe written or read once, a
               regular file refused) or a file was made from its text; a
               temporary name made a second name of an older network was
               renamed over a target already renamed, or a link over one
               not yet renamed; a history that could only be
               written in place was not refused before the first game, or
               a pipe history ran ahead of the networks a kill left; a
               damaged record beside a directory that cannot be listed was
               not refused; a record's own temporary file outlived the
               next start without unnamed files; a worker forked during a
               switch held the next start; a first rename that failed with
               the record's truncate failing left anything but one
               checkpoint, or did not say what it left; without unnamed
               files, a second start settling while a run made its record
               (held at each call of the making) ended that run or left
               anything but one checkpoint; a switch killed before any call
               of its own, its pending files then given second names by a
               snapshot made with hard links, was refused or left anything
               but one checkpoint, in the directory or the snapshot; a
               refusal's advice, followed to the letter, left anything
               beside the next fresh run's files
  cast         a function that takes a whole array of boards (every one
               with a `boards` parameter) read boards in floats of every
               width otherwise than NumPy's cast to int32 reads them (long
               double arrays plain, strided and byte-swapped, object arrays
               of long doubles and of NumPy floats of every width, nested
               lists; values beside whole numbers, at fractions, at the
               largest entry accepted), or did not refuse with ValueError
               one the cast puts beyond the bound; or read an object array
               of NumPy booleans and 0-d arrays of every integer, boolean
               and float type (also inside 0-d object arrays) otherwise
               than that cast, or did not refuse with ValueError an item of
               no number among them (a 0-d complex or text array, one
               holding None or itself, an array with a dimension)
  answer       a rollout after the Crawford game of a trailer too good to
               double (exact bear-offs it wins for sure, a gammon unless
               the leader bears a checker off first; cube decisions inside
               the trials at one ply, two plies and by nested rollouts; on
               one thread and on three) rolled out its no-double value
               below never doubling valued from the same trials'
               probabilities, or gave the leader after its move more than
               the negation of that bound
  lease        a load or a trainer's resume read of a file on which
               another process held a lease did not go on at once, as from
               any file, when the holder let go
  memory       a rollout of every kind, on one thread and on three, whose
               count was raised through config() so that the table of dice
               fits and the trials' results do not (an address-space
               limit) did not refuse with a MemoryError or ValueError that
               names the count, or kept its table: a rollout of a few
               trials then gave another answer or ran in a process that
               had not shrunk back
  match        a match answer the module gives two ways disagreed:
               batch_checker_play at N plies against cubeful_equity_nply of
               the position the opponent faces at the item's cube (1-, 2-
               and 4-cubes, each owner; money, a match from both sides, the
               Crawford game and after it), or the one-ply double/take of a
               double that reaches the cap (by every one-ply road that takes
               a cap) against the dead doubled cube's value worked from
               get_met
  gammon-save  a record of a one-ply or N-ply batch (checker play with
               either network family, alone or under a search; post-move
               evaluation by each strategy kind) of a gammon-save bear-off
               (the side to play has all fifteen checkers home, the
               opponent's last checkers come off at its next roll) did not
               read as the bearoff database: probabilities other than its
               exact ones (a gammon loss after a checker is off), or an
               equity other than their cubeful value
  dead-cube    a money cube at its cap (whoever holds it, the Jacoby rule
               on or off) did not count a gammon, finished or one roll
               later, by a road that takes a cap: the rollout of each play,
               the decision rollout of the side facing it, the two-ply
               decision and each roll of its details, the one-ply decision
  beaver       a money beaver passed the cap, or one that brings the cube
               to the cap was not valued with the dead cube (four times the
               cubeless equity, with twice its error in a rollout) and made
               only where that is less than the take: each one-ply road,
               the two-ply decision, exact bear-off rollouts, and decision
               rollouts with their trials at every cube level
  bear-off     a rollout of a bear-off with the bearoff database attached
               (cubeless, and cubeful at the Crawford game; variance
               reduction on and off; 35, 36, 144, 145 and 1296 trials)
               strayed from the exact value of the database's play: by
               more than 1e-6 cut where the trial count balances every
               roll played (one ply at 36 trials, two at 1296), by more
               than 2e-3 to the end with variance reduction below 288
               trials, by more than four standard errors otherwise
  probability  a probability the bearoff database gives, on any road (its
               lookups, a bearoff strategy, one- and two-ply searches with
               it, the batches over them, the cube functions given it), lay
               outside [0, 1] on random bear-offs of 1 to 15 checkers a
               side, or supervised_train refused its exact labels
               (post-move, or pre-roll turned post-move as the guide does)
  bear-in      a bear-in rolled out with the bearoff database attached
               (cubeless and cubeful; 36, 37, 145, 288 and 1296 trials, cut
               after one, two or four plies or played to the end; random
               networks, and networks that see a sure loss) gave means with
               variance reduction and without it more than four of their
               combined standard errors apart
  items        a batch function (every overload) given what is no list of
               items (a whole array of boards, a tuple, None) or items that
               are none (a board alone, a NumPy row, a number, text) did
               not raise TypeError saying what it was given and what the
               list or the item must be
  supervised   supervised_train given no rows or a target outside [0, 1]
               trained, wrote a file or did not raise ValueError naming the
               row, column and value; or its result named a file the run
               did not write, or did not name one it wrote; or a run whose
               targets or boards another thread wrote after its checks
               gave other files or another best score than the same run on
               the untouched arrays, or named a file that does not load

The process-edge cases of fuzz_edges.py report under the kinds above:
fork (a multiprocessing child started in a progress callable; a child
forked in a callable or a signal handler that exits, returns or raises,
which must work or end at once with a message and a non-zero status; a
child that narrows its CPU mask, whose pool must be a fresh process's under
that mask; a child forked in an exit handler, whose calls must be served),
exit (loads, saves, constructors and a cube decision from another thread
after the exit hook, a rollout's progress callable from an exit handler,
the main thread exiting while a daemon thread is stalled on a pipe, waits
in a progress callable, runs a deep search or a batch encoding, waits for a
rollout strategy in use or runs a rollout whose worker's callable makes a
long call; searches that keep the interpreter lock, which must raise "work
stopped", and a
rollout factory, which must answer, from another thread after the exit
hook) and signal (SIGINT during a load or save stalled on a pipe, a deep
search under a mask of three CPUs and of one, each of the eight calls that
wait for a rollout strategy in use, a search or a factory's table of dice
that keep the interpreter lock, a batch encoding of millions of boards
(and its conversion of boards given as Python ints, with the lock kept;
a handler that does not raise must get the whole result), and a rollout
whose worker's progress callable makes a long call, which must raise
RuntimeError("work
interrupted: the call it was made inside was interrupted") in the
callable: each time the handler's exception, KeyboardInterrupt or a
handler's own, within a second or so).
Waits by calls that keep the interpreter lock for a rollout strategy in
use report under exit and signal too, and so do the trainers waiting for
a resume file that is a FIFO no one opens (the main thread must run on and
exit; Ctrl-C must raise), the resume reads of every trainer and loader
from /dev/zero, a sparse terabyte and a FIFO fed steadily (refused at the
header; Ctrl-C must raise within a second; a daemon thread's read must let
the process end promptly, with no checkpoint saved), and the same reads of
a file on which another process holds a lease (Ctrl-C must raise within a
second; a daemon thread's read must let the process end promptly, with no
checkpoint saved; once the holder lets go, the read must go on at once,
reported under lease).

Besides the round of hostile values per parameter, targeted cases give the
analysis functions those inputs no game can have (the tables from
CUBE_DECISIONS to NON_FINITE_VALUES below), run a cancel/reset stress over
the rollouts (STRESS), put every saver through planted files, concurrent
writers, kills, pipes beside a ticking thread and files of another owner
(SAVERS), exit the interpreter while work runs (EXIT_WORK), fork while work
runs (FORK_WORK), import the module in a subinterpreter
(SUBINTERPRETER_WHEN), send SIGINT during each kind of long call
(SIGNAL_KINDS), load a database again under running work (RELOAD_WORK),
give boards in floats of every width to the whole-array functions
(WHOLE_ARRAY_CALLS, CAST_FORMS) and as object arrays of NumPy booleans and
0-d arrays (ZERO_D_FORMS), roll out trailers too good to double after the
Crawford game against the never-double bound (TOO_GOOD_LEVELS), raise
rollouts' trial counts under an address-space limit (RAISED_TRIALS_KINDS),
compare match answers given two ways (MATCH_SCORES, ONE_PLY_ROADS), hold
the outcomes a board rules out and money cubes at their caps against exact
values (GAMMON_SAVE_ROADS, DEAD_CUBE_ROADS, BEAVER_ROADS), roll bear-offs
out with the database against the exact value of its play
(BEAROFF_ROLLOUTS), hold every probability the database gives to [0, 1]
(DATABASE_PROBABILITY_ROADS), roll bear-ins out with variance reduction
and without (BEAR_IN_ROLLOUTS), give the batch functions what is no list
of items (BATCH_ITEM_CALLS) and supervised_train what it cannot learn from
(SUPERVISED_CASES), and meet the other edges of the process
(fuzz_edges.py). The save, exit, fork,
subinterpreter, signal, callable and raised-trials cases start programs of
their own.
Cases that depend on the number of CPUs read it from the process's mask, so
the script may run pinned (taskset -c 0-2 scripts/fuzz_api.py ...).

Run on demand (it is not part of the test suite):

  scripts/fuzz_api.py --build build/dev
  scripts/fuzz_api.py --build build/asan --sanitizer
  scripts/fuzz_api.py --build build/dev --only 'ticking thread|owner, group'   (some cases)
  scripts/fuzz_api.py --build build/dev --only '^(fork|SIGINT|import in|reload)'   (the process edges)
  scripts/fuzz_api.py --build build/dev --batch 6 \
      --only '^(call inside|fork|after the exit hook|stalled pipe|exit while|deep search)'
  scripts/fuzz_api.py --build build/dev --batch 6 \
      --only '^(wait for a strategy|long call inside|lock-keeping)'   (waits, children and the lock kept)
  scripts/fuzz_api.py --build build/dev --batch 6 \
      --only '^(caller code into|base-form wait|trainer files)'   (held objects, lock-keeping waits, trainer files)
  scripts/fuzz_api.py --build build/dev --batch 6 --only '^(batch encoding|supervised arrays)'
      (a long batch encoding under Ctrl-C and at exit, supervised_train's arrays written while it runs)
  scripts/fuzz_api.py --build build/dev --only '^(boards cast|raised trials)'   (float boards, raised trial counts)
  scripts/fuzz_api.py --build build/dev --only '^post-Crawford'   (too-good trailers in rollouts)
  scripts/fuzz_api.py --build build/dev --only '^match answers'   (match answers given two ways)
  scripts/fuzz_api.py --build build/dev --only '^(gammon-save|dead money cube|beaver at cap)'
      (impossible gammons against the bearoff database, dead money cubes, beavers at caps)
  scripts/fuzz_api.py --build build/dev --only '^(bear-off rollouts|batch items that|supervised data)'
      (bear-offs rolled out with the database, batch items that are none, what supervised training refuses)
  scripts/fuzz_api.py --build build/dev --only '^(database probabilities|bear-in rollouts)'
      (the database's probabilities on every road, bear-ins rolled out with variance reduction and without)
  scripts/fuzz_api.py --build build/dev --only '^boards of 0-d'   (NumPy booleans and 0-d arrays in object arrays)
  scripts/fuzz_api.py --build build/dev --batch 6 --only '^resume read'   (endless, huge and steady sources)
  scripts/fuzz_api.py --build build/dev --batch 6 --only '^leased file'   (files under another process's lease)
  scripts/fuzz_api.py --build build/dev --batch 1 \
      --only '^(checkpoint kill|refused rename|run files at one file|supervised save path|check cut short)'
      (a checkpoint's switch under kills, refused renames, one run's names, pipes and sockets, checks cut short)
  scripts/fuzz_api.py --build build/dev --batch 1 \
      --only '^(link in a shared|record lock|damaged record|history failing|live resume|namespace root|root without)'
      (other users' links, records and files, damaged records, a history failing, a live run's resume,
      a user namespace's root, root without CAP_FOWNER)
  scripts/fuzz_api.py --build build/dev --batch 1 --only '^(swapped directory|long links|descriptor link|\
relinked temporary|history in place|unlisted directory|no unnamed files|fork in a switch|first rename failing)'
      (paths resolved once: swapped directories, long links, descriptors' links, relinked temporary names,
      histories in place, unlisted directories, no unnamed files, forks during a switch, a first rename failing)
  scripts/fuzz_api.py --build build/dev --batch 1 \
      --only '^(second start while the record is made|snapshot of a killed switch|advice followed)'
      (a record made while another start settles, pending files snapshotted, every refusal's advice followed)

With --sanitizer the children preload the compiler's ASan and UBSan
runtimes, abort on the first report and get longer time limits.
Exit status: 0 when nothing was found, 1 otherwise.

New names need nothing to be covered. Where a new parameter needs a
specific valid value to get past the first check, add it to PLAUSIBLE (by
parameter name, or by (function, name)); where a new class cannot be made
by calling it, by a module constant or by a module function that returns
it, add a recipe to FACTORIES.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import fuzz_edges

MODULE = "tamrel_core"
# Board entries beyond this magnitude are refused by the module; the
# boundary itself must work.
BOARD_BOUND = 100_000

# --------------------------------------------------------------------------
# Values, written as Python source evaluated in the child's namespace.

START = "START"
PROBS = "[0.55, 0.15, 0.01, 0.1, 0.005]"

# Plausible arguments by parameter name; (owner, name) entries win over name.
PLAUSIBLE = {
    "board": START, "pre_move_board": START, "start_board": START,
    "boards": "np.array([START, FLIP_START, BEAROFF_BOARD], dtype=np.int32)",
    "die": "3", "die1": "3", "die2": "1", "n_hidden": "4", "n_inputs": "196", "eps": "0.1", "seed": "7",
    "n_hidden_purerace": "4", "n_hidden_racing": "4", "n_hidden_attacking": "4", "n_hidden_priming": "4",
    "n_hidden_anchoring": "4", "n_hidden_contact": "4", "n_hidden_crashed": "4", "n_hidden_race": "4",
    "probs": PROBS, "equity": "0.1", "mwc": "0.6", "away1": "5", "away2": "3", "cube_value": "2",
    "cube_x": "0.68", "owner": "tc.CubeOwner.CENTERED", "is_crawford": "False", "jacoby": "True",
    "jacoby_active": "False", "is_race": "True", "player_pips": "60", "opponent_pips": "70",
    "rG0": "0.2", "rBG0": "0.02", "rG1": "0.15", "rBG1": "0.01", "post_move": "False", "player": "0",
    "index": "5", "checkers": "[1, 2, 0, 0, 0, 1]", "weights": "tc.PubEvalWeights.TESAURO",
    "weights_path": "'w196'", "contact_weights": "'w244'", "crashed_weights": "'w244'",
    "race_weights": "'w196'", "purerace_weights": "'w196'", "racing_weights": "'w244'",
    "attacking_weights": "'w244'", "priming_weights": "'w244'", "anchoring_weights": "'w244'",
    "weight_paths": "PAIR_PATHS", "hidden_sizes": "[4] * 17", "strategy_type": "'pair'",
    "src_weights": "'w196'", "dst_weights": "'out_w'", "path": "'out_x'",
    "network": "inst('NeuralNetwork')", "base": "inst('GamePlanStrategy')", "db": "inst('BearoffDB')",
    "strategy": "inst('GamePlanStrategy')", "scenarios": "inst('ScenarioSet')", "decisions": "[]",
    # A short rollout chooser on scenarios it has to play.
    ("score_benchmarks_rollout", "strategy"): "tc.create_rollout_5nn('w196', 'w244', 'w244', 'w244', 'w244', "
                                              "4, 4, 4, 4, 4, n_trials=4, truncation_depth=1)",
    ("score_benchmarks_rollout", "scenarios"): "SCENARIOS()",
    ("MultiPlyStrategy.best_move_index", "candidates"): "tc.possible_moves(START, 3, 1)[:3]",
    # The pair overloads show their class by its C++ name; any plan strategy
    # gets past the conversion.
    ("batch_checker_play", "strategy_1ply"): "inst('GamePlanStrategy')",
    ("BearoffDB.load", "path"): "'bo.db'", ("BearoffDB.save", "path"): "'out_db'",
    ("NeuralNetwork.load_weights", "arg0"): "'w196'", ("NeuralNetwork.save_weights", "arg0"): "'out_w'",
    ("NNStrategy.__init__", "arg0"): "inst('NeuralNetwork')",
    ("create_strategy", "hidden_sizes"): "[4] * 17",
    "targets": "np.full((3, 5), 0.25, dtype=np.float32)", "sample_weights": "np.ones(3, dtype=np.float32)",
    "save_path": "'out_w'", "label": "'run'",
    ("cuda_supervised_train_preencoded", "inputs"): "np.zeros((3, 196), dtype=np.float32)",
    # Batch analysis: a few items each, money and match; the post-move
    # overloads are driven through a search, the others through networks.
    ("batch_evaluate_positions", "positions"):
        "[(START, 1, tc.CubeOwner.CENTERED), (FLIP_START, 2, tc.CubeOwner.PLAYER, 5, 3, False), "
        "(BEAROFF_BOARD, 1, tc.CubeOwner.OPPONENT)]",
    ("batch_evaluate_post_move", "positions"):
        "[(START, tc.CubeOwner.CENTERED), (FLIP_START, tc.CubeOwner.PLAYER, 2, 5, 3, True), "
        "(BEAROFF_BOARD, tc.CubeOwner.OPPONENT)]",
    ("batch_evaluate_post_move", "strategy"): "inst('MultiPlyStrategy')",
    "inputs": "[{'board': START, 'die1': 3, 'die2': 1, 'cube_value': 1, 'cube_owner': tc.CubeOwner.CENTERED}, "
              "{'board': BEAROFF_BOARD, 'die1': 6, 'die2': 6, 'cube_value': 2, "
              "'cube_owner': tc.CubeOwner.PLAYER, 'away1': 3, 'away2': 5}]",
    # The cube decisions name their 26-entry board "checkers".
    **{(f, "checkers"): START for f in ("evaluate_cube_decision", "evaluate_cube_decision_pair",
                                        "evaluate_cube_decision_unified", "cube_decision_nply",
                                        "cube_decision_nply_pair", "cube_decision_nply_unified",
                                        "cube_decision_rollout", "RolloutStrategy.cube_decision")},
    "ranked_boards": "SCENARIO_BOARDS", "ranked_errors": "[0.0, 0.1]",
    "bench_boards": "[START]", "bench_targets": "[0.5]", "benchmarks": "[]", "canonical_map": "[]",
    "models_dir": "'.'", "resume_paths": "[]",
    **{name: "''" for name in ("resume_from", "resume_contact", "resume_crashed", "resume_race", "resume_purerace",
                               "resume_racing", "resume_attacking", "resume_priming", "resume_anchoring")},
}

# Further plausible sets for functions with a mode switch: each set of
# overrides (by parameter name) gets the whole round of hostile values again.
VARIANTS = {
    # The cube decisions with their per-roll details.
    **{f: [{"incl_2ply_details": "True", "n_plies": "2"}]
       for f in ("cube_decision_nply", "cube_decision_nply_pair", "cube_decision_nply_unified")},
}

# Inputs no game can have, refused with ValueError wherever a position or a
# cube is analysed. Owners are functions or Class.method names.
CUBE_DECISIONS = ("cube_decision_1ply", "evaluate_cube_decision", "evaluate_cube_decision_pair",
                  "evaluate_cube_decision_unified", "cube_decision_nply", "cube_decision_nply_pair",
                  "cube_decision_nply_unified", "cube_decision_rollout", "RolloutStrategy.cube_decision",
                  "RolloutStrategy.cubeful_evaluate_board")
CUBEFUL_VALUES = ("cubeful_equity_nply", "cubeful_probs_nply", "cubeful_probs_and_equity_nply")
IMPOSSIBLE_SCORES = ["(-1, -1)", "(0, 5)", "(5, 0)", "(26, 26)", "(100, 100)", "(2**31 - 1, 2**31 - 1)"]
# The cubeful values give a score below 1 a meaning of their own (money, or
# 0 kept); beyond the match equity table none has one.
SCORES_BEYOND_THE_TABLE = ["(26, 26)", "(3, 100)", "(2**31 - 1, 2**31 - 1)"]
CUBES_BELOW_ONE = ["0", "-1", "-2**31"]
OVERRIDES_ABOVE_ONE = ["1.0001", "1e30", "float('inf')"]
# Negative overrides (minus infinity too) and NaN have the efficiency
# computed from the position.
OVERRIDES_COMPUTED = ["-1.0", "-1e30", "-float('inf')", "float('nan')"]
IMPOSSIBLE_BOARDS = ["CROWDED", "CROWDED_OPP", "[0] * 26", "MINUS_BAR_OPP", "MINUS_BAR"]
# The board parameters of the analysis functions; encoders and features
# take any counts and are not listed.
ANALYSED_BOARDS = {
    **{f: ("checkers",) for f in CUBE_DECISIONS if f != "cube_decision_1ply"},
    "RolloutStrategy.cubeful_evaluate_board": ("board",),
    **{f: ("board",) for f in CUBEFUL_VALUES},
    "MultiPlyStrategy.evaluate_board": ("board", "pre_move_board"),
    "MultiPlyStrategy.best_move_index": ("pre_move_board",),
    "RolloutStrategy.rollout_position": ("board",), "RolloutStrategy.evaluate_board": ("board",),
    "ScenarioSet.add": ("start_board",), "make_scenario": ("start_board",), "td_train_tirvo": ("start_board",),
}
BATCH_ITEMS = {
    "batch_evaluate_positions": ("positions", "({board}, {cube}, tc.CubeOwner.CENTERED, {a1}, {a2}, False)",
                                 "(START, 1, None)"),
    "batch_evaluate_post_move": ("positions", "({board}, tc.CubeOwner.CENTERED, {cube}, {a1}, {a2})",
                                 "(START, None)"),
    "batch_checker_play": ("inputs", "{{'board': {board}, 'die1': 3, 'die2': 1, 'cube_value': {cube}, "
                                     "'cube_owner': tc.CubeOwner.CENTERED, 'away1': {a1}, 'away2': {a2}}}",
                           "{'board': START, 'die1': 3, 'die2': 1, 'cube_value': 1, 'cube_owner': None}"),
}
NON_FINITE_VALUES = ["float('nan')", "float('inf')", "-float('inf')"]

# Plausible arguments by kind, when the name says nothing.
BY_KIND = {
    "int": "1", "float": "0.5", "bool": "False", "str": "'out_x'", "board": START,
    "intlist": START, "floatlist": PROBS, "probs": PROBS, "strlist": "['w196']", "ndarray": PLAUSIBLE["boards"],
    "callable": "(lambda *a, **k: None)", "any": "None",
}

NONFINITE = ["float('nan')", "float('inf')", "-float('inf')", "np.float32('nan')"]
# Beyond the single-precision range: an infinity once converted.
HUGE_FLOATS = ["1e300", "-1e300", "3.5e38"]
# Integer parameters that ask for an amount of work.
WORK_COUNTS = re.compile(r"^n_(games|trials|epochs|batches|plies)$|^(epochs|max_batches|games)$")

HOSTILE = {
    "int": ["0", "-1", "2**31 - 1", "-2**31", "2**31", "-2**31 - 1", "2**64", "True", "1.5", "None", "'7'",
            "np.int64(2**40)", "float('nan')"],
    "float": NONFINITE + HUGE_FLOATS + ["-0.0", "1e-320", "0", "None", "'x'", "10**400", "1j"],
    "bool": ["None", "2", "-1", "'x'", "float('nan')", "np.bool_(True)"],
    "str": ["''", "'.'", "'/'", "'/nonexistent_dir/x'", "'/dev/null'", "'/dev/zero'", "'/dev/full'", "'x' * 5000",
            "'\\udcff'", "None", "5", "b'out_b'"],
    "path_nul": ["'fz\\x00tail'", "b'fz\\x00tail'", "bytearray(b'fz\\x00tail')"],
    "path_files": ["'w196'", "'w244'", "'w196_nan'", "'w244_inf'", "'w_short'", "'bo.db'", "'bo_badsum.db'",
                   "'bo_nanmean.db'", "'bo_gammon.db'"],
    "board": ["[]", "[0] * 25", "[0] * 27", "[0] * 26", "[15] * 26", "[-15] * 26", f"[{BOARD_BOUND}] * 26",
              f"[-{BOARD_BOUND}] * 26", f"ALT({BOARD_BOUND})", f"ALT(-{BOARD_BOUND})", f"[{BOARD_BOUND + 1}] * 26",
              f"[-{BOARD_BOUND + 1}] * 26", "[2**31 - 1] * 26", "[-2**31] * 26", "[2**31] * 26",
              f"ONE_AT(25, {BOARD_BOUND})", f"ONE_AT(0, {BOARD_BOUND})", "ONE_AT(25, 2**31 - 1)",
              f"JUNK(1, {BOARD_BOUND})", f"JUNK(2, {BOARD_BOUND})", "JUNK(3, 20)", "JUNK(4, 20)",
              "[None] * 26", "[1.5] * 26", "'x' * 26", "None", "[[0] * 26]", "range(26)",
              "np.full(26, np.nan, dtype=np.float32)", "np.array(START, dtype=np.float32) + 0.5",
              "(x for x in START)", "set(range(26))"],
    "probs": ["[float('nan')] * 5", "[float('inf')] * 5", "[-float('inf'), 0, 0, 0, 0]", "[1e300] * 5",
              "[3.5e38] * 5", "[-1] * 5", "[2] * 5", "[0] * 5", "[1, 1, 1, 1, 1]", "[0] * 4", "[0] * 6", "[]",
              "None", "['x'] * 5", "[None] * 5", "np.full(5, np.nan)"],
    "floatlist": ["[]", "[float('nan')] * 5", "[float('inf')]", "[0] * 100", "None", "['x']", "[1e300] * 5"],
    "intlist": ["[]", "[0] * 5", "[-1] * 6", "[2**31 - 1] * 6", "[16, 0, 0, 0, 0, 0]", "[15, 0, 0, 0, 0, 0]",
                "[0] * 26", "[2**31] * 6", "None", "[None] * 6", "[1.5] * 6", "'abcdef'"],
    "strlist": ["[]", "['w196'] * 16", "['w196'] * 18", "['w196'] * 22", "['fz\\x00tail'] * 17",
                "['w196_nan'] + ['w244'] * 16", "[None] * 17", "'w196'", "None", "[5] * 17"],
    "sizes": ["[]", "[4] * 16", "[0] * 17", "[-1] * 17", "[2**31 - 1] * 17", "[2**31] * 17", "None", "[1.5] * 17"],
    "ndarray": ["np.full((2, 26), np.nan)", "np.full((2, 26), np.inf)", "np.full((2, 26), 0.5)",
                "np.full((2, 26), 2**40)", "np.full((2, 26), -2**63)", "np.zeros((2, 26), np.uint64) + 2**63",
                f"np.full((2, 26), {BOARD_BOUND})", f"np.full((2, 26), {BOARD_BOUND + 1})",
                f"np.full((2, 26), -{BOARD_BOUND}.0)", "np.zeros((2, 26), complex)", "np.zeros((2, 26), bool)",
                "np.array([[None] * 26] * 2)", "np.array([[object()] * 26] * 2)", "np.array([['1'] * 26] * 2)",
                "np.zeros((0, 26))", "np.zeros((2, 25))", "np.zeros(26)", "np.zeros((2, 3, 26))", "np.int32(5)",
                "np.zeros((2, 52), np.int32)[:, ::2]", "np.asfortranarray(np.zeros((3, 26), np.int32))",
                "np.zeros((2, 26), np.float16)", "[[0] * 26, [0] * 25]", "[[0] * 26] * 3", "None", "'x'",
                "np.ma.masked_all((2, 26))", f"JUNK_ARRAY(5, {BOARD_BOUND})"],
    "callable": ["None", "5", "(lambda *a: 1 / 0)"],
    "any": ["None", "5", "'x'", "[]"],
}

# The caller's code at the exit (fuzz_edges.py, 25): the parameters typed
# as plain lists that hold items with boards, and arguments with elements
# where the round's plausible ones have none.
ITEM_LISTS = ("positions", "inputs", "decisions", "candidates")
CALLER_CODE_PLAUSIBLE = {("score_benchmark_pr_1ply", "decisions"): "DECISIONS()",
                         ("score_benchmark_pr_nply", "decisions"): "DECISIONS()",
                         ("td_train_gameplan_pair", "canonical_map"): "list(range(17))"}
SCENARIO_LIST = "[tc.make_scenario(START, 3, 1, SCENARIO_BOARDS, [0.0, 0.1])] * 2"

PATH_WORDS = re.compile(r"path|weights|file|dst|src|dir|prefix|out")


# --------------------------------------------------------------------------
# Child side.

# The starting position and a small scenario set, in every child and in the
# writer processes of the save cases.
SHARED_SOURCE = r'''
START = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]

def SCENARIOS():
    s = tc.ScenarioSet()
    for d1, d2 in ((3, 1), (6, 6), (5, 2)):
        moves = tc.possible_moves(START, d1, d2)
        s.add(START, d1, d2, [tc.flip_board(m) for m in moves[:2]], [0.0, 0.1, 0.2])
    return s
'''

CHILD_PRELUDE = r'''
import gc, math, os, signal, sys, json, itertools
import numpy as np
import tamrel_core as tc
''' + SHARED_SOURCE + r'''
FLIP_START = list(tc.flip_board(START))
BEAROFF_BOARD = [0, 2, 3, 1, 0, 0, 1] + [0] * 12 + [-1, -2, 0, -4, -1, -3] + [0]
PAIR_PATHS = ['w196'] + ['w244'] * 16
SCENARIO_BOARDS = [tc.flip_board(m) for m in tc.possible_moves(START, 3, 1)[:2]]
# Boards no game can have: a sixteenth checker of the mover, of the opponent;
# a negative count on the opponent's bar, on the mover's.
CROWDED = [0, -2, 0, 0, 0, 0, 6, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
CROWDED_OPP = [1] + START[1:]
MINUS_BAR_OPP = [-1] + START[1:]
MINUS_BAR = START[:25] + [-1]

def DECISIONS(board=START, equities=(0.1, 0.0)):
    return [{'board': board, 'dice': [3, 1], 'candidates': tc.possible_moves(START, 3, 1)[:2],
             'rollout_equities': list(equities)}]


def ALT(v):
    return [v if i % 2 else -v for i in range(26)]

def ONE_AT(i, v):
    b = [0] * 26
    b[i] = v
    return b

def JUNK(seed, mag):
    rng = np.random.default_rng(seed)
    return [int(x) for x in rng.integers(-mag, mag + 1, 26)]

def JUNK_ARRAY(seed, mag):
    return np.random.default_rng(seed).integers(-mag, mag + 1, (8, 26))

def _classes():
    return {n: v for n, v in vars(tc).items() if isinstance(v, type) and not issubclass(v, BaseException)}

FACTORIES = {
    'NeuralNetwork': lambda: tc.NeuralNetwork(4, 196, 0.1, 3),
    'NNStrategy': lambda: tc.NNStrategy('w196', 4, 196),
    'MultiNNStrategy': lambda: tc.MultiNNStrategy('w244', 'w244', 'w196', 4),
    'GamePlanStrategy': lambda: tc.GamePlanStrategy('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4),
    'Strategy': lambda: tc.GamePlanStrategy('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4),
    'GamePlanPairStrategy': lambda: tc.GamePlanPairStrategy(PAIR_PATHS, [4] * 17),
    'BackgameAwarePairStrategy': lambda: tc.BackgameAwarePairStrategy(['w196'] + ['w244'] * 18, [4] * 19),
    'BearoffDB': lambda: _loaded_db(),
    'BearoffStrategy': lambda: tc.BearoffStrategy(FACTORIES['GamePlanStrategy'](), _loaded_db()),
    'CubeInfo': lambda: tc.CubeInfo(2, tc.CubeOwner.PLAYER),
    'CubeDecision': lambda: tc.cube_decision_1ply([0.6, 0.2, 0.01, 0.1, 0.01]),
    'PubEval': lambda: tc.PubEval(),
    'RolloutResult': lambda: tc.create_rollout_5nn('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4, n_trials=4,
                                                   truncation_depth=1, n_threads=1).rollout_position(FLIP_START),
    'TrainingHistoryEntry': lambda: tc.td_train(n_games=0, n_hidden=2, models_dir='.', model_name='fz_history')
                                    .history[0],
}

def _loaded_db():
    db = tc.BearoffDB()
    assert db.load('bo.db')
    return db

def inst(name):
    """A working instance of a class of the module, made afresh."""
    if name in FACTORIES:
        return FACTORIES[name]()
    cls = getattr(tc, name)
    if hasattr(cls, '__members__'):
        return next(iter(cls.__members__.values()))
    for v in vars(tc).values():  # module constants of that class
        if type(v) is cls:
            return v
    try:
        return cls()
    except TypeError:
        pass
    for recipe in API['makers'].get(name, []):  # functions returning the class
        try:
            obj = eval(recipe, NS)
            if isinstance(obj, cls):
                return obj
        except Exception:
            pass
    raise LookupError('no way to make a ' + name)

def newinst(name):
    cls = getattr(tc, name)
    return cls.__new__(cls)

def floats_of(x, depth=0):
    """Every float in a result, looking into containers and module objects."""
    if depth > 4:
        return
    if isinstance(x, bool) or x is None:
        return
    if isinstance(x, float):
        yield x
    elif isinstance(x, np.ndarray):
        if x.dtype.kind in 'fc':
            yield from (float(v) for v in np.asarray(x, dtype=complex).real.ravel()[:100000])
    elif isinstance(x, (list, tuple)):
        for v in x[:10000]:
            yield from floats_of(v, depth + 1)
    elif isinstance(x, dict):
        for v in x.values():
            yield from floats_of(v, depth + 1)
    elif type(x).__module__ == 'tamrel_core' and not hasattr(type(x), '__members__'):
        for n, p in vars(type(x)).items():
            if isinstance(p, property):
                try:
                    yield from floats_of(getattr(x, n), depth + 1)
                except Exception:
                    pass

def probe(x):
    """Uses an object made or changed by a call, for results hidden inside it."""
    if isinstance(x, tc.NeuralNetwork):
        if x.n_inputs() in (196, 244):
            return tc.NNStrategy(x).evaluate_board(START, START)
        return None
    if isinstance(x, tc.BearoffDB):
        return x.lookup_probs(BEAROFF_BOARD) if x.is_loaded() else None
    if isinstance(x, tc.RolloutStrategy):
        # Probed with a short rollout: some factories' defaults roll 1296
        # games to the end, which takes longer than a call may.
        c = x.config()
        c.n_trials = min(c.n_trials, 16)
        if c.truncation_depth <= 0 or c.truncation_depth > 8:
            c.truncation_depth = 8
    ev = getattr(x, 'evaluate_board', None)
    if ev is not None and type(x).__module__ == 'tamrel_core':
        return ev(START, START)
    return None

API = json.load(open(sys.argv[3]))
NS = dict(globals())
'''

CHILD_LOOP = r'''
cases = json.load(open(sys.argv[1]))
start = int(sys.argv[2])
limit = int(sys.argv[4])
signal.signal(signal.SIGALRM, signal.SIG_DFL)  # a hang ends the process, GIL or not

def say(*words):
    # One write per line, as fuzz_edges.mark writes its lines.
    sys.stdout.write(' '.join(str(w) for w in words) + '\n')
    sys.stdout.flush()

for i in range(start, len(cases)):
    case = cases[i]
    say('S', i)
    if os.path.exists('fz'):
        os.remove('fz')
    status, problem, detail = 'ok', None, ''
    ns = dict(NS)
    signal.alarm(limit)
    try:
        exec(case['code'], ns)
        result = ns.get('_r')
    except BaseException as e:
        status = 'exc:' + type(e).__name__
        detail = str(e)[:600]
        result = None
    probed = None
    if status == 'ok' and case.get('probe'):
        target = ns.get(case['probe'])
        try:
            probed = probe(target)
        except Exception:
            probed = None
    signal.alarm(0)
    expect = case.get('expect')
    if status == 'exc:SystemError' or 'non-held to held' in detail:
        problem = 'system-error'
    elif expect == 'uninit' and status != 'exc:TypeError':
        problem = 'uninit'
    elif expect == 'nul' and status != 'exc:ValueError':
        problem = 'nul-path'
    elif expect == 'member' and status not in ('exc:ValueError', 'exc:TypeError'):
        problem = 'bad-member'
    elif expect == 'refused' and status != 'exc:ValueError':
        problem = 'accepted'
    elif expect == 'mismatch' and status != 'exc:TypeError':
        problem = 'accepted'
    elif expect == 'whole' and status != 'ok':
        problem = 'partial'
    elif expect == 'works' and status != 'ok':
        problem = 'refused'
    elif expect in ('save', 'exit', 'fork', 'subinterpreter', 'signal', 'reload', 'callable', 'wait',
                    'trainer', 'cast', 'memory', 'answer', 'match', 'lease', 'gammon-save', 'dead-cube',
                    'beaver', 'bear-off', 'probability', 'bear-in', 'items', 'supervised') and status != 'ok':
        problem = expect
    elif status == 'ok':
        bad = [v for v in itertools.chain(floats_of(result), floats_of(probed)) if not math.isfinite(v)]
        if bad and case.get('finite', True):
            problem, detail = 'nonfinite', repr(bad[:3])
        elif bad:
            problem, detail = 'note:nan-in-nan-out', repr(bad[:3])
    if os.path.exists('fz') and problem is None and expect == 'nul':
        problem, detail = 'nul-path', 'wrote the file cut at NUL'
    say('R', json.dumps({'i': i, 'status': status, 'problem': problem, 'detail': detail}))
    del ns, result, probed
    gc.collect()
say('DONE')
'''

DESCRIBE = r'''
import json, sys, inspect
import tamrel_core as tc

def sigs(doc):
    if not doc:
        return []
    lines = doc.split('\n')
    if len(lines) > 1 and lines[1].strip() == 'Overloaded function.':
        return [l.split('. ', 1)[1] for l in lines if l[:1].isdigit() and '. ' in l]
    return [lines[0]]

out = {'functions': [], 'classes': [], 'makers': {}}
for name, v in vars(tc).items():
    if name.startswith('__'):
        continue
    if isinstance(v, type) and issubclass(v, BaseException):
        continue
    if isinstance(v, type):
        c = {'name': name, 'enum': hasattr(v, '__members__'), 'methods': [], 'properties': [],
             'members': list(getattr(v, '__members__', {}))}
        for attr in dir(v):
            if attr.startswith('_pybind11'):
                continue
            raw = inspect.getattr_static(v, attr)
            if isinstance(raw, property):
                c['properties'].append({'name': attr, 'get': sigs(raw.fget.__doc__) if raw.fget else [],
                                        'set': sigs(raw.fset.__doc__) if raw.fset else [],
                                        'static': type(raw) is not property})
                continue
            f = getattr(v, attr)
            doc = getattr(f, '__doc__', None) or ''
            s = sigs(doc)
            if not s or not all(x.startswith(attr + '(') for x in s):
                continue  # inherited from object, or not bound by the module
            c['methods'].append({'name': attr, 'static': isinstance(raw, staticmethod), 'sigs': s})
        out['classes'].append(c)
    elif callable(v):
        out['functions'].append({'name': name, 'sigs': sigs(v.__doc__)})
print(json.dumps(out))
'''

SETUP = r'''
import struct
import numpy as np
import tamrel_core as tc

def net_file(name, h, n, poison=None):
    tc.NeuralNetwork(h, n, 0.1, 5).save_weights(name)
    if poison is not None:
        # The last output bias: every evaluation reads it.
        data = bytearray(open(name, 'rb').read())
        struct.pack_into('<f', data, len(data) - 4, poison)
        open(name, 'wb').write(bytes(data))

net_file('w196', 4, 196)
net_file('w244', 4, 244)
net_file('w196_30', 30, 196)  # widened into a file larger than a pipe's page
net_file('w196_nan', 4, 196, float('nan'))
net_file('w244_inf', 4, 244, float('inf'))
open('w_short', 'wb').write(open('w196', 'rb').read()[:100])

db = tc.BearoffDB()
db.generate()
assert db.save('bo.db')
good = open('bo.db', 'rb').read()
N = 54264
dist, mean, index = 28, 28 + N * 64, 28 + N * 68
rows = index + N * 4

def patched(name, at, fmt, value):
    data = bytearray(good)
    struct.pack_into(fmt, data, at, value)
    open(name, 'wb').write(bytes(data))

patched('bo_badsum.db', dist + 64 * 100 + 6, '<H', 60000)
patched('bo_nanmean.db', mean + 4 * 100, '<f', float('nan'))
data = bytearray(good)
g = struct.unpack_from('<i', data, index + 4 * tc.BearoffDB.position_index([15, 0, 0, 0, 0, 0]))[0]
data[rows + 64 * g: rows + 64 * g + 64] = b'\xff' * 64
open('bo_gammon.db', 'wb').write(bytes(data))
'''


# The cancel/reset stress run, as child code: pairs of cancel and
# reset_cancel in bursts, while evaluations, cube decisions and cubeful values
# run; a call must raise RolloutCancelled or equal a rollout that nobody
# cancelled.
STRESS = r'''
import threading, time
def _strategy():
    s = tc.create_rollout_5nn('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4, n_trials=24,
                              truncation_depth=2, n_threads=2)
    if {batched}:
        s.config().target_se = 1e-9
        s.config().max_batches = 3
    return s
_C = tc.CubeOwner.CENTERED
_post = tc.possible_moves(START, 3, 1)[0]
_calls = [lambda s: s.evaluate_board(_post, []), lambda s: s.cube_decision(START, owner=_C),
          lambda s: s.cubeful_evaluate_board(_post, [], owner=_C, away1=3, away2=5)]
_want = [c(_strategy()) for c in _calls]
_s = _strategy()
_stop = threading.Event()
def _toggle():
    while not _stop.is_set():
        _end = time.perf_counter() + 0.003
        while time.perf_counter() < _end:
            _s.cancel()
            _s.reset_cancel()
        time.sleep(0.003)
_t = threading.Thread(target=_toggle)
_t.start()
_partial = []
try:
    for _i in range(60):
        try:
            if _calls[_i % 3](_s) != _want[_i % 3]:
                _partial.append(_i % 3)
        except tc.RolloutCancelled:
            pass
finally:
    _stop.set()
    _t.join()
assert not _partial, 'results of fewer trials from calls ' + repr(_partial)
_r = len(_partial)
'''


# After the Crawford game, exact bear-offs whose trailer (on roll) wins for
# sure, with a gammon unless the leader bears a checker off first: too good
# to double. The trailer may always play on, so its rolled-out no-double
# value is at least never doubling, valued from the same trials'
# probabilities (here exactly that: doubling never gains), and the leader's
# value after its move at most the negation of that; a trailer doubled out
# at the cash falls below. Cube decisions inside the trials at each level.
TOO_GOOD_LEVELS = {"one ply": "None", "two plies": "tc.TrialEvalConfig(2)",
                   "nested rollouts": "tc.TrialEvalConfig(0, 18, 0, 1)"}
TOO_GOOD = r'''
_level = {level}
_s = tc.create_rollout_5nn('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4, n_trials=36, truncation_depth=0,
                           n_threads={threads}, **({{'cube': _level}} if _level else {{}}))
tc.rollout_set_bearoff_db(_s, _loaded_db())
_C = tc.CubeOwner.CENTERED

def _board(own, opp):
    b = [0] * 26
    for p, n in own.items():
        b[p] = n
    for p, n in opp.items():
        b[p] = -n
    return b

_below = []
for _own, _opp in (({{1: 4}}, {{19: 15}}), ({{1: 5}}, {{19: 15}}), ({{2: 3}}, {{19: 10, 20: 5}}),
                   ({{1: 2, 3: 2}}, {{19: 12, 21: 3}}), ({{1: 3, 4: 1}}, {{19: 8, 20: 7}})):
    _b = _board(_own, _opp)
    _d = _s.cube_decision(_b, owner=_C, away1={away1}, away2=1)
    _never = tc.mwc2eq(tc.cubeless_mwc(_d['probs'], {away1}, 1, 1), {away1}, 1)
    _post = _s.cubeful_evaluate_board(tc.flip_board(_b), [], owner=_C, away1=1, away2={away1})
    if min(_d['equity_nd'], -_post['cubeful_equity']) < _never - 1e-4:
        _below.append((_own, _opp, round(_d['equity_nd'], 4), round(-_post['cubeful_equity'], 4), round(_never, 4)))
assert not _below, "below never doubling (trailer, leader, ND, the leader's value negated, bound): " + repr(_below)
_r = len(_below)
'''


# Boards in floats of every width, read by every function that takes a whole
# array of boards: each answer must be the one the function gives on NumPy's
# cast of the same values to int32 (each float truncated in its own width),
# and a value the cast puts beyond the board bound, or NaN, must be refused
# with ValueError. The values sit a few units of the last place beside whole
# numbers (toward and away from zero), at fractions, at the largest entry
# accepted and just beyond; they come as arrays of long doubles (plain,
# strided, byte-swapped), object arrays of long doubles or of NumPy floats of
# every width, and nested lists. Functions with a `boards` parameter that
# this table does not name stop the kit, so a new one is never left out.
WHOLE_ARRAY_CALLS = {
    "classify_game_plans_batch": "tc.classify_game_plans_batch(boards)",
    "classify_game_plan_pairs_batch": "tc.classify_game_plan_pairs_batch(boards)",
    "encode_boards_batch": "tc.encode_boards_batch(boards, 244)",
    "supervised_train": "TRAINED(tc.supervised_train, boards)",
    "cuda_supervised_train": "TRAINED(tc.cuda_supervised_train, boards)",
}
CAST_FORMS = {
    "a long double array": "B",
    "a strided long double view": "np.repeat(B, 2, axis=1)[:, ::2]",
    "a byte-swapped long double array": "B.astype(B.dtype.newbyteorder())",
    "an object array of long doubles": "B.astype(object)",
    "an object array of floats of every width": "MIXED(B)",
    "a nested list of long doubles": "B.tolist()",
}
# What the cast kits share: the call's answer, boards of long doubles nudged
# beside whole numbers, fractions and the bound, and the judgement of an
# answer against the cast of the values the boards stand for.
CAST_SHARED = r'''
import hashlib
LD = np.longdouble
BOUND = 100000
ROWS = [START, FLIP_START, BEAROFF_BOARD, [0] * 6 + [5, 0, 3] + [0] * 17]
_rng = np.random.default_rng({seed})

def TRAINED(train, boards):
    r = train(boards, np.full((len(boards), 5), 0.5, np.float32), n_hidden=2, epochs=1, save_path='fz_cast')
    if not os.path.exists('fz_cast'):
        return r
    data = open('fz_cast', 'rb').read()
    os.remove('fz_cast')
    return data

def answer(boards):
    try:
        r = {call}
    except (ValueError, RuntimeError) as e:
        return type(e).__name__ + ': ' + str(e)
    if isinstance(r, bytes):
        return 'the weights file ' + hashlib.sha1(r).hexdigest()[:12]
    parts = r if isinstance(r, tuple) else (r,)
    return repr([p.tolist() if isinstance(p, np.ndarray) else p for p in parts])

def nudged():
    B = np.array([ROWS[_rng.integers(len(ROWS))] for _ in range(_rng.integers(1, 5))], dtype=LD)
    for _ in range(_rng.integers(1, 6)):
        k = (_rng.integers(B.shape[0]), _rng.integers(26))
        v, how = B[k], _rng.integers(7)
        away = LD(np.inf) if v >= 0 else LD(-np.inf)
        edge = LD(_rng.choice([BOUND + 1, -BOUND - 1]))
        if how == 0:
            B[k] = np.nextafter(v, LD(0)) if v != 0 else np.nextafter(LD(_rng.choice([1, -1])), LD(0))
        elif how == 1:
            B[k] = np.nextafter(np.nextafter(v, away), away)
        elif how == 2:
            B[k] = v + LD(_rng.choice([-0.5, 0.5, 0.999, -0.999]))
        elif how == 3:
            B[k] = np.nextafter(edge, LD(0))  # the largest entry accepted
        elif how == 4:
            B[k] = edge if _rng.integers(2) else np.nextafter(edge, 2 * edge)
        elif how == 5:
            B[k] = LD(np.nan)
        else:
            B[k] = np.nextafter(LD(16), LD(0))  # fifteen checkers, or sixteen through a double
    return B

_wrong = []

def judge(given, exact, odd, no_number=False):
    # given: the boards as the function gets them; exact: the values they
    # stand for, as long doubles; odd: the entries to name in a report;
    # no_number: an entry stands for no number at all.
    got = answer(given)
    if no_number or not np.all(np.isfinite(exact)) or np.any(np.abs(np.trunc(exact)) > BOUND):
        if not got.startswith('ValueError: boards must hold numbers between'):
            _wrong.append(f'{{odd}}: not refused but {{got[:150]}}')
    else:
        want = answer(exact.astype(np.int32))
        if got != want:
            _wrong.append(f'{{odd}}: {{got[:150]}} where the cast to int32 gives {{want[:150]}}')
'''
CAST_KIT = CAST_SHARED + r'''
WIDTHS = (np.float16, np.float32, np.float64, float, LD)

def MIXED(B):
    """An object array of the values of B, each as a float of a width drawn
    at random (so rounded to that width); the reference is read from it."""
    O = np.empty(B.shape, dtype=object)
    for k in np.ndindex(B.shape):
        O[k] = WIDTHS[_rng.integers(len(WIDTHS))](B[k])
    return O

for _round in range(40):
    B = nudged()
    given = {form}
    values = np.array(given.tolist() if isinstance(given, np.ndarray) else given, dtype=object)
    exact = np.array([[LD(x) for x in row] for row in values], dtype=LD)  # every width is exact in a long double
    # The entries that are no whole numbers, by row and column.
    odd = ', '.join(f'[{{i}}, {{j}}] {{str(exact[i, j])}}' for i, j in np.ndindex(exact.shape)
                    if not exact[i, j] == np.trunc(exact[i, j]) or abs(exact[i, j]) > BOUND)
    judge(given, exact, odd)
assert not _wrong, ' | '.join(_wrong[:2])
_r = 0
'''


# Object arrays of NumPy booleans and 0-d arrays, read by every function
# that takes a whole array of boards: each item stands for its value as
# NumPy's cast to int32 reads it (np.True_ for 1; a 0-d array of any integer,
# unsigned, boolean or float type, the floats in their own width; such items
# inside 0-d object arrays, one to three deep), so each answer must be the
# one the function gives on the cast of those values; a value the cast puts
# beyond the board bound, or NaN, and an item of no number (a 0-d complex
# or text array, one holding None, one holding itself, an array with a
# dimension) must be refused with ValueError. The values are those of the
# cast kit above (beside whole numbers, fractions, the largest entry
# accepted and just beyond, NaN).
ZERO_D_FORMS = {
    "an object array of NumPy booleans and 0-d arrays": "0",
    "an object array of them inside 0-d object arrays": "1",
}
ZERO_D_KIT = CAST_SHARED + r'''
HELD = {form}  # 1: every item inside one to three 0-d object arrays

INTEGERS = (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64)
FLOATS = (np.float16, np.float32, np.float64, LD)

def held(x, depth):
    for _ in range(depth):
        outer = np.empty((), dtype=object)
        outer[()] = x
        x = outer
    return x

def item_for(v):
    # An item standing for the long double v: (the item, the value it
    # stands for as a long double, or None for an item of no number).
    whole = np.isfinite(v) and v == np.trunc(v)
    kinds = ['float'] + (['bool'] if whole and v in (0, 1) else []) + (['int'] if whole else [])
    if _rng.integers(25) == 0:
        kinds = ['none']
    kind = kinds[_rng.integers(len(kinds))]
    if kind == 'bool':
        item = np.bool_(v) if _rng.integers(2) else np.array(bool(v))
        value = LD(int(v))
    elif kind == 'int':
        fits = [t for t in INTEGERS if np.iinfo(t).min <= v <= np.iinfo(t).max]
        item = np.array(int(v), dtype=fits[_rng.integers(len(fits))])
        value = LD(int(v))
    elif kind == 'float':
        item = np.array(v, dtype=FLOATS[_rng.integers(len(FLOATS))])
        value = LD(item[()])
    else:
        self_held = np.empty((), dtype=object)
        self_held[()] = self_held
        item = [np.array(complex(float(v), 0)), np.array(str(v)), np.array(None, dtype=object), self_held,
                np.array([1])][_rng.integers(5)]
        value = None
    depth = _rng.integers(1, 4) if HELD else _rng.integers(0, 2) * _rng.integers(1, 3)
    return held(item, depth), value

for _round in range(40):
    B = nudged()
    given = np.empty(B.shape, dtype=object)
    exact = np.zeros(B.shape, dtype=LD)
    no_number = []
    for k in np.ndindex(B.shape):
        given[k], value = item_for(B[k])
        if value is None:
            no_number.append(k)
        else:
            exact[k] = value
    odd = ', '.join(f'[{{i}}, {{j}}] {{repr(given[i, j])[:60]}}' for i, j in np.ndindex(exact.shape)
                    if (i, j) in no_number or not exact[i, j] == np.trunc(exact[i, j]) or abs(exact[i, j]) > BOUND)
    judge(given, exact, odd, bool(no_number))
assert not _wrong, ' | '.join(_wrong[:2])
_r = 0
'''


# Match answers that the module gives two ways, as child code after a line
# setting what it checks: NPLY_BATCH_KIT reads SCORE (one of MATCH_SCORES),
# CAP_KIT reads CALL (a road of ONE_PLY_ROADS) and SCORES (all of them).
# Money, a match from both sides, the Crawford game and the games after it.
MATCH_SCORES = [(0, 0, False), (5, 3, False), (3, 5, False), (1, 4, True), (4, 1, False), (2, 1, False)]
MATCH_KIT = r'''
C, PLAYER, OPPONENT = tc.CubeOwner.CENTERED, tc.CubeOwner.PLAYER, tc.CubeOwner.OPPONENT
SWAP = {C: C, PLAYER: OPPONENT, OPPONENT: PLAYER}
FIVE = ('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4)
FIVE_KW = dict(zip(['purerace_weights', 'racing_weights', 'attacking_weights', 'priming_weights',
                    'anchoring_weights', 'n_hidden_purerace', 'n_hidden_racing', 'n_hidden_attacking',
                    'n_hidden_priming', 'n_hidden_anchoring'], FIVE))
PAIR_KW = dict(weight_paths=PAIR_PATHS, hidden_sizes=[4] * 17)
# Contact positions without a borne-off checker: every one-ply road decides
# on the probabilities the decision from files reports.
BOARDS = [START, FLIP_START] + [tc.flip_board(m) for m in tc.possible_moves(START, 6, 4)[:2]]
_wrong = []
'''
# batch_checker_play at N plies: every play's equity is the negated
# cubeful_equity_nply of the position the opponent faces at the item's cube
# (1-, 2- and 4-cubes, each owner), and the plays are in its order.
NPLY_BATCH_KIT = MATCH_KIT + r'''
a1, a2, cr = SCORE
strategy = tc.GamePlanStrategy(*FIVE)
search = tc.create_multipy_5nn(*FIVE, n_plies=2)
items = []
for i, owner in enumerate((C, PLAYER, OPPONENT)):
    for cv in (1, 2, 4):
        item = dict(board=BOARDS[i], die1=6, die2=4 - i, cube_value=cv, cube_owner=owner)
        if a1:
            item.update(away1=a1, away2=a2, is_crawford=cr)
        items.append(item)
for item, r in zip(items, tc.batch_checker_play(items, strategy, search, n_threads=2)):
    equities = [m['equity'] for m in r['moves']]
    if equities != sorted(equities, reverse=True):
        _wrong.append(f"{item['cube_value']}-cube of {item['cube_owner']}: plays out of order")
    for m in r['moves']:
        want = -tc.cubeful_equity_nply(tc.flip_board(m['board']), SWAP[item['cube_owner']], strategy, n_plies=2,
                                       n_threads=1, cube_value=item['cube_value'], away1=a2, away2=a1,
                                       is_crawford=cr)
        if m['equity'] != want:
            _wrong.append(f"{item['cube_value']}-cube of {item['cube_owner']}: {m['equity']} where "
                          f"cubeful_equity_nply gives {want}")
assert not _wrong, ' | '.join(_wrong[:2])
_r = 0
'''
# The one-ply double/take of a double that reaches the cap (a cube of 1
# capped at 2, a 2-cube capped at 4) against the dead doubled cube's value
# worked from get_met, by every one-ply road that takes a cap.
ONE_PLY_ROADS = {
    "evaluate_cube_decision": "tc.evaluate_cube_decision(b, **kw, **FIVE_KW)",
    "cube_decision_nply at one ply": "tc.cube_decision_nply(b, n_plies=1, **kw, **FIVE_KW)",
    "evaluate_cube_decision_pair": "tc.evaluate_cube_decision_pair(b, **kw, **PAIR_KW)",
    "cube_decision_nply_pair at one ply": "tc.cube_decision_nply_pair(b, n_plies=1, **kw, **PAIR_KW)",
    "evaluate_cube_decision_unified": "tc.evaluate_cube_decision_unified(b, **kw, strategy_type='pair', **PAIR_KW)",
    "cube_decision_nply_unified at one ply":
        "tc.cube_decision_nply_unified(b, n_plies=1, **kw, strategy_type='5nn', weight_paths=FIVE[:5], "
        "hidden_sizes=FIVE[5:])",
}
CAP_KIT = MATCH_KIT + r'''
def dead_double(probs, cube_value, a1, a2, cr):
    p, wg, wbg, lg, lbg = probs
    if not a1:
        return 2 * (2 * p - 1 + wg + wbg - lg - lbg)
    post = cr or a1 == 1 or a2 == 1
    met = lambda x, y: 1.0 if x <= 0 else 0.0 if y <= 0 else tc.get_met(x, y, post)
    c = 2 * cube_value
    mwc = ((p - wg) * met(a1 - c, a2) + (wg - wbg) * met(a1 - 2 * c, a2) + wbg * met(a1 - 3 * c, a2)
           + (1 - p - lg) * met(a1, a2 - c) + (lg - lbg) * met(a1, a2 - 2 * c) + lbg * met(a1, a2 - 3 * c))
    w, l = met(a1 - cube_value, a2), met(a1, a2 - cube_value)
    return (2 * mwc - (w + l)) / (w - l)

# The decision from files of the network set the road uses.
five = 'FIVE' in CALL
for b in BOARDS:
    for a1, a2, cr in SCORES:
        for cv, owner in ((1, C), (2, PLAYER)):
            kw = dict(cube_value=cv, owner=owner, away1=a1, away2=a2, is_crawford=cr, max_cube_value=2 * cv)
            d = eval(CALL)
            probs = (tc.evaluate_cube_decision(b, **kw, **FIVE_KW) if five
                     else tc.evaluate_cube_decision_pair(b, **kw, **PAIR_KW))['probs']
            want = dead_double(probs, cv, a1, a2, cr)
            if not abs(d['equity_dt'] - want) < 2e-5 or d['is_beaver']:
                _wrong.append(f"{cv}-cube at {a1}-away/{a2}-away: D/T {d['equity_dt']} (beaver "
                              f"{d['is_beaver']}) where the dead {2 * cv}-cube is worth {want}")
assert not _wrong, ' | '.join(_wrong[:2])
_r = 0
'''

# Outcomes the board rules out and money cubes at their caps, as child code.
# Networks that answer the same probabilities for every position (all
# weights zero, each output's bias set so): exact where the answer is the
# truth. OUTCOME_KIT writes them on first use; the kits read the road to
# run (CALL, or ROAD for the dead cube).
# The end of a kit that collects what it finds wrong in _wrong.
ANSWERED = """
assert not _wrong, ' | '.join(_wrong[:2])
_r = 0
"""
OUTCOME_KIT = r"""
import math, struct
C, PLAYER, OPPONENT = tc.CubeOwner.CENTERED, tc.CubeOwner.PLAYER, tc.CubeOwner.OPPONENT

def constant_nets(tag, outcome, count):
    paths = []
    for i in range(count):
        path, n_in = f'const_{tag}_{i}', 196 if i == 0 else 244
        if not os.path.exists(path):
            with open(path, 'wb') as f:
                f.write(struct.pack('<3i', 4, n_in, 5) + b'\0' * (4 * 4 * (n_in + 1)))
                for v in outcome:
                    bias = -16.0 if v <= 0 else 16.0 if v >= 1 else math.log(v / (1 - v))
                    f.write(b'\0' * 16 + struct.pack('<f', bias))
        paths.append(path)
    return paths

def five_of(paths):
    return tc.GamePlanStrategy(*paths[:5], 4, 4, 4, 4, 4)

def five_kw(paths):
    names = ['purerace', 'racing', 'attacking', 'priming', 'anchoring']
    return {**{f'{n}_weights': p for n, p in zip(names, paths[:5])}, **{f'n_hidden_{n}': 4 for n in names}}

def efficiency(p, b):
    return tc.cube_efficiency(p, tc.is_race(b), *tc.pip_counts(b))

def f32(x):
    return float(np.float32(x))

def outcome32(p):
    p = [np.float32(v) for v in p]
    return float(((((np.float32(2) * p[0] - np.float32(1)) + p[1]) + p[2]) - p[3]) - p[4])

def cubeless32(p):
    p = [np.float32(v) for v in p]
    return float((p[2] + p[1] - np.float32(1)) + ((np.float32(2) * p[0] - p[3]) - p[4]))

rng = np.random.default_rng(59)
DB = _loaded_db()
# (for the side to move) the side that moved loses a gammon; wins one; is
# a 5% underdog with 30% gammon losses before its roll (its opponent, as
# the side that has just moved, 95% and 30% gammons).
DOOMED = constant_nets('doomed', (0, 0, 0, 1, 0), 17)
WINNERS = constant_nets('winners', (1, 1, 0, 0, 0), 5)
UNDERDOG = constant_nets('underdog', (0.95, 0.3, 0, 0, 0), 5)
RANDOM = ['w196'] + ['w244'] * 4
_wrong = []
"""
# Gammon-save bear-offs: the side to play has all fifteen checkers home,
# the opponent's last one or two checkers come off at its next roll
# whatever it throws, so a play that bears a checker off loses a single
# game, any other a gammon, as the database says. Networks that call every
# position a gammon loss are right about every play but the saves; the
# batches must remove that gammon, and every record must read as the
# database (one-ply roads exactly, N-ply equities within 2e-6).
GAMMON_SAVE_ROADS = {
    "one-ply checker play, five networks": "checker(five_of(DOOMED))",
    "one-ply checker play, pair networks": "checker(tc.GamePlanPairStrategy(DOOMED, [4] * 17))",
    "N-ply checker play, five networks": "checker(five_of(DOOMED), search)",
    "N-ply checker play, pair networks": "checker(tc.GamePlanPairStrategy(DOOMED, [4] * 17), search)",
    "post-move batch, five networks": "post(five_of(DOOMED))",
    "post-move batch, pair networks": "post(tc.GamePlanPairStrategy(DOOMED, [4] * 17))",
    "post-move batch, one-ply search": "post(tc.create_multipy_5nn(*DOOMED[:5], 4, 4, 4, 4, 4, n_plies=1))",
    "post-move batch, two-ply search": "post(search)",
}
GAMMON_SAVE_KIT = OUTCOME_KIT + r"""
# (cube_value, owner, away1, away2, is_crawford) of the side to play.
STATES = [(1, C, 0, 0, False), (2, PLAYER, 0, 0, False), (2, OPPONENT, 0, 0, False), (2, PLAYER, 2, 4, False),
          (1, C, 5, 3, False), (1, C, 1, 4, True), (1, C, 4, 1, False), (2, OPPONENT, 3, 5, False)]
FINISHING = [{23: 1}, {24: 1}, {24: 2}, {23: 1, 24: 1}]
positions = []
for k in range(10):
    b = [0] * 26
    for point in rng.choice(np.arange(1, 7), 15, p=[0.1, 0.15, 0.15, 0.2, 0.2, 0.2]):
        b[int(point)] += 1
    for point, n in FINISHING[k % 4].items():
        b[point] = -n
    positions.append(b)
search = tc.create_multipy_5nn(*DOOMED[:5], 4, 4, 4, 4, 4, n_plies=2)
nply = 'search' in CALL
rolls = [(1, 1), (2, 1), (6, 5), (4, 4)] if nply else [(d1, d2) for d1 in range(1, 7) for d2 in range(d1, 7)]

def exact(after):
    return DB.lookup_probs(after, True)

def value(p, after, state):
    cv, owner, a1, a2, cr = state
    return tc.cl2cf(p, cv, owner, efficiency(p, after), a1, a2, cr, True)

def checker(strategy, nply_strategy=None):
    for k, b in enumerate(positions):
        for d1, d2 in rolls:
            state = STATES[(k + d1 + d2) % len(STATES)]
            cv, owner, a1, a2, cr = state
            item = dict(board=b, die1=d1, die2=d2, cube_value=cv, cube_owner=owner)
            if a1:
                item.update(away1=a1, away2=a2, is_crawford=cr)
            args = (strategy, nply_strategy) if nply_strategy else (strategy,)
            moves = tc.batch_checker_play([item], *args)[0]['moves']
            if sorted(m['board'] for m in moves) != tc.possible_moves(b, d1, d2):
                _wrong.append(f'{d1}-{d2}: other plays')
            for m in moves:
                want = exact(m['board'])
                v = value(want, m['board'], state)
                if m['probs'] != want:
                    _wrong.append(f'{d1}-{d2} at {state}: probs {m["probs"]} where the database gives {want}')
                if (abs(m['equity'] - v) > 2e-6) if nply_strategy else m['equity'] != v:
                    _wrong.append(f'{d1}-{d2} at {state}: equity {m["equity"]} where the database gives {v}')
            equities = [m['equity'] for m in moves]
            if equities != sorted(equities, reverse=True):
                _wrong.append(f'{d1}-{d2}: plays out of order')

def post(strategy):
    for k, b in enumerate(positions):
        for d1, d2 in rolls:
            state = STATES[(k + d1 + d2) % len(STATES)]
            cv, owner, a1, a2, cr = state
            plays = tc.possible_moves(b, d1, d2)
            for after, r in zip(plays, tc.batch_evaluate_post_move([(a, owner, cv, a1, a2, cr) for a in plays],
                                                                   strategy)):
                want = exact(after)
                if r['probs'] != want or r['cubeful_equity'] != value(want, after, state):
                    _wrong.append(f'{d1}-{d2} at {state}: {r["probs"]} {r["cubeful_equity"]} where the '
                                  f'database gives {want} {value(want, after, state)}')

eval(CALL)
""" + ANSWERED
# A dead money cube (at its cap, whoever holds it, the Jacoby rule on or
# off): the side to play has its last one to three checkers home, the
# opponent fifteen far from home, so every game ends in a gammon for the
# side to play. Every road counts it, finished or not: +2 per unit of the
# cube for the side to play, -2 for the side facing it, and the Jacoby rule
# changes nothing. Rollouts and the two-ply decision run on networks that
# call every post-move position a gammon win for the side that moved (the
# truth wherever the side to play has moved), the one-ply decision on
# networks that give the side on roll a gammon win before its roll.
DEAD_CUBE_ROADS = {
    "rollout of each play (cubeful_evaluate_board)": "plays",
    "decision rollout of the side facing the gammon": "facing",
    "two-ply decision with its details": "two_ply",
    "one-ply decision": "one_ply",
}
DEAD_CUBE_KIT = OUTCOME_KIT + r"""
rollouts = tc.create_rollout_5nn(*WINNERS, 4, 4, 4, 4, 4, n_trials=36, truncation_depth=0, n_threads=1)
positions = []
for k in range(6):
    b = [0] * 26
    for point in rng.integers(1, 7, 1 + k % 3):
        b[int(point)] += 1
    for point in rng.integers(13, 19, 15):
        b[int(point)] -= 1
    positions.append(b)
cubes = []
for cv in (1, 2, 4):
    for owner in (C, PLAYER, OPPONENT):
        cubes.append(dict(cube_value=cv, owner=owner, max_cube_value=cv))
cubes.append(dict(cube_value=4, owner=C, max_cube_value=2))
for k, b in enumerate(positions):
    for j, cube in enumerate(cubes[k % 2::2]):
        d1, d2 = 1 + (k + j) % 6, 1 + (2 * k + j) % 6
        for jacoby in (True, False):
            kw = dict(cube, jacoby=jacoby)
            if ROAD == 'plays':
                for after in tc.possible_moves(b, d1, d2):
                    d = rollouts.cubeful_evaluate_board(after, b, **kw)
                    if d['cubeful_equity'] != 2.0:
                        _wrong.append(f'{kw}: {d["cubeful_equity"]} for a play (finished: '
                                      f'{tc.check_game_over(after)})')
            elif ROAD == 'facing':
                for after in tc.possible_moves(b, d1, d2):
                    if tc.check_game_over(after) == 0:
                        nd = rollouts.cube_decision(tc.flip_board(after), **kw)['equity_nd']
                        if nd != -2.0:
                            _wrong.append(f'{kw}: {nd} for the side facing the gammon')
            elif ROAD == 'two_ply':
                d = tc.cube_decision_nply(b, n_plies=2, **five_kw(WINNERS), **kw, incl_2ply_details=True)
                rolls = {r['cubeful_equity'] for r in d['details']['nd']}
                if d['equity_nd'] != 2.0 or d['optimal_equity'] != 2.0 or rolls != {2.0}:
                    _wrong.append(f'{kw}: ND {d["equity_nd"]}, rolls {sorted(rolls)}')
            else:
                d = tc.evaluate_cube_decision(b, **five_kw(DOOMED[:5]), **kw)
                if d['equity_nd'] != 2.0 or d['optimal_equity'] != 2.0 or d['should_double']:
                    _wrong.append(f'{kw}: ND {d["equity_nd"]}')
""" + ANSWERED
# Money beavers at and past a cap: a beaver turns the cube to four times
# its value, never past the cap; at the cap the beavered cube is dead,
# worth four times the cubeless equity to the doubler; below it, twice the
# taken double; the taker beavers only where that leaves the doubler less.
# Each road with beavers against the same road without (random networks,
# whose doubles at the cap are takes, and an underdog's, which are beavers).
BEAVER_ROADS = {
    "evaluate_cube_decision": "one_ply('tc.evaluate_cube_decision(b, **kw, **five_kw(NETS))')",
    "evaluate_cube_decision_pair":
        "one_ply('tc.evaluate_cube_decision_pair(b, **kw, weight_paths=NETS[:1] + NETS[1:2] * 16, "
        "hidden_sizes=[4] * 17)')",
    "cube_decision_nply at one ply": "one_ply('tc.cube_decision_nply(b, n_plies=1, **kw, **five_kw(NETS))')",
    "cube_decision_nply at two plies": "two_ply()",
    "decision rollout of exact bear-offs": "exact_rollout()",
    "decision rollouts and their trials": "trials()",
}
BEAVER_KIT = OUTCOME_KIT + r"""
CAPS = [(1, C, 2), (1, C, 3), (1, C, 4), (1, C, 8), (2, PLAYER, 4), (2, PLAYER, 6), (2, PLAYER, 8),
        (2, PLAYER, 16)]
BOARDS = [START, FLIP_START] + [tc.flip_board(m) for m in tc.possible_moves(START, 6, 4)[:2]]

def beavered(cv, cap, dt, cubeless):
    if 4 * cv > cap:
        return None
    return f32(4 * np.float32(cubeless)) if 4 * cv == cap else f32(2 * np.float32(dt))

def judge(with_b, without, cv, cap, cubeless, what):
    fields = ['equity_nd', 'equity_dt', 'equity_dp', 'should_double', 'should_take', 'optimal_equity', 'is_beaver']
    b = beavered(cv, cap, without['equity_dt'], cubeless)
    if b is None:
        if [with_b[k] for k in fields] != [without[k] for k in fields]:
            _wrong.append(f'{what}: a beaver past the cap changed the decision')
        return
    beaver = b < without['equity_dt']
    want = b if beaver else without['equity_dt']
    if with_b['is_beaver'] != beaver or with_b['equity_dt'] != want:
        _wrong.append(f'{what}: D/T {with_b["equity_dt"]} beaver {with_b["is_beaver"]} where the take is '
                      f'{without["equity_dt"]} and the beaver {b}')

def one_ply(call):
    global NETS
    for NETS in (RANDOM, UNDERDOG):
        for b in BOARDS:
            for cv, owner, cap in CAPS:
                got = {}
                for beaver in (True, False):
                    kw = dict(cube_value=cv, owner=owner, max_cube_value=cap, beaver=beaver)
                    got[beaver] = eval(call)
                judge(got[True], got[False], cv, cap, outcome32(got[True]['probs']), f'{cv}-cube cap {cap}')

def two_ply():
    for nets in (RANDOM, UNDERDOG):
        strategy = five_of(nets)
        for b in BOARDS:
            for cv, owner, cap in CAPS:
                if 4 * cv < cap:
                    continue  # the doubled cube's own redouble could be beavered: another take
                got = {beaver: tc.cube_decision_nply(b, n_plies=2, cube_value=cv, owner=owner, max_cube_value=cap,
                                                     beaver=beaver, **five_kw(nets)) for beaver in (True, False)}
                p = tc.cubeful_probs_nply(b, owner, strategy, n_plies=2, cube_value=cv)
                judge(got[True], got[False], cv, cap, cubeless32(p), f'{cv}-cube cap {cap}')

def exact_rollout():
    # The side on roll bears its last two checkers off with 3-3 to 6-6 only;
    # the opponent's last checker comes off at its roll: four games in 36,
    # no gammon, every game over by the opponent's roll: a beaver is worth
    # four times -7/9 wherever the cap allows it.
    s = tc.create_rollout_5nn(*RANDOM, 4, 4, 4, 4, 4, n_trials=36, truncation_depth=0, n_threads=1)
    tc.rollout_set_bearoff_db(s, DB)
    weak = [0] * 26
    weak[6], weak[24] = 2, -1
    for cap, beaver, dt in ((0, True, -28 / 9), (8, True, -28 / 9), (4, True, -28 / 9), (3, False, -14 / 9),
                            (2, False, -14 / 9)):
        d = s.cube_decision(weak, owner=C, max_cube_value=cap)
        if d['is_beaver'] != beaver or abs(d['equity_dt'] - dt) > 1e-6:
            _wrong.append(f'cap {cap}: D/T {d["equity_dt"]} beaver {d["is_beaver"]}, not {dt}')
        if cap == 4 and (d['equity_dt'] != f32(4 * np.float32(d['cubeless_equity']))
                         or d['equity_dt_se'] != f32(2 * np.float32(d['cubeless_se']))):
            _wrong.append(f'cap 4: D/T {d["equity_dt"]} +- {d["equity_dt_se"]} not the dead cube\'s')

def trials():
    for level in (None, tc.TrialEvalConfig(2), tc.TrialEvalConfig(0, 4, 2, 1)):
        for nets in (RANDOM, UNDERDOG):
            for cv, owner, cap in CAPS:
                got = {}
                for beaver in (True, False):
                    s = tc.create_rollout_5nn(*nets, 4, 4, 4, 4, 4, n_trials=8, truncation_depth=3, n_threads=1,
                                              **({'cube': level} if level else {}))
                    kw = dict(cube_value=cv, owner=owner, max_cube_value=cap, beaver=beaver)
                    got[beaver] = (s.cube_decision(FLIP_START, **kw), s.cubeful_evaluate_board(FLIP_START, START, **kw))
                d, post = got[True]
                if 4 * cv > cap and got[True] != got[False]:
                    _wrong.append(f'{cv}-cube cap {cap}: a beaver past the cap changed a rollout')
                if 4 * cv == cap and d['is_beaver'] and (d['equity_dt'] != f32(4 * np.float32(d['cubeless_equity']))
                                                         or d['equity_dt_se'] != f32(2 * np.float32(d['cubeless_se']))):
                    _wrong.append(f'{cv}-cube cap {cap}: beavered D/T {d["equity_dt"]} not the dead cube\'s')

eval(CALL)
""" + ANSWERED

# Bear-offs rolled out with the bearoff database attached, against the
# exact value of the database's play: every move the one whose position the
# database values highest, worked out by recursion over the 21 rolls (both
# sides have borne a checker off, so no gammon). Trials cut where the trial
# count balances every roll of the plies played (one ply at 36 trials, two
# at 1296) give it exactly, with variance reduction or without; full
# rollouts give it within 2e-3 with variance reduction below 288 trials
# (every ply's luck taken out, the first roll's balanced where it is not),
# and within four standard errors otherwise. Each rollout cubeless, and
# cubeful at the Crawford game (no cube can be turned, moves are chosen for
# the cube), on a few random bear-offs of two to five checkers a side.
BEAROFF_ROLLOUTS = {
    "36 trials cut after one ply": (36, 1), "1296 trials cut after two plies": (1296, 2),
    "35 trials to the end": (35, 0), "36 trials to the end": (36, 0), "144 trials to the end": (144, 0),
    "145 trials to the end": (145, 0), "1296 trials to the end": (1296, 0),
}
BEAROFF_ROLLOUT_KIT = r"""
import functools, random
DB = _loaded_db()
ROLLS = [(d1, d2, 1 if d1 == d2 else 2) for d1 in range(1, 7) for d2 in range(d1, 7)]

def equity_of(p):
    return 2 * p[0] - 1 + p[1] + p[2] - p[3] - p[4]

def after_move(b):
    code = tc.check_game_over(b)
    return float(code) if code else equity_of(DB.lookup_probs(b, True))

@functools.lru_cache(maxsize=None)
def on_roll(board, plies):
    total = 0.0
    for d1, d2, w in ROLLS:
        moves = tc.possible_moves(list(board), d1, d2)
        played = max(moves, key=after_move) if moves else list(board)
        if plies == 1 or tc.check_game_over(played):
            total += w * after_move(played)
        else:
            total += w * -on_roll(tuple(tc.flip_board(played)), None if plies is None else plies - 1)
    return total / 36

rng = random.Random(N_TRIALS * 10 + DEPTH * 2 + VR)
positions = []
for _ in range(3):
    b = [0] * 26
    for _ in range(rng.randint(2, 4)):
        b[rng.randint(1, 6)] += 1
    for _ in range(rng.randint(2, 5)):
        b[rng.randint(19, 24)] -= 1
    positions.append(b)
s = tc.create_rollout_5nn('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4, n_trials=N_TRIALS,
                          truncation_depth=DEPTH, enable_vr=bool(VR), n_threads=2, seed=N_TRIALS + DEPTH)
tc.rollout_set_bearoff_db(s, DB)
_wrong = []
for b in positions:
    exact = -on_roll(tuple(tc.flip_board(b)), DEPTH or None)
    r = s.rollout_position(b)
    d = s.cubeful_evaluate_board(b, [], owner=tc.CubeOwner.CENTERED, away1=1, away2=3, is_crawford=True)
    for what, e, se in (('cubeless', r.equity, r.std_error), ('at the Crawford game', d['equity'], d['std_error']),
                        ('cubeful at the Crawford game', d['cubeful_equity'], d['cubeful_se'])):
        bound = 1e-6 if DEPTH else 2e-3 if VR and N_TRIALS < 288 else 4 * se + 1e-3
        if not abs(e - exact) <= bound:
            _wrong.append(f'{b}: {what} {e:.5f} +- {se:.5f} where the database plays to {exact:.5f}')
""" + ANSWERED

# Every probability the bearoff database gives, on every road it takes:
# over random bear-offs of 1 to 15 checkers a side (a side nearly home
# against one far from it is where single-precision sums round past a
# bound), each must lie in [0, 1]; and supervised_train must take exact
# labels, post-move or pre-roll turned post-move by the guide's recipe.
# Each road over a seed of its own.
DATABASE_PROBABILITY_ROADS = {
    "its lookups, pre-roll and post-move": "[v for b in BOARDS for v in (DB.lookup_probs(b), DB.lookup_probs(b, True))]",
    "a bearoff strategy's evaluate_board": "[WRAPPED.evaluate_board(b, b)['probs'] for b in BOARDS]",
    "a one-ply search's evaluate_board": "[SEARCH1.evaluate_board(b, b)['probs'] for b in BOARDS]",
    "a two-ply search's evaluate_board": "[SEARCH2.evaluate_board(b, b)['probs'] for b in BOARDS[:200]]",
    "batch_evaluate_positions with a search":
        "[r['probs'] for r in tc.batch_evaluate_positions([(b, 1, C) for b in BOARDS], SEARCH1)]",
    "batch_evaluate_post_move with a search":
        "[r['probs'] for r in tc.batch_evaluate_post_move([(b, C) for b in BOARDS], SEARCH1)]",
    "batch_evaluate_positions at two plies":
        "[r['probs'] for r in tc.batch_evaluate_positions([(b, 1, C) for b in BOARDS[:200]], SEARCH2)]",
    "batch_checker_play with a search": "[m['probs'] for r in tc.batch_checker_play([dict(board=b, die1=d1, die2=d2, "
                                        "cube_value=1, cube_owner=C) for b, (d1, d2) in zip(BOARDS, DICE)], "
                                        "FIVE, SEARCH1) for m in r['moves']]",
    "cubeful_probs_nply with a bearoff strategy": "[tc.cubeful_probs_nply(b, C, WRAPPED, 2) for b in BOARDS[:100]]",
    "evaluate_cube_decision with the database":
        "[tc.evaluate_cube_decision(b, 1, C, **FIVE_KW, bearoff_db=DB)['probs'] for b in BOARDS]",
    "cube_decision_nply with the database":
        "[tc.cube_decision_nply(b, 1, C, 2, **FIVE_KW, bearoff_db=DB)['probs'] for b in BOARDS[:100]]",
    "supervised_train on exact post-move labels": "trained(BOARDS, [DB.lookup_probs(b, True) for b in BOARDS])",
    "supervised_train on pre-roll labels turned post-move":
        "trained([tc.flip_board(b) for b in BOARDS], "
        "[tc.invert_probs_py(r['probs']) for r in tc.batch_evaluate_positions([(b, 1, C) for b in BOARDS], SEARCH1)])",
}
DATABASE_PROBABILITY_KIT = r"""
import random
DB = _loaded_db()
C = tc.CubeOwner.CENTERED
FIVE = inst('GamePlanStrategy')
FIVE_KW = dict(zip([p + '_weights' for p in ('purerace', 'racing', 'attacking', 'priming', 'anchoring')],
                   ['w196'] + ['w244'] * 4), n_hidden_purerace=4, n_hidden_racing=4, n_hidden_attacking=4,
               n_hidden_priming=4, n_hidden_anchoring=4)
WRAPPED = tc.BearoffStrategy(inst('GamePlanStrategy'), DB)
SEARCH1 = tc.create_multipy_5nn('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4, n_plies=1)
SEARCH2 = tc.create_multipy_5nn('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4, n_plies=2)
for _s in (SEARCH1, SEARCH2):
    tc.multipy_set_bearoff_db(_s, DB)
rng = random.Random(SEED)

def side():
    points = [0] * 6
    for _ in range(rng.randint(1, 15)):
        points[rng.randrange(6)] += 1
    return points

def bearoff():
    b = [0] * 26
    for k, (mine, theirs) in enumerate(zip(side(), side())):
        b[k + 1], b[24 - k] = mine, -theirs
    return b

BOARDS = [bearoff() for _ in range(2000)]
DICE = [(rng.randint(1, 6), rng.randint(1, 6)) for _ in BOARDS]

def trained(boards, targets):
    tc.supervised_train(np.array(boards, np.int32), np.array(targets, np.float32), n_hidden=2, epochs=1,
                        save_path='db_labels_w')
    return targets

_wrong = []
try:
    got = np.array(eval(CALL), dtype=np.float64)
    outside = np.argwhere((got < 0) | (got > 1))
    if len(outside):
        i, k = outside[0]
        _wrong.append(f'{len(outside)} outside [0, 1], the first {got[i, k]!r} (row {i}, column {k})')
except ValueError as e:
    _wrong.append(f'refused: {str(e)[:200]!r}')
""" + ANSWERED

# A bear-in (the side on roll still brings checkers home, the other side
# bears off, the pips even), rolled out with the bearoff database attached
# with variance reduction on and off: the two means agree within four of
# their combined standard errors. The plays of a roll are partly bear-offs:
# the side bearing in must play the same move whether or not variance
# reduction runs at the ply (it does not at the first ply of a multiple of
# 36 trials, nor at odd plies from ultra_late_threshold on from 288 trials).
# Networks that rate every unfinished position a sure loss for the side that
# moved play the first legal move left to themselves, far from the
# database's best; the random networks of the fixtures play as they do.
BEAR_IN_ROLLOUTS = {
    "37 trials cut after one ply": (37, 1), "36 trials cut after one ply": (36, 1),
    "1296 trials cut after two plies": (1296, 2), "288 trials cut after four plies": (288, 4),
    "288 trials to the end": (288, 0), "145 trials to the end": (145, 0),
}
BEAR_IN_ROLLOUT_KIT = r"""
import random, struct
if LOSING:
    NETS = []
    for i in range(5):
        path, n_in = f'losing_{i}', 196 if i == 0 else 244
        if not os.path.exists(path):
            with open(path, 'wb') as f:
                f.write(struct.pack('<3i', 4, n_in, 5) + b'\0' * (4 * 4 * (n_in + 1)))
                for _ in range(5):
                    f.write(b'\0' * 16 + struct.pack('<f', -16.0))
        NETS.append(path)
else:
    NETS = ['w196'] + ['w244'] * 4
DB = _loaded_db()
rng = random.Random(N_TRIALS * 10 + DEPTH + LOSING)
positions = []
while len(positions) < 3:
    b = [0] * 26
    for _ in range(rng.randint(1, 3)):
        b[rng.randint(7, 10)] += 1
    for _ in range(rng.randint(1, 9)):
        b[rng.randint(1, 6)] += 1
    for _ in range(rng.randint(2, 12)):
        b[rng.randint(19, 24)] -= 1
    mine, theirs = tc.pip_counts(b)
    if abs(mine - theirs - 4) <= 5:
        positions.append(tc.flip_board(b))  # the side bearing in is on roll first
_wrong = []
for b in positions:
    got = {}
    for vr in (True, False):
        s = tc.create_rollout_5nn(*NETS, 4, 4, 4, 4, 4, n_trials=N_TRIALS, truncation_depth=DEPTH, enable_vr=vr,
                                  n_threads=2, seed=N_TRIALS + DEPTH)
        tc.rollout_set_bearoff_db(s, DB)
        r = s.rollout_position(b)
        d = s.cubeful_evaluate_board(b, [], owner=tc.CubeOwner.CENTERED)
        got[vr] = {'cubeless': (r.equity, r.std_error), 'cubeful': (d['cubeful_equity'], d['cubeful_se'])}
    for what in ('cubeless', 'cubeful'):
        (on, on_se), (off, off_se) = got[True][what], got[False][what]
        if not abs(on - off) <= 4 * (on_se ** 2 + off_se ** 2) ** 0.5 + 1e-6:
            _wrong.append(f'{b}: {what} {on:.4f} +- {on_se:.4f} with variance reduction, {off:.4f} +- {off_se:.4f} '
                          'without')
""" + ANSWERED

# Batch functions given what is not a list of items, or items that are
# none: each overload must raise TypeError saying what was given and what
# the list, or its item, must be.
BATCH_ITEM_CALLS = {
    "batch_evaluate_positions with a search": ("pre", "tc.batch_evaluate_positions(L, SEARCH)"),
    "batch_evaluate_positions with five networks": ("pre", "tc.batch_evaluate_positions(L, FIVE)"),
    "batch_evaluate_positions with pair networks": ("pre", "tc.batch_evaluate_positions(L, PAIR)"),
    "batch_evaluate_post_move with five networks": ("post", "tc.batch_evaluate_post_move(L, FIVE)"),
    "batch_evaluate_post_move with pair networks": ("post", "tc.batch_evaluate_post_move(L, PAIR)"),
    "batch_evaluate_post_move with a search": ("post", "tc.batch_evaluate_post_move(L, SEARCH)"),
    "batch_checker_play at one ply, five networks": ("play", "tc.batch_checker_play(L, FIVE)"),
    "batch_checker_play at one ply, pair networks": ("play", "tc.batch_checker_play(L, PAIR)"),
    "batch_checker_play at N plies, five networks": ("play", "tc.batch_checker_play(L, FIVE, SEARCH)"),
    "batch_checker_play at N plies, pair networks": ("play", "tc.batch_checker_play(L, PAIR, SEARCH)"),
}
BATCH_ITEM_KIT = r"""
FIVE = inst('GamePlanStrategy')
PAIR = inst('GamePlanPairStrategy')
SEARCH = inst('MultiPlyStrategy')
C = tc.CubeOwner.CENTERED
NAME, SHAPE = {'pre': ('positions', 'tuple'), 'post': ('positions', 'tuple'), 'play': ('inputs', 'dict')}[FAMILY]
GOOD = {'pre': (START, 1, C), 'post': (START, C),
        'play': {'board': START, 'die1': 3, 'die2': 1, 'cube_value': 1, 'cube_owner': C}}[FAMILY]
BOARDS = np.array([START, FLIP_START, BEAROFF_BOARD], dtype=np.int32)
FORMS = {
    'the whole array of boards': (BOARDS, NAME + ' must be a list of ' + SHAPE + 's '),
    'a tuple of items': ((GOOD,), NAME + ' must be a list of ' + SHAPE + 's '),
    'None': (None, NAME + ' must be a list of ' + SHAPE + 's '),
    'boards as lists': ([GOOD, START], NAME + '[1] must be a ' + SHAPE + ' '),
    'boards as NumPy rows': (list(BOARDS), NAME + '[0] must be a ' + SHAPE + ' '),
    'a number': ([GOOD, GOOD, 7], NAME + '[2] must be a ' + SHAPE + ' '),
    'text': (['board'], NAME + '[0] must be a ' + SHAPE + ' '),
}
_wrong = []
for form, (L, start) in FORMS.items():
    try:
        eval(CALL)
        _wrong.append(form + ': accepted')
    except TypeError as e:
        text = str(e)
        if not text.startswith(start) or ', got ' not in text:
            _wrong.append(f'{form}: {text[:200]!r}')
    except Exception as e:
        _wrong.append(f'{form}: {type(e).__name__} {str(e)[:200]!r}')
""" + ANSWERED

# supervised_train with what it cannot learn from: no rows, or targets that
# are no probabilities (an equity in the win column, a rate above 1), must
# be refused with ValueError naming the row, the column and the value,
# before anything is printed or written; and a result names only files the
# run wrote (no ".best" without a benchmark, nothing without an epoch).
SUPERVISED_CASES = {
    "no rows": "refused(np.zeros((0, 26), np.int32), np.zeros((0, 5), np.float32), 'at least one sample')",
    "an equity in the win column":
        "refused(B, np.where(np.arange(20).reshape(4, 5) == 15, -0.6, 0.3), 'got -0.6 in row 3, column 0')",
    "a gammon rate above 1":
        "refused(B, np.where(np.arange(20).reshape(4, 5) == 6, 1.5, 0.3), 'got 1.5 in row 1, column 1')",
    "a result without a benchmark": "named(dict(epochs=2))",
    "a result of no epoch": "named(dict(epochs=0, benchmark_scenarios=SCENARIOS()))",
    "a result with a benchmark": "named(dict(epochs=2, benchmark_scenarios=SCENARIOS()))",
}
SUPERVISED_KIT = r"""
B = np.array([START, FLIP_START, BEAROFF_BOARD, START], dtype=np.int32)
_wrong = []
for _left in ('sup_w', 'sup_w.best', 'sup_n', 'sup_n.best'):  # by an earlier case of the batch
    if os.path.exists(_left):
        os.remove(_left)

def refused(boards, targets, words):
    try:
        tc.supervised_train(boards, targets, n_hidden=2, epochs=1, save_path='sup_w')
        _wrong.append('trained')
    except ValueError as e:
        if words not in str(e):
            _wrong.append(f'{str(e)[:200]!r}')
    if os.path.exists('sup_w') or os.path.exists('sup_w.best'):
        _wrong.append('a file was written')

def named(kw):
    r = tc.supervised_train(B, np.full((4, 5), 0.3, np.float32), n_hidden=2, save_path='sup_n', **kw)
    for key in ('weights_path', 'best_weights_path'):
        if key in r and not os.path.exists(r[key]):
            _wrong.append(f'{key} {r[key]} was not written')
    for path, key in (('sup_n', 'weights_path'), ('sup_n.best', 'best_weights_path')):
        if os.path.exists(path) and r.get(key) != path:
            _wrong.append(f'{path} was written, and the result does not name it')

eval(CALL)
""" + ANSWERED

# Saves, as child code. Each saver is source for a writer process: setup,
# then a save of the base path PATH with the seed SEED, and the files that
# save writes (from PATH). Writers are separate processes, so that two of
# them really save at once (two saves in one process would take turns).
# Every file a run writes is the same each time it writes it (trainers play
# no game, supervised training runs one epoch), so that the whole files of a
# seed are known.
SAVERS = {
    "NeuralNetwork.save_weights": ("", "assert tc.NeuralNetwork(30, 196, 0.1, SEED).save_weights(PATH)",
                                   ["{p}"]),
    "BearoffDB.save": ("_db = tc.BearoffDB()\nassert _db.load('bo.db')", "assert _db.save(PATH)", ["{p}"]),
    "create_extended_from_tesauro": ("", "assert tc.create_extended_from_tesauro('w196_30', PATH, 30, SEED)",
                                     ["{p}"]),
    "supervised_train": ("", "tc.supervised_train(np.array([START] * 3, np.int32), np.full((3, 5), 0.5, np.float32), "
                             "n_hidden=2, epochs=1, seed=SEED, save_path=PATH, benchmark_scenarios=SCENARIOS())",
                         ["{p}", "{p}.best"]),
    "td_train": ("", "tc.td_train(n_games=0, n_hidden=2, seed=SEED, benchmark_interval=1, "
                     "model_name=os.path.basename(PATH), models_dir=os.path.dirname(PATH))",
                 ["{p}.weights", "{p}.history.csv"]),
    "td_train_multi": ("", "tc.td_train_multi(n_games=0, n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2, "
                           "seed=SEED, benchmark_interval=1, model_name=os.path.basename(PATH), "
                           "models_dir=os.path.dirname(PATH))",
                       ["{p}_contact.weights", "{p}_crashed.weights", "{p}_race.weights", "{p}.history.csv"]),
    "td_train_gameplan": ("", "tc.td_train_gameplan(n_games=0, n_hidden_purerace=2, n_hidden_racing=2, "
                              "n_hidden_attacking=2, n_hidden_priming=2, n_hidden_anchoring=2, seed=SEED, "
                              "benchmark_interval=1, model_name=os.path.basename(PATH), "
                              "models_dir=os.path.dirname(PATH))",
                          [f"{{p}}_{plan}.weights" for plan in ("purerace", "racing", "attacking", "priming",
                                                                "anchoring")] + ["{p}.history.csv"]),
    "td_train_tirvo": ("", "tc.td_train_tirvo(n_games=0, n_hidden=2, seed=SEED, benchmark_interval=1, "
                           "start_board=START, bench_boards=[START], bench_targets=[0.1], "
                           "model_name=os.path.basename(PATH), models_dir=os.path.dirname(PATH))",
                       ["{p}.weights", "{p}.history.csv"]),
}
# Savers whose file takes long enough to write that kills fall into saves.
KILLED_SAVERS = ("NeuralNetwork.save_weights", "BearoffDB.save", "supervised_train")

# A writer process: the saver's setup, then its save ROUNDS times.
WRITER = '''
import os, sys
import numpy as np
import tamrel_core as tc
''' + SHARED_SOURCE.replace("{", "{{").replace("}", "}}") + '''
PATH, SEED, ROUNDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
{setup}
for _ in range(ROUNDS):
    {save}
print("ok")
'''

# The TD trainers rewrite their weights at every checkpoint, to be read
# back: a pipe, which a save writes in place, keeps nothing of them, so they
# refuse one before the first game with "Failed to save weights: <path>".
PIPE_REFUSERS = ("td_train", "td_train_multi", "td_train_gameplan", "td_train_tirvo")

# A saver beside a ticking thread, its first file a pipe: first a pipe no
# one reads (every file a pipe), where the save must answer at once without
# reporting success; then a pipe of one page whose reader starts reading
# only once the save is writing and the ticker has ticked meanwhile, which it
# can only do while a save that waits for room runs without the interpreter
# lock (files larger than the page: the network and database saves; the
# trainers' small files pass through at once). A saver of PIPE_REFUSERS
# refuses the pipe at both stages, and its reader gets nothing. It prints
# each stage, so that a hang says where it stuck. REF is a whole file the
# saver wrote to a plain path.
PIPE_PROGRAM = '''
import fcntl, os, select, stat, sys, threading, time
import numpy as np
import tamrel_core as tc
''' + SHARED_SOURCE.replace("{", "{{").replace("}", "}}") + '''
PATH, SEED, REF, FILES = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
REFUSES = {refuses}
{setup}
def run_save():
    {save}
ticks = [0]
def tick():
    while True:
        ticks[0] += 1
        time.sleep(0.001)
def ticked(n):
    start = ticks[0]
    while ticks[0] < start + n:
        time.sleep(0.001)
threading.Thread(target=tick, daemon=True).start()

print("stage: a pipe no one reads", flush=True)
for f in FILES:
    os.mkfifo(f)
def refusal(save):
    # The trainer's own refusal: RuntimeError("Failed to save weights: <path>") for one of its files.
    try:
        r = save()
    except RuntimeError as e:
        r = e
    assert isinstance(r, RuntimeError) and str(r) in ["Failed to save weights: " + f for f in FILES], (
        "a pipe as a trainer's weights file was not refused: " + repr(r))

try:
    r = refusal(run_save) if REFUSES else run_save()
except RuntimeError as e:
    r = e
assert r is not True, "a save to a pipe no one reads reported success"
assert all(stat.S_ISFIFO(os.stat(f).st_mode) for f in FILES), "a pipe was replaced"
ticked(5)
for f in FILES:
    os.remove(f)

print("stage: a slow reader", flush=True)
os.mkfifo(FILES[0])
fd = os.open(FILES[0], os.O_RDONLY | os.O_NONBLOCK)
fcntl.fcntl(fd, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
got, done = [], threading.Event()
def read_slowly():
    poller = select.poll()
    poller.register(fd, select.POLLIN)
    while not poller.poll(10):
        if done.is_set():  # the save ended without writing a byte
            return
    ticked(20)
    while True:
        poller.poll(10)
        try:
            b = os.read(fd, 1 << 16)
        except BlockingIOError:
            b = None
        if b:
            got.append(b)
        elif done.is_set():
            break
reader = threading.Thread(target=read_slowly)
reader.start()
try:
    refusal(run_save) if REFUSES else run_save()
finally:
    done.set()
    reader.join()
os.close(fd)
data, want = b"".join(got), open(REF, "rb").read()
if REFUSES:
    assert not data, "the reader got " + str(len(data)) + " bytes from a refused pipe"
else:
    assert data and data == want * (len(data) // len(want)), "the reader got " + str(len(data)) + " bytes of " + str(len(want))
print("ok", flush=True)
'''

SAVE_KIT = '''
import random, re, shutil, stat, subprocess, tempfile, time
SAVERS = ''' + repr(SAVERS) + '''
PIPE_REFUSERS = ''' + repr(PIPE_REFUSERS) + '''
WRITER = ''' + repr(WRITER) + '''
PIPE_PROGRAM = ''' + repr(PIPE_PROGRAM) + r'''

def writer(saver, path, seed, rounds, prefix=()):
    # prefix: a command the writer runs under (setpriv, dropping a capability)
    setup, save, _ = SAVERS[saver]
    return subprocess.Popen(list(prefix) + [sys.executable, "-c", WRITER.format(setup=setup, save=save), path,
                                            str(seed), str(rounds)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)

def saved(saver, path, seed, rounds=1, prefix=()):
    p = writer(saver, path, seed, rounds, prefix)
    out, err = p.communicate(timeout=600)
    assert p.returncode == 0 and out.strip().endswith("ok"), err[-2000:]

def files_of(saver, path):
    return [f.format(p=path) for f in SAVERS[saver][2]]

def piped(saver, path, ref):
    # PIPE_PROGRAM for a saver, well inside the case's own time limit.
    setup, save, _ = SAVERS[saver]
    save = "return " + (save[len("assert "):] if save.startswith("assert ") else save)
    program = PIPE_PROGRAM.format(setup=setup, save=save, refuses=saver in PIPE_REFUSERS)
    p = subprocess.Popen([sys.executable, "-c", program, path, "1", ref]
                         + files_of(saver, path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = p.communicate(timeout=max(10, int(sys.argv[4]) * 2 // 3))
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        stages = [l for l in out.splitlines() if l.startswith("stage")]
        raise AssertionError("hung (the save, or a ticker it froze) at " + (stages[-1] if stages else "the start"))
    assert p.returncode == 0 and out.strip().endswith("ok"), err[-2000:]

def history_whole(data):
    # A history is whole with its header and whole lines of three fields.
    text = data.decode()
    lines = text.split("\n")
    return (lines[0] == "game,contact_score,elapsed_seconds" and text.endswith("\n")
            and all(len(l.split(",")) == 3 for l in lines[1:-1]))

# The temporary names of the module's own saves: a killed save leaves one.
OWN_TEMPORARY = re.compile(r"^\.?.*\.[a-z0-9]{8}\.tmp$")
'''

# Files a caller keeps at names a temporary file might take, the classic
# one among them and a link there: a save neither writes nor removes them.
PLANTED = r'''
d = os.path.abspath(tempfile.mkdtemp(prefix="planted", dir="."))
path = os.path.join(d, "t")
targets = files_of({saver!r}, path)
open(os.path.join(d, "victim"), "wb").write(b"victim")
planted = dict()
for f in targets:
    base = os.path.basename(f)
    for name in (base + ".tmp", base + ".tmp.1", "." + base + ".tmp", base + "~", base + ".aaaaaaaa.tmp",
                 base + ".tmp0", ".tmp"):
        planted[name] = ("caller's " + name).encode()
        open(os.path.join(d, name), "wb").write(planted[name])
    os.symlink("victim", os.path.join(d, base + ".tmp.link"))
for f in targets:
    open(f, "wb").write(b"old")
before = sorted(os.listdir(d))
saved({saver!r}, path, 1)
saved({saver!r}, path, 2)
assert sorted(os.listdir(d)) == before, sorted(set(os.listdir(d)) ^ set(before))
for name, data in planted.items():
    assert open(os.path.join(d, name), "rb").read() == data, name
assert open(os.path.join(d, "victim"), "rb").read() == b"victim"
for f in targets:
    assert open(f, "rb").read() != b"old", f
_r = 0
'''

# Two writers save to one path while this process reads it: every read is
# a file one save wrote whole, and no save fails.
TWO_WRITERS = r'''
d = os.path.abspath(tempfile.mkdtemp(prefix="shared", dir="."))
path = os.path.join(d, "t")
targets = files_of({saver!r}, path)
whole = dict((f, set()) for f in targets)
for seed in (1, 2):
    saved({saver!r}, path, seed)
    for f in targets:
        whole[f].add(open(f, "rb").read())
procs = [writer({saver!r}, path, seed, 40) for seed in (1, 2)]
reads = 0
while any(p.poll() is None for p in procs):
    for f in targets:
        data = open(f, "rb").read()
        ok = history_whole(data) if f.endswith(".history.csv") else data in whole[f]
        assert ok, "read a file no save wrote whole: " + os.path.basename(f) + ", " + str(len(data)) + " bytes"
        reads += 1
for p in procs:
    out, err = p.communicate(timeout=600)
    assert p.returncode == 0 and out.strip().endswith("ok"), "a save failed: " + err[-2000:]
assert sorted(os.listdir(d)) == sorted(os.path.basename(f) for f in targets), os.listdir(d)
_r = reads
'''

# A saver killed again and again while it writes: the last whole file stays,
# and nothing but the module's own temporary files is left beside it.
KILLED = r'''
d = os.path.abspath(tempfile.mkdtemp(prefix="killed", dir="."))
path = os.path.join(d, "t")
targets = files_of({saver!r}, path)
saved({saver!r}, path, 1)
want = dict((f, open(f, "rb").read()) for f in targets)
rng = random.Random(7)
for _ in range(5):
    p = writer({saver!r}, path, 1, 10**6)
    time.sleep(0.3 + 0.4 * rng.random())
    p.kill()
    p.communicate()
    for f in targets:
        assert open(f, "rb").read() == want[f], "the last whole file is gone: " + os.path.basename(f)
left = [n for n in os.listdir(d) if os.path.join(d, n) not in targets]
assert all(OWN_TEMPORARY.match(n) for n in left), left
_r = len(left)
'''

# Saves to pipes beside a ticking thread (PIPE_PROGRAM), after a whole save
# to a plain path gives the bytes the reader must get.
PIPES = r'''
ref = os.path.join(os.path.abspath(tempfile.mkdtemp(prefix="pipe_ref", dir=".")), "t")
saved({saver!r}, ref, 1)
piped({saver!r}, os.path.join(os.path.abspath(tempfile.mkdtemp(prefix="pipe", dir=".")), "t"),
      files_of({saver!r}, ref)[0])
_r = 0
'''

# Every file of a saver another account's (as root) and private to its
# group, in each of {modes}: after the save, made by a writer run under
# {prefix}, it has the same owner, group and permissions, and no set-ID bit
# it did not have (one it had is kept where the system allows).
OWNERS = r'''
d = os.path.abspath(tempfile.mkdtemp(prefix="owner", dir="."))
path = os.path.join(d, "t")
targets = files_of({saver!r}, path)
owner = (65534, 65534) if os.geteuid() == 0 else (os.geteuid(), os.getegid())
for seed, mode in enumerate({modes}, 1):
    for f in targets:
        open(f, "wb").write(b"old")
        os.chown(f, *owner)
        os.chmod(f, mode)
    saved({saver!r}, path, seed, prefix={prefix})
    for f in targets:
        st = os.stat(f)
        got = (st.st_uid, st.st_gid, oct(stat.S_IMODE(st.st_mode) & 0o777))
        assert got == owner + (oct(mode & 0o777),), os.path.basename(f) + ": " + str(got)
        assert stat.S_IMODE(st.st_mode) & 0o7000 & ~mode == 0, os.path.basename(f) + ": " + oct(st.st_mode)
        assert open(f, "rb").read() != b"old", f
_r = 0
'''
# Root without CAP_FOWNER (as the project's tests run it) may give a file
# away but not change another user's mode: its saves over another user's
# files must succeed all the same.
WITHOUT_FOWNER = ('["setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner"] '
                  'if os.geteuid() == 0 and shutil.which("setpriv") else []')

# The interpreter exits while work runs in a daemon thread: a program per
# case, run with the exit at three moments of the work.
EXIT_WORK = ("a rollout on the pool", "a rollout with a progress callback", "a parallel search")
EXIT_PROGRAM = '''
import sys, threading, time
import tamrel_core as tc
plans = ['w196', 'w244', 'w244', 'w244', 'w244']
start = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
after = tc.possible_moves(start, 3, 1)[0]
started = threading.Event()
def work():
    if sys.argv[1] == 'a parallel search':
        m = tc.create_multipy_5nn(*plans, 4, 4, 4, 4, 4, n_plies=3, parallel_evaluate=True, parallel_threads=4)
        while True:
            m.clear_cache()
            started.set()
            m.best_move_index(tc.possible_moves(start, 3, 1), start)
    r = tc.create_rollout_5nn(*plans, 4, 4, 4, 4, 4, n_trials=20000, truncation_depth=0, n_threads=4)
    started.set()
    r.evaluate_board(after, start, (lambda d, t: None) if 'callback' in sys.argv[1] else None)
threading.Thread(target=work, daemon=True).start()
started.wait(60)
time.sleep(float(sys.argv[2]))
sys.exit(3)
'''
EXIT_KIT = '''
import subprocess
PROGRAM = ''' + repr(EXIT_PROGRAM) + r'''
bad = []
for delay in ("0.0", "0.1", "0.4"):
    p = subprocess.run([sys.executable, "-c", PROGRAM, {work!r}, delay], capture_output=True, text=True,
                       timeout=600)
    signs = [s for s in ("Fatal Python error", "terminate called", "Sanitizer", "runtime error") if s in p.stderr]
    if p.returncode != 3 or signs:
        bad.append("after " + delay + " s: status " + str(p.returncode) + " " + p.stderr[-800:])
assert not bad, " | ".join(bad)
_r = 0
'''

# Long work for the fork and signal programs: positions of games played by
# random moves, scenario sets and benchmark decisions made from them, and
# the fixtures' small networks; wide ones (made by the signal kit) for the
# 1-ply batches, which would end within seconds otherwise.
WORK_SOURCE = r'''
import random
P5 = ['w196', 'w244', 'w244', 'w244', 'w244']
H5 = [4] * 5
WIDE5 = ['wide196', 'wide244', 'wide244', 'wide244', 'wide244']
WIDE_H5 = [8192] * 5
AFTER = tc.possible_moves(START, 3, 1)[0]
CENTERED = tc.CubeOwner.CENTERED

def positions(n, seed=5):
    """n positions, each with its side to roll first, from games of random moves."""
    rng = random.Random(seed)
    out, b = [], list(START)
    while len(out) < n:
        moves = tc.possible_moves(b, rng.randint(1, 6), rng.randint(1, 6))
        b = tc.flip_board(rng.choice(moves) if moves else b)
        if tc.check_game_over(b):
            b = list(START)
        else:
            out.append(b)
    return out

def repeated(items, n):
    return (items * (n // len(items) + 1))[:n]

def scenario_set(n):
    s = tc.ScenarioSet()
    for b in repeated([b for b in positions(300) if len(tc.possible_moves(b, 3, 1)) >= 2], n):
        s.add(b, 3, 1, [tc.flip_board(m) for m in tc.possible_moves(b, 3, 1)[:2]], [0.0, 0.1])
    return s

def decisions(n):
    boards = [b for b in positions(300) if len(tc.possible_moves(b, 3, 1)) >= 2]
    return repeated([{'board': b, 'dice': [3, 1], 'candidates': tc.possible_moves(b, 3, 1)[:2],
                      'rollout_equities': [0.0, 0.1]} for b in boards], n)

def stats_of(s):
    return tuple(getattr(s, k) for k in ('n_games', 'p1_wins', 'p1_gammons', 'p1_backgammons', 'p2_wins',
                                         'p2_gammons', 'p2_backgammons'))
'''

# SIGINT during each kind of long call made from the main thread. Each kind
# is a maker: given an amount of work and a tag for the files it writes, it
# makes everything ready and returns the call, which gives what a complete
# run must give again (for the trainers, the weights files they wrote). The
# small amounts run for a second or less, the large ones for half a minute
# (an N-ply cube decision, 1-ply batches on three threads) to hours.
SIGNAL_CALLS = r'''
import glob

def batch(kind, strategies, threads):
    def make(n, tag):
        base = positions(500)
        if kind == 'pre-roll':
            items = [(b, 1, CENTERED) for b in base]
            call = tc.batch_evaluate_positions
        elif kind == 'post-move':
            items = [(b, CENTERED) for b in base]
            call = tc.batch_evaluate_post_move
        else:
            items = [{'board': b, 'die1': 3, 'die2': 1, 'cube_value': 1, 'cube_owner': CENTERED} for b in base]
            call = tc.batch_checker_play
        items = repeated(items, n)
        made = strategies()
        return lambda: call(items, *made, n_threads=threads)
    return make

def one_ply():
    return (tc.GamePlanStrategy(*WIDE5, *WIDE_H5),)

def n_ply():
    return (tc.create_multipy_5nn(*P5, *H5, n_plies=3),)

def checker_n_ply():
    return (tc.GamePlanStrategy(*P5, *H5), tc.create_multipy_5nn(*P5, *H5, n_plies=2))

def rollout(threads, callback):
    def make(n, tag):
        r = tc.create_rollout_5nn(*P5, *H5, n_trials=n, truncation_depth=0, n_threads=threads)
        return lambda: r.evaluate_board(AFTER, START, (lambda done, total: None) if callback else None)
    return make

def games(threads):
    def make(n, tag):
        return lambda: stats_of(tc.play_games_5nn_vs_self(*P5, *H5, n_games=n, n_threads=threads))
    return make

def trained(tag, train):
    # The weights files a run wrote are its result (the history holds times).
    def call():
        train()
        return [open(f, 'rb').read() for f in sorted(glob.glob(os.path.join(MODELS, tag + '*.weights')))]
    return call

def td(trainer, **sizes):
    def make(n, tag):
        return trained(tag, lambda: trainer(n_games=n, benchmark_interval=200, models_dir=MODELS, model_name=tag,
                                            **sizes))
    return make

def tirvo(n, tag):
    return trained(tag, lambda: tc.td_train_tirvo(n_games=n, n_hidden=4, benchmark_interval=200, models_dir=MODELS,
                                                   model_name=tag, start_board=START, bench_boards=[START],
                                                   bench_targets=[0.1]))

def supervised(n, tag):
    boards = np.array(positions(2000), np.int32)
    targets = np.full((2000, 5), 0.5, np.float32)
    path = os.path.join(MODELS, tag + '.weights')
    def call():
        r = tc.supervised_train(boards, targets, n_hidden=4, epochs=n, print_interval=1000, save_path=path)
        return r['epochs'], r['best_score'], open(path, 'rb').read()
    return call

def cube_rollout(threads):
    def make(n, tag):
        return lambda: tc.cube_decision_rollout(START, 1, CENTERED, *P5, *H5, n_trials=n, truncation_depth=0,
                                                n_threads=threads)
    return make

def strategy_cube_rollout(n, tag):
    r = tc.create_rollout_5nn(*P5, *H5, n_trials=n, truncation_depth=0, n_threads=3)
    return lambda: r.cube_decision(START, owner=CENTERED, progress=lambda done, total: None)

def bench_of(r):
    return r.count, r.score(), r.total_error

def bench_multipy(n, tag):
    s, m = scenario_set(n), tc.create_multipy_5nn(*P5, *H5, n_plies=3)
    return lambda: bench_of(tc.score_benchmarks_multipy(s, m, n_threads=3))

def bench_pr(n, tag):
    d = decisions(n)
    return lambda: tc.score_benchmark_pr_nply(d, *P5, *H5, n_plies=3, n_threads=3)

def bench_rollout(n, tag):
    s = scenario_set(n)
    r = tc.create_rollout_5nn(*P5, *H5, n_trials=8, truncation_depth=2, n_threads=1)
    return lambda: bench_of(tc.score_benchmarks_rollout(s, r, n_threads=1))

def cube_nply(plies, tag):
    return lambda: tc.cube_decision_nply(START, 1, CENTERED, plies, *P5, *H5, n_threads=3)

'''

# The kinds of long call: a maker of SIGNAL_CALLS (source), a small amount
# of work and a large one.
SIGNAL_KINDS = {
    "td_train (the interpreter lock held)": ("td(tc.td_train, n_hidden=4)", 3000, 10**7),
    "td_train_gameplan": ("td(tc.td_train_gameplan, n_hidden_purerace=4, n_hidden_racing=4, n_hidden_attacking=4, "
                          "n_hidden_priming=4, n_hidden_anchoring=4)", 1000, 10**7),
    "td_train_gameplan_pair": ("td(tc.td_train_gameplan_pair, hidden_sizes=[4] * 17)", 800, 10**7),
    "td_train_multi": ("td(tc.td_train_multi, n_hidden_contact=4, n_hidden_crashed=4, n_hidden_race=4)", 1000, 10**7),
    "td_train_tirvo": ("tirvo", 1000, 10**7),
    "supervised_train": ("supervised", 1000, 10**8),
    "a game series on one thread": ("games(1)", 3000, 10**7),
    "a game series on three threads": ("games(3)", 6000, 10**7),
    **{f"{kind} batch analysis at {depth} on {w}": (f"batch({kind!r}, {make}, {t})", small, large)
       for kind, depth, make, small, large in (
           ("pre-roll", "1-ply", "one_ply", 12000, 10**6), ("pre-roll", "N-ply", "n_ply", 2000, 3 * 10**5),
           ("post-move", "1-ply", "one_ply", 12000, 10**6), ("post-move", "N-ply", "n_ply", 2000, 3 * 10**5),
           ("checker play", "1-ply", "one_ply", 1200, 10**5), ("checker play", "N-ply", "checker_n_ply", 300, 10**5))
       for w, t in (("one thread", 1), ("three threads", 3))},
    "a rollout on one thread": ("rollout(1, False)", 64, 10**5),
    "a rollout on one thread with a progress callback": ("rollout(1, True)", 64, 10**5),
    "a rollout on three threads": ("rollout(3, False)", 128, 10**5),
    "a rollout on three threads with a progress callback": ("rollout(3, True)", 128, 10**5),
    "cube_decision_rollout on one thread": ("cube_rollout(1)", 64, 10**5),
    "cube_decision_rollout on three threads": ("cube_rollout(3)", 128, 10**5),
    "RolloutStrategy.cube_decision with a progress callback": ("strategy_cube_rollout", 128, 10**5),
    "score_benchmarks_multipy at 3-ply": ("bench_multipy", 60, 10**4),
    "score_benchmark_pr_nply at 3-ply": ("bench_pr", 100, 10**5),
    "score_benchmarks_rollout": ("bench_rollout", 50, 10**4),
    "cube_decision_nply on three threads": ("cube_nply", 5, 6),
}

# One program per run: makes the call ready, prints "start" and makes it;
# the kit sends SIGINT. "default" keeps Python's handler, "raising" raises
# an exception of its own, "counting" raises nothing and must let the call
# give what the same call gave before, without signals.
SIGNAL_PROGRAM = '''
import os, signal, sys, time
import numpy as np
import tamrel_core as tc
''' + SHARED_SOURCE + WORK_SOURCE + SIGNAL_CALLS + r'''
MAKER, SMALL, LARGE, HANDLER, MODELS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
# Only what the kit reads goes to its pipe; the trainers' progress lines go
# to the null device.
marks = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
make = eval(MAKER)

class Stop(Exception):
    pass

def raising(signum, frame):
    raise Stop()

seen = []
def counting(signum, frame):
    seen.append(signum)

if HANDLER == "counting":
    want = make(SMALL, "reference")()
    call = make(SMALL, "signalled")
    signal.signal(signal.SIGINT, counting)
else:
    call = make(LARGE, "interrupted")
    if HANDLER == "raising":
        signal.signal(signal.SIGINT, raising)
try:
    # Signalled from here on; at once, it may come before the call begins.
    print("start", file=marks, flush=True)
    got = call()
    signals = len(seen)
    signal.signal(signal.SIGINT, signal.SIG_IGN)  # the kit stops sending once it sees the end
    if HANDLER != "counting":
        print("returned", file=marks)
    elif not signals:
        print("returned before any signal came", file=marks)
    else:
        print("returned " + ("the same result" if got == want else "another result"), file=marks)
except KeyboardInterrupt:
    print("KeyboardInterrupt", file=marks)
except Stop:
    print("Stop", file=marks)
# Training files stay whole: any the run left must load.
for f in glob.glob(os.path.join(MODELS, "*.weights*")):
    if not any(tc.NeuralNetwork(4, n).load_weights(f) for n in (196, 214, 244)):
        print("broken " + os.path.basename(f), file=marks)
'''

# Starting the programs of a kit, reading what they print and what they
# leave on standard error, which goes to a file (the trainers print a lot,
# and a pipe no one reads fills).
PROCESS_KIT = r'''
import select, subprocess, tempfile, threading, time
LIMIT = int(sys.argv[4])  # the case's own time limit
CRASH_SIGNS = ("Fatal Python error", "terminate called", "Sanitizer", "runtime error", "Segmentation fault")

def spawn(program, *args):
    err = tempfile.TemporaryFile(mode="w+")
    p = subprocess.Popen([sys.executable, "-c", program] + [str(a) for a in args], stdout=subprocess.PIPE,
                         stderr=err, text=True)
    p.err = err
    return p

def first_line(p, timeout):
    ready, _, _ = select.select([p.stdout], [], [], timeout)
    return p.stdout.readline().strip() if ready else None

def ended(p, timeout):
    """Whether p ended within timeout seconds; killed if it did not."""
    try:
        p.wait(timeout=timeout)
        return True
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        return False

def outcome(p):
    """Once p has ended: its status, the lines it printed, the signs of a crash, the end of its standard error."""
    p.err.seek(0)
    err = p.err.read()
    return p.returncode, p.stdout.read().splitlines(), [s for s in CRASH_SIGNS if s in err], err[-800:]

def in_parallel(tasks):
    results = [None] * len(tasks)
    def run(k):
        results[k] = tasks[k]()
    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(tasks))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results
'''

# A rollout's count raised through its config so that the dice table fits
# and the results of the trials do not (an address-space limit of the
# measured table and half the results beyond the process, one program per
# case): every kind of rollout must refuse with a MemoryError or ValueError
# that names the count, and a rollout of a few trials must then work in a
# process that has shrunk back, on one thread and on three.
RAISED_TRIALS_KINDS = ("rollout_position", "evaluate_board", "cubeful_evaluate_board", "cube_decision",
                       "cube_decision in batches")
RAISED_TRIALS_PROGRAM = '''
import resource, sys
import tamrel_core as tc
kind, threads, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
start = [0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]
after = tc.possible_moves(start, 3, 1)[0]
C = tc.CubeOwner.CENTERED
calls = {
    "rollout_position": lambda s: s.rollout_position(after),
    "evaluate_board": lambda s: s.evaluate_board(after, start),
    "cubeful_evaluate_board": lambda s: s.cubeful_evaluate_board(after, start, owner=C),
    "cube_decision": lambda s: s.cube_decision(start, owner=C),
    "cube_decision in batches": lambda s: s.cube_decision(start, owner=C),
}
def size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize"))
def make(n_trials):
    s = tc.create_rollout_5nn('w196', 'w244', 'w244', 'w244', 'w244', 4, 4, 4, 4, 4, n_trials=n_trials,
                              truncation_depth=2, n_threads=threads)
    s.config().target_se = 1e-9 if "batches" in kind else 0.0
    s.config().max_batches = 2
    return s
s = make(8)
want = calls[kind](s)  # the pool and its tables made before the measure
before = size()
big = make(n)
table = size() - before
del big
resource.setrlimit(resource.RLIMIT_AS, (before + table + 40 * n // 2, resource.RLIM_INFINITY))
s.config().n_trials = n
try:
    calls[kind](s)
    print("answered")
except (MemoryError, ValueError) as e:
    print(type(e).__name__ + ": " + str(e))
s.config().n_trials = 8
again = calls[kind](s)
if isinstance(want, tc.RolloutResult):
    want, again = (want.equity, list(want.mean_probs)), (again.equity, list(again.mean_probs))
print(again == want, size() - before, table)
'''
RAISED_TRIALS_KIT = PROCESS_KIT + '''
PROGRAM = ''' + repr(RAISED_TRIALS_PROGRAM) + r'''
bad = []
for n in (3_000_000, 4_500_000):
    p = spawn(PROGRAM, KIND, THREADS, n)
    if not ended(p, LIMIT):
        bad.append(f"{n} trials: still running after {LIMIT} s")
        continue
    status, lines, signs, err = outcome(p)
    if status != 0 or signs or len(lines) != 2:
        bad.append(f"{n} trials: status {status} {lines} {err}")
        continue
    refused = lines[0].startswith(("MemoryError: n_trials of " + str(n) + " needs",
                                   "ValueError: n_trials of " + str(n) + " needs"))
    same, grown, table = lines[1].split()
    # A table kept would stay whole; the allocator's thread arenas (64 MB of
    # address space each, some made under the limit) are no table.
    if not refused or same != "True" or int(grown) >= int(table) * 3 // 4:
        bad.append(f"{n} trials: {lines[0][:300]}; then the same answer: {same}, the process "
                   f"{int(grown) >> 20} MB larger than before, with a table of {int(table) >> 20} MB")
assert not bad, " | ".join(bad)
_r = 0
'''


# Runs of one kind at once: Python's handler with the signal sent at three
# moments of the call, a handler that raises, and one that does not (sent
# again and again until the call returns). A run that has not ended a few
# seconds after the signal is killed and reported.
SIGNAL_KIT = PROCESS_KIT + '''
PROGRAM = ''' + repr(SIGNAL_PROGRAM) + r'''
STOP_WITHIN = max(8, LIMIT // 4)
if "one_ply" in SIGNAL_KIND[0]:
    for n in (196, 244):  # the 1-ply batches' networks, read by every program of the case
        tc.NeuralNetwork(8192, n, 0.1, 5).save_weights("wide" + str(n))

def run(handler, delay=None):
    models = os.path.abspath(tempfile.mkdtemp(prefix="models", dir="."))
    p = spawn(PROGRAM, *SIGNAL_KIND, handler, models)
    what = {"default": "", "raising": "a handler's own exception, ",
            "counting": "a handler that does not raise"}[handler]
    if delay is not None:
        what += "SIGINT at " + str(delay) + " s"
    if first_line(p, LIMIT / 2) != "start":
        ended(p, 0)
        rc, marks, signs, err = outcome(p)
        return what + ": never started: status " + str(rc) + " " + err[-300:]
    if handler == "counting":
        deadline = time.monotonic() + LIMIT / 2
        while p.poll() is None and time.monotonic() < deadline:
            p.send_signal(signal.SIGINT)
            time.sleep(0.01)
        if not ended(p, 0):
            return what + ": still running after " + str(LIMIT // 2) + " s"
        want = "returned the same result"
    else:
        time.sleep(delay)
        p.send_signal(signal.SIGINT)
        if not ended(p, STOP_WITHIN):
            return what + ": still running " + str(STOP_WITHIN) + " s after SIGINT"
        want = {"default": "KeyboardInterrupt", "raising": "Stop"}[handler]
    rc, marks, signs, err = outcome(p)
    if rc != 0 or signs:
        return what + ": status " + str(rc) + ", printed " + repr(marks) + " " + err[-300:]
    if marks != [want]:
        return what + ": " + ", ".join(marks or ["nothing printed"])
    return None

bad = [b for b in in_parallel([lambda: run("default", 0.0), lambda: run("default", 0.3),
                                lambda: run("default", 1.0), lambda: run("raising", 0.5),
                                lambda: run("counting")]) if b]
assert not bad, " | ".join(bad)
_r = 0
'''

# A fork while the module's work runs in a daemon thread of the parent: the
# forking thread (the main one, another, or the work's own thread inside a
# progress callback) waits for the child. The child exits at once, falls off
# the end, or first does parallel work of its own, with the object the
# parent's thread is using where there is one (the rollout strategy, the
# search), and prints whether it got what the same work gave before the
# fork. A child forked from a thread other than the main one ends with
# os._exit, as forking servers end theirs: a thread's SystemExit ends only
# that thread.
FORK_WORK = ("a rollout on the pool", "a rollout on the pool with a progress callback", "a parallel search",
             "a game series on several threads", "batch analysis on several threads", "TD training",
             "supervised training")
FORK_PROGRAM = '''
import os, signal, sys, threading, time
import numpy as np
import tamrel_core as tc
''' + SHARED_SOURCE + WORK_SOURCE + r'''
WORK, WHERE, ACTION, WAIT, MODELS = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5]
marks = os.fdopen(os.dup(1), "w")
os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
PARENT = os.getpid()

def small_work(shared):
    out = []
    if isinstance(shared, tc.RolloutStrategy):
        c = shared.config()
        c.n_trials, c.truncation_depth = 32, 2
        out.append(shared.evaluate_board(AFTER, START, None))
    elif isinstance(shared, tc.MultiPlyStrategy):
        out.append(shared.best_move_index(tc.possible_moves(START, 6, 5), START))
        out.append(tc.batch_evaluate_positions([(b, 1, CENTERED) for b in positions(30)], shared, n_threads=2))
    r = tc.create_rollout_5nn(*P5, *H5, n_trials=32, truncation_depth=2, n_threads=2)
    out.append(r.evaluate_board(AFTER, START, None))
    m = tc.create_multipy_5nn(*P5, *H5, n_plies=2, parallel_evaluate=True, parallel_threads=2)
    out.append(m.best_move_index(tc.possible_moves(START, 6, 5), START))
    out.append(stats_of(tc.play_games_5nn_vs_self(*P5, *H5, n_games=40, n_threads=2)))
    return out

if WORK.startswith("a rollout"):
    shared = tc.create_rollout_5nn(*P5, *H5, n_trials=32, truncation_depth=2, n_threads=3)
elif WORK == "a parallel search":
    shared = tc.create_multipy_5nn(*P5, *H5, n_plies=3, parallel_evaluate=True, parallel_threads=3)
elif WORK == "batch analysis on several threads":
    shared = tc.create_multipy_5nn(*P5, *H5, n_plies=2)
else:
    shared = None
in_callback = WHERE == "a progress callback"
want = small_work(shared)
rolling = shared
if in_callback:
    want, shared = want[-3:], None  # the child does not use the rollout its own thread is inside
started, fork_now, waited = threading.Event(), threading.Event(), threading.Event()

def in_child():
    if ACTION == "works, then exits":
        got = small_work(shared)
        print("child work " + ("same" if got == want else "differs"), file=marks, flush=True)
    if ACTION == "falls off the end":
        return
    if WHERE == "the main thread":
        sys.exit(5)
    os._exit(5)

def fork_and_wait():
    pid = os.fork()
    if pid == 0:
        in_child()
        return
    deadline = time.monotonic() + WAIT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child status " + str(os.waitstatus_to_exitcode(status)), file=marks, flush=True)
            return
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            print("child still running " + str(WAIT) + " s after the fork", file=marks, flush=True)
            return
        time.sleep(0.02)

def progress(done, total):
    started.set()
    if in_callback and fork_now.is_set() and not waited.is_set():
        fork_and_wait()
        waited.set()

def work():
    if WORK.startswith("a rollout"):
        # Inside a callback the fork waits for the next one: progress
        # comes at every hundredth of the trials, here every few tenths of a
        # second.
        c = rolling.config()
        c.n_trials, c.truncation_depth = (5000 if in_callback else 10**6), 0
        if not in_callback:
            started.set()
        rolling.evaluate_board(AFTER, START, progress if "callback" in WORK else None)
    elif WORK == "a parallel search":
        moves = tc.possible_moves(START, 3, 1)
        while True:
            shared.clear_cache()
            started.set()
            shared.best_move_index(moves, START)
    elif WORK == "a game series on several threads":
        started.set()
        tc.play_games_5nn_vs_self(*P5, *H5, n_games=10**7, n_threads=3)
    elif WORK == "batch analysis on several threads":
        items = repeated([(b, 1, CENTERED) for b in positions(500)], 2 * 10**5)
        started.set()
        tc.batch_evaluate_positions(items, shared, n_threads=3)
    elif WORK == "TD training":
        started.set()
        tc.td_train_gameplan(n_games=10**7, n_hidden_purerace=4, n_hidden_racing=4, n_hidden_attacking=4,
                             n_hidden_priming=4, n_hidden_anchoring=4, benchmark_interval=200, models_dir=MODELS,
                             model_name="plan")
    else:
        boards = np.array(positions(2000), np.int32)
        started.set()
        tc.supervised_train(boards, np.full((2000, 5), 0.5, np.float32), n_hidden=4, epochs=10**8,
                            print_interval=1000)

threading.Thread(target=work, daemon=True).start()
if not started.wait(60):
    print("the parent's work never started", file=marks, flush=True)
time.sleep(0.3)
if WHERE == "the main thread":
    fork_and_wait()
elif WHERE == "another thread":
    t = threading.Thread(target=fork_and_wait)
    t.start()
    t.join()
else:
    fork_now.set()
    if not waited.wait(WAIT + 30):
        print("no progress callback forked", file=marks, flush=True)
if os.getpid() == PARENT:
    sys.exit(3)
'''
FORK_KIT = PROCESS_KIT + '''
PROGRAM = ''' + repr(FORK_PROGRAM) + r'''
WAIT = max(12, LIMIT // 2)
ACTIONS = ("exits at once", "falls off the end", "works, then exits")

def forked(action):
    models = os.path.abspath(tempfile.mkdtemp(prefix="models", dir="."))
    p = spawn(PROGRAM, WORK, WHERE, action, WAIT, models)
    if not ended(p, WAIT + LIMIT // 3):
        rc, marks, signs, err = outcome(p)
        return action + ": the parent still running after " + ", ".join(marks or ["nothing printed"])
    rc, marks, signs, err = outcome(p)
    want = (["child work same"] if action.startswith("works") else []) + \
           ["child status " + ("0" if action == "falls off the end" else "5")]
    if rc != 3 or signs:
        return action + ": parent status " + str(rc) + ", printed " + repr(marks) + " " + err
    if marks != want:
        return action + ": " + ", ".join(marks or ["nothing printed"])
    return None

actions = ACTIONS if WHERE != "a progress callback" else ACTIONS[0::2]
bad = [b for b in in_parallel([lambda a=a: forked(a) for a in actions]) if b]
assert not bad, " | ".join(bad)
_r = 0
'''

# Importing the module in a subinterpreter, twice, before the main
# interpreter imports it, after it has imported it and used the pool, and
# while its work runs in another thread: ImportError each time, and the
# main interpreter's module works afterwards.
SUBINTERPRETER_WHEN = ("before the main interpreter imports it", "after the main interpreter imported and used it",
                       "while work runs in another thread")
SUBINTERPRETER_PROGRAM = '''
import sys, threading
import _xxsubinterpreters as interpreters
START = ''' + repr([0, -2, 0, 0, 0, 0, 5, 0, 3, 0, 0, 0, -5, 5, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, 2, 0]) + r'''
WHEN = sys.argv[1]
P5 = ['w196', 'w244', 'w244', 'w244', 'w244']

def rollout(trials):
    import tamrel_core as tc
    r = tc.create_rollout_5nn(*P5, 4, 4, 4, 4, 4, n_trials=trials, truncation_depth=0, n_threads=2)
    return r.evaluate_board(tc.possible_moves(START, 3, 1)[0], START, None)

if WHEN != "before the main interpreter imports it":
    rollout(8)
if WHEN == "while work runs in another thread":
    # Rolled out for many seconds; the factory's table of dice, which it
    # builds with the interpreter lock kept, takes a fraction of one.
    threading.Thread(target=rollout, args=(10**4,), daemon=True).start()
for attempt in (1, 2):
    print("importing", flush=True)
    sub = interpreters.create()
    try:
        interpreters.run_string(sub, "import tamrel_core")
        print("imported", flush=True)
    except interpreters.RunFailedError as e:
        print(str(e).split(":")[0], flush=True)
    interpreters.destroy(sub)
print("main interpreter's rollout", len(rollout(8)["probs"]), flush=True)
'''
SUBINTERPRETER_KIT = PROCESS_KIT + '''
PROGRAM = ''' + repr(SUBINTERPRETER_PROGRAM) + r'''
ANSWER_WITHIN = max(10, LIMIT // 3)
p = spawn(PROGRAM, WHEN)
if not ended(p, ANSWER_WITHIN):
    rc, marks, signs, err = outcome(p)
    raise AssertionError("no answer " + str(ANSWER_WITHIN) + " s after the import began: printed " + repr(marks))
rc, marks, signs, err = outcome(p)
want = ["importing", "<class 'ImportError'>"] * 2 + ["main interpreter's rollout 5"]
assert rc == 0 and marks == want and not signs, "status " + str(rc) + ", printed " + repr(marks) + " " + err
_r = 0
'''

# A database attached to running work, loaded again and again from two
# valid files that answer differently (the second exchanges the tables of
# two 15-checker positions) and generated anew (the first file's tables),
# while a thread makes one kind of call over and over: each call must give
# what it gives with one file. Every call is one engine call: a batch, one
# rollout, one search.
RELOAD_WORK = (("a MultiPlyStrategy", "post-move batch analysis on three threads"),
               ("a MultiPlyStrategy", "pre-roll batch analysis on three threads"),
               ("a MultiPlyStrategy", "3-ply searches with parallel evaluation"),
               ("a rollout strategy", "rollouts on three threads"),
               ("a rollout strategy", "cubeful rollouts on three threads"),
               ("a BearoffStrategy", "cubeful 3-ply searches on three threads"))
RELOAD = r'''
import threading, time
''' + fuzz_edges.BEAROFF_SWAP + r'''
P5, H5, C = ['w196', 'w244', 'w244', 'w244', 'w244'], [4] * 5, tc.CubeOwner.CENTERED

open("bo_swapped.db", "wb").write(swapped(open("bo.db", "rb").read(), ALL_ON_ONE, ALL_ON_SIX))
FILES = ("bo.db", "bo_swapped.db")

def bearoff(mine, theirs, point):
    # One side's fifteen on its 1- or 6-point, the other's checkers on one point.
    b = [0] * 26
    for k in range(6):
        b[1 + k] = mine[k]
    b[24 - point] = -theirs
    return b

FIFTEEN = ((15, 0, 0, 0, 0, 0), (0, 0, 0, 0, 0, 15))
# Post-move: the side that moved holds them; pre-roll: its opponent does.
POST = [bearoff(m, t, p) for m in FIFTEEN for t in range(1, 16) for p in range(6)]
PRE = [tc.flip_board(b) for b in POST]
db = tc.BearoffDB()

def calls():
    if USER == "a MultiPlyStrategy":
        parallel = WORK.startswith("3-ply")
        m = tc.create_multipy_5nn(*P5, *H5, n_plies=3 if parallel else 1, parallel_evaluate=parallel,
                                  parallel_threads=3)
        tc.multipy_set_bearoff_db(m, db)
        if WORK.startswith("post-move"):
            return [lambda: [r["probs"] for r in tc.batch_evaluate_post_move([(b, C) for b in POST] * 20, m,
                                                                               n_threads=3)]]
        if WORK.startswith("pre-roll"):
            return [lambda: [r["probs"] for r in tc.batch_evaluate_positions([(b, 1, C) for b in PRE] * 20, m,
                                                                               n_threads=3)]]
        return [lambda b=b: m.evaluate_board(b, b)["probs"] for b in POST[::9]]
    if USER == "a rollout strategy":
        r = tc.create_rollout_5nn(*P5, *H5, n_trials=720, truncation_depth=1, n_threads=3)
        tc.rollout_set_bearoff_db(r, db)
        if WORK.startswith("cubeful"):
            return [lambda b=b: r.cubeful_evaluate_board(b, b, owner=C) for b in POST[::15]]
        return [lambda b=b: r.evaluate_board(b, b, None) for b in POST[::15]]
    s = tc.BearoffStrategy(tc.GamePlanStrategy(*P5, *H5), db)
    return [lambda b=b: tc.cubeful_probs_and_equity_nply(b, C, s, n_plies=3, n_threads=3) for b in PRE[::9]]

work = calls()
want = []
for f in FILES:
    assert db.load(f), f
    want.append([c() for c in work])
assert want[0] != want[1], "the two files answer this work alike"
seen, errors, done = [], [], threading.Event()

def reader():
    try:
        end = time.monotonic() + 3
        while time.monotonic() < end:
            seen.extend((k, c()) for k, c in enumerate(work))
    except BaseException as e:
        errors.append(repr(e))
    finally:
        done.set()

t = threading.Thread(target=reader)
t.start()
loads = 0
try:
    while not done.is_set():
        assert db.load(FILES[loads % 2]), "a load failed"
        loads += 1
        if loads % 5 == 0:
            db.generate()
finally:
    t.join()
assert not errors, "a call failed: " + errors[0]
mixed = sum(1 for k, got in seen if got not in (want[0][k], want[1][k]))
assert not mixed, str(mixed) + " of " + str(len(seen)) + " calls answered from neither file (" + str(loads) + " loads)"
_r = loads
'''


# --------------------------------------------------------------------------
# Parent side: signatures and cases.

def split_params(text):
    """Splits 'a: T, b: U = 1' at top-level commas."""
    out, depth, quote, cur = [], 0, None, []
    for ch in text:
        if quote:
            cur.append(ch)
            if ch == quote:
                quote = None
            continue
        if ch in "\"'":
            quote = ch
        elif ch in "([{<":
            depth += 1
        elif ch in ")]}>":
            depth -= 1
        elif ch == "," and depth == 0:
            out.append("".join(cur).strip())
            cur = []
            continue
        cur.append(ch)
    if "".join(cur).strip():
        out.append("".join(cur).strip())
    return out


def parse_sig(sig):
    """'name(a: T, b: U = d) -> R' -> [(name, type, has_default)], R."""
    open_at = sig.index("(")
    depth, end = 0, None
    quote = None
    for k in range(open_at, len(sig)):
        ch = sig[k]
        if quote:
            if ch == quote:
                quote = None
            continue
        if ch in "\"'":
            quote = ch
        elif ch == "(":
            depth += 1
        elif ch == ")":
            depth -= 1
            if depth == 0:
                end = k
                break
    params = []
    for p in split_params(sig[open_at + 1:end]):
        if p in ("*args", "**kwargs", "/", "*"):
            continue
        name, _, rest = p.partition(":")
        typ, eq, _ = rest.partition(" = ")
        params.append((name.strip(), typ.strip(), bool(eq)))
    ret = sig[end + 1:].strip()
    ret = ret[2:].strip() if ret.startswith("->") else ""
    return params, ret


def kind_of(name, typ):
    if "FixedSize(5)" in typ:
        return "probs"
    if "ArrayLike" in typ or "NDArray" in typ:
        return "ndarray"
    if typ.startswith("collections.abc.Sequence[str]"):
        return "strlist"
    if typ.startswith("collections.abc.Sequence[typing.SupportsInt"):
        if "board" in name or re.fullmatch(r"arg\d+", name):
            return "board"
        if "sizes" in name:
            return "sizes"
        return "intlist"
    if typ.startswith("collections.abc.Sequence[typing.SupportsFloat"):
        return "floatlist"
    if typ in ("str", "os.PathLike | str | bytes"):
        return "str"
    if typ == "bool":
        return "bool"
    if "SupportsInt" in typ:
        return "int"
    if "SupportsFloat" in typ:
        return "float"
    if typ.startswith(MODULE + "."):
        return "obj:" + typ.split(".", 1)[1].split("[")[0]
    if "Callable" in typ:
        return "callable"
    return "any"


class CaseBuilder:
    def __init__(self, api):
        self.api = api
        self.classes = {c["name"]: c for c in api["classes"]}
        self.cases = []

    def add(self, label, code, **flags):
        self.cases.append(dict(label=label, code=code, **flags))

    def plausible(self, owner, name, kind):
        if (owner, name) in PLAUSIBLE:
            return PLAUSIBLE[(owner, name)]
        if name in PLAUSIBLE and not re.fullmatch(r"arg\d+", name):
            return PLAUSIBLE[name]
        if kind.startswith("obj:"):
            return f"inst({kind[4:]!r})"
        return BY_KIND.get(kind, "None")

    def is_path(self, owner, name, kind):
        return kind in ("str", "strlist") and (
            PATH_WORDS.search(name) is not None or re.search(r"load|save", owner) is not None)

    def hostile(self, owner, name, kind):
        """(value, flags) pairs for one parameter."""
        out = []
        if kind.startswith("obj:"):
            cls = kind[4:]
            out.append(("None", {}))
            out.append((f"newinst({cls!r})", {"expect": "uninit"}))
            other = "tc.CubeInfo()" if cls != "CubeInfo" else "tc.PubEval()"
            out.append((other, {}))
            c = self.classes.get(cls)
            if c and c["enum"]:
                # The enum's own methods (comparison, pickling) take any value.
                own = owner.split(".")[0] == cls
                for v in ("-1", "7", "2**31 - 1"):
                    out.append((f"tc.{cls}({v})", {} if own else {"expect": "member"}))
                out.append(("1", {}))
            else:
                # Every subclass's uninitialised instance too.
                for sub in self.classes:
                    if sub != cls and self.subclass_of(sub, cls):
                        out.append((f"newinst({sub!r})", {"expect": "uninit"}))
            return out
        values = list(HOSTILE.get(kind, HOSTILE["any"]))
        if kind == "int" and WORK_COUNTS.search(name):
            # Asking for two billion games or trials is a long run, not a
            # hang; the small and negative counts still probe the checks.
            values = [v for v in values if v != "2**31 - 1"]
        if kind == "str" and name.endswith("_dir"):
            # A directory that a call writes into: the root exists and would
            # receive the files, outside the scratch directory.
            values = [v for v in values if v != "'/'"]
        for v in values:
            flags = {}
            if v in NONFINITE or v in HUGE_FLOATS or "nan" in v or "inf" in v or "1e300" in v or "3.5e38" in v:
                flags["finite"] = False
            out.append((v, flags))
        if self.is_path(owner, name, kind):
            if kind == "strlist":
                out = [(v, {"expect": "nul"} if "\\x00" in v else f) for v, f in out]
            else:
                out += [(v, {"expect": "nul"}) for v in HOSTILE["path_nul"]]
            # Existing files of every kind, good and corrupt; never as a file
            # to write, which would replace a fixture for the later calls.
            if kind == "str" and not re.search(r"save|dst|out", owner + "." + name):
                out += [(v, {}) for v in HOSTILE["path_files"]]
        return out

    def subclass_of(self, sub, base):
        return self.api.get("bases", {}).get(sub) == base

    def calls(self, owner, callee, sig, receivers):
        params, _ = parse_sig(sig)
        if params and params[0][0] == "self":
            params = params[1:]
        kinds = [kind_of(n, t) for n, t, _ in params]
        plain = [self.plausible(owner, n, k) for (n, _, _), k in zip(params, kinds)]
        for overrides in [{}] + VARIANTS.get(owner, []):
            base = [overrides.get(n, b) for (n, _, _), b in zip(params, plain)]
            self.calls_with(owner, callee, params, kinds, base, receivers, required_too=not overrides)

    def calls_with(self, owner, callee, params, kinds, base, receivers, required_too):
        for recv_label, recv, flags in receivers:
            target = f"{recv}.{callee}" if recv else callee
            code = self.code(target, base, recv)
            self.add(f"{recv_label}{callee}({', '.join(base)})", code, **flags)
            if flags.get("expect") == "uninit":
                continue
            required = [b for b, (_, _, d) in zip(base, params) if not d]
            if required_too and len(required) < len(base):
                self.add(f"{recv_label}{callee}({', '.join(required)})", self.code(target, required, recv), **flags)
            for i, ((name, _, _), kind) in enumerate(zip(params, kinds)):
                for value, vflags in self.hostile(owner, name, kind):
                    args = list(base)
                    args[i] = value
                    self.add(f"{recv_label}{callee}({', '.join(args)})", self.code(target, args, recv),
                             **{**flags, **vflags})

    @staticmethod
    def code(target, args, recv):
        if recv and recv.startswith("inst("):
            return f"_o = {recv}\n_r = _o.{target.split('.', 1)[1]}({', '.join(args)})"
        return f"_r = {target}({', '.join(args)})"

    def build(self):
        for f in self.api["functions"]:
            for sig in f["sigs"]:
                self.calls(f["name"], f"tc.{f['name']}", sig, [("", "", {"probe": "_r"})])
        for c in self.api["classes"]:
            self.build_class(c)
        self.build_refusals()
        self.build_stress()
        self.build_saves()
        self.build_exits()
        self.build_forks()
        self.build_subinterpreters()
        self.build_signals()
        self.build_reloads()
        self.build_casts()
        self.build_too_good()
        self.build_zero_d()
        self.build_raised_trials()
        self.build_match_answers()
        self.build_outcomes()
        self.build_mended()
        self.build_edges()
        self.build_caller_code_at_exit()
        return self.cases

    def targeted(self, owner, overrides, **flags):
        """Calls of `owner` (a function, or Class.method on a working
        instance) with plausible arguments and `overrides` by parameter
        name, for every signature that has all of them."""
        if "." in owner:
            cls, method = owner.split(".")
            sigs = [m["sigs"] for m in self.classes[cls]["methods"] if m["name"] == method]
            target, recv, label = f"{cls}.{method}", f"inst({cls!r})", f"{cls}()."
        else:
            sigs = [f["sigs"] for f in self.api["functions"] if f["name"] == owner]
            target, recv, label = f"tc.{owner}", "", ""
        made = 0
        for sig in (sigs[0] if sigs else []):
            params, _ = parse_sig(sig)
            if params and params[0][0] == "self":
                params = params[1:]
            names = [n for n, _, _ in params]
            if not all(k in names for k in overrides):
                continue
            args = [overrides.get(n, self.plausible(owner, n, kind_of(n, t))) for n, t, _ in params]
            callee = method if "." in owner else target
            self.add(f"{label}{callee}({', '.join(args)})", self.code(target, args, recv), **flags)
            made += 1
        if not made:
            raise SystemExit(f"fuzz tables name {owner} with {sorted(overrides)}, which the module does not have")

    def build_refusals(self):
        """Inputs no game can have, given to every analysis that must refuse
        them (ValueError), and batch items without an owner (TypeError)."""
        for owner in CUBE_DECISIONS + ("cl2cf",):
            for score in IMPOSSIBLE_SCORES:
                a1, a2 = score[1:-1].split(", ")
                self.targeted(owner, {"away1": a1, "away2": a2}, expect="refused")
        for owner in CUBEFUL_VALUES:
            for score in SCORES_BEYOND_THE_TABLE:
                a1, a2 = score[1:-1].split(", ")
                self.targeted(owner, {"away1": a1, "away2": a2}, expect="refused")
        for owner in CUBE_DECISIONS + CUBEFUL_VALUES + ("cl2cf",):
            for cube in CUBES_BELOW_ONE:
                money = {"away1": "0", "away2": "0"}
                self.targeted(owner, {"cube_value": cube, **money}, expect="refused")
        for owner in CUBE_DECISIONS[1:]:
            for x in OVERRIDES_ABOVE_ONE:
                self.targeted(owner, {"cube_x_override": x}, expect="refused", finite=False)
            for x in OVERRIDES_COMPUTED:
                self.targeted(owner, {"cube_x_override": x}, expect="works")
        for owner, params in ANALYSED_BOARDS.items():
            for name in params:
                for board in IMPOSSIBLE_BOARDS:
                    self.targeted(owner, {name: board}, expect="refused")
        for board in IMPOSSIBLE_BOARDS:
            self.targeted("score_benchmark_pr_1ply", {"decisions": f"DECISIONS({board})"}, expect="refused")
            for trainer in ("supervised_train", "cuda_supervised_train"):
                self.targeted(trainer, {"boards": f"np.array([START, START, {board}])"}, expect="refused")
        for bad in NON_FINITE_VALUES:
            for owner in ("ScenarioSet.add", "make_scenario"):
                self.targeted(owner, {"ranked_errors": f"[0.0, {bad}]"}, expect="refused", finite=False)
            for owner in ("score_benchmark_pr_1ply", "score_benchmark_pr_nply"):
                self.targeted(owner, {"decisions": f"DECISIONS(START, (0.1, {bad}))"}, expect="refused",
                              finite=False)
            self.targeted("supervised_train", {"alpha": bad}, expect="refused", finite=False)
            self.targeted("supervised_train", {"targets": f"np.full((3, 5), {bad})"}, expect="refused",
                          finite=False)
        for owner, (param, item, ownerless) in BATCH_ITEMS.items():
            bad_items = [item.format(board=b, cube=1, a1=0, a2=0) for b in IMPOSSIBLE_BOARDS]
            bad_items += [item.format(board="START", cube=1, a1=sc[1:-1].split(", ")[0], a2=sc[1:-1].split(", ")[1])
                          for sc in IMPOSSIBLE_SCORES]
            bad_items += [item.format(board="START", cube=c, a1=0, a2=0) for c in CUBES_BELOW_ONE]
            for bad in bad_items:
                self.targeted(owner, {param: f"[{bad}]"}, expect="refused")
            self.targeted(owner, {param: f"[{ownerless}]"}, expect="mismatch")

    def build_stress(self):
        """Another thread cancels and at once resets a rollout strategy over
        and over while it rolls out on two threads: every call must raise
        RolloutCancelled or give the result of all its trials."""
        for batched in (False, True):
            self.add(f"cancel/reset stress ({'batched' if batched else 'plain'} decisions)",
                     STRESS.format(batched=batched), expect="whole")

    def build_saves(self):
        """Every saver of the module, with files planted at the names a
        temporary file might take, with two writers and a reader on one
        path, killed while it writes, to pipes beside a ticking thread, and
        over files of another owner."""
        for name in SAVERS:
            self.add(f"{name}: files planted beside its targets", SAVE_KIT + PLANTED.format(saver=name),
                     expect="save")
            self.add(f"{name}: two writers and a reader on one path", SAVE_KIT + TWO_WRITERS.format(saver=name),
                     expect="save")
        for name in KILLED_SAVERS:
            self.add(f"{name}: killed while it writes", SAVE_KIT + KILLED.format(saver=name), expect="save")
        for name in SAVERS:
            self.add(f"{name}: to a pipe beside a ticking thread", SAVE_KIT + PIPES.format(saver=name),
                     expect="save")
            self.add(f"{name}: owner, group and mode of the file it replaces",
                     SAVE_KIT + OWNERS.format(saver=name, modes="(0o640,)", prefix="()"), expect="save")
            self.add(f"root without CAP_FOWNER: {name} over another user's file (owner, group and mode kept)",
                     SAVE_KIT + OWNERS.format(saver=name, modes="(0o640, 0o2750)", prefix=WITHOUT_FOWNER),
                     expect="save")

    def build_exits(self):
        """The interpreter exits while a daemon thread's work runs on the
        worker pool: the program ends with its own status."""
        for work in EXIT_WORK:
            self.add(f"exit while {work} runs", EXIT_KIT.format(work=work), expect="exit")

    def build_forks(self):
        """A fork from the main thread, from another thread and from inside
        a progress callback while work runs in a daemon thread: the child
        exits, falls off the end or works, and ends with its own status."""
        for work in FORK_WORK:
            for where in ("the main thread", "another thread"):
                self.add(f"fork from {where} while {work} runs", f"WORK, WHERE = {work!r}, {where!r}\n" + FORK_KIT,
                         expect="fork")
        work = "a rollout on the pool with a progress callback"
        self.add(f"fork from a progress callback while {work} runs",
                 f"WORK, WHERE = {work!r}, 'a progress callback'\n" + FORK_KIT, expect="fork")

    def build_subinterpreters(self):
        """Importing the module in a subinterpreter raises ImportError at once."""
        for when in SUBINTERPRETER_WHEN:
            self.add(f"import in a subinterpreter {when}", f"WHEN = {when!r}\n" + SUBINTERPRETER_KIT,
                     expect="subinterpreter")

    def build_signals(self):
        """SIGINT during every kind of long call made from the main thread."""
        for kind in SIGNAL_KINDS:
            self.add(f"SIGINT during {kind}", f"SIGNAL_KIND = {SIGNAL_KINDS[kind]!r}\n" + SIGNAL_KIT,
                     expect="signal")

    def build_reloads(self):
        """A database loaded again and generated while work attached to it runs."""
        for user, work in RELOAD_WORK:
            self.add(f"reload the database of {user} during {work}", f"USER, WORK = {user!r}, {work!r}\n" + RELOAD,
                     expect="reload")

    def build_casts(self):
        """Boards in floats of every width given to every function that takes
        a whole array of boards, against NumPy's cast to int32."""
        takers = sorted(f["name"] for f in self.api["functions"]
                        if any(n == "boards" for sig in f["sigs"] for n, _, _ in parse_sig(sig)[0]))
        if takers != sorted(WHOLE_ARRAY_CALLS):
            raise SystemExit(f"the functions that take a whole array of boards are {takers}; "
                             f"WHOLE_ARRAY_CALLS names {sorted(WHOLE_ARRAY_CALLS)}")
        for k, (name, call) in enumerate(WHOLE_ARRAY_CALLS.items()):
            for j, (form, code) in enumerate(CAST_FORMS.items()):
                self.add(f"boards cast: {name} given {form}",
                         CAST_KIT.format(seed=100 * k + j, call=call, form=code),
                         expect="cast")

    def build_too_good(self):
        """Rollouts after the Crawford game of trailers too good to double,
        at every cube level of the trials, against never doubling."""
        for level, config in TOO_GOOD_LEVELS.items():
            for away1 in (2, 4):
                for threads in (1, 3):
                    self.add(f"post-Crawford rollout of a too-good trailer: decisions at {level}, {away1}-away/1-away, "
                             f"{threads} thread{'s' if threads > 1 else ''}",
                             TOO_GOOD.format(level=config, away1=away1, threads=threads), expect="answer")

    def build_zero_d(self):
        """Object arrays of NumPy booleans and 0-d arrays given to every
        function that takes a whole array of boards (the functions
        build_casts checks), against NumPy's cast to int32."""
        for k, (name, call) in enumerate(WHOLE_ARRAY_CALLS.items()):
            for j, (form, code) in enumerate(ZERO_D_FORMS.items()):
                self.add(f"boards of 0-d items: {name} given {form}",
                         ZERO_D_KIT.format(seed=1000 + 100 * k + j, call=call, form=code), expect="cast")

    def build_raised_trials(self):
        """Trial counts raised through the config beyond an address-space
        limit, for every kind of rollout on one thread and on three."""
        for kind in RAISED_TRIALS_KINDS:
            for threads in (1, 3):
                self.add(f"raised trials: {kind} on {threads} thread{'s' if threads > 1 else ''}",
                         f"KIND, THREADS = {kind!r}, {threads}\n" + RAISED_TRIALS_KIT, expect="memory")

    def build_match_answers(self):
        """Match answers the module gives two ways: the N-ply batch against
        cubeful_equity_nply at the item's cube, and the one-ply double/take
        at a cap against the dead cube's value."""
        for a1, a2, cr in MATCH_SCORES:
            score = "money" if not a1 else f"{a1}-away/{a2}-away{' (Crawford game)' if cr else ''}"
            self.add(f"match answers: N-ply batch at the item's cube, {score}",
                     f"SCORE = {(a1, a2, cr)!r}\n" + NPLY_BATCH_KIT, expect="match")
        for road, call in ONE_PLY_ROADS.items():
            self.add(f"match answers: one-ply D/T at the cap, {road}",
                     f"CALL, SCORES = {call!r}, {MATCH_SCORES!r}\n" + CAP_KIT, expect="match")

    def build_outcomes(self):
        """Outcomes a board rules out and money cubes at their caps: every
        one-ply and N-ply batch road against the bearoff database on
        gammon-save bear-offs, a dead money cube's finished and unfinished
        gammons by every road that takes a cap, and beavers at and past
        caps against the dead cube's value."""
        for road, call in GAMMON_SAVE_ROADS.items():
            self.add(f"gammon-save bear-offs: {road}", f"CALL = {call!r}\n" + GAMMON_SAVE_KIT, expect="gammon-save")
        for road, key in DEAD_CUBE_ROADS.items():
            self.add(f"dead money cube: {road}", f"ROAD = {key!r}\n" + DEAD_CUBE_KIT, expect="dead-cube")
        for road, call in BEAVER_ROADS.items():
            self.add(f"beaver at cap: {road}", f"CALL = {call!r}\n" + BEAVER_KIT, expect="beaver")

    def build_mended(self):
        """Bear-offs rolled out with the database against the exact value of
        its play; every probability the database gives, on every road; a
        bear-in rolled out with variance reduction on and off; batch
        functions given what is no list of items; and supervised_train given
        what it cannot learn from."""
        for what, (n, depth) in BEAROFF_ROLLOUTS.items():
            for vr in (1, 0):
                self.add(f"bear-off rollouts with the database: {what}, variance reduction {'on' if vr else 'off'}",
                         f"N_TRIALS, DEPTH, VR = {n}, {depth}, {vr}\n" + BEAROFF_ROLLOUT_KIT, expect="bear-off")
        for seed, (road, call) in enumerate(DATABASE_PROBABILITY_ROADS.items()):
            self.add(f"database probabilities: {road}",
                     f"SEED, CALL = {seed + 1}, {call!r}\n" + DATABASE_PROBABILITY_KIT, expect="probability")
        for what, (n, depth) in BEAR_IN_ROLLOUTS.items():
            for losing in (1, 0):
                nets = "networks that see a sure loss" if losing else "random networks"
                self.add(f"bear-in rollouts with the database: {what}, {nets}",
                         f"N_TRIALS, DEPTH, LOSING = {n}, {depth}, {losing}\n" + BEAR_IN_ROLLOUT_KIT, expect="bear-in")
        for name, (family, call) in BATCH_ITEM_CALLS.items():
            self.add(f"batch items that are none: {name}", f"FAMILY, CALL = {family!r}, {call!r}\n" + BATCH_ITEM_KIT,
                     expect="items")
        for what, call in SUPERVISED_CASES.items():
            self.add(f"supervised data: {what}", f"CALL = {call!r}\n" + SUPERVISED_KIT, expect="supervised")

    def build_edges(self):
        """Module calls from inside callables and signal handlers, forks with
        every ending, calls after the exit hook, stalled pipes, paused
        callables at exit, CPU masks in forked children, deep searches
        interrupted on few CPUs, waits for a strategy in use, long calls
        from a worker's progress callable and work that keeps the
        interpreter lock, under Ctrl-C and at exit (fuzz_edges.py)."""
        for label, code, expect in fuzz_edges.edge_cases(PROCESS_KIT):
            self.add(label, code, expect=expect)

    def build_caller_code_at_exit(self):
        """Every parameter that takes boards, lists, an array of boards or
        targets, or a list of items holding boards, given elements or
        sequences that run Python code as they are converted, in a daemon
        thread while the program exits (fuzz_edges.py)."""
        calls = []

        def add_for(owner, target, recv, sig, overload=""):
            params, _ = parse_sig(sig)
            if params and params[0][0] == "self":
                params = params[1:]
            plain = [SCENARIO_LIST if t.startswith(f"collections.abc.Sequence[{MODULE}.BenchmarkScenario")
                     else CALLER_CODE_PLAUSIBLE.get((owner, n), self.plausible(owner, n, kind_of(n, t)))
                     for n, t, _ in params]
            for i, (name, typ, _) in enumerate(params):
                items = typ == "list" and name in ITEM_LISTS
                if not (items or typ.startswith(("collections.abc.Sequence[", "typing.Annotated[collections.abc."))
                        or "ArrayLike" in typ):
                    continue
                numbers = items or re.search(r"Supports(Int|Float)|ArrayLike", typ) is not None
                variants = (("elements that run the caller's code", "SLOW_ELEMENTS"),
                            ("sequences that run the caller's code", "SLOW_SEQUENCES"),
                            ("entries made as read, whose __del__ runs the caller's code", "MADE_AS_READ"))
                for variant, slow in variants if numbers else variants[1:2]:
                    args = list(plain)
                    args[i] = f"[{slow}(item) for item in {plain[i]}]" if items else f"{slow}({plain[i]})"
                    call = f"{target}({', '.join(args)})"
                    setup = (f"_o = {recv}\n" if recv else "") + f"ARGS = [{', '.join(args)}]\n" + \
                        f"CALLED = lambda: {target.replace(recv, '_o') if recv else target}(*ARGS)"
                    what = "items" if items else name
                    calls.append((f"{owner}{overload}, {what} of {variant}", setup, call))

        def overload(sigs, k):
            return f" (overload {k + 1})" if len(sigs) > 1 else ""

        for f in self.api["functions"]:
            for k, sig in enumerate(f["sigs"]):
                add_for(f["name"], f"tc.{f['name']}", "", sig, overload(f["sigs"], k))
        for c in self.api["classes"]:
            for m in c["methods"]:
                owner = f"{c['name']}.{m['name']}"
                for k, sig in enumerate(m["sigs"]):
                    if m["static"]:
                        add_for(owner, f"tc.{owner}", "", sig, overload(m["sigs"], k))
                    elif m["name"] == "__init__":
                        add_for(owner, f"tc.{c['name']}", "", sig, overload(m["sigs"], k))
                    elif not m["name"].startswith("__"):
                        recv = f"inst({c['name']!r})"
                        add_for(owner, f"{recv}.{m['name']}", recv, sig, overload(m["sigs"], k))
        helpers = CHILD_PRELUDE.replace("API = json.load(open(sys.argv[3]))",
                                        "API = json.loads(" + repr(json.dumps({"makers": self.api["makers"]})) + ")")
        for label, code, expect in fuzz_edges.caller_code_cases(PROCESS_KIT, helpers, calls):
            self.add(label, code, expect=expect)

    def build_class(self, c):
        name = c["name"]
        valid = f"inst({name!r})"
        new = f"newinst({name!r})"
        for m in c["methods"]:
            mname = m["name"]
            owner = f"{name}.{mname}"
            for sig in m["sigs"]:
                if m["static"]:
                    self.calls(owner, f"tc.{name}.{mname}", sig, [("", "", {"probe": "_r"})])
                elif mname == "__init__":
                    # Constructing, then constructing again on a live object.
                    params, _ = parse_sig(sig)
                    self.calls(owner, f"tc.{name}", sig.replace("__init__(", name + "(", 1),
                               [("", "", {"probe": "_r"})])
                    args = [self.plausible(owner, n, kind_of(n, t)) for n, t, _ in params[1:]]
                    self.add(f"{name}().__init__ again", f"_o = {valid}\n_o.__init__({', '.join(args)})\n_r = _o",
                             probe="_o")
                    self.add(f"{name}.__new__ then __init__",
                             f"_o = {new}\n_o.__init__({', '.join(args)})\n_r = _o", probe="_o")
                elif mname == "__setstate__":
                    continue
                else:
                    recv = [(f"{name}().", valid, {"probe": "_o"}),
                            (f"{name}.__new__().", new, {"expect": "uninit"})]
                    self.calls(owner, mname, sig, recv)
        for p in c["properties"]:
            pname = p["name"]
            self.add(f"{name}().{pname}", f"_o = {valid}\n_r = _o.{pname}")
            if p.get("static"):
                continue  # a class-level value: no instance involved
            self.add(f"{name}.__new__().{pname}", f"_r = {new}.{pname}", expect="uninit")
            if p["set"]:
                params, _ = parse_sig(p["set"][0].replace("(", "x(", 1))
                n, t, _ = params[-1]
                kind = kind_of(pname, t)
                good = self.plausible(name, pname, kind)
                self.add(f"{name}().{pname} = {good}", f"_o = {valid}\n_o.{pname} = {good}\n_r = _o", probe="_o")
                self.add(f"{name}.__new__().{pname} = {good}", f"_o = {new}\n_o.{pname} = {good}",
                         expect="uninit")
                for value, flags in self.hostile(name, pname, kind):
                    self.add(f"{name}().{pname} = {value}", f"_o = {valid}\n_o.{pname} = {value}\n_r = _o",
                             probe="_o", **flags)
        # Generic uses of an uninitialised instance and of a subclass that
        # skips the base constructor.
        for expr in (f"repr({new})", f"str({new})", f"hash({new})", f"{new} == {new}", f"copy.copy({valid})",
                     f"copy.copy({new})", f"pickle.loads(pickle.dumps({new}))", f"pickle.dumps({valid})"):
            self.add(expr, f"import copy, pickle\n_r = {expr}", finite=False)
        self.add(f"subclass of {name} without base __init__",
                 f"class _S(tc.{name}):\n    def __init__(self):\n        pass\n_r = _S()", finite=False)
        if c["enum"]:
            for expr in (f"int({new})", f"{new}.value", f"{new}.name", f"tc.{name}(2**31)", f"tc.{name}(-1).name"):
                self.add(expr, f"_r = {expr}", finite=False, expect="uninit" if "newinst" in expr else None)


# --------------------------------------------------------------------------
# Parent side: running.

def child_env(args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.abspath(args.build) + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYTHONHASHSEED"] = "0"
    if args.sanitizer:
        libs = []
        for lib in ("libasan.so", "libubsan.so"):
            path = subprocess.run(["gcc", "-print-file-name=" + lib], capture_output=True, text=True).stdout.strip()
            if os.path.isabs(path):
                libs.append(path)
        env["LD_PRELOAD"] = ":".join(libs)
        env["ASAN_OPTIONS"] = "detect_leaks=0:abort_on_error=1:allocator_may_return_null=1"
        env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:abort_on_error=1"
    return env


def run_child(args, code_args, cwd, timeout):
    return subprocess.run([sys.executable, "-c", code_args[0]] + code_args[1:], cwd=cwd, env=child_env(args),
                          capture_output=True, text=True, timeout=timeout)


def run_batch(args, scratch, fixtures, api_file, cases, first, last, results, report_lock):
    """Runs cases[first:last] in fresh children until every case has a result."""
    case_file = os.path.join(scratch, f"cases_{first}.json")
    with open(case_file, "w") as f:
        json.dump(cases[first:last], f)
    start = 0
    program = CHILD_PRELUDE + CHILD_LOOP
    while start < last - first:
        cwd = tempfile.mkdtemp(dir=scratch)
        for name in os.listdir(fixtures):
            shutil.copy(os.path.join(fixtures, name), cwd)
        proc = subprocess.Popen([sys.executable, "-c", program, case_file, str(start), api_file, str(args.timeout)],
                                cwd=cwd, env=child_env(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)
        try:
            out, err = proc.communicate(timeout=args.timeout * max(1, (last - first - start)) + 60)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        started = None
        done = False
        for line in out.splitlines():
            if line.startswith("S "):
                started = int(line.split()[1])
            elif line.startswith("R "):
                r = json.loads(line[2:])
                results[first + r["i"]] = r
            elif line == "DONE":
                done = True
        shutil.rmtree(cwd, ignore_errors=True)
        if done:
            break
        if started is None or first + started in results:
            with report_lock:
                print(f"harness failure in batch {first}: rc={proc.returncode}\n{err[-3000:]}", file=sys.stderr)
            for k in range(first + start, last):
                results.setdefault(k, {"i": k - first, "status": "not run", "problem": "harness", "detail": ""})
            break
        rc = proc.returncode
        kind = "hang" if rc == -signal.SIGALRM else "crash"
        # The sanitizer's or interpreter's own words, else the last lines.
        lines = [l for l in err.splitlines() if l.strip()]
        key = [l for l in lines if re.search(r"runtime error|ERROR: AddressSanitizer|SUMMARY|Fatal Python|"
                                             r"Segmentation|terminate called|what\(\)", l)]
        tail = " | ".join(key[:4] or lines[-3:])[-1500:]
        results[first + started] = {"i": started, "status": f"rc={rc}", "problem": kind, "detail": tail}
        with report_lock:
            print(f"  {kind}: {cases[first + started]['label']}", file=sys.stderr)
        start = started + 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/dev", help="directory holding the built module")
    ap.add_argument("--sanitizer", action="store_true", help="preload ASan/UBSan (for a TAMREL_SANITIZE build)")
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--batch", type=int, default=150, help="cases per child process")
    ap.add_argument("--timeout", type=int, default=None, help="seconds per call (default 30, 300 with --sanitizer)")
    ap.add_argument("--only", default=None, help="regular expression: run only cases whose label matches")
    ap.add_argument("--list", action="store_true", help="print the cases and exit")
    ap.add_argument("--keep", action="store_true", help="keep the scratch directory")
    ap.add_argument("--log", default=None, help="write every call with its outcome to this file")
    args = ap.parse_args()
    if args.timeout is None:
        args.timeout = 300 if args.sanitizer else 30
    # A shell that starts the kit in the background (`... &`, nohup) hands it
    # SIGINT ignored, and every child would inherit that and never see the
    # Ctrl-C its cases send: with a handler here, children start with
    # Python's own.
    if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)

    scratch = tempfile.mkdtemp(prefix="tamrel_fuzz_")
    fixtures = os.path.join(scratch, "fixtures")
    os.makedirs(fixtures)
    t0 = time.time()
    try:
        desc = run_child(args, [DESCRIBE], fixtures, args.timeout)
        if desc.returncode != 0:
            sys.exit("describing the module failed:\n" + desc.stderr)
        api = json.loads(desc.stdout)
        bases = run_child(args, ["import json, tamrel_core as tc\nprint(json.dumps({n: v.__bases__[0].__name__ "
                                 "for n, v in vars(tc).items() if isinstance(v, type) and v.__bases__[0].__module__ "
                                 "== 'tamrel_core'}))"], fixtures, args.timeout)
        api["bases"] = json.loads(bases.stdout)
        # Recipes for classes without a constructor: functions that return them.
        builder = CaseBuilder(api)
        for f in api["functions"]:
            for sig in f["sigs"]:
                params, ret = parse_sig(sig)
                if ret.startswith(MODULE + "."):
                    cls = ret.split(".", 1)[1]
                    call_args = [builder.plausible(f["name"], n, kind_of(n, t)) for n, t, _ in params]
                    api["makers"].setdefault(cls, []).append(f"tc.{f['name']}({', '.join(call_args)})")
        setup = run_child(args, [SETUP], fixtures, args.timeout * 4)
        if setup.returncode != 0:
            sys.exit("making the fixture files failed:\n" + setup.stderr)
        api_file = os.path.join(scratch, "api.json")
        with open(api_file, "w") as f:
            json.dump(api, f)

        cases = builder.build()
        if args.only:
            cases = [c for c in cases if re.search(args.only, c["label"])]
        if args.list:
            for c in cases:
                print(c["label"])
            return 0
        n_names = len(api["functions"]) + len(api["classes"])
        n_members = sum(len(c["methods"]) + len(c["properties"]) for c in api["classes"])
        print(f"{MODULE}: {len(api['functions'])} functions, {len(api['classes'])} classes with {n_members} "
              f"methods and properties; {len(cases)} cases, {args.jobs} jobs, {args.timeout}s per call"
              + (" (sanitizers)" if args.sanitizer else ""), file=sys.stderr)

        results = {}
        lock = threading.Lock()
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            futures = [pool.submit(run_batch, args, scratch, fixtures, api_file, cases, k,
                                   min(k + args.batch, len(cases)), results, lock)
                       for k in range(0, len(cases), args.batch)]
            for fu in futures:
                fu.result()

        if args.log:
            with open(args.log, "w") as f:
                for k, c in enumerate(cases):
                    r = results.get(k, {})
                    detail = r.get('detail', '').replace('\n', ' ')
                    f.write(f"{r.get('status')}\t{r.get('problem') or ''}\t{c['label']}\t{detail}\n")
        problems = {}
        notes = {}
        statuses = {}
        for k, c in enumerate(cases):
            r = results.get(k, {"status": "not run", "problem": "harness", "detail": ""})
            statuses[r["status"]] = statuses.get(r["status"], 0) + 1
            if r["problem"] and r["problem"].startswith("note:"):
                notes.setdefault(c["label"].split("(")[0], []).append(c)
            elif r["problem"]:
                problems.setdefault(r["problem"], []).append((c, r))
        print(f"\n{len(cases)} calls over {n_names} public names in {time.time() - t0:.0f}s")
        for s, n in sorted(statuses.items(), key=lambda kv: -kv[1]):
            print(f"  {n:6d}  {s}")
        if notes:
            print("\nnoted, not counted: non-finite input accepted, non-finite result (calls per name)")
            for name, items in sorted(notes.items()):
                print(f"  {len(items):4d}  {name}")
        if not problems:
            print("\nno crash, no hang, no non-finite result from finite input, every guard held")
            return 0
        for kind, items in sorted(problems.items()):
            print(f"\n{kind}: {len(items)}")
            for c, r in items[:40]:
                print(f"  {c['label'][:160]}\n      -> {r['status']} {r['detail'][:300]}")
            if len(items) > 40:
                print(f"  ... and {len(items) - 40} more")
        return 1
    finally:
        if args.keep:
            print("scratch kept in", scratch, file=sys.stderr)
        else:
            shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
