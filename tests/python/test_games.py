"""Game series from Python: outcome counts, seeded shares checked against
sequential series of the same seeds, bounded threads, PubEval against itself
and against a random network, the strategy-building variants and their
errors."""
import math

import pytest

import tamrel_core as tc
from cpus import available_cpus
from error_texts import assert_error
from lockcheck import ticks_during
from play_nets import random_net, random_nets

OUTCOMES = ("p1_wins", "p1_gammons", "p1_backgammons", "p2_wins", "p2_gammons", "p2_backgammons")


def counts(s):
    return (s.n_games,) + tuple(getattr(s, f) for f in OUTCOMES)


def merged(stats):
    return tuple(sum(c) for c in zip(*(counts(s) for s in stats)))


def shares(n_games, seed, n_shares):
    """The sequential series of each share of a parallel series."""
    return [
        tc.play_games_pubeval(n_games // n_shares + (i < n_games % n_shares), seed=(seed + i * 1000003) % 2**32,
                              n_threads=1)
        for i in range(n_shares)
    ]


@pytest.fixture(scope="module")
def nets(tmp_path_factory):
    d = tmp_path_factory.mktemp("games")
    return {
        "nn": random_net(d / "nn.w", 6, 196, 3),
        "contact": random_net(d / "contact.w", 4, 244, 4),
        "crashed": random_net(d / "crashed.w", 4, 244, 5),
        "race": random_net(d / "race.w", 4, 196, 6),
        "five": random_nets(d, 5, 3, 10),
        "pairs": random_nets(d, 17, 2, 30),
    }


def test_game_stats_is_a_read_only_result():
    with pytest.raises(TypeError):
        tc.GameStats()
    s = tc.play_games_pubeval(3, seed=1, n_threads=1)
    with pytest.raises(AttributeError):
        s.n_games = 5


@pytest.mark.parametrize("n_games", [0, -3])
def test_no_games(n_games):
    s = tc.play_games_pubeval(n_games, n_threads=4)
    assert counts(s) == (0,) * 7
    assert s.avg_ppg() == 0.0


def test_every_game_counts_once_and_a_seed_repeats():
    a = tc.play_games_pubeval(100, seed=7, n_threads=1)
    assert a.n_games == 100 == sum(getattr(a, f) for f in OUTCOMES)
    assert counts(tc.play_games_pubeval(100, seed=7, n_threads=1)) == counts(a)
    points = a.p1_wins + 2 * a.p1_gammons + 3 * a.p1_backgammons - a.p2_wins - 2 * a.p2_gammons - 3 * a.p2_backgammons
    assert a.avg_ppg() == points / 100


@pytest.mark.parametrize(
    "n_games, seed, n_threads",
    [
        (10, 42, 4),  # 3, 3, 2 and 2 games
        (10, 2**32 - 2000000, 4),  # later seeds wrap around
        (1, 9, 8),  # one game: the caller's series
        (30, 5, 10**6),  # a share per game, on bounded threads
    ],
)
def test_a_parallel_series_is_the_merge_of_its_seeded_shares(n_games, seed, n_threads):
    s = tc.play_games_pubeval(n_games, seed=seed, n_threads=n_threads)
    assert counts(s) == merged(shares(n_games, seed, min(n_games, n_threads)))


@pytest.mark.cpu_count
def test_n_threads_zero_plays_a_share_per_cpu_the_process_may_run_on():
    # Half as many shares as CPUs above 16.
    cpus = available_cpus()
    n_shares = cpus if cpus <= 16 else cpus // 2
    s = tc.play_games_pubeval(60, seed=13, n_threads=0)
    assert counts(s) == merged(shares(60, 13, min(60, n_shares)))


def test_pubeval_against_itself_scores_about_zero():
    n = 3000
    s = tc.play_games_pubeval(n, seed=2024, n_threads=4)
    values = {1: s.p1_wins, 2: s.p1_gammons, 3: s.p1_backgammons, -1: s.p2_wins, -2: s.p2_gammons,
              -3: s.p2_backgammons}
    mean = s.avg_ppg()
    var = sum(c * (v - mean) ** 2 for v, c in values.items()) / (n - 1)
    assert abs(mean) < 3 * math.sqrt(var / n)


def test_a_random_network_loses_clearly_to_pubeval(nets):
    s = tc.play_games_nn_vs_pubeval(nets["nn"], 6, n_games=200, seed=1, n_threads=4)
    assert s.n_games == 200
    assert s.avg_ppg() < -1.0
    assert s.p2_wins + s.p2_gammons + s.p2_backgammons > 150


def test_a_search_at_one_ply_plays_as_its_network(nets):
    search = tc.create_multipy_nn(nets["nn"], 6, 196, n_plies=1)
    a = tc.play_games_multipy_vs_pubeval(search, n_games=40, seed=8, n_threads=2)
    b = tc.play_games_nn_vs_pubeval(nets["nn"], 6, n_games=40, seed=8, n_threads=2)
    assert counts(a) == counts(b)


def test_every_pairing_plays_its_games(nets):
    f, p = nets["five"], nets["pairs"]
    series = [
        tc.play_games_multi_nn_vs_pubeval(nets["contact"], nets["race"], 4, n_games=6, n_threads=2),
        tc.play_games_3nn_vs_pubeval(nets["contact"], nets["crashed"], nets["race"], 4, 4, 4, n_games=6,
                                     n_threads=2),
        tc.play_games_5nn_vs_pubeval(*f, 3, 3, 3, 3, 3, n_games=6, n_threads=2),
        tc.play_games_5nn_vs_self(*f, 3, 3, 3, 3, 3, n_games=6, n_threads=2),
        tc.play_games_pair_vs_pubeval(p, [2] * 17, n_games=6, n_threads=2),
        tc.play_games_pair_vs_self(p, [2] * 17, n_games=6, n_threads=2),
    ]
    for s in series:
        assert s.n_games == 6 == sum(getattr(s, k) for k in OUTCOMES)


def test_errors(nets, tmp_path):
    missing = str(tmp_path / "missing.w")
    with pytest.raises(RuntimeError) as info:
        tc.play_games_nn_vs_pubeval(missing, n_games=2)
    assert_error(info, f"Failed to load weights from: {missing}", ["no such file"])
    with pytest.raises(RuntimeError, match="^Failed to load purerace weights: "):
        tc.play_games_5nn_vs_self(missing, *nets["five"][1:], n_games=2)
    with pytest.raises(RuntimeError, match="^GamePlanPairStrategy requires exactly 17"):
        tc.play_games_pair_vs_pubeval(nets["pairs"][:16], [2] * 16, n_games=2)
    with pytest.raises(TypeError):
        tc.play_games_multipy_vs_pubeval(None, n_games=2)
    for bad in ({"seed": -1}, {"seed": 2**32}, {"n_games": 2.5}):
        with pytest.raises(TypeError):
            tc.play_games_pubeval(**{"n_games": 10, **bad})


def test_other_threads_run_while_games_are_played():
    done = {}

    def run():
        done["s"] = tc.play_games_pubeval(2000, seed=3, n_threads=1)

    ticks, seconds = ticks_during(run)
    assert done["s"].n_games == 2000
    assert seconds > 0.1, "the games were too short to tell"
    assert len(ticks) > 5
