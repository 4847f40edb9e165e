"""The record a TD checkpoint's switch leaves (<model_name>.switch) is settled
by the next start only when that start could have written it: a record it
cannot read or remove is refused in words, not taken as settled (a run that
did so made the record again, met the same record, and went round for ever,
deaf to Ctrl-C); a record of another user's, or one naming files no switch
makes, is refused too, and every file it names is left as it is (settling
it would have removed or replaced any file of the run's user)."""
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

import tamrel_core as tc
from error_texts import assert_error

NOBODY = 65534
HIDDEN = dict(n_hidden_contact=2, n_hidden_crashed=2, n_hidden_race=2)

needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="giving files to another user needs root")


def digest(data):
    """The switch record's digest of bytes: FNV-1a over little-endian 64-bit
    words, the length first and the tail as one word."""
    mask, prime = (1 << 64) - 1, 1099511628211
    h = ((14695981039346656037 ^ len(data)) * prime) & mask
    whole = len(data) - len(data) % 8
    for i in range(0, whole, 8):
        h = ((h ^ int.from_bytes(data[i:i + 8], "little")) * prime) & mask
    return ((h ^ int.from_bytes(data[whole:], "little")) * prime) & mask


def netstring(text):
    return f"{len(text.encode())}:{text}"


def record_bytes(entries):
    """A whole record, its digest right: entries are (renamed_over, size,
    digest, old (dev, ino) or None, target field, temporary field)."""
    body = f"tamrel switch record 1\n{len(entries)}\n"
    for over, size, dig, old, target, temporary in entries:
        had_old = f"1 {old[0]} {old[1]}" if old else "0 0 0"
        body += f"e 0 1 {int(over)} {size} {dig:016x} {had_old} {target} {temporary}\n"
    return (body + f"end {digest(body.encode()):016x}\n").encode()


def test_the_digest_here_is_the_records_own():
    # The module finishes a switch whose record this file wrote (bytes whole
    # beside their target, as a switch leaves them before its renames), so
    # the records below differ from a switch's only in what they name.
    d = Path(tempfile.mkdtemp(prefix="tamrel_record_"))
    try:
        new = b"new bytes of the history"
        (d / "m.history.csv.abcdefgh.tmp").write_bytes(new)
        (d / "m.switch").write_bytes(record_bytes([(True, len(new), digest(new), None,
                                                    "r" + netstring("m.history.csv"), "l" + netstring("abcdefgh"))]))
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
@pytest.mark.process
@pytest.mark.parametrize("case", list(CANNOT_SETTLE))
def test_a_record_the_run_cannot_settle_is_refused_in_words_before_the_first_game(case, request):
    if shutil.which("setpriv") is None:
        pytest.skip("no setpriv to drop capabilities")
    c = CANNOT_SETTLE[case]
    # Outside pytest's own directories, which are closed to other users.
    d = Path(tempfile.mkdtemp(prefix="tamrel_switch_"))
    request.addfinalizer(lambda: shutil.rmtree(d, ignore_errors=True))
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
    planted = b"planted bytes"
    (d / "notes.abcdefgh.tmp").write_bytes(planted)
    theirs = "the record {r} belongs to another user, and a run settles only records its own user made"
    strange = "the record {r} names files that no switch makes, so it is left as it is"
    return {
        # A probe's file (made only to be removed), named by its whole path.
        "another user's, removing": (NOBODY, [(False, 0, 0, None, "r" + netstring("m_contact.weights"),
                                               "p" + netstring(str(notes)))], theirs),
        # A switch whose new bytes are whole beside their target.
        "another user's, replacing": (NOBODY, [(True, len(planted), digest(planted), (st.st_dev, st.st_ino),
                                                "r" + netstring("notes"), "l" + netstring("abcdefgh"))], theirs),
        "the run's, a whole path": (os.geteuid(), [(False, 0, 0, None, "r" + netstring("m_contact.weights"),
                                                    "p" + netstring(str(notes)))], strange),
        # Characters of a temporary name that lead to another file: the
        # short form ".<8>.tmp" of "/notes00" is d/./notes00.tmp.
        "the run's, characters that make a path": (os.geteuid(), [(False, 0, 0, None, "r" + netstring("m.weights"),
                                                                   "s" + netstring("/notes00"))], strange),
    }


PLANTED = ["another user's, removing", "another user's, replacing", "the run's, a whole path",
           "the run's, characters that make a path"]


@pytest.mark.parametrize("case", PLANTED)
def test_a_record_the_run_did_not_write_is_refused_and_every_file_it_names_stays(case, tmp_path, capfd):
    (tmp_path / "notes").write_bytes(b"my notes")
    (tmp_path / "notes00.tmp").write_bytes(b"my notes too")
    owner, entries, note = planted_records(tmp_path)[case]
    if owner != os.geteuid() and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    record = tmp_path / "m.switch"
    record.write_bytes(record_bytes(entries))
    os.chown(record, owner, owner)
    before = {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)}
    with pytest.raises(RuntimeError) as info:
        tc.td_train_multi(n_games=1, models_dir=str(tmp_path), model_name="m", **HIDDEN)
    assert_error(info, f"Failed to save weights: {tmp_path}/m_contact.weights", [note.format(r=record)])
    assert {f: (tmp_path / f).read_bytes() for f in os.listdir(tmp_path)} == before
    capfd.readouterr()
