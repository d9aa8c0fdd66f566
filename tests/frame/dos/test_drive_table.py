"""The drive table as every program reads it at start: an empty DOSDRIVES
is the default table, a refused table is one line on standard error that
starts with the program's name and a colon, as Linux tools write, relative
paths are taken from the start folder, and a drive used while its path was
missing is named on standard error at the end."""

import os
import subprocess

import pytest

from conharness import ConsoleRun
from dostest import make_floppy, program, run


def test_empty_table_is_the_default_table(tmp_path):
    # With the default table the start folder is C:, so the list lands here.
    (tmp_path / "a.txt").write_bytes(b"x")
    result = run("dravin10", "FILES.LST", cwd=tmp_path, env={"DOSDRIVES": ""})
    assert result.returncode == 0, result.stderr
    assert result.stderr == b""
    names = (tmp_path / "FILES.LST").read_bytes().split(b"\r\n")
    assert sorted(names) == [b"", b"A.TXT", b"FILES.LST"]


@pytest.mark.parametrize("name", ["dravin10", "torsel10", "vrk10", "oskavi10"])
@pytest.mark.parametrize("table", ["C", "C=/tmp;C=/tmp", ";"])
def test_refusal_names_the_program(tmp_path, name, table):
    result = run(name, cwd=tmp_path, env={"DOSDRIVES": table})
    assert result.returncode == 2
    assert result.stdout == b""
    line = result.stderr.decode()
    assert line.startswith(f"{name}: DOSDRIVES: ") and line.count("\n") == 1
    assert line.endswith("\n") and len(line) > len(f"{name}: DOSDRIVES: \n")


def test_refusal_uses_the_name_the_program_was_started_by(tmp_path):
    link = tmp_path / "collect"
    os.symlink(program("dravin10"), link)
    result = run("dravin10", cwd=tmp_path, env={"DOSDRIVES": "Q"})
    assert result.stderr.startswith(b"dravin10: ")
    other = subprocess.run([str(link)], cwd=tmp_path, capture_output=True,
                           env={**os.environ, "DOSDRIVES": "Q"})
    assert other.returncode == 2
    assert other.stderr.startswith(b"collect: DOSDRIVES: ")


# --- relative paths and drives whose path is missing -------------------------

def test_relative_paths_are_taken_from_the_start_folder(tmp_path):
    # One relative folder and one relative FAT image: both found from the
    # folder the program starts in, not from the drive's root or elsewhere.
    (tmp_path / "work" / "docs").mkdir(parents=True)
    (tmp_path / "work" / "docs" / "notes.txt").write_bytes(b"hello\r\n")
    floppy = make_floppy(tmp_path / "work" / "disk.img")
    subprocess.run(["mcopy", "-i", str(floppy), "-", "::ON.TXT"],
                   input=b"abc", check=True)
    result = run("holmir10", "d:\\", "*.*", "n", cwd=tmp_path / "work",
                 env={"DOSDRIVES": "C=.;D=docs"})
    assert result.returncode == 0, result
    assert b"D:\\NOTES.TXT" in result.stdout and result.stderr == b""
    result = run("holmir10", "a:\\", "*.*", "n", cwd=tmp_path / "work",
                 env={"DOSDRIVES": "C=docs;a=disk.img"})
    assert result.returncode == 0, result
    assert b"A:\\ON.TXT" in result.stdout and result.stderr == b""


def test_a_drive_used_without_its_path_is_named_once_at_the_end(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"x")
    # TORSEL10 asks the missing drive more than once; the DOS error is the
    # one it met, and the note comes once, after the program's own text.
    result = run("torsel10", "b", "*", "*", "0", "9", "18001010000",
                 "29912312359", "a", cwd=tmp_path,
                 env={"DOSDRIVES": "C=.;B=relative/none;E=also/none"})
    assert result.returncode == 152
    assert result.stdout.endswith(b"Runtime error 152 at 0000:0000.\r\n")
    assert result.stderr.decode() == (
        f"torsel10: drive B: {tmp_path}/relative/none does not exist\n")
    # A missing drive nobody used is not named.
    result = run("holmir10", "c:\\", "*.*", "n", cwd=tmp_path,
                 env={"DOSDRIVES": "C=.;B=relative/none"})
    assert result.returncode == 0 and result.stderr == b""


def test_a_console_program_names_the_drive_too(tmp_path):
    with ConsoleRun("wendro10", ["a:\\"], cwd=tmp_path,
                    env={"DOSDRIVES": "C=.;A=floppy.img"},
                    stdio_on_pty=True) as con:
        assert con.wait_exit() == 152
        assert con.terminal_restored()
        assert con.errors().decode() == (
            f"wendro10: drive A: {tmp_path}/floppy.img does not exist\n")


# --- the start drive and directory ---------------------------------------------

@pytest.mark.parametrize("table, start, lands", [
    # A root named through a symlink holds the start folder all the same.
    ("C=link", "root/sub/deeper", "root/sub/deeper"),
    # Of two roots that hold it, the deeper one is the start drive.
    ("C=root;D=root/sub", "root/sub/deeper", "root/sub/deeper"),
    ("D=root/sub;C=root", "root/sub", "root/sub"),
    # Outside every root: C:, in its root.
    ("C=root/sub", "elsewhere", "root/sub"),
])
def test_the_program_starts_in_the_folder_it_was_started_in(
        tmp_path, table, start, lands):
    (tmp_path / "root" / "sub" / "deeper").mkdir(parents=True)
    (tmp_path / "elsewhere").mkdir()
    os.symlink(tmp_path / "root", tmp_path / "link")
    drives = ";".join(k + "=" + str(tmp_path / v) for k, v in
                      (item.split("=") for item in table.split(";")))
    result = run("dravin10", "FILES.LST", cwd=tmp_path / start,
                 env={"DOSDRIVES": drives})
    assert result.returncode == 0, result.stderr
    made = sorted(str(p.relative_to(tmp_path))
                  for p in tmp_path.rglob("FILES.LST"))
    assert made == [lands + "/FILES.LST"]
