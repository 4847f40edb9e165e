"""Runs the code blocks of a Markdown guide, as doctest runs a docstring.

A guide is read as its "## " sections. The ```python blocks of the section
named "Setup" run first; every other section then runs in a namespace of its
own that starts from the setup's, its blocks in order, so that a block may
use what an earlier block of its section made. A ```python block followed
directly by an ```output block must print exactly that text (trailing spaces
ignored). Blocks run with the repository root as the working directory.

  python tests/python/guide_blocks.py docs/GUIDE.md [more.md ...]

runs every section of the files given (the first file's setup serves them
all) and reports each.

  python tests/python/guide_blocks.py --write docs/GUIDE.md [more.md ...]

runs them the same way and rewrites every ```output block from what its
python block printed (trailing spaces and blank lines at either end
dropped), leaving every other byte of the files as it was; an output block
that still matches is not touched at all. A behaviour change is then: run
it, read the diff, commit. Nothing is written when a block raises.
"""

import contextlib
import io
import os
import re
import sys
from dataclasses import dataclass, field

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SETUP = "Setup"

_FENCE = re.compile(r"^```(\w*)\s*$")


@dataclass(eq=False)  # each block is its own key in the printed texts
class Block:
    code: str
    path: str
    line: int  # of the opening fence, counted from 1
    output: str | None = None
    # Where the output block's text lies: the index of its first line and of
    # its closing fence, counted from 0 in the file's lines.
    output_lines: tuple[int, int] | None = None


@dataclass
class Section:
    title: str
    path: str
    blocks: list = field(default_factory=list)


def sections(path):
    """The guide's sections in order, each with its python blocks."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = [Section("(before the first section)", path)]
    last_kind = None  # kind of the last fenced block, while nothing else came after it
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            found.append(Section(line[3:].strip(), path))
            last_kind = None
            i += 1
            continue
        m = _FENCE.match(line)
        if not m:
            if line.strip():
                last_kind = None
            i += 1
            continue
        kind, start = m.group(1), i
        i += 1
        body = []
        while i < len(lines) and lines[i].rstrip() != "```":
            body.append(lines[i])
            i += 1
        if i == len(lines):
            raise ValueError(f"{path}:{start + 1}: code block never closed")
        i += 1
        text = "\n".join(body) + "\n"
        if kind == "python":
            found[-1].blocks.append(Block(text, path, start + 1))
        elif kind == "output":
            if last_kind != "python" or found[-1].blocks[-1].output is not None:
                raise ValueError(f"{path}:{start + 1}: an output block must follow a python block")
            found[-1].blocks[-1].output = text
            found[-1].blocks[-1].output_lines = (start + 1, i - 1)
        last_kind = kind
    return [s for s in found if s.blocks]


def _normalise(text):
    return "\n".join(line.rstrip() for line in text.strip("\n").splitlines())


def run_block(block, namespace, check=True):
    """Runs one block in namespace and returns what it printed; raises
    AssertionError on a wrong output (unless check is false)."""
    captured = io.StringIO()
    # Padded so that a traceback names the guide's own line numbers.
    code = compile("\n" * block.line + block.code, block.path, "exec")
    with contextlib.redirect_stdout(captured):
        exec(code, namespace)
    if check and block.output is not None and _normalise(captured.getvalue()) != _normalise(block.output):
        raise AssertionError(
            f"{block_name(block)}: printed\n{captured.getvalue()}\ninstead of\n{block.output}"
        )
    return captured.getvalue()


def block_name(block):
    return f"{os.path.relpath(block.path, ROOT)}:{block.line}"


def setup_namespace(all_sections, printed=None):
    """The namespace the setup blocks leave; with printed (a dict), what
    each block with an output block printed is kept there, and outputs are
    not checked."""
    namespace = {"__name__": "__guide__"}
    for s in all_sections:
        if s.title == SETUP:
            for b in s.blocks:
                _run(b, namespace, printed)
    return namespace


def _run(block, namespace, printed):
    if printed is None:
        run_block(block, namespace)
    else:
        text = run_block(block, namespace, check=False)
        if block.output_lines is not None:
            printed[block] = text


def rewrite(path, blocks, printed):
    """Rewrites the output blocks of path's blocks from printed (block ->
    what it printed) and returns the lines of the blocks that changed.
    Every other byte stays, line endings included, and an output block
    whose text already matches what was printed is left exactly as it is."""
    with open(path, encoding="utf-8", newline="") as f:
        lines = f.read().splitlines(keepends=True)
    changed = []
    # From the end, so that earlier indices stay valid.
    for b in sorted((b for b in blocks if b in printed), key=lambda b: b.output_lines, reverse=True):
        if _normalise(printed[b]) == _normalise(b.output):
            continue
        first, fence = b.output_lines
        ending = lines[first - 1][len(lines[first - 1].rstrip("\r\n")):] or "\n"
        new = _normalise(printed[b])
        lines[first:fence] = [line + ending for line in new.split("\n")] if new else []
        changed.append(b.line)
    if changed:
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write("".join(lines))
    return sorted(changed)


@contextlib.contextmanager
def at_root():
    old = os.getcwd()
    os.chdir(ROOT)
    try:
        yield
    finally:
        os.chdir(old)


def main(paths, write=False):
    found = [s for p in paths for s in sections(p)]
    printed = {} if write else None
    failed = 0
    with at_root():
        base = setup_namespace(found, printed)
        for s in found:
            if s.title == SETUP:
                continue
            ns = dict(base)
            try:
                for b in s.blocks:
                    _run(b, ns, printed)
                print(f"ok     {s.path}: {s.title} ({len(s.blocks)} blocks)")
            except Exception as e:  # report every section
                failed += 1
                print(f"FAILED {s.path}: {s.title}: {type(e).__name__}: {e}")
    if write and not failed:
        for p in paths:
            blocks = [b for s in found if s.path == p for b in s.blocks]
            changed = rewrite(p, blocks, printed)
            print(f"{p}: " + (f"output rewritten after the blocks at lines {changed}" if changed
                              else "every output as printed, nothing written"))
    return 1 if failed else 0


if __name__ == "__main__":
    # The programs the guide's blocks start run as a user's would, with
    # buffered standard streams, as under the test suite (conftest.py).
    os.environ.pop("PYTHONUNBUFFERED", None)
    args = sys.argv[1:]
    write = "--write" in args
    sys.exit(main([a for a in args if a != "--write"], write))
