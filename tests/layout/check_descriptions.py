#!/usr/bin/env python3
"""Every source file of the frame is described in frame/README.md and opens
with its comment.

A file is described when the README names it in backquotes, by its stem or
its whole name (`dos_text`, `dos_text.h`); it opens with its comment when
its first line is a `//` comment with text in it.  Prints each file that
fails and exits 1.

    check_descriptions.py SOURCE_DIR
"""
import re
import sys
from pathlib import Path

import layout_check


def problems(root):
    frame = root / "frame"
    readme = (frame / "README.md").read_text()
    named = set(re.findall(r"`([A-Za-z0-9_.]+)`", readme))
    found = []
    for path in sorted(frame.rglob("*")):
        if path.suffix not in (".cpp", ".h"):
            continue
        rel = path.relative_to(root).as_posix()
        if path.stem not in named and path.name not in named:
            found.append(f"{rel}: not described in frame/README.md")
        lines = path.read_text(errors="replace").splitlines()
        first = lines[0] if lines else ""
        if not re.match(r"//\s*\S", first):
            found.append(f"{rel}: does not open with its comment")
    return found


if __name__ == "__main__":
    sys.exit(layout_check.run(problems, __doc__))
