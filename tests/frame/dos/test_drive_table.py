"""The drive table as every program reads it at start: an empty DOSDRIVES
is the default table, and a refused table is one line on standard error
that starts with the program's name and a colon, as Linux tools write."""

import os
import subprocess

import pytest

from dostest import program, run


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
