"""Every code block of the user's guide runs, and prints what the guide
shows (tests/python/guide_blocks.py says how a guide is read): each section
in a namespace of its own that starts from the guide's setup, from the
repository's root directory, with the temporary files it makes kept under
pytest's own directory. Every link to a heading of the guide (from the guide
and from the README) reaches one, and the contents near its top list them
all."""
import os
import re
import tempfile

import pytest

import guide_blocks

GUIDE = os.path.join(guide_blocks.ROOT, "docs", "GUIDE.md")
SECTIONS = guide_blocks.sections(GUIDE)
NAMED = {s.title: s for s in SECTIONS if s.title != guide_blocks.SETUP}
# A section whose code starts a process of its own.
STARTS_PROCESSES = ("subprocess", "multiprocessing", "os.fork")


def section_param(title):
    starts = any(word in block.code for block in NAMED[title].blocks for word in STARTS_PROCESSES)
    return pytest.param(title, marks=pytest.mark.process) if starts else title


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


@pytest.mark.parametrize("title", [section_param(t) for t in NAMED])
def test_section_runs_as_written(title, setup_namespace, tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    namespace = dict(setup_namespace)
    with guide_blocks.at_root():
        for block in NAMED[title].blocks:
            guide_blocks.run_block(block, namespace)


# --- Links to the guide's headings -----------------------------------------------

README = os.path.join(guide_blocks.ROOT, "README.md")


def anchor(title):
    """A heading's anchor as GitHub makes it: lower case, every character but
    letters, digits, "_", "-" and spaces dropped, spaces made hyphens."""
    return re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")


def headings(path):
    """The "## " and "### " headings of a Markdown file, outside code blocks:
    (level, title) in order."""
    found, in_code = [], False
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("```"):
                in_code = not in_code
            elif not in_code and (m := re.match(r"(#{2,3}) (.+)", line)):
                found.append((len(m.group(1)), m.group(2).strip()))
    return found


def test_every_link_to_the_guide_reaches_a_heading_and_the_contents_list_them_all():
    titles = [t for _, t in headings(GUIDE)]
    anchors = [anchor(t) for t in titles]
    assert len(set(anchors)) == len(anchors)  # GitHub would number a second one
    with open(GUIDE, encoding="utf-8") as f:
        guide = f.read()
    with open(README, encoding="utf-8") as f:
        readme = f.read()
    links = re.findall(r"\]\(#([^)]+)\)", guide) + re.findall(r"\]\(docs/GUIDE\.md#([^)]+)\)", readme)
    assert len(links) > 60
    assert sorted(set(links) - set(anchors)) == []
    # The contents near the top: each section on a line of its own, with its
    # subsections after it, all in the order of the guide.
    top = guide[:guide.index("\n## ")]
    listed = [re.findall(r"\]\(#([^)]+)\)", line) for line in top.splitlines() if line.startswith("- [")]
    assert [a for line in listed for a in line] == anchors
    assert [line[0] for line in listed] == [anchor(t) for level, t in headings(GUIDE) if level == 2]


def test_every_link_within_the_readme_reaches_one_of_its_headings():
    # The README points from its top to sections further down (its file
    # safety, Ctrl-C and exit paragraphs among them).
    anchors = {anchor(t) for _, t in headings(README)}
    with open(README, encoding="utf-8") as f:
        links = re.findall(r"\]\(#([^)]+)\)", f.read())
    assert links
    assert sorted(set(links) - anchors) == []


ARCHITECTURE = os.path.join(guide_blocks.ROOT, "docs", "ARCHITECTURE.md")


def test_every_link_to_the_architecture_reaches_one_of_its_headings():
    # The README's promises and the guide point into docs/ARCHITECTURE.md
    # for the rules behind them.
    anchors = {anchor(t) for _, t in headings(ARCHITECTURE)}
    with open(README, encoding="utf-8") as f:
        links = re.findall(r"\]\(docs/ARCHITECTURE\.md#([^)]+)\)", f.read())
    with open(GUIDE, encoding="utf-8") as f:
        links += re.findall(r"\]\(ARCHITECTURE\.md#([^)]+)\)", f.read())
    assert len(links) > 5
    assert sorted(set(links) - anchors) == []


def test_the_readme_lists_every_recipe():
    # Each program in examples/ is a recipe with a row of its own in the
    # README's table of recipes.
    recipes = sorted(f for f in os.listdir(os.path.join(guide_blocks.ROOT, "examples")) if f.endswith(".py"))
    with open(README, encoding="utf-8") as f:
        rows = re.findall(r"^\| `(\w+\.py)` \|", f.read(), flags=re.M)
    assert sorted(rows) == recipes


# --- Rewriting the output blocks (guide_blocks.py --write) ----------------------


def test_rewriting_the_guide_from_what_it_prints_gives_the_guide_byte_for_byte(tmp_path):
    # Every output block emptied, then written again from the text the guide
    # shows (what its blocks print, as the section tests check): the file
    # comes back exactly, so a rewrite of an unchanged guide changes no byte.
    with open(GUIDE, "rb") as f:
        original = f.read()
    blocks = [b for s in SECTIONS for b in s.blocks]
    printed = {b: b.output for b in blocks if b.output is not None}
    assert len(printed) > 50
    lines = original.decode("utf-8").splitlines(keepends=True)
    for b in sorted(printed, key=lambda b: b.output_lines, reverse=True):
        first, fence = b.output_lines
        lines[first:fence] = []
    emptied = tmp_path / "GUIDE.md"
    emptied.write_bytes("".join(lines).encode("utf-8"))
    emptied_blocks = [b for s in guide_blocks.sections(str(emptied)) for b in s.blocks]
    texts = iter(printed[b] for b in blocks if b in printed)
    refilled = {b: next(texts) for b in emptied_blocks if b.output is not None}
    guide_blocks.rewrite(str(emptied), emptied_blocks, refilled)
    assert emptied.read_bytes() == original


SMALL_GUIDE = (
    "# A guide\r\n"
    "\r\n"
    "## Setup\r\n"
    "\r\n"
    "```python\r\n"
    "x = 6\r\n"
    "```\r\n"
    "\r\n"
    "## Numbers\r\n"
    "\r\n"
    "Prose stays  \r\n"
    "```python\r\n"
    "print(x * 7)\r\n"
    "print('two')\r\n"
    "```\r\n"
    "\r\n"
    "```output\r\n"
    "41\r\n"
    "```\r\n"
    "\r\n"
    "```python\r\n"
    "print('kept')\r\n"
    "```\r\n"
    "\r\n"
    "```output\r\n"
    "kept   \r\n"
    "```\r\n"
    "\r\n"
    "```python\r\n"
    "print('new')\r\n"
    "```\r\n"
    "\r\n"
    "```output\r\n"
    "```\r\n"
)


def test_write_rewrites_only_the_outputs_that_differ(tmp_path):
    path = tmp_path / "small.md"
    path.write_bytes(SMALL_GUIDE.encode())
    assert guide_blocks.main([str(path)], write=True) == 0
    expected = (SMALL_GUIDE.replace("```output\r\n41\r\n", "```output\r\n42\r\ntwo\r\n")
                .replace("```output\r\n```", "```output\r\nnew\r\n```"))
    assert path.read_bytes() == expected.encode()  # "kept   " matched and stays as it was
    assert guide_blocks.main([str(path)]) == 0
    assert guide_blocks.main([str(path)], write=True) == 0
    assert path.read_bytes() == expected.encode()


def test_write_writes_nothing_when_a_block_raises(tmp_path):
    path = tmp_path / "small.md"
    broken = SMALL_GUIDE.replace("print('new')", "raise ValueError('no')")
    path.write_bytes(broken.encode())
    assert guide_blocks.main([str(path)], write=True) == 1
    assert path.read_bytes() == broken.encode()
