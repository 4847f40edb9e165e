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


@dataclass
class Block:
    code: str
    path: str
    line: int  # of the opening fence, counted from 1
    output: str | None = None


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
        last_kind = kind
    return [s for s in found if s.blocks]


def _normalise(text):
    return "\n".join(line.rstrip() for line in text.strip("\n").splitlines())


def run_block(block, namespace):
    """Runs one block in namespace; raises AssertionError on a wrong output."""
    captured = io.StringIO()
    # Padded so that a traceback names the guide's own line numbers.
    code = compile("\n" * block.line + block.code, block.path, "exec")
    with contextlib.redirect_stdout(captured):
        exec(code, namespace)
    if block.output is not None and _normalise(captured.getvalue()) != _normalise(block.output):
        raise AssertionError(
            f"{block_name(block)}: printed\n{captured.getvalue()}\ninstead of\n{block.output}"
        )


def block_name(block):
    return f"{os.path.relpath(block.path, ROOT)}:{block.line}"


def setup_namespace(all_sections):
    namespace = {"__name__": "__guide__"}
    for s in all_sections:
        if s.title == SETUP:
            for b in s.blocks:
                run_block(b, namespace)
    return namespace


@contextlib.contextmanager
def at_root():
    old = os.getcwd()
    os.chdir(ROOT)
    try:
        yield
    finally:
        os.chdir(old)


def main(paths):
    found = [s for p in paths for s in sections(p)]
    failed = 0
    with at_root():
        base = setup_namespace(found)
        for s in found:
            if s.title == SETUP:
                continue
            ns = dict(base)
            try:
                for b in s.blocks:
                    run_block(b, ns)
                print(f"ok     {s.path}: {s.title} ({len(s.blocks)} blocks)")
            except Exception as e:  # report every section
                failed += 1
                print(f"FAILED {s.path}: {s.title}: {type(e).__name__}: {e}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
