"""Every code block of the user's guide runs, and prints what the guide
shows (tests/python/guide_blocks.py says how a guide is read): each section
in a namespace of its own that starts from the guide's setup, from the
repository's root directory, with the temporary files it makes kept under
pytest's own directory."""
import os
import tempfile

import pytest

import guide_blocks

GUIDE = os.path.join(guide_blocks.ROOT, "docs", "GUIDE.md")
SECTIONS = guide_blocks.sections(GUIDE)
NAMED = {s.title: s for s in SECTIONS if s.title != guide_blocks.SETUP}


@pytest.fixture(scope="module")
def setup_namespace():
    with guide_blocks.at_root():
        return guide_blocks.setup_namespace(SECTIONS)


def test_the_guide_has_a_setup_and_its_tasks():
    titles = [s.title for s in SECTIONS]
    assert titles[0] == guide_blocks.SETUP
    for task in ("Positions and moves", "Cube decisions, money and match", "Rollouts", "Many positions at once",
                 "Training", "Bearoff databases", "Saving files", "Exiting while work runs"):
        assert task in titles


@pytest.mark.parametrize("title", list(NAMED))
def test_section_runs_as_written(title, setup_namespace, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    namespace = dict(setup_namespace)
    with guide_blocks.at_root():
        for block in NAMED[title].blocks:
            guide_blocks.run_block(block, namespace)
