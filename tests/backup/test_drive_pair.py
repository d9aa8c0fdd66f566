"""The two drive roots both backup tools take, and the source drive they
start on."""

import subprocess

import pytest

from conharness import ConsoleRun
from dostest import make_floppy
from floppy_session import Watcher, lines

TITLES = {
    "pavlen10": "ENJOY this FREEWARE version of PAVLEN 1.0 - "
                'The "disk backup" program',
    "merlux10": "ENJOY this FREEWARE version of MERLUX 1.0 - Updates backup "
                "disks",
}


def usage_lines(program):
    name = program[:6].upper()
    return [
        "usage: %s sourcedrv{e.g. c:\\} destdrv{e.g. a:\\}" % program,
        "       must use :\\ above to guarantee root directory usage",
        "       both drive indicators must be two different alphabetic "
        "characters",
        "       destination drive must be a 360K/720K/1.2M/1.44M/2.88M floppy "
        "drive",
        '       In case of "emergency", press ^C or ^Break to abort %s.'
        % name,
        "IMPORTANT: If %s aborts, the dir structure/FAT of either disk may be "
        "bad." % name,
    ]


def make_disk(path, kind):
    """kind: a floppy format, 'none' (no disk in the drive), 'folder' (a
    hard disk), or 'image4M' (a hard-disk image of 4 MB)."""
    if kind == "none":
        return
    if kind == "folder":
        path.mkdir()
    elif kind == "image4M":
        subprocess.run(["mkfs.fat", "-C", str(path), "4096"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        make_floppy(path, kind)


def finish_merlux(run):
    """An accepted pair starts the update: read the disk, Q, no update."""
    watcher = Watcher(run)
    for expected, key in (("insert", " "), ("change", "q"), ("ready", " ")):
        assert watcher.next_prompt() == expected
        watcher.answer(key)
    assert watcher.next_prompt() is None
    return watcher.exit_code


@pytest.mark.parametrize("program", ["pavlen10", "merlux10"])
@pytest.mark.parametrize("args, dest_kind, accepted", [
    (["c:\\", "a:\\"], "360K", True),
    (["c:\\", "a:\\"], "none", True),        # an empty drive passes
    (["C:\\", "a:\\"], "2.88M", True),
    (["c:\\", "a:\\"], "1.44M", True),
    (["c:", "a:\\"], "360K", False),
    (["c:/", "a:\\"], "360K", False),
    (["cc:\\", "a:\\"], "360K", False),
    (["1:\\", "a:\\"], "360K", False),
    (["c:\\", "a:"], "360K", False),
    (["c:\\", "a:\\x"], "360K", False),
    (["c:\\", "C:\\"], "360K", False),       # one drive twice
    (["c:\\", "a:\\"], "folder", False),     # a hard disk
    (["c:\\", "a:\\"], "image4M", False),    # larger than any floppy
    (["c:\\"], "360K", False),
    (["c:\\", "a:\\", "b:\\"], "360K", False),
])
def test_drive_pair(tmp_path, program, args, dest_kind, accepted):
    source = tmp_path / "c"
    source.mkdir()
    dest = tmp_path / "a"
    make_disk(dest, dest_kind)
    with ConsoleRun(program, args=args, drives={"C": source, "A": dest},
                    cwd=str(source)) as run:
        if accepted:
            if program == "merlux10":
                assert finish_merlux(run) == 0
            else:
                # An empty source: nothing to copy, nothing written.
                assert run.wait_exit() == 0
                assert all(line == "" for line in lines(run))
            assert "usage:" not in run.text()
        else:
            assert run.wait_exit() == 0
            shown = lines(run)
            assert TITLES[program] in shown
            tail = usage_lines(program)
            start = shown.index(tail[0])
            assert shown[start:start + 6] == tail
            assert all(line == "" for line in shown[start + 6:])


@pytest.mark.parametrize("program", ["pavlen10", "merlux10"])
@pytest.mark.parametrize("source_kind, code", [
    ("no such drive", 15),
    ("empty floppy drive", 152),
])
def test_source_drive_cannot_be_entered(tmp_path, program, source_kind,
                                        code):
    dest = make_floppy(tmp_path / "a.img", "360K")
    drives = {"C": tmp_path, "A": dest}
    if source_kind == "empty floppy drive":
        drives["B"] = tmp_path / "no_disk.img"
    with ConsoleRun(program, args=["b:\\", "a:\\"], drives=drives,
                    cwd=str(tmp_path)) as run:
        assert run.wait_exit() == code
        assert run.output().startswith(b"Runtime error %03d at " % code)
