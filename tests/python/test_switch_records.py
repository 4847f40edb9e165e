"""The record a TD checkpoint's switch leaves (<model_name>.switch) is settled
by the next start only when that start could have written it: a record it
cannot read or remove is refused in words, not taken as settled (a run that
did so made the record again, met the same record, and went round for ever,
deaf to Ctrl-C); a record of another user's, or one naming files no switch
makes, is refused too, and every file it names is left as it is (settling
it would have removed or replaced any file of the run's user)."""
import errno
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import tamrel_core as tc
from error_texts import assert_error
from records import netstring, record_bytes

NOBODY = 65534
HIDDEN = dict(n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2)

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving files to another user needs root")
needs_setpriv = pytest.mark.skipif(shutil.which("setpriv") is None, reason="no setpriv to drop capabilities")


def reachable_directory(request, prefix):
    """A directory other users may reach, outside pytest's own directories
    (closed to them), removed at the end."""
    d = Path(tempfile.mkdtemp(prefix=prefix))
    request.addfinalizer(lambda: shutil.rmtree(d, ignore_errors=True))
    return d


def test_the_digest_here_is_the_records_own():
    # The module finishes a ready switch whose record this file wrote (bytes
    # whole beside their target, as a switch leaves them before its
    # renames), so the records below differ from a switch's only in what
    # they name.
    d = Path(tempfile.mkdtemp(prefix="tamrel_record_"))
    try:
        new = b"new bytes of the history"
        (d / "m.history.csv.abcdefgh.tmp").write_bytes(new)
        (d / "m.switch").write_bytes(record_bytes([(None, "r" + netstring("m.history.csv"),
                                                    "l" + netstring("abcdefgh"))], ready=True))
        # Settling is the first thing a run does; this run then fails for
        # its missing resume file, before it writes anything.
        with pytest.raises(RuntimeError):
            tc.td_train(n_games=1, n_hidden=2, models_dir=str(d), model_name="m", resume_from=str(d / "none"))
        assert sorted(os.listdir(d)) == ["m.history.csv"]
        assert (d / "m.history.csv").read_bytes() == new
    finally:
        shutil.rmtree(d, ignore_errors=True)


# --- records this run cannot settle -----------------------------------------

# Runs td_train_multi into argv[1] as root without the capabilities that
# override file permissions (DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER: setpriv
# drops them), and prints what it said.
RUN = r"""
import sys
import tamrel_core as tc
try:
    tc.td_train_multi(n_games=1, n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2, models_dir=sys.argv[1],
                      model_name="m")
    print("returned")
except RuntimeError as e:
    print(e, e.__notes__)
"""
DROPPED = "-dac_override,-dac_read_search,-fowner"

CANNOT_SETTLE = {
    # Another user's record, mode 600, in a directory with the sticky bit.
    "unreadable": dict(record_owner=NOBODY, record_mode=0o600, dir_owner=1, dir_mode=0o1777,
                       note="the record {r} cannot be read: Permission denied"),
    # Another user's empty record in another user's directory with the
    # sticky bit: its removal would be refused (EPERM).
    "another user's": dict(record_owner=NOBODY, record_mode=0o644, dir_owner=1, dir_mode=0o1777,
                           note="the record {r} belongs to another user, and a run settles only records its own "
                                "user made"),
    # The run's own empty record in a directory it cannot write: its
    # removal is refused (EACCES).
    "unremovable": dict(record_owner=0, record_mode=0o644, dir_owner=NOBODY, dir_mode=0o755,
                        note="the record {r} cannot be removed: Permission denied"),
}


@needs_root
@needs_setpriv
@pytest.mark.process
@pytest.mark.parametrize("case", list(CANNOT_SETTLE))
def test_a_record_the_run_cannot_settle_is_refused_in_words_before_the_first_game(case, request):
    c = CANNOT_SETTLE[case]
    d = reachable_directory(request, "tamrel_switch_")
    record = d / "m.switch"
    record.write_bytes(b"")
    os.chown(record, c["record_owner"], c["record_owner"])
    os.chmod(record, c["record_mode"])
    os.chown(d, c["dir_owner"], c["dir_owner"])
    os.chmod(d, c["dir_mode"])
    command = ["setpriv", f"--inh-caps={DROPPED}", f"--bounding-set={DROPPED}", sys.executable, "-c", RUN, str(d)]
    # Refused at once; a run that took the record as settled went round
    # for ever (the timeout only ends such a run).
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    note = c["note"].format(r=record)
    assert done.stdout.splitlines()[-1] == f"Failed to save weights: {d}/m_contact.weights {[note]}"
    assert os.listdir(d) == ["m.switch"]
    assert record.read_bytes() == b""


# --- records this run did not write -----------------------------------------

def planted_records(d):
    """Whole records that name d/notes, a file of the run's user that no
    switch of the run has to do with: the record's owner, the record, and
    the note that refuses it."""
    notes = d / "notes"
    st = os.stat(notes)
    (d / "notes.abcdefgh.tmp").write_bytes(b"planted bytes")
    theirs = "the record {r} belongs to another user, and a run settles only records its own user made"
    strange = "the record {r} names files that no switch makes, so it is left as it is"
    return {
        # A planned switch (settling removes its temporary files).
        "another user's, removing": (NOBODY, [(None, "r" + netstring("notes"), "l" + netstring("abcdefgh"))],
                                     False, theirs),
        # A ready switch whose new bytes are whole beside their target.
        "another user's, replacing": (NOBODY, [((st.st_dev, st.st_ino), "r" + netstring("notes"),
                                                "l" + netstring("abcdefgh"))], True, theirs),
        "the run's, a target outside its directory": (os.geteuid(), [(None, "r" + netstring("../notes"),
                                                                      "l" + netstring("abcdefgh"))], True, strange),
        # Characters of a temporary name that lead to another file: the
        # short form ".<8>.tmp" of "/notes00" is d/./notes00.tmp.
        "the run's, characters that make a path": (os.geteuid(), [(None, "r" + netstring("m.weights"),
                                                                   "s" + netstring("/notes00"))], False, strange),
    }


PLANTED = ["another user's, removing", "another user's, replacing", "the run's, a target outside its directory",
           "the run's, characters that make a path"]


@pytest.mark.parametrize("case", PLANTED)
def test_a_record_the_run_did_not_write_is_refused_and_every_file_it_names_stays(case, tmp_path, capfd):
    (tmp_path / "notes").write_bytes(b"my notes")
    (tmp_path / "notes00.tmp").write_bytes(b"my notes too")
    owner, entries, ready, note = planted_records(tmp_path)[case]
    if owner != os.geteuid() and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    record = tmp_path / "m.switch"
    record.write_bytes(record_bytes(entries, ready))
    os.chown(record, owner, owner)
    before = {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)}
    with pytest.raises(RuntimeError) as info:
        tc.td_train_multi(n_games=1, models_dir=str(tmp_path), model_name="m", **HIDDEN)
    assert_error(info, f"Failed to save weights: {tmp_path}/m_contact.weights", [note.format(r=record)])
    assert {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)} == before
    capfd.readouterr()


# --- other users' links, a damaged record, a history alone failing ---------

def shared_directory(request):
    """A directory every user may write to, with the sticky bit (as /tmp),
    outside pytest's own directories, which are closed to other users."""
    d = reachable_directory(request, "tamrel_shared_")
    os.chmod(d, 0o1777)
    return d


def link_words(link, d):
    return (f"it passes through the link {link} of user nobody ({NOBODY}) in {d}, a directory every user may "
            "write to with the sticky bit, where only the links of its owner or of the user who follows them are "
            "followed")


@needs_root
def test_another_users_link_in_a_shared_directory_is_refused_before_the_first_game(request, tmp_path, capfd):
    # Planted by nobody: the run's weights file and a resume file, both
    # leading to a file of the run's user, which must stay as it is.
    d = shared_directory(request)
    notes = tmp_path / "notes.txt"
    notes.write_bytes(b"my notes")
    link = d / "m_contact.weights"
    os.symlink(notes, link)
    os.lchown(link, NOBODY, NOBODY)
    with pytest.raises(RuntimeError) as info:
        tc.td_train_multi(n_games=1, models_dir=str(d), model_name="m", **HIDDEN)
    assert_error(info, f"Failed to save weights: {link}", [link_words(link, d)])
    with pytest.raises(RuntimeError) as info:
        tc.td_train(n_games=1, n_hidden=2, models_dir=str(tmp_path), model_name="r", resume_from=str(link))
    assert_error(info, f"Failed to load weights: {link}", [link_words(link, d)])
    assert notes.read_bytes() == b"my notes"
    assert os.listdir(d) == ["m_contact.weights"]
    assert sorted(os.listdir(tmp_path)) == ["notes.txt"]
    capfd.readouterr()


@needs_root
def test_another_users_link_to_a_directory_in_a_shared_directory_is_refused_before_anything_is_touched(
        request, tmp_path, capfd):
    # Planted by nobody: a link to a directory of the run's user, given as
    # the run's models directory and on the way to a resume file. The
    # directory holds a switch cut short: not even its record is settled
    # through the link.
    d = shared_directory(request)
    link = d / "m"
    os.symlink(tmp_path, link)
    os.lchown(link, NOBODY, NOBODY)
    (tmp_path / "m_contact.weights").write_bytes(b"mine")
    (tmp_path / "m_contact.weights.abcdefgh.tmp").write_bytes(b"newer")
    (tmp_path / "m.switch").write_bytes(record_bytes([(None, "r" + netstring("m_contact.weights"),
                                                       "l" + netstring("abcdefgh"))], ready=True))
    before = {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)}
    with pytest.raises(RuntimeError) as info:
        tc.td_train_multi(n_games=1, models_dir=str(link), model_name="m", **HIDDEN)
    assert_error(info, f"Failed to save weights: {link}/m_contact.weights", [link_words(link, d)])
    resume = f"{link}/m_contact.weights"
    with pytest.raises(RuntimeError) as info:
        tc.td_train_multi(n_games=1, models_dir=str(d), model_name="r", resume_contact=resume, **HIDDEN)
    assert_error(info, f"Failed to load contact weights: {resume}", [link_words(link, d)])
    assert {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)} == before
    assert os.listdir(d) == ["m"]
    capfd.readouterr()


@needs_root
def test_a_record_naming_a_file_through_another_users_link_is_refused_and_the_file_stays(request, tmp_path, capfd):
    # The run's own record names a file elsewhere whose directory is now
    # reached through nobody's link: settling it would have renamed over
    # the file the link leads to.
    d = shared_directory(request)
    home, models = tmp_path / "home", tmp_path / "models"
    home.mkdir()
    models.mkdir()
    link = d / "m"
    os.symlink(home, link)
    os.lchown(link, NOBODY, NOBODY)
    (home / "notes").write_bytes(b"my notes")
    (home / "notes.abcdefgh.tmp").write_bytes(b"newer")
    (models / "m.switch").write_bytes(record_bytes([(None, "a" + netstring(f"{link}/notes"),
                                                     "l" + netstring("abcdefgh"))], ready=True))
    before = {p: p.read_bytes() for p in (home / "notes", home / "notes.abcdefgh.tmp", models / "m.switch")}
    with pytest.raises(RuntimeError) as info:
        tc.td_train_multi(n_games=1, models_dir=str(models), model_name="m", **HIDDEN)
    assert_error(info, f"Failed to save weights: {models}/m_contact.weights", [link_words(link, d)])
    assert {p: p.read_bytes() for p in before} == before
    assert sorted(os.listdir(home)) == ["notes", "notes.abcdefgh.tmp"] and os.listdir(models) == ["m.switch"]
    capfd.readouterr()


# The next start on a base whose damaged record lies over a switch of the
# three networks: a run of that regime, and one of another regime (one
# network), with the file its error names.
NEXT_STARTS = {
    "that regime": (lambda d: tc.td_train_multi(n_games=1, models_dir=d, model_name="m", **HIDDEN),
                    "m_contact.weights"),
    "another regime": (lambda d: tc.td_train(n_games=1, n_hidden=2, models_dir=d, model_name="m"), "m.weights"),
}


@pytest.mark.parametrize("start", list(NEXT_STARTS))
def test_a_damaged_record_over_a_switch_with_renames_made_is_refused(start, tmp_path, capfd):
    # A switch renamed the contact network and stopped, the crashed one's
    # newer file still beside it; its record was then emptied (a hand edit,
    # a disk error). Taken for a record cut short, it went, and the run went
    # on with networks of two checkpoints. A run of another regime on the
    # same base judged it by its own files alone (m.weights, the history),
    # found none of theirs, and removed it the same way.
    tc.td_train_multi(n_games=0, models_dir=str(tmp_path), model_name="m", **HIDDEN)
    crashed = tmp_path / "m_crashed.weights"
    newer = tmp_path / "m_crashed.weights.abcdefgh.tmp"
    newer.write_bytes(crashed.read_bytes())
    record = tmp_path / "m.switch"
    record.write_bytes(b"")
    before = {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)}
    run, first = NEXT_STARTS[start]
    with pytest.raises(RuntimeError) as info:
        run(str(tmp_path))
    assert_error(info, f"Failed to save weights: {tmp_path}/{first}",
                 [f"the record {record} does not read whole, and {newer} is there, so its switch may have stopped "
                  f"part-way; remove the record and {newer} to keep the files as they are"])
    assert {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)} == before
    capfd.readouterr()


# The record an earlier version left (its first words, then version 1) when
# a run was killed mid-switch before the upgrade, beside a temporary file of
# its switch.
EARLIER_RECORD = b"tamrel switch record 1\n1\ne 0 1 0 r17:m_crashed.weights l8:abcdefgh\nend 0123456789abcdef\n"


def test_an_earlier_versions_record_is_refused_naming_the_files_to_remove_with_it(tmp_path, capfd):
    # Its refusal advised removing the record alone, which stranded the
    # temporary files for good: it names them, and removing them with it
    # lets the next start run and leave nothing of the switch.
    tc.td_train_multi(n_games=0, models_dir=str(tmp_path), model_name="m", **HIDDEN)
    newer = tmp_path / "m_crashed.weights.abcdefgh.tmp"
    newer.write_bytes((tmp_path / "m_crashed.weights").read_bytes())
    record = tmp_path / "m.switch"
    record.write_bytes(EARLIER_RECORD)
    with pytest.raises(RuntimeError) as info:
        tc.td_train_multi(n_games=1, models_dir=str(tmp_path), model_name="m", **HIDDEN)
    assert_error(info, f"Failed to save weights: {tmp_path}/m_contact.weights",
                 [f"the record {record} does not read whole, and {newer} is there, so its switch may have stopped "
                  f"part-way; remove the record and {newer} to keep the files as they are"])
    record.unlink()
    newer.unlink()
    tc.td_train_multi(n_games=1, models_dir=str(tmp_path), model_name="m", **HIDDEN)
    assert not [f for f in os.listdir(tmp_path) if f.endswith(".tmp") or f.endswith(".switch")]
    capfd.readouterr()


def test_someone_elses_file_at_a_record_name_does_not_stop_a_resume(tmp_path, capfd):
    # A file that is no record at the name of the record of the run that
    # wrote the resume files (anyone's, in a shared directory): nothing of a
    # switch. The start let it pass, then took it for a switch under way and
    # refused the resume, as not the record of a switch.
    source, models = tmp_path / "source", tmp_path / "models"
    source.mkdir()
    models.mkdir()
    tc.td_train_multi(n_games=0, models_dir=str(source), model_name="m", **HIDDEN)
    (source / "m.switch").write_bytes(b"my notes")
    resumed = {f"resume_{n}": str(source / f"m_{n}.weights") for n in ("contact", "crashed", "race")}
    tc.td_train_multi(n_games=0, models_dir=str(models), model_name="r", **resumed, **HIDDEN)
    for n in ("contact", "crashed", "race"):
        assert (models / f"r_{n}.weights").read_bytes() == (source / f"m_{n}.weights").read_bytes()
    assert (source / "m.switch").read_bytes() == b"my notes"
    capfd.readouterr()


# Resumes td_train_multi from the networks of base m in argv[1] into
# argv[2], as root without the capabilities that override file
# permissions, and prints what it said.
RESUME = r"""
import os, sys
import tamrel_core as tc
source = sys.argv[1]
try:
    tc.td_train_multi(n_games=0, n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2, models_dir=sys.argv[2],
                      model_name="r", **{"resume_" + n: os.path.join(source, "m_%s.weights" % n)
                                         for n in ("contact", "crashed", "race")})
    print("returned")
except RuntimeError as e:
    print(e, e.__notes__)
"""


@needs_root
@needs_setpriv
@pytest.mark.process
def test_a_resume_waits_out_another_users_switch_it_cannot_read(request):
    # Another user's run switches its checkpoint while a run resumes from
    # its networks: its record (0600, theirs) cannot be read, so the resume
    # waits until it goes. It was refused at once ("cannot be read:
    # Permission denied") whenever its reads met that run's checkpoints.
    d = reachable_directory(request, "tamrel_theirs_")
    os.chmod(d, 0o755)
    source, models = d / "source", d / "models"
    source.mkdir()
    models.mkdir()
    tc.td_train_multi(n_games=0, models_dir=str(source), model_name="m", **HIDDEN)
    record = source / "m.switch"
    record.write_bytes(record_bytes([(None, "r" + netstring("m_race.weights"), "l" + netstring("abcdefgh"))]))
    os.chown(record, NOBODY, NOBODY)
    os.chmod(record, 0o600)
    command = ["setpriv", f"--inh-caps={DROPPED}", f"--bounding-set={DROPPED}", sys.executable, "-c", RESUME,
               str(source), str(models)]
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)  # their switch ends: the record goes
    record.unlink()
    out, err = run.communicate(timeout=120)
    assert out.splitlines()[-1] == "returned", (out, err[-2000:])
    for n in ("contact", "crashed", "race"):
        assert (models / f"r_{n}.weights").read_bytes() == (source / f"m_{n}.weights").read_bytes()


def test_a_history_that_cannot_be_written_fails_the_checkpoint_before_any_rename(tmp_path, capfd):
    # A history no save can write (a pipe no one reads) while the networks
    # can be: the networks switched, the run succeeded, and the history
    # named an older checkpoint.
    tc.td_train_multi(n_games=0, models_dir=str(tmp_path), model_name="m", **HIDDEN)
    history = tmp_path / "m.history.csv"
    os.remove(history)
    os.mkfifo(history)
    weights = {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path) if f.endswith(".weights")}
    with pytest.raises(RuntimeError) as info:
        tc.td_train_multi(n_games=2, benchmark_interval=1, seed=7, models_dir=str(tmp_path), model_name="m", **HIDDEN)
    assert_error(info, f"Failed to save history: {history}", [os.strerror(errno.ENXIO)])
    assert {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path) if f.endswith(".weights")} == weights
    assert sorted(os.listdir(tmp_path)) == sorted(list(weights) + ["m.history.csv"])
    capfd.readouterr()


# --- root without CAP_FOWNER, root of a user namespace ----------------------

SAVE = r"""
import sys
import tamrel_core as tc
print(tc.NeuralNetwork(2, 196).save_weights(sys.argv[1]))
"""


@needs_root
@needs_setpriv
@pytest.mark.process
def test_root_without_cap_fowner_saves_over_another_users_file(request):
    # Root may give the file to its owner (CAP_CHOWN) but not change the
    # mode of another's: the mode is set first, while the file is root's.
    d = reachable_directory(request, "tamrel_owned_")
    w = d / "w.weights"
    w.write_bytes(b"old")
    os.chown(w, NOBODY, NOBODY)
    os.chmod(w, 0o640)
    command = ["setpriv", "--inh-caps=-fowner", "--bounding-set=-fowner", sys.executable, "-c", SAVE, str(w)]
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "True", done.stderr[-2000:]
    st = os.stat(w)
    assert (st.st_uid, st.st_gid, st.st_mode & 0o7777) == (NOBODY, NOBODY, 0o640)
    assert tc.NeuralNetwork(2, 196).load_weights(str(w))


# The fuzz kit's user namespaces: a program that runs argv[2:] in one whose
# maps are argv[1], and the maps (root alone, a rootless container's).
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
from fuzz_edges import IN_NAMESPACE, NAMESPACE_MAPS  # noqa: E402


@needs_root
@pytest.mark.process
@pytest.mark.parametrize("maps", list(NAMESPACE_MAPS.values()), ids=list(NAMESPACE_MAPS))
def test_root_of_a_user_namespace_is_refused_another_users_file_before_the_first_game(request, maps):
    # CAP_FOWNER in a user namespace counts only for files whose owner the
    # namespace maps: the rename over nobody's file in a sticky directory
    # would fail, so the check before the first game refuses it. Under a
    # wide map stat shows nobody as the overflow id 65534, which the map's
    # ranges hold: taken for mapped, the file passed the check and the run
    # failed at its first checkpoint with a bare "Operation not permitted".
    d = reachable_directory(request, "tamrel_ns_")
    (d / "m_contact.weights").write_bytes(b"theirs")
    os.chown(d / "m_contact.weights", NOBODY, NOBODY)
    os.chown(d, 1, 1)
    os.chmod(d, 0o1777)
    done = subprocess.run([sys.executable, "-c", IN_NAMESPACE, maps, sys.executable, "-c", RUN, str(d)],
                          capture_output=True, text=True, timeout=120)
    if done.returncode == 90:
        pytest.skip("no user namespaces here")
    assert done.returncode == 0, done.stderr[-2000:]
    note = f"it belongs to another user in {d}, a directory with the sticky bit, where only its owner may replace it"
    lines = done.stdout.splitlines()
    assert lines[-1] == f"Failed to save weights: {d}/m_contact.weights {[note]}"
    assert not any(line.startswith("Game") for line in lines)  # refused before the first checkpoint
    assert sorted(os.listdir(d)) == ["m_contact.weights"]
