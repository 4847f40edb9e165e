"""Golden results: a fixed workload over valid inputs must give exactly the
answers recorded in tests/data/ for this kind of processor, bit for bit. Any
restructuring or optimisation of the engine keeps this green; a change that
moves a single float shows up here with the path of what moved.

On a kind of processor with no set of its own, the answers that no
approximate reciprocal reaches are compared with every recorded set, and the
others are skipped, each section with its reason (`-rs` lists them). To see
that run here, give a fingerprint no set has:
TAMREL_GOLDEN_FINGERPRINT=0000000000000000 pytest -rs tests/python/test_golden.py

The workload runs in a fresh interpreter so that nothing an earlier test
left in the per-thread caches or the worker pool can reach it."""
import hashlib
import json
import math
import os
import struct
import subprocess
import sys

import pytest

import golden_workload

# The answers are recomputed in a process of their own.
pytestmark = pytest.mark.process

FINGERPRINT = golden_workload.fingerprint_in_use()
SETS = golden_workload.recorded_sets()
# A fingerprint no set names, whatever processor runs the test.
UNKNOWN_KIND = "0" * 16


@pytest.fixture(scope="module")
def recomputed(tmp_path_factory):
    out = tmp_path_factory.mktemp("golden") / "results.json"
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([here] + [p for p in sys.path if p])
    subprocess.run([sys.executable, os.path.join(here, "golden_workload.py"), "--out", str(out)], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    with open(out) as f:
        return json.load(f)


def relative(path):
    return os.path.relpath(path, golden_workload.ROOT)


def kinds(sets):
    """The recorded sets and the kinds they were made on."""
    def kind(data):
        recorded = data[golden_workload.RECORDED_ON]
        return f"{recorded['processor']}, {recorded['fingerprint']}"
    return ", ".join(f"{os.path.basename(path)} ({kind(data)})" for path, data in sets)


def comparison(section, fingerprint, sets=SETS):
    """What the test of a section compares for a kind of processor: a list
    of (set's path, set, keys compared: None for the whole section), and the
    reason the rest is skipped (None when nothing is)."""
    own = golden_workload.set_of_this_kind(fingerprint, sets)
    if own:
        return [(own[0], own[1], None)], None
    free = golden_workload.RECIPROCAL_FREE.get(section, ())
    compared = [(path, data, free) for path, data in sets]
    if free is None:
        return compared, None
    reason = (f"{section}: its answers through a network depend on the processor's approximate reciprocal, and "
              f"no set is recorded for this kind (fingerprint {fingerprint}; sets: {kinds(sets)}); record one with "
              "`python tests/python/golden_workload.py --write`"
              + (f"; compared exactly: {', '.join(free)}" if free else ""))
    return compared, reason


def share(data, section, keys):
    """A section of a set or of the results, or the keys of it named."""
    part = data.get(section)
    if keys is None or not isinstance(part, dict):
        return part
    return {k: part.get(k) for k in keys}


def check_section(section, fingerprint, sets, results):
    """The golden test of one section for a kind of processor: fails naming
    what changed, or skips the answers it cannot compare with their reason."""
    compared, skipped = comparison(section, fingerprint, sets)
    for path, data, keys in compared:
        assert section in data, f"no recorded results for {section} in {relative(path)}"
        diff = golden_workload.differences(share(data, section, keys), share(results, section, keys))
        what = section if keys is None else f"{section} ({', '.join(keys)})"
        assert not diff, f"{what} changed (compared with {relative(path)}):\n" + "\n".join(diff)
    if skipped:
        pytest.skip(skipped)


@pytest.mark.parametrize("section", [name for name, _ in golden_workload.SECTIONS])
def test_golden_section(section, recomputed):
    check_section(section, FINGERPRINT, SETS, recomputed)


def test_a_kind_with_no_set_compares_the_answers_no_reciprocal_reaches(recomputed):
    # The test as it runs on a processor of a kind no set names: every set's
    # reciprocal-free answers compared, the rest skipped with its reason.
    assert golden_workload.set_of_this_kind(UNKNOWN_KIND, SETS) is None
    compared_keys = set()
    for section, _ in golden_workload.SECTIONS:
        compared, skipped = comparison(section, UNKNOWN_KIND)
        free = golden_workload.RECIPROCAL_FREE.get(section, ())
        assert len(compared) == len(SETS) >= 2
        for path, data, keys in compared:
            assert keys == free
            assert not golden_workload.differences(share(data, section, keys), share(recomputed, section, keys))
            compared_keys |= {(section, k) for k in share(data, section, keys)}
        assert (skipped is None) == (free is None)
        if skipped:
            assert UNKNOWN_KIND in skipped and "approximate reciprocal" in skipped and "--write" in skipped
    # Whole sections and single answers; the answers of networks left out.
    assert {s for s, _ in compared_keys} == {"board", "encoding", "bearoff", "cube", "play", "rollout"}
    for network_answer in (("rollout", "bearoff_race"), ("cube", "evaluate_cube_decision"), ("play", "nn_vs_pubeval")):
        assert network_answer not in compared_keys


def test_the_answers_no_reciprocal_reaches_agree_in_every_set():
    # Sets made on different kinds of processor: where no network was
    # evaluated their answers are the same, as the test above relies on.
    assert len(SETS) >= 2
    for section, free in golden_workload.RECIPROCAL_FREE.items():
        for key in (SETS[0][1][section] if free is None else free):
            values = [data[section][key] for _, data in SETS]
            assert all(not golden_workload.differences(values[0], v) for v in values), (section, key)


def test_recording_writes_this_kinds_set_and_the_reciprocal_free_answers_of_every_other(tmp_path, monkeypatch):
    # The recorded sets copied aside; results made from them by hand.
    for path, data in SETS:
        golden_workload.write(str(tmp_path / os.path.basename(path)), data)
    monkeypatch.setattr(golden_workload, "DATA", str(tmp_path))
    sets = golden_workload.recorded_sets()
    (other_path, other), (own_path, own) = sets[0], sets[1]
    kind = golden_workload.recorded_fingerprint(own)

    # An intended change on this kind: a reciprocal-free answer (the
    # database file) and one through the networks (a rollout).
    changed = json.loads(json.dumps({name: own[name] for name, _ in golden_workload.SECTIONS}))
    changed["bearoff"]["file"] = "f" * 32
    changed["rollout"]["bearoff_race"]["equity"] += 0.5
    golden_workload.record({k: changed[k] for k in ("bearoff", "rollout")}, kind, ["bearoff", "rollout"])
    own_after, other_after = golden_workload.load(own_path), golden_workload.load(other_path)
    assert own_after["rollout"] == changed["rollout"] and own_after["bearoff"] == changed["bearoff"]
    assert own_after["play"] == own["play"]  # the sections not recorded stay
    assert other_after["bearoff"]["file"] == "f" * 32  # the same on every kind
    assert other_after["rollout"]["bearoff_race"] == other["rollout"]["bearoff_race"]  # that kind's, recorded there
    assert other_after[golden_workload.RECORDED_ON] == other[golden_workload.RECORDED_ON]

    # A kind with no set gets one of its own, named by its fingerprint, of
    # every section, even when every answer equals another kind's: a set
    # is a kind's by its fingerprint alone.
    with pytest.raises(SystemExit, match="record every section first"):
        golden_workload.record({"bearoff": changed["bearoff"]}, UNKNOWN_KIND, ["bearoff"])
    golden_workload.record(changed, UNKNOWN_KIND, [])
    new_set = golden_workload.load(str(tmp_path / f"golden_results_{UNKNOWN_KIND}.json"))
    assert golden_workload.recorded_fingerprint(new_set) == UNKNOWN_KIND
    other_answers = {name: other_after[name] for name, _ in golden_workload.SECTIONS}
    assert golden_workload.record(other_answers, "1" * 16, []) == str(tmp_path / f"golden_results_{'1' * 16}.json")
    assert golden_workload.load(other_path) == other_after


def test_each_set_names_the_kind_it_was_made_on():
    fingerprints = [golden_workload.recorded_fingerprint(data) for _, data in SETS]
    for (path, data), fingerprint in zip(SETS, fingerprints):
        assert set(data[golden_workload.RECORDED_ON]) == {"fingerprint", "processor"}, path
        assert len(fingerprint) == 16 and int(fingerprint, 16) >= 0, path
        assert os.path.basename(path) == f"golden_results_{fingerprint}.json"
    assert len(fingerprints) == len(set(fingerprints))  # one set a kind


def first_network_answer(section_data, section):
    """The path (keys and indices) of the first answer of a section that
    went through a network: its first leaf outside RECIPROCAL_FREE."""
    free = golden_workload.RECIPROCAL_FREE.get(section, ())

    def walk(x, path):
        if isinstance(x, dict):
            for k in sorted(x):
                if not (path == () and k in free):
                    found = walk(x[k], path + (k,))
                    if found:
                        return found
        elif isinstance(x, list):
            for i, v in enumerate(x):
                found = walk(v, path + (i,))
                if found:
                    return found
        elif isinstance(x, (float, str)):
            return path
        return None

    return walk(section_data, ())


def outcome(section, fingerprint, sets, results):
    try:
        check_section(section, fingerprint, sets, results)
    except pytest.skip.Exception as e:
        return f"skipped: {e}"
    except AssertionError as e:
        return f"failed: {e}"
    return "passed"


@pytest.mark.parametrize("index", range(len(SETS)), ids=[os.path.basename(p) for p, _ in SETS])
def test_on_each_kind_with_a_set_a_changed_answer_fails_and_nothing_is_skipped(index, tmp_path, monkeypatch):
    # The test as it runs on the kind of each set (its fingerprint given as
    # TAMREL_GOLDEN_FINGERPRINT gives it), where a sound build answers
    # exactly what the set holds: every section passes, none skipped. Then
    # against a copy of the set in which one answer through a network moved
    # by one unit in the last place: its section fails, naming the answer.
    # (A set once found by its answers was lost with one changed answer,
    # and the sections through a network were skipped, not failed.)
    path, data = SETS[index]
    monkeypatch.setenv("TAMREL_GOLDEN_FINGERPRINT", golden_workload.recorded_fingerprint(data))
    fingerprint = golden_workload.fingerprint_in_use()
    sound = {name: data[name] for name, _ in golden_workload.SECTIONS}
    assert {name: outcome(name, fingerprint, SETS, sound) for name in sound} == {name: "passed" for name in sound}

    network_sections = [name for name in sound if golden_workload.RECIPROCAL_FREE.get(name, ()) is not None]
    assert len(network_sections) == 7
    for section in network_sections:
        copy = json.loads(json.dumps(data))
        answer = first_network_answer(copy[section], section)
        *inner, last = answer
        holder = copy[section]
        for key in inner:
            holder = holder[key]
        value = holder[last]
        holder[last] = math.nextafter(value, math.inf) if isinstance(value, float) else value[::-1]
        for other in tmp_path.iterdir():
            other.unlink()
        for p, d in SETS:
            golden_workload.write(str(tmp_path / os.path.basename(p)), copy if p == path else d)
        monkeypatch.setattr(golden_workload, "DATA", str(tmp_path))
        copies = golden_workload.recorded_sets()
        results = {name: outcome(name, fingerprint, copies, sound) for name in sound}
        failed = results.pop(section)
        named = "".join(f"[{k}]" if isinstance(k, int) else f"/{k}" for k in answer)
        assert failed.startswith("failed: ") and f"{named}: expected" in failed, (section, failed)
        assert results == {name: "passed" for name in results}, section


def test_the_fingerprint_tells_processors_apart_as_the_answers_do():
    # Stable run to run, and different from what an exact reciprocal would
    # give (a fingerprint that ignored the instruction would pass anything).
    fingerprint = golden_workload.reciprocal_fingerprint()
    if fingerprint is None:
        pytest.skip("no x86-64 reciprocal to run here")
    assert golden_workload.reciprocal_fingerprint() == fingerprint
    exact = hashlib.sha256()
    for i in range(1 << 13):
        x = struct.unpack("<f", struct.pack("<I", 0x3F800000 | (i << 10) | ((i * 0x9E3) & 0x3FF)))[0]
        exact.update(struct.pack("<f", 1.0 / x))
    assert exact.hexdigest()[:16] != fingerprint
