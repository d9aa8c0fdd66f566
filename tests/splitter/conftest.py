"""Shared pieces of the VRK10 tests: drives, disk changes and the screen."""

import os
import random
import subprocess
from pathlib import Path

import pytest

from conharness import ConsoleRun
from dostest import make_floppy

PROMPT = [
    "Press C to continue VRK",
    "Press A to abort VRK on error",
    "Press T to terminate VRK on no error",
]

USAGE = [
    "USAGE IS:",
    "",
    "VRK10 OP MD TF BD EX FS PS",
    "",
    "WHERE:",
    "OP - OPeration {B(reak)|J(oin)}",
    "     NOTE: make sure all breakfiles are available when joining",
    "MD - op MoDe {A(SCII)|B(inary)}",
    "TF - Target File {e.g. C:\\TEST\\BIG.FIL}",
    "     TF must exist if OP=B or OP=b",
    "     TF must not exist if OP=J or OP=j",
    "BD - Breakfile Directory {e.g. C:\\BRK}",
    "     BD must exist if OP=B or OP=b or OP=J or OP=j",
    "EX - breakfile EXtension {1-3 characters from: a-z, A-Z, 0-9, "
    "!@#$%&-_(){}`'}",
    "     avoid EX values like COM, EXE, OVL, BAT, BAK, BAS,... "
    "(EX=VRK suggested)",
    "FS - breakFile Size (bytes) {1-999999999  txt brkfiles FS+1 bytes "
    "long on disk}",
    "     1<=FS<=999999999 if OP=B or OP=b or OP=J or OP=j",
    "PS - PauSe for disk change {N(o)|Y(es)}",
    "     BD=?:\\ if PS=Y or PS=y {NOTE: the drives in TF and BD must be "
    "different}",
    "     ? is a character from {a-z, A-Z}",
]

SUCCESS = "VRK - operation successful"
CHANGE_DISKS = "VRK - continue: change disks..."
MTOOLS_ENV = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}


def vrk(args, drives):
    """Starts VRK10 in a pseudo-terminal."""
    return ConsoleRun("vrk10", args=list(args),
                      drives={k: str(v) for k, v in drives.items()})


def rows(run):
    """The screen rows without trailing blanks."""
    return [row.rstrip() for row in run.screen()]


def wait_until(run, predicate, timeout=60):
    """Waits until predicate(rows) holds; returns the rows."""
    shot = run.wait_until(lambda shot: predicate(stripped(shot)), timeout)
    return stripped(shot)


def stripped(shot):
    return [row.rstrip() for row in shot.rows]


def find_block(screen, block):
    """Row index where the lines of block stand one under the other, or -1
    (the last such place)."""
    for start in range(len(screen) - len(block), -1, -1):
        if screen[start:start + len(block)] == list(block):
            return start
    return -1


def has_block(screen, block):
    return find_block(screen, block) >= 0


def wait_prompt(run, *before, timeout=60):
    """Waits until the operator prompt stands on the screen right after the
    given lines, with the cursor under it; returns the rows."""
    block = list(before) + PROMPT

    def ready(shot):
        at = find_block(stripped(shot), block)
        return at >= 0 and shot.cursor[1] == at + len(block) + 1

    return stripped(run.wait_until(ready, timeout))


def finish(run, timeout=60):
    """Waits for the end of the run; returns (exit code, screen rows)."""
    code = run.wait_exit(timeout=timeout)
    return code, rows(run)


# Keys with modifiers, as an xterm sends them.
MODIFIED_KEYS = {
    "shift-f1": b"\x1b[1;2P",
    "ctrl-right": b"\x1b[1;5C",
    "ctrl-left": b"\x1b[1;5D",
}


def press(run, key):
    """Types a character ("x") or a named key ("f9", "ctrl-c")."""
    if len(key) == 1:
        run.send(key)
    elif key in MODIFIED_KEYS:
        run.send(MODIFIED_KEYS[key])
    else:
        run.key(key)


def through_usage(run, key="enter"):
    """Answers the key prompt of the usage screen; returns (code, rows)."""
    run.wait_for("Press a key to continue...")
    press(run, key)
    run.wait_for(USAGE[-1])
    return finish(run)


def insert(drive_path, disk_path):
    """Puts a disk into a floppy drive: a new file at the drive's path."""
    drive_path = Path(drive_path)
    fresh = drive_path.with_name(drive_path.name + ".new")
    if fresh.exists():
        fresh.unlink()
    os.link(disk_path, fresh)
    os.replace(fresh, drive_path)


def eject(drive_path):
    if Path(drive_path).exists():
        os.unlink(drive_path)


def new_floppy(path):
    return make_floppy(path, "360K")


def mcopy_to(image, data, name):
    """Puts a file on an image through mtools."""
    src = Path(str(image) + ".src")
    src.write_bytes(data)
    subprocess.run(["mcopy", "-i", str(image), str(src), "::" + name],
                   check=True, env=MTOOLS_ENV)
    src.unlink()


def mmd(image, name):
    subprocess.run(["mmd", "-i", str(image), "::" + name], check=True,
                   env=MTOOLS_ENV)


def binary_data(size, seed=1):
    return random.Random(seed).randbytes(size)


def text_data(size, seed=1):
    """DOS text: printable characters and CR LF, never byte 26."""
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        line = bytes(rnd.randrange(32, 127) for _ in range(rnd.randrange(60)))
        out += line + b"\r\n"
    return bytes(out[:size])


@pytest.fixture
def c_drive(tmp_path):
    """An empty host folder for drive C: with an empty BRK directory."""
    root = tmp_path / "c"
    (root / "BRK").mkdir(parents=True)
    return root


@pytest.fixture
def floppy(tmp_path):
    """The path of floppy drive A: with an empty 360K disk in it."""
    drive = tmp_path / "floppy_a"
    new_floppy(drive)
    return drive
