#!/usr/bin/env python3
"""Every test is named in lower-case snake_case: GoogleTest suites, tests
and instantiations, pytest files, functions and classes.  Prints each name
that is not and exits 1.

    check_test_names.py SOURCE_DIR
"""
import re
import sys
from pathlib import Path

import layout_check

SNAKE = re.compile(r"[a-z0-9_]+")
GTEST = re.compile(r"^\s*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\(\s*(\w+)\s*,"
                   r"\s*(\w+)\s*\)", re.M)
INSTANCE = re.compile(r"INSTANTIATE_(?:TYPED_)?TEST_SUITE_P\(\s*(\w+)\s*,\s*(\w+)")
PYTEST = re.compile(r"^(?:def|class)\s+([Tt]est\w*)", re.M)


def line_of(text, at):
    return text.count("\n", 0, at) + 1


def problems(root):
    found = []
    for path in sorted((root / "tests").rglob("*")):
        rel = path.relative_to(root).as_posix()
        if path.suffix == ".cpp":
            text = path.read_text(errors="replace")
            for m in GTEST.finditer(text):
                for name in m.group(2, 3):
                    if not SNAKE.fullmatch(name):
                        found.append(f"{rel}:{line_of(text, m.start())}: {name}")
            for m in INSTANCE.finditer(text):
                for name in m.group(1, 2):
                    if not SNAKE.fullmatch(name):
                        found.append(f"{rel}:{line_of(text, m.start())}: {name}")
        elif path.suffix == ".py":
            if path.name.startswith("test") and not SNAKE.fullmatch(path.stem):
                found.append(f"{rel}: {path.stem}")
            text = path.read_text(errors="replace")
            for m in PYTEST.finditer(text):
                if not SNAKE.fullmatch(m.group(1)):
                    found.append(f"{rel}:{line_of(text, m.start())}: {m.group(1)}")
    return found


if __name__ == "__main__":
    sys.exit(layout_check.run(problems, __doc__))
