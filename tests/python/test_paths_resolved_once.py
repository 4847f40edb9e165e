"""A save or a trainer's read walks its path once, one name at a time, and
acts on the directory that walk reached: a short path through links whose
texts add up past PATH_MAX saves and resumes as it loads (a walk that
joined the texts into one path failed there). A descriptor's link
(/proc/self/fd/N, /dev/stdout, /dev/stdin) is opened as the kernel opens
it: a pipe takes the network or gives it, once; a regular file reached that
way, which no rename can replace, is refused, and no file is ever made from
the link's text ("gone.weights (deleted)", "/memfd:x (deleted)")."""
import os
import subprocess
import sys

import pytest

import tamrel_core as tc
from error_texts import assert_error
from random_play import START


def image_of(net, d):
    path = d / "image.weights"
    assert net.save_weights(str(path)) is True
    data = path.read_bytes()
    path.unlink()
    return data


def long_link(at, to):
    """A link whose text is some 2,400 characters ("./" over and over) to `to`."""
    os.symlink("./" * 1200 + to, at)


def test_a_short_path_through_long_links_saves_and_resumes_as_it_loads(tmp_path, capfd):
    (tmp_path / "a" / "b").mkdir(parents=True)
    long_link(tmp_path / "l1", "a")
    long_link(tmp_path / "a" / "l2", "b")
    through = tmp_path / "l1" / "l2"
    net = tc.NeuralNetwork(3, 196)
    image = image_of(net, tmp_path)
    assert net.save_weights(str(through / "m.weights")) is True
    assert (tmp_path / "a" / "b" / "m.weights").read_bytes() == image
    assert tc.NeuralNetwork(3, 196).load_weights(str(through / "m.weights")) is True
    tc.td_train(n_games=0, n_hidden=3, models_dir=str(through), model_name="r",
                resume_from=str(through / "m.weights"))
    assert (tmp_path / "a" / "b" / "r.weights").read_bytes() == image
    assert sorted(os.listdir(tmp_path / "a" / "b")) == ["m.weights", "r.history.csv", "r.weights"]
    capfd.readouterr()


def test_a_removed_file_reached_through_its_descriptor_is_refused_and_no_file_is_made(tmp_path):
    with open(tmp_path / "gone.weights", "wb") as f:
        os.remove(tmp_path / "gone.weights")
        assert tc.NeuralNetwork(3, 196).save_weights(f"/proc/self/fd/{f.fileno()}") is False
        assert os.fstat(f.fileno()).st_size == 0
    assert os.listdir(tmp_path) == []


def test_a_memory_file_reached_through_its_descriptor_is_refused_and_no_file_is_made():
    fd = os.memfd_create("tamrel_test")
    made = "/memfd:tamrel_test (deleted)"
    try:
        assert tc.NeuralNetwork(3, 196).save_weights(f"/proc/self/fd/{fd}") is False
        assert not os.path.lexists(made)
    finally:
        os.close(fd)
        if os.path.lexists(made):
            os.remove(made)


def test_a_regular_file_reached_through_its_descriptor_is_refused_in_words(tmp_path):
    kept = tmp_path / "kept.weights"
    kept.write_bytes(b"mine")
    with open(kept, "rb") as f:
        link = f"/proc/self/fd/{f.fileno()}"
        assert tc.NeuralNetwork(3, 196).save_weights(link) is False
        with pytest.raises(RuntimeError) as info:
            tc.supervised_train([START], [[0.5] * 5], n_hidden=3, epochs=1, save_path=link)
    assert_error(info, f"Failed to save weights: {link}",
                 [f"it leads through {link} to the regular file of an open descriptor, which a rename cannot "
                  "replace"])
    assert kept.read_bytes() == b"mine"
    assert os.listdir(tmp_path) == ["kept.weights"]


# Saves a network to /dev/stdout (a pipe the test reads) and says on
# stderr what the save answered.
TO_STDOUT = r"""
import sys
import tamrel_core as tc
sys.stderr.write(str(tc.NeuralNetwork(3, 196).save_weights("/dev/stdout")))
"""

# A run of no games resumed from /dev/stdin (a pipe the test feeds).
FROM_STDIN = r"""
import sys
import tamrel_core as tc
tc.td_train(n_games=0, n_hidden=3, models_dir=sys.argv[1], model_name="r", resume_from="/dev/stdin")
"""


@pytest.mark.process
def test_dev_stdout_into_a_pipe_takes_the_network(tmp_path):
    done = subprocess.run([sys.executable, "-c", TO_STDOUT], capture_output=True, timeout=120)
    assert done.stderr.decode()[-4:] == "True", done.stderr.decode()[-2000:]
    assert done.stdout == image_of(tc.NeuralNetwork(3, 196), tmp_path)


@pytest.mark.process
def test_a_trainer_resumes_from_dev_stdin_fed_by_a_pipe(tmp_path):
    image = image_of(tc.NeuralNetwork(3, 196, 0.1, 77), tmp_path)
    done = subprocess.run([sys.executable, "-c", FROM_STDIN, str(tmp_path)], input=image, capture_output=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr.decode()[-2000:]
    assert (tmp_path / "r.weights").read_bytes() == image
