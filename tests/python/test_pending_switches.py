"""A checkpoint's switch cut short, as a kill leaves it (laid out here by
hand: the record, the newer files at their temporary names, some renamed),
then met by what a user does next. A snapshot made with hard links gives
every pending file a second name: the next start still finishes or undoes
the switch, in the directory and in the snapshot. And every refusal's
advice, followed to the letter, lets the next start run and leave one
checkpoint's files and nothing else: in a copy of the directory, every
file made anew, the start refuses, naming both sets."""
import os
import re
import shutil
import subprocess

import pytest

import tamrel_core as tc
from records import netstring, record_bytes

NOBODY = 65534
HIDDEN = dict(n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2)
# td_train_multi's files, in the order its switch renames them.
FILES = ["m_contact.weights", "m_crashed.weights", "m_race.weights", "m.history.csv"]
CHARS = "abcdefgh"


def multi(d, n_games, **extra):
    return tc.td_train_multi(n_games=n_games, seed=3, models_dir=str(d), model_name="m", **HIDDEN, **extra)


def contents(d):
    return {f: (d / f).read_bytes() for f in sorted(os.listdir(d))}


@pytest.fixture(scope="module")
def checkpoints(tmp_path_factory):
    """The files of checkpoint 0 and of checkpoint 1 (a run of one game), by name."""
    out = []
    for games in (0, 1):
        d = tmp_path_factory.mktemp(f"checkpoint_{games}")
        multi(d, games)
        out.append(contents(d))
    return out


def pending(tmp_path, checkpoints, renamed, ready=True):
    """A directory holding checkpoint 0, and a switch to checkpoint 1 cut
    short: its record (ready, or planned), each newer file at its temporary
    name, the first `renamed` of them renamed over their targets."""
    d = tmp_path / "models"
    d.mkdir()
    older, newer = checkpoints
    entries = []
    for f in FILES:
        (d / f).write_bytes(older[f])
        st = os.stat(d / f)
        entries.append(((st.st_dev, st.st_ino), "r" + netstring(f), "l" + netstring(CHARS)))
    (d / "m.switch").write_bytes(record_bytes(entries, ready))
    os.chmod(d / "m.switch", 0o600)
    for i, f in enumerate(FILES):
        (d / temporary(f)).write_bytes(newer[f])
        if i < renamed:
            os.rename(d / temporary(f), d / f)
    return d


def temporary(name):
    return f"{name}.{CHARS}.tmp"


def resume_from(source, into):
    """td_train_multi for no games, resuming from the networks in source
    into a directory of its own: its start settles what source holds."""
    into.mkdir()
    return tc.td_train_multi(n_games=0, models_dir=str(into), model_name="r", **HIDDEN,
                             **{f"resume_{n}": str(source / f"m_{n}.weights") for n in ("contact", "crashed", "race")})


# What a kill can leave, as (renamed, ready): no rename yet, some, all but
# the history; and a record not yet ready.
CUT_SHORT = {"ready, no rename made": (0, True), "ready, the contact network renamed": (1, True),
             "ready, three networks renamed": (3, True), "planned": (0, False)}


@pytest.mark.parametrize("state", list(CUT_SHORT))
def test_a_switch_cut_short_then_snapshotted_with_hard_links_is_settled_in_both_places(state, tmp_path, checkpoints,
                                                                                          capfd):
    # A backup made with hard links (cp -al) gives each pending file a
    # second name. The next start refused ("... is not a file this switch
    # made; remove the record ...") once a network was renamed, and its
    # advice left the temporary files for good beside networks of two
    # checkpoints; before any rename it undid the switch but left them.
    renamed, ready = CUT_SHORT[state]
    d = pending(tmp_path, checkpoints, renamed, ready)
    snapshot = tmp_path / "snapshot"
    subprocess.run(["cp", "-al", str(d), str(snapshot)], check=True)
    want = checkpoints[1] if ready else checkpoints[0]
    for k, where in enumerate((d, snapshot)):
        resume_from(where, tmp_path / f"resumed_{k}")
        assert contents(where) == want
        for n in ("contact", "crashed", "race"):
            assert (tmp_path / f"resumed_{k}" / f"r_{n}.weights").read_bytes() == want[f"m_{n}.weights"]
    capfd.readouterr()


@pytest.mark.parametrize("state", list(CUT_SHORT))
def test_a_switch_cut_short_then_copied_is_refused_in_the_copy_naming_both_sets(state, tmp_path, checkpoints, capfd):
    # A copy (cp -a, rsync -a, a tar extract) makes every file anew, so
    # every target of the copy has changed since the record was made. The
    # copy's start took them all for renamed, finished with nothing renamed
    # and left networks of two checkpoints, the newer files at temporary
    # names nothing named. A rename empties its temporary name: the copy is
    # refused, naming both sets and every pending file, and with the advice
    # followed a fresh run leaves one checkpoint. The directory copied
    # settles as before.
    renamed, ready = CUT_SHORT[state]
    d = pending(tmp_path, checkpoints, renamed, ready)
    copy = tmp_path / "copy"
    subprocess.run(["cp", "-a", str(d), str(copy)], check=True)
    left = {f: (copy / f).read_bytes() for f in os.listdir(copy)}
    with pytest.raises(RuntimeError) as info:
        multi(copy, 0)
    note = info.value.__notes__[0]
    assert contents(copy) == left
    for f in FILES[renamed:]:
        assert str(copy / temporary(f)) in note, note
    assert ("holds the newer set" in note) == (renamed == 1), note
    follow(ADVICE.search(note), copy, tmp_path / "moved")
    multi(copy, 1)
    assert sorted(os.listdir(copy)) == sorted(FILES)
    resume_from(d, tmp_path / "resumed")
    assert contents(d) == (checkpoints[1] if ready else checkpoints[0])
    capfd.readouterr()


def newer_file_replaced(d, i, by):
    os.remove(d / temporary(FILES[i]))
    by(d / temporary(FILES[i]))


def a_link(path):
    os.symlink(FILES[0], path)


def another_users_file(path):
    path.write_bytes(b"theirs")
    os.chown(path, NOBODY, NOBODY)


def contact_network_changed(d):
    """The contact network made a file anew (a copy of a live directory
    holds copies of all): the record's planned switch no longer names it."""
    shutil.copy(d / FILES[0], d / "copy")
    os.replace(d / "copy", d / FILES[0])


def contact_network_renamed_then_a_directory(d):
    os.replace(d / temporary(FILES[0]), d / FILES[0])
    os.mkdir(d / temporary(FILES[0]))


def a_link_at_the_renamed_name_and_a_newer_file_lost(d):
    a_link(d / temporary(FILES[0]))
    os.remove(d / temporary(FILES[2]))


# Each state whose next start refuses with advice, made from a switch cut
# short: (renamed, ready, what then befalls the directory).
REFUSED = {
    "a damaged record, a network renamed": (1, True, lambda d: (d / "m.switch").write_bytes(b"tamrel switch")),
    "a damaged record, no rename made": (0, True, lambda d: (d / "m.switch").write_bytes(b"")),
    "a planned record whose target changed": (0, False, contact_network_changed),
    "a planned record whose target changed, a directory at its temporary name": (
        0, False, contact_network_renamed_then_a_directory),
    "a ready record, a newer file lost": (1, True, lambda d: os.remove(d / temporary(FILES[1]))),
    "a ready record, a link at a newer file's name": (1, True, lambda d: newer_file_replaced(d, 1, a_link)),
    "a ready record, a link at a renamed file's name and a newer file lost": (
        1, True, a_link_at_the_renamed_name_and_a_newer_file_lost),
    "a ready record, another user's file at a newer file's name": (
        1, True, lambda d: newer_file_replaced(d, 1, another_users_file)),
}
ADVICE = re.compile(r"; remove the record(?: and (.*?))?(?:, and move the director(?:y|ies) (.*) elsewhere,)? "
                    r"to keep the files as they are$")


def follow(advice, d, moved):
    """Does what a refusal's advice says: removes the record and the files it names, and moves the
    directories it names into `moved`."""
    os.remove(d / "m.switch")
    for f in re.split(r", | and ", advice.group(1)) if advice.group(1) else []:
        os.remove(f)
    for k, f in enumerate(re.split(r", | and ", advice.group(2)) if advice.group(2) else []):
        moved.mkdir(exist_ok=True)
        os.rename(f, moved / str(k))


@pytest.mark.parametrize("state", list(REFUSED))
def test_every_refusals_advice_followed_lets_the_next_start_leave_one_checkpoint_and_nothing_else(
        state, tmp_path, checkpoints, capfd):
    # The advice named the switch's own files alone: anything else at the
    # record's temporary names (a link, a directory, another user's file,
    # a second name) stayed for good once the record was removed. A
    # directory there was named among the files to remove, which no
    # removal of a file does: the advice says to move it away.
    if "another user's" in state and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    renamed, ready, then = REFUSED[state]
    d = pending(tmp_path, checkpoints, renamed, ready)
    then(d)
    with pytest.raises(RuntimeError) as info:
        multi(d, 0)
    assert str(info.value) == f"Failed to save weights: {d / FILES[0]}"
    note = info.value.__notes__[0]
    assert str(d / "m.switch") in note
    advice = ADVICE.search(note)
    assert advice, note
    follow(advice, d, tmp_path / "moved")
    multi(d, 1)
    assert sorted(os.listdir(d)) == sorted(FILES)
    for f in FILES[:-1]:
        assert (d / f).read_bytes() == checkpoints[1][f], f
    assert [line.split(",")[0] for line in (d / FILES[-1]).read_text().splitlines()[1:]] == ["0", "1"]
    capfd.readouterr()
