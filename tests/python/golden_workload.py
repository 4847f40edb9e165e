"""The golden workload: a fixed set of calls over valid inputs whose answers
must never change while the engine is restructured or made faster.

Every section returns plain data (ints, floats, strings, lists, dicts);
large outputs are reduced to SHA-256 digests of their exact bytes. Floats
are stored by their shortest round-trip text, so comparing a recomputed
section with the stored one is an exact, bit-for-bit comparison.

    python tests/python/golden_workload.py --write   # record (only on purpose)
    python tests/python/golden_workload.py --out FILE [section ...]

tests/python/test_golden.py recomputes every section and compares.

Most answers are exact for one kind of processor only: the network's
logistic takes the processor's approximate reciprocal (rcpss and its vector
forms), whose bits differ between makers, so every float that went through
a network can differ in its last places. Each kind of processor, told apart
by those bits (reciprocal_fingerprint), has its own recorded set, which
names the fingerprint it was made on ("recorded_on"); --write records this
machine's, and copies the answers no reciprocal reaches (RECIPROCAL_FREE)
into every other set, where they are the same. On a kind with no set, only
those are compared.
"""
import ctypes
import hashlib
import json
import math
import mmap
import os
import platform
import random
import struct
import sys
import tempfile

import numpy as np

import tamrel_core as tc
from random_play import START, random_positions

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DATA = os.path.join(ROOT, "tests", "data")
# Where a set names the kind of processor it was made on: its fingerprint
# and the processor's name.
RECORDED_ON = "recorded_on"


def reciprocal_fingerprint():
    """A digest of what this processor's approximate reciprocal (rcpss, the
    instruction the module's logistic uses) gives for 8,192 inputs spread
    over [1, 2): equal on two machines whose network answers agree bit for
    bit. None where it cannot be run (not x86-64, or no executable memory)."""
    if platform.machine().lower() not in ("x86_64", "amd64"):
        return None
    try:
        page = mmap.mmap(-1, mmap.PAGESIZE, prot=mmap.PROT_READ | mmap.PROT_WRITE | mmap.PROT_EXEC)
    except (OSError, ValueError):
        return None
    page.write(bytes([0xF3, 0x0F, 0x53, 0xC0, 0xC3]))  # rcpss xmm0, xmm0; ret
    rcpss = ctypes.CFUNCTYPE(ctypes.c_float, ctypes.c_float)(ctypes.addressof(ctypes.c_char.from_buffer(page)))
    h = hashlib.sha256()
    for i in range(1 << 13):
        # The high mantissa bits step through every entry of a reciprocal
        # table; the low ones vary the interpolation between entries.
        bits = 0x3F800000 | (i << 10) | ((i * 0x9E3) & 0x3FF)
        h.update(struct.pack("<f", rcpss(struct.unpack("<f", struct.pack("<I", bits))[0])))
    return h.hexdigest()[:16]


def fingerprint_in_use():
    """The fingerprint the golden test compares for: this processor's, or
    the one TAMREL_GOLDEN_FINGERPRINT names (to see how the test runs on a
    kind of processor with no set: give one that no set has)."""
    return os.environ.get("TAMREL_GOLDEN_FINGERPRINT") or reciprocal_fingerprint()


def processor_name():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


# The answers no approximate reciprocal reaches: no network is evaluated on
# their way (a whole section, or the keys named). Moves, features and
# encodings; the bearoff database's tables, lookups and file; cube
# arithmetic on given probabilities and the match equity table; the linear
# evaluator's games and scores; a bear-off rolled out with the database,
# which plays and values every position of its trials from the database.
# The rest goes through a network's logistic, choices and game results
# included (a choice can turn on a last bit, though none has yet between
# the kinds recorded). Recomputed with the reciprocal replaced by an exact
# division (a kind of its own), these agree with every recorded set and
# every other section differs.
RECIPROCAL_FREE = {
    "board": None,
    "encoding": None,
    "bearoff": None,
    "cube": ("arith", "met", "live_cash"),
    "play": ("pubeval", "score_pubeval", "score_pubeval_list"),
    "rollout": ("bearoff_bearoff",),
}


def reciprocal_free(section, key):
    free = RECIPROCAL_FREE.get(section, ())
    return free is None or key in free


def recorded_sets():
    """Every recorded set, (path, data), the default name first."""
    names = sorted(n for n in os.listdir(DATA) if n.startswith("golden_results") and n.endswith(".json"))
    return [(os.path.join(DATA, n), load(os.path.join(DATA, n))) for n in names]


def recorded_fingerprint(data):
    return (data.get(RECORDED_ON) or {}).get("fingerprint")


def differences(expected, actual, path="", limit=12):
    """Paths where two JSON values differ (floats compared by exact value,
    NaN equal to NaN)."""
    found = []

    def walk(e, a, p):
        if len(found) >= limit:
            return
        if isinstance(e, dict) and isinstance(a, dict):
            for k in sorted(set(e) | set(a)):
                if k not in e or k not in a:
                    found.append(f"{p}/{k}: {'missing' if k not in a else 'unexpected'}")
                else:
                    walk(e[k], a[k], f"{p}/{k}")
        elif isinstance(e, list) and isinstance(a, list) and len(e) == len(a):
            for i, (x, y) in enumerate(zip(e, a)):
                walk(x, y, f"{p}[{i}]")
        elif isinstance(e, float) and isinstance(a, float) and math.isnan(e) and math.isnan(a):
            return
        elif type(e) is not type(a) or e != a:
            found.append(f"{p}: expected {e!r:.80}, got {a!r:.80}")

    walk(expected, actual, path)
    return found


def set_of_this_kind(fingerprint, sets):
    """(path, data) of the set recorded on this kind of processor: the one
    that names this fingerprint, or None. Never chosen by its answers: a set
    found so would be lost as soon as an answer changed, and the test would
    skip what it should fail."""
    for path, data in sets:
        if fingerprint is not None and recorded_fingerprint(data) == fingerprint:
            return path, data
    return None


NETWORKS = os.path.join(ROOT, "examples", "networks")

PLANS = ["purerace", "racing", "attacking", "priming", "anchoring"]
PLAN_HIDDEN = [32, 40, 40, 40, 40]
CENTERED, OWNED, OPP = tc.CubeOwner.CENTERED, tc.CubeOwner.PLAYER, tc.CubeOwner.OPPONENT

# Hand-made positions: a blitz (two of the opponent's checkers on the bar),
# a prime, a back game, a bear-in, a race, a bear-off inside the database, a
# position with checkers on both bars, and one a single roll can finish. Bar
# counts are positive on both bars, as in every position a game can have.
BLITZ = [2, 0, 2, 3, 3, 2, 3, 0, 0, 0, 0, 0, -4, 1, 0, 0, 0, -3, 0, -4, 0, 0, 0, 0, 0, 0]
PRIME = [0, 0, 0, 2, 2, 2, 2, 2, 2, 0, 0, 0, -5, 2, 0, 0, 0, -3, 0, -5, 0, 0, 0, 0, -2, 1]
BACKGAME = [0, -2, -2, 0, 0, 0, 4, 0, 3, 0, 0, 0, -4, 3, 0, 0, 0, -2, 0, -3, -2, 0, 0, 0, 0, 5]
BACKGAME[25] = 0
BACKGAME[24] = 5
BEARIN = [0, 2, 2, 3, 3, 2, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, -3, -3, -3, -3, 0, -2, 0]
RACE = [0, 2, 2, 2, 3, 2, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2, -2, -3, -2, -2, -2, -2, 0, 0]
BEAROFF = [0, 2, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -2, -1, -3, -1, -2, -1, 0]
BARS = [1, -2, 0, 0, 0, 2, 4, 0, 2, 0, 0, 0, -4, 4, 0, 0, 0, -2, 0, -4, 0, -2, 0, 0, 0, 1]
LAST_ROLL = [0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -3, -3, -3, -2, -2, -2, 0]
HAND_MADE = {"start": START, "blitz": BLITZ, "prime": PRIME, "backgame": BACKGAME, "bearin": BEARIN,
             "race": RACE, "bearoff": BEAROFF, "bars": BARS, "last_roll": LAST_ROLL}


# ---------------------------------------------------------------- helpers

def digest(data):
    """SHA-256 of bytes, of a NumPy array's bytes, or of canonical JSON."""
    if isinstance(data, np.ndarray):
        data = np.ascontiguousarray(data).tobytes()
    elif not isinstance(data, (bytes, bytearray)):
        data = json.dumps(canon(data), sort_keys=True).encode()
    return hashlib.sha256(data).hexdigest()[:32]


def floats_digest(values):
    """Digest of doubles by their exact bits."""
    return hashlib.sha256(struct.pack(f"<{len(values)}d", *values)).hexdigest()[:32]


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()[:32]


TIMING_KEYS = ("seconds", "elapsed", "time")


def canon(x):
    """Plain, comparable data: value objects become dicts of their public
    attributes; timing fields are dropped."""
    if isinstance(x, bool) or x is None or isinstance(x, (int, str)):
        return x
    if isinstance(x, float):
        return x
    if isinstance(x, (np.floating,)):
        return float(x)
    if isinstance(x, (np.integer,)):
        return int(x)
    if isinstance(x, np.ndarray):
        return {"shape": list(x.shape), "dtype": str(x.dtype), "sha": digest(x)}
    if isinstance(x, dict):
        return {str(k): canon(v) for k, v in x.items() if not any(t in str(k) for t in TIMING_KEYS)}
    if isinstance(x, (list, tuple)):
        return [canon(v) for v in x]
    if hasattr(x, "name") and hasattr(x, "value") and type(x).__module__ == "tamrel_core":
        return str(x.name)
    out = {}
    for name in dir(x):
        if name.startswith("_") or any(t in name for t in TIMING_KEYS):
            continue
        v = getattr(x, name)
        if callable(v):
            continue
        out[name] = canon(v)
    return out


def pick(positions, k, seed):
    rng = random.Random(seed)
    return rng.sample(positions, k)


class Nets:
    """The committed trained networks and seeded random ones, written once
    into a temporary directory."""

    def __init__(self, workdir):
        self.dir = workdir
        self.single = os.path.join(NETWORKS, "single.weights")
        self.five = [os.path.join(NETWORKS, f"gameplan_{p}.weights") for p in PLANS]
        self.five_hidden = list(PLAN_HIDDEN)
        # Seventeen plan-pair networks (the first reads 196 inputs), and the
        # four backgame networks of the backgame-aware strategy after them.
        self.bg_hidden = [12 + (i % 5) * 3 for i in range(21)]
        self.bg = [self.random_net(f"pair{i}", self.bg_hidden[i], 196 if i == 0 else 244, 700 + i)
                   for i in range(21)]
        self.pair, self.pair_hidden = self.bg[:17], self.bg_hidden[:17]
        self.contact244 = self.random_net("contact244", 24, 244, 801)
        self.crashed244 = self.random_net("crashed244", 20, 244, 802)
        self.race196 = self.random_net("race196", 18, 196, 803)
        self.race196_24 = self.random_net("race196_24", 24, 196, 804)

    def random_net(self, name, n_hidden, n_inputs, seed):
        path = os.path.join(self.dir, name + ".w")
        tc.NeuralNetwork(n_hidden, n_inputs, 0.3, seed).save_weights(path)
        return path

    def five_args(self):
        return list(self.five) + list(self.five_hidden)

    def five_kwargs(self):
        names = [p + "_weights" for p in PLANS]
        hidden = ["n_hidden_" + p for p in PLANS]
        return {**dict(zip(names, self.five)), **dict(zip(hidden, self.five_hidden))}

    def gameplan(self):
        return tc.GamePlanStrategy(*self.five_args())

    def pair_strategy(self):
        return tc.GamePlanPairStrategy(self.pair, self.pair_hidden)


def bearoff_db():
    db = tc.BearoffDB()
    db.generate()
    return db


# ---------------------------------------------------------------- sections

def sec_board(ctx):
    pos = ctx["positions"]
    rng = random.Random(11)
    moves = []
    for b in pos[:400] + list(HAND_MADE.values()):
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        moves.append(tc.possible_moves(b, d1, d2))
        moves.append(tc.possible_single_die_moves(b, d1))
    feats = []
    names = ["acontainment_feature", "backbone_feature", "backg1_feature", "backg_feature", "containment_feature",
             "mobility_feature", "moment2_feature", "timing_feature", "back_escapes", "back_rescue_escapes",
             "break_contact", "compute_piploss", "double_hitting_shots", "enter_loss", "forward_anchor_points",
             "free_pip", "hitting_shots", "max_anchor_point", "max_point", "prob_no_enter_from_bar", "pip_counts",
             "is_race", "is_crashed", "check_game_over", "classify_game_plan", "classify_position", "flip_board"]
    for b in pos[:600] + list(HAND_MADE.values()):
        feats.append([canon(getattr(tc, n)(b)) for n in names])
    return {"moves": digest(moves), "features": digest(feats), "start_moves_31": tc.possible_moves(START, 3, 1)}


def sec_encoding(ctx):
    pos = ctx["positions"] + list(HAND_MADE.values())
    t196 = np.stack([tc.compute_tesauro_inputs(b) for b in pos])
    t244 = np.stack([tc.compute_extended_contact_inputs(b) for b in pos])
    arr = np.array(pos, dtype=np.int32)
    out = {"tesauro": digest(t196), "extended": digest(t244)}
    for n in (196, 214, 244, 0, 50):
        out[f"batch_{n}"] = digest(tc.encode_boards_batch(arr, n))
    out["plans"] = digest(tc.classify_game_plans_batch(arr))
    out["pairs"] = digest(list(tc.classify_game_plan_pairs_batch(arr)))
    out["start_extended_tail"] = [float(v) for v in tc.compute_extended_contact_inputs(START)[196:]]
    return out


def sec_strategies(ctx):
    nets, pos = ctx["nets"], ctx["positions"]
    sample = pick(pos, 120, 3) + list(HAND_MADE.values())
    strategies = {
        "nn": tc.NNStrategy(nets.single, 128),
        "gameplan": nets.gameplan(),
        "pair": nets.pair_strategy(),
        "backgame_pair": tc.BackgameAwarePairStrategy(nets.bg, nets.bg_hidden),
        "multi_nn": tc.MultiNNStrategy(nets.contact244, nets.crashed244, nets.race196, 24, 20, 18),
        "bearoff_gameplan": tc.BearoffStrategy(nets.gameplan(), ctx["db"]),
    }
    out = {}
    for name, s in strategies.items():
        vals = []
        for b in sample:
            post = tc.flip_board(b)
            vals.append(canon(s.evaluate_board(post, b)))
            vals.append(canon(s.evaluate_board(b, post)))
        out[name] = digest(vals)
        out[name + "_start"] = canon(s.evaluate_board(tc.flip_board(START), START))
    for name in ("nn", "gameplan", "pair"):
        s = strategies[name]
        out[name + "_create_strategy_like"] = digest([canon(s.evaluate_board(b, b)) for b in sample[:20]])
    for st, paths, hidden in (("5nn", nets.five, nets.five_hidden), ("pair", nets.pair, nets.pair_hidden),
                              ("backgame_pair", nets.bg, nets.bg_hidden)):
        s = tc.create_strategy(st, paths, hidden)
        out["create_" + st] = digest([canon(s.evaluate_board(tc.flip_board(b), b)) for b in sample[:30]])
    return out


def choices(strategy, boards, rolls):
    out = []
    for b in boards:
        for d1, d2 in rolls:
            cands = tc.possible_moves(b, d1, d2)
            out.append(strategy.best_move_index(cands, b))
    return out


ROLLS = [(3, 1), (6, 5), (4, 4), (2, 1), (6, 2)]


def sec_multiply(ctx):
    nets, pos = ctx["nets"], ctx["positions"]
    boards = pick(pos, 10, 5) + [START, BLITZ, PRIME, BACKGAME, BEARIN, RACE]
    out = {}
    for plies in (1, 2, 3):
        s = tc.create_multipy_5nn(*nets.five_args(), n_plies=plies)
        bs = boards if plies < 3 else boards[:4] + [START, RACE]
        rolls = ROLLS if plies < 3 else ROLLS[:2]
        out[f"5nn_{plies}ply_choices"] = choices(s, bs, rolls)
        out[f"5nn_{plies}ply_evals"] = [canon(s.evaluate_board(tc.flip_board(b), b)) for b in bs[:6]]
        out[f"5nn_{plies}ply_cache"] = [s.cache_size(), s.cache_hits(), s.cache_misses()]
    s = tc.create_multipy_5nn(*nets.five_args(), n_plies=2, full_depth_opponent=True)
    out["5nn_full_depth_choices"] = choices(s, boards[:8], ROLLS[:3])
    out["5nn_full_depth_evals"] = [canon(s.evaluate_board(tc.flip_board(b), b)) for b in boards[:5]]
    s = tc.create_multipy_5nn(*nets.five_args(), n_plies=3, full_depth_opponent=True, filter_max_moves=3)
    out["5nn_full_depth_3ply"] = [canon(s.evaluate_board(tc.flip_board(b), b)) for b in (START, BLITZ)]
    s = tc.create_multipy_5nn(*nets.five_args(), n_plies=2, parallel_evaluate=True, parallel_threads=4)
    out["5nn_parallel_choices"] = choices(s, boards[:8], ROLLS[:3])
    s = tc.create_multipy_pair(nets.pair, nets.pair_hidden, n_plies=2)
    out["pair_2ply_choices"] = choices(s, boards[:8], ROLLS[:3])
    out["pair_2ply_evals"] = [canon(s.evaluate_board(tc.flip_board(b), b)) for b in boards[:5]]
    s = tc.create_multipy_pair(nets.pair, nets.pair_hidden, n_plies=3, filter_max_moves=3)
    out["pair_3ply_evals"] = [canon(s.evaluate_board(tc.flip_board(b), b)) for b in (START, PRIME)]
    s = tc.create_multipy_stage9(nets.bg, nets.bg_hidden, n_plies=2)
    out["stage9_2ply_choices"] = choices(s, boards[:6], ROLLS[:2])
    s = tc.create_multipy_nn(nets.single, 128, n_plies=2)
    out["nn_2ply_choices"] = choices(s, boards[:6], ROLLS[:3])
    out["nn_2ply_evals"] = [canon(s.evaluate_board(tc.flip_board(b), b)) for b in boards[:4]]
    for st, paths, hidden in (("5nn", nets.five, nets.five_hidden), ("backgame_pair", nets.bg, nets.bg_hidden)):
        s = tc.create_multipy(st, paths, hidden, n_plies=2, filter_max_moves=4, filter_threshold=0.1)
        out[f"create_{st}_2ply"] = choices(s, boards[:5], ROLLS[:2])
    s = tc.create_multipy_hybrid_5nn(*nets.five, *nets.five_hidden, *nets.five, *nets.five_hidden, n_plies=2)
    out["hybrid_2ply_choices"] = choices(s, boards[:6], ROLLS[:2])
    s = tc.create_multipy_5nn(*nets.five_args(), n_plies=2)
    tc.multipy_set_bearoff_db(s, ctx["db"])
    out["5nn_bearoff_2ply"] = [canon(s.evaluate_board(tc.flip_board(b), b)) for b in (BEAROFF, LAST_ROLL, RACE)]
    out["5nn_bearoff_choices"] = choices(s, [BEAROFF, LAST_ROLL], ROLLS)
    return out


def sec_cube(ctx):
    nets, pos = ctx["nets"], ctx["positions"]
    out = {}
    probs_list = [[0.5, 0.12, 0.01, 0.1, 0.005], [0.72, 0.25, 0.02, 0.05, 0.001], [0.85, 0.4, 0.05, 0.02, 0.0],
                  [0.3, 0.05, 0.0, 0.2, 0.02], [0.66, 0.0, 0.0, 0.0, 0.0], [0.95, 0.6, 0.1, 0.0, 0.0]]
    rows = []
    for p in probs_list:
        for cv, own in ((1, CENTERED), (2, OWNED), (2, OPP), (4, OWNED)):
            for a1, a2, cr in ((0, 0, False), (5, 3, False), (1, 4, True), (2, 2, False), (7, 9, False)):
                for jac in (True, False):
                    rows.append(canon(tc.cube_decision_1ply(p, cv, own, 0.68, a1, a2, cr, jac)))
                rows.append(tc.cl2cf(p, cv, own, 0.7, a1, a2, cr))
                if a1:
                    rows.append(tc.cubeless_mwc(p, a1, a2, cv, cr))
        rows.append(tc.cl2cf_money(p, CENTERED, 0.68, True))
        rows.append(tc.cubeless_equity(p))
        rows.append(tc.invert_probs_py(p))
        rows.append(tc.cube_efficiency(p, False, 120, 130))
    out["arith"] = digest(rows)
    out["met"] = digest([[tc.get_met(a, b, c) for a in range(1, 26) for b in range(1, 26)] for c in (False, True)])
    out["live_cash"] = [tc.match_live_cash_points(5, 3, 1, False, 0.2, 0.01, 0.15, 0.005),
                        tc.match_live_cash_points(2, 4, 2, False)]
    boards = [START, BLITZ, PRIME, BACKGAME, BEARIN, RACE, BARS] + pick(pos, 6, 7)
    five = nets.five_kwargs()
    ev = []
    for b in boards:
        ev.append(canon(tc.evaluate_cube_decision(b, 1, CENTERED, **five)))
        ev.append(canon(tc.evaluate_cube_decision(b, 2, OWNED, **five, away1=5, away2=3)))
    ev.append(canon(tc.evaluate_cube_decision(BEAROFF, 1, CENTERED, **five, bearoff_db=ctx["db"])))
    ev.append(canon(tc.evaluate_cube_decision(BLITZ, 1, CENTERED, **five, cube_x_override=0.5, jacoby=False,
                                              beaver=False, max_cube_value=8)))
    out["evaluate_cube_decision"] = ev
    nply = []
    for plies in (1, 2):
        for b in boards[:7]:
            nply.append(canon(tc.cube_decision_nply(b, 1, CENTERED, plies, **five)))
        nply.append(canon(tc.cube_decision_nply(BLITZ, 2, OPP, plies, **five, away1=3, away2=5)))
        nply.append(canon(tc.cube_decision_nply(RACE, 1, CENTERED, plies, **five, bearoff_db=ctx["db"])))
        nply.append(canon(tc.cube_decision_nply(BEAROFF, 1, CENTERED, plies, **five, bearoff_db=ctx["db"])))
    nply.append(canon(tc.cube_decision_nply(START, 1, CENTERED, 3, **five, filter_max_moves=2)))
    nply.append(canon(tc.cube_decision_nply(PRIME, 1, CENTERED, 2, **five, n_threads=4)))
    out["cube_decision_nply"] = nply
    det = []
    for b, a in ((START, (0, 0)), (BLITZ, (0, 0)), (RACE, (4, 6)), (BEARIN, (0, 0))):
        det.append(canon(tc.cube_decision_nply(b, 1, CENTERED, 2, **five, away1=a[0], away2=a[1],
                                               incl_2ply_details=True)))
    det.append(canon(tc.cube_decision_nply(BEAROFF, 1, CENTERED, 2, **five, bearoff_db=ctx["db"],
                                           incl_2ply_details=True)))
    out["cube_decision_nply_details"] = digest(det)
    out["cube_decision_nply_details_start"] = det[0]
    pair = []
    for b in (START, BLITZ, RACE):
        pair.append(canon(tc.cube_decision_nply_pair(b, 1, CENTERED, 2, weight_paths=nets.pair,
                                                     hidden_sizes=nets.pair_hidden)))
        pair.append(canon(tc.evaluate_cube_decision_pair(b, 1, CENTERED, weight_paths=nets.pair,
                                                         hidden_sizes=nets.pair_hidden, away1=3, away2=2)))
        pair.append(canon(tc.cube_decision_nply_unified(b, 2, OWNED, 2, strategy_type="backgame_pair",
                                                        weight_paths=nets.bg, hidden_sizes=nets.bg_hidden)))
        pair.append(canon(tc.evaluate_cube_decision_unified(b, 1, CENTERED, strategy_type="5nn",
                                                            weight_paths=nets.five, hidden_sizes=nets.five_hidden)))
    pair.append(canon(tc.cube_decision_nply_pair(START, 1, CENTERED, 2, weight_paths=nets.pair,
                                                 hidden_sizes=nets.pair_hidden, incl_2ply_details=True)))
    out["pair_and_unified"] = digest(pair)
    gp = nets.gameplan()
    ps = nets.pair_strategy()
    bg = tc.create_strategy("backgame_pair", nets.bg, nets.bg_hidden)
    cf = []
    for b in boards[:8]:
        for plies in (1, 2):
            cf.append(tc.cubeful_equity_nply(b, CENTERED, gp, plies))
            cf.append(tc.cubeful_equity_nply(b, OWNED, ps, plies, cube_value=2, away1=5, away2=4))
            cf.append(tc.cubeful_equity_nply(b, OPP, bg, plies, cube_value=2))
            cf.append(tc.cubeful_probs_nply(b, CENTERED, gp, plies))
            cf.append(tc.cubeful_probs_nply(b, CENTERED, bg, plies, away1=3, away2=3))
            cf.append(canon(tc.cubeful_probs_and_equity_nply(b, CENTERED, gp, plies)))
    cf.append(tc.cubeful_equity_nply(START, CENTERED, gp, 3, filter_max_moves=2))
    cf.append(tc.cubeful_equity_nply(PRIME, CENTERED, gp, 2, n_threads=4))
    cf.append(tc.cubeful_equity_nply(BEAROFF, CENTERED, gp, 2, bearoff_db=ctx["db"]))
    cf.append(tc.cubeful_equity_nply(RACE, CENTERED, gp, 2, is_crawford=True, away1=1, away2=3))
    cf.append(tc.cubeful_equity_nply(BLITZ, CENTERED, gp, 2, jacoby=False, beaver=False))
    out["cubeful_nply"] = cf
    return out


def sec_rollout(ctx):
    nets, db = ctx["nets"], ctx["db"]
    five = nets.five_args()
    out = {}
    configs = {
        "trunc_vr": dict(n_trials=72, truncation_depth=7),
        "trunc_novr": dict(n_trials=72, truncation_depth=5, enable_vr=False),
        "to_end_vr": dict(n_trials=36, truncation_depth=0),
        "decision_2ply": dict(n_trials=36, truncation_depth=3, decision_ply=2, filter_max_moves=3),
        "late": dict(n_trials=36, truncation_depth=9, late_ply=2, late_threshold=3),
    }
    for name, cfg in configs.items():
        for threads in (1, 4):
            s = tc.create_rollout_5nn(*five, **cfg, n_threads=threads, seed=99)
            out[f"{name}_t{threads}_start"] = canon(s.rollout_position(START))
            out[f"{name}_t{threads}_blitz"] = canon(s.evaluate_board(tc.flip_board(BLITZ), BLITZ))
    s = tc.create_rollout_5nn(*five, n_trials=36, truncation_depth=0, n_threads=2, seed=7)
    tc.rollout_set_bearoff_db(s, db)
    out["bearoff_race"] = canon(s.rollout_position(RACE))
    out["bearoff_bearoff"] = canon(s.rollout_position(BEAROFF))
    for threads in (1, 4):
        s = tc.create_rollout_5nn(*five, n_trials=36, truncation_depth=5, n_threads=threads, seed=5)
        out[f"cube_decision_t{threads}"] = canon(s.cube_decision(START, 1, CENTERED))
        out[f"cube_decision_match_t{threads}"] = canon(s.cube_decision(BLITZ, 1, CENTERED, away1=3, away2=5))
        out[f"cubeful_eval_t{threads}"] = canon(s.cubeful_evaluate_board(tc.flip_board(PRIME), PRIME, 2, OWNED))
    s = tc.create_rollout_5nn(*five, n_trials=36, truncation_depth=4, n_threads=2, seed=3,
                              checker=tc.TrialEvalConfig(2), cube=tc.TrialEvalConfig(1))
    out["cube_decision_checker2"] = canon(s.cube_decision(BLITZ, 1, CENTERED))
    s = tc.create_rollout_5nn(*five, n_trials=18, truncation_depth=3, n_threads=2, seed=4,
                              cube=tc.TrialEvalConfig(0, 6, 2, 1))
    out["cube_decision_nested"] = canon(s.cube_decision(START, 1, CENTERED))
    r = tc.cube_decision_rollout(START, 1, CENTERED, **nets.five_kwargs(), n_trials=36, truncation_depth=5,
                                 n_threads=2, seed=11)
    out["cube_decision_rollout"] = canon(r)
    r = tc.cube_decision_rollout(BLITZ, 2, OWNED, **nets.five_kwargs(), n_trials=36, truncation_depth=0,
                                 n_threads=4, seed=12, away1=5, away2=7)
    out["cube_decision_rollout_match"] = canon(r)
    s = tc.create_rollout("5nn", nets.five, nets.five_hidden, n_trials=36, truncation_depth=5, n_threads=2, seed=13,
                          target_se=0.05, max_batches=3)
    out["target_se_cube"] = canon(s.cube_decision(START, 1, CENTERED))
    out["target_se_eval"] = canon(s.rollout_position(PRIME))
    s = tc.create_rollout_pair(nets.pair, nets.pair_hidden, n_trials=36, truncation_depth=5, n_threads=4, seed=14)
    out["pair_start"] = canon(s.rollout_position(START))
    out["pair_cube"] = canon(s.cube_decision(BLITZ, 1, CENTERED))
    s = tc.create_rollout_stage9(nets.bg, nets.bg_hidden, n_trials=36, truncation_depth=5, n_threads=1,
                                 seed=15)
    out["stage9_start"] = canon(s.rollout_position(START))
    s = tc.create_rollout_hybrid_5nn(*nets.five, *nets.five_hidden, *nets.five, *nets.five_hidden, n_trials=36,
                                     truncation_depth=5, n_threads=2, seed=16)
    out["hybrid_start"] = canon(s.rollout_position(START))
    s = tc.create_rollout_5nn(*five, n_trials=36, truncation_depth=5, n_threads=1, seed=17,
                              parallelize_trials=True)
    s.set_move_filter(tc.PubEval(tc.PubEvalWeights.LISTNET))
    out["move_filter_listnet"] = canon(s.rollout_position(BACKGAME))
    return out


def sec_batch(ctx):
    nets, pos = ctx["nets"], ctx["positions"]
    gp, ps = nets.gameplan(), nets.pair_strategy()
    rng = random.Random(21)
    boards = pick(pos, 24, 9) + [START, BLITZ, RACE, BEAROFF]
    items = []
    for i, b in enumerate(boards):
        d = {"board": b, "die1": rng.randint(1, 6), "die2": rng.randint(1, 6),
             "cube_value": [1, 2, 4][i % 3], "cube_owner": [CENTERED, OWNED, OPP][i % 3]}
        if i % 4 == 1:
            d.update(away1=5, away2=3, is_crawford=False)
        items.append(d)
    plain = [{k: v for k, v in d.items() if k not in ("away1", "away2", "is_crawford")} for d in items]
    out = {}
    out["checker_1ply_gp"] = digest(canon(tc.batch_checker_play(items, gp, n_threads=3)))
    out["checker_1ply_pair"] = digest(canon(tc.batch_checker_play(items, ps, n_threads=2)))
    m2 = tc.create_multipy_5nn(*nets.five_args(), n_plies=2)
    out["checker_2ply_gp"] = digest(canon(tc.batch_checker_play(plain[:12], gp, m2, n_threads=4)))
    m2p = tc.create_multipy_pair(nets.pair, nets.pair_hidden, n_plies=2)
    out["checker_2ply_pair"] = digest(canon(tc.batch_checker_play(plain[:8], ps, m2p, n_threads=2)))
    out["checker_1ply_first"] = canon(tc.batch_checker_play(items[:1], gp, n_threads=1))
    pre = [(b, [1, 2, 2][i % 3], [CENTERED, OWNED, OPP][i % 3]) for i, b in enumerate(boards)]
    out["positions_gp"] = digest(canon(tc.batch_evaluate_positions(pre, gp, n_threads=3)))
    out["positions_pair"] = digest(canon(tc.batch_evaluate_positions(pre, ps)))
    out["positions_2ply"] = digest(canon(tc.batch_evaluate_positions(pre[:10], m2, n_threads=2)))
    post = [(tc.flip_board(b), [CENTERED, OWNED, OPP][i % 3]) for i, b in enumerate(boards)]
    out["post_gp"] = digest(canon(tc.batch_evaluate_post_move(post, gp)))
    out["post_pair"] = digest(canon(tc.batch_evaluate_post_move(post, ps, n_threads=2)))
    out["post_2ply"] = digest(canon(tc.batch_evaluate_post_move(post[:10], m2, n_threads=4)))
    out["positions_first"] = canon(tc.batch_evaluate_positions(pre[:1], gp, n_threads=1))
    return out


def scenario_set(pos, n, seed):
    rng = random.Random(seed)
    ss = tc.ScenarioSet()
    scen = []
    for b in pick(pos, n, seed):
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        moves = tc.possible_moves(b, d1, d2)
        ranked = moves[:4]
        errors = [0.0] + [round(0.01 * (k + rng.random()), 6) for k in range(1, len(ranked))]
        ss.add(b, d1, d2, ranked, errors)
        scen.append(tc.make_scenario(b, d1, d2, ranked, errors))
    return ss, scen


def sec_play(ctx):
    nets, pos = ctx["nets"], ctx["positions"]
    out = {}
    out["pubeval"] = canon(tc.play_games_pubeval(60, 3, tc.PubEvalWeights.LISTNET, tc.PubEvalWeights.TESAURO,
                                                 n_threads=3))
    out["nn_vs_pubeval"] = canon(tc.play_games_nn_vs_pubeval(nets.single, 128, 40, 5, n_threads=4))
    out["5nn_vs_pubeval"] = canon(tc.play_games_5nn_vs_pubeval(*nets.five_args(), n_games=40, seed=6, n_threads=2))
    out["5nn_vs_self"] = canon(tc.play_games_5nn_vs_self(*nets.five_args(), n_games=30, seed=7, n_threads=4))
    out["pair_vs_self"] = canon(tc.play_games_pair_vs_self(nets.pair, nets.pair_hidden, 20, 8, n_threads=2))
    out["pair_vs_pubeval"] = canon(tc.play_games_pair_vs_pubeval(nets.pair, nets.pair_hidden, 20, 9, n_threads=1))
    out["3nn_vs_pubeval"] = canon(tc.play_games_3nn_vs_pubeval(nets.contact244, nets.crashed244, nets.race196, 24,
                                                               20, 18, 20, 10, n_threads=2))
    out["multi_nn_vs_pubeval"] = canon(tc.play_games_multi_nn_vs_pubeval(nets.contact244, nets.race196_24, 24, 20,
                                                                         11, n_threads=2))
    m2 = tc.create_multipy_5nn(*nets.five_args(), n_plies=2, filter_max_moves=3)
    out["multipy_vs_pubeval"] = canon(tc.play_games_multipy_vs_pubeval(m2, 6, 12, n_threads=3))
    ss, scen = scenario_set(pos, 40, 31)
    ctx["scenarios"] = ss
    out["score_pubeval"] = canon(tc.score_benchmarks_pubeval(ss, tc.PubEvalWeights.LISTNET))
    out["score_pubeval_list"] = canon(tc.score_benchmarks_pubeval(scen, n_threads=2))
    out["score_nn"] = canon(tc.score_benchmarks_nn(ss, nets.single, 128, 196, n_threads=3))
    out["score_5nn"] = canon(tc.score_benchmarks_5nn(ss, *nets.five_args(), n_threads=2))
    out["score_per_scenario_5nn"] = canon(tc.score_benchmarks_per_scenario_5nn(ss, *nets.five_args()))
    out["score_pair"] = canon(tc.score_benchmarks_pair(ss, nets.pair, nets.pair_hidden))
    out["score_per_scenario_pair"] = canon(tc.score_benchmarks_per_scenario_pair(ss, nets.pair, nets.pair_hidden))
    out["score_stage9"] = canon(tc.score_benchmarks_stage9(ss, nets.bg, nets.bg_hidden, n_threads=2))
    out["score_3nn"] = canon(tc.score_benchmarks_3nn(ss, nets.contact244, nets.crashed244, nets.race196, 24, 20, 18))
    out["score_multi_nn"] = canon(tc.score_benchmarks_multi_nn(ss, nets.contact244, nets.race196_24, 24))
    m1 = tc.create_multipy_5nn(*nets.five_args(), n_plies=2, filter_max_moves=3)
    ss_small, _ = scenario_set(pos, 8, 32)
    out["score_multipy"] = canon(tc.score_benchmarks_multipy(ss_small, m1, n_threads=2))
    r = tc.create_rollout_5nn(*nets.five_args(), n_trials=18, truncation_depth=3, n_threads=1, seed=3)
    ss_tiny, _ = scenario_set(pos, 3, 33)
    out["score_rollout"] = canon(tc.score_benchmarks_rollout(ss_tiny, r))
    rng = random.Random(34)
    decisions = []
    for b in pick(pos, 30, 35):
        d1, d2 = rng.randint(1, 6), rng.randint(1, 6)
        moves = tc.possible_moves(b, d1, d2)
        cands = moves[:5]
        decisions.append({"board": b, "dice": [d1, d2], "candidates": cands,
                          "rollout_equities": [round(rng.uniform(-1, 1), 4) for _ in cands]})
    out["pr_1ply"] = canon(tc.score_benchmark_pr_1ply(decisions, *nets.five_args(), n_threads=3))
    out["pr_2ply"] = canon(tc.score_benchmark_pr_nply(decisions[:12], *nets.five_args(), n_plies=2,
                                                      filter_max_moves=3, n_threads=2))
    return out


def sec_training(ctx):
    pos = ctx["positions"]
    out = {}
    base = tempfile.mkdtemp(prefix="golden_train_", dir=ctx["workdir"])
    ss, _ = scenario_set(pos, 20, 41)

    def run(name, fn, **kw):
        d = os.path.join(base, name)
        os.makedirs(d)
        r = fn(models_dir=d, **kw)
        files = {f: file_digest(os.path.join(d, f)) for f in sorted(os.listdir(d))
                 if f.endswith(".weights")}
        res = canon(r)
        res.pop("history", None)
        out[name] = {"result": res, "history_scores": [h.contact_score for h in r.history],
                     "history_games": [h.game_number for h in r.history], "files": files}

    run("td_train", tc.td_train, n_games=30, alpha=0.1, n_hidden=24, seed=5, benchmark_interval=15,
        model_name="g", scenarios=ss)
    run("td_train_gameplan", tc.td_train_gameplan, n_games=24, n_hidden_purerace=8, n_hidden_racing=12,
        n_hidden_attacking=12, n_hidden_priming=10, n_hidden_anchoring=12, seed=6, benchmark_interval=12,
        model_name="gp", attacking_benchmark=ss)
    run("td_train_multi", tc.td_train_multi, n_games=20, n_hidden_contact=12, n_hidden_crashed=10, n_hidden_race=8,
        seed=7, benchmark_interval=10, model_name="m", contact_benchmark=ss)
    run("td_train_gameplan_pair", tc.td_train_gameplan_pair, n_games=16, hidden_sizes=[6] * 17, seed=8,
        benchmark_interval=8, model_name="p")
    run("td_train_tirvo", tc.td_train_tirvo, n_games=8, n_hidden=10, seed=9, benchmark_interval=4,
        model_name="t", start_board=START, bench_boards=[START, RACE], bench_targets=[0.0, 0.2])
    rng = np.random.default_rng(3)
    boards = np.array(pick(pos, 200, 42), dtype=np.int32)
    targets = rng.random((200, 5)).astype(np.float32)
    targets[:, 1:] *= 0.3
    for n_inputs in (196, 244):
        d = os.path.join(base, f"sup{n_inputs}")
        os.makedirs(d)
        save = os.path.join(d, "sup.weights")
        r = tc.supervised_train(boards, targets, "", 16, n_inputs, 0.05, 3, 64, 17, 1, save, ss)
        # Paths in the result name this run's directory: keep their file names.
        r = {k: (os.path.basename(v) if isinstance(v, str) and v.startswith(base) else v) for k, v in r.items()}
        out[f"supervised_{n_inputs}"] = {"result": canon(r), "files": {f: file_digest(os.path.join(d, f))
                                                                       for f in sorted(os.listdir(d))}}
    return out


def sec_bearoff(ctx):
    db = ctx["db"]
    out = {}
    rng = random.Random(51)
    vals = []
    for _ in range(300):
        idx = rng.randrange(54264)
        own = tc.BearoffDB.index_to_position(idx)
        opp = tc.BearoffDB.index_to_position(rng.randrange(54264))
        b = [0] * 26
        for i, c in enumerate(own):
            b[i + 1] = c
        for i, c in enumerate(opp):
            b[24 - i] = -c
        if sum(own) == 0 or sum(opp) == 0:
            continue
        vals.append([db.lookup_probs(b), db.lookup_probs(b, True), db.lookup_epc(b), db.lookup_epc(b, 1),
                     db.get_mean_rolls(b)])
    out["lookups"] = digest(vals)
    path = os.path.join(ctx["workdir"], "bearoff.db")
    db.save(path)
    out["file"] = file_digest(path)
    return out


SECTIONS = [("board", sec_board), ("encoding", sec_encoding), ("strategies", sec_strategies),
            ("multiply", sec_multiply), ("cube", sec_cube), ("rollout", sec_rollout), ("batch", sec_batch),
            ("play", sec_play), ("training", sec_training), ("bearoff", sec_bearoff)]


def make_context(workdir):
    return {"workdir": workdir, "nets": Nets(workdir), "positions": random_positions(2000, 20261214),
            "db": bearoff_db()}


def compute(workdir, only=None):
    ctx = make_context(workdir)
    results = {}
    for name, fn in SECTIONS:
        if only and name not in only:
            continue
        results[name] = canon(fn(ctx))
    return results


def load(path):
    with open(path) as f:
        return json.load(f)


def record(results, fingerprint, only):
    """Writes results (all sections, or those in only) into this kind's set,
    or a new set named by its fingerprint, and copies their answers that no
    reciprocal reaches into every other set."""
    sets = recorded_sets()
    found = set_of_this_kind(fingerprint, sets)
    if only and not found:
        # A set made of some sections would leave the others unrecorded.
        raise SystemExit(f"no set of this kind (fingerprint {fingerprint}) yet: record every section first")
    path, own = found if found else (os.path.join(DATA, f"golden_results_{fingerprint}.json"), {})
    own = dict(own) if only else {}
    own.update(results)
    own[RECORDED_ON] = {"fingerprint": fingerprint, "processor": processor_name()}
    write(path, own)
    for other_path, other in sets:
        if other_path == path:
            continue
        changed = False
        for name, section in results.items():
            for key, value in section.items():
                if reciprocal_free(name, key) and other.get(name, {}).get(key) != value:
                    other.setdefault(name, {})[key] = value
                    changed = True
        if changed:
            write(other_path, other)
    return path


def write(path, data):
    with open(path, "w") as f:
        json.dump(data, f, indent=1, sort_keys=True)
        f.write("\n")


def main(argv):
    """--write: record into tests/data, as this kind of processor's set;
    --out FILE: write the results there. Other arguments name the sections to
    compute (default: all)."""
    args = list(argv)
    out_path = None
    if "--out" in args:
        i = args.index("--out")
        out_path = args[i + 1]
        del args[i:i + 2]
    only = [a for a in args if not a.startswith("--")]
    with tempfile.TemporaryDirectory() as d:
        results = compute(d, only)
    if "--write" in args:
        fingerprint = reciprocal_fingerprint()
        if fingerprint is None:
            raise SystemExit("no approximate reciprocal to tell this processor's kind by: nothing recorded")
        print(f"recorded in {os.path.relpath(record(results, fingerprint, only), ROOT)}")
    if out_path:
        write(out_path, results)


if __name__ == "__main__":
    main(sys.argv[1:])
