"""dravin10: the list of the current directory's entries in a new file."""

import os
import subprocess

import pytest

from dostest import program, run

USAGE_1 = b"usage: dravin10 fname {fname must be a valid, nonexisting file name}\r\n"
USAGE_2 = (b"       edit fname for use as an @file for such pgms as PKZIP, ARJ, "
           b"LINK, etc.\r\n")


def lines(data):
    assert data.endswith(b"\r\n")
    return data[:-2].split(b"\r\n")


def assert_usage(result):
    assert result.returncode == 0
    out = lines(result.stdout)
    assert out[0].startswith(b"ENJOY this FREEWARE version of DRAVIN 1.0 - ")
    assert out[10] == b" " * 35 + b"DISCLAIMER"
    assert len(out) == 19, out
    assert out[-2] + b"\r\n" == USAGE_1
    assert out[-1] + b"\r\n" == USAGE_2


@pytest.mark.parametrize("args", [[], ["A.LST", "B.LST"]])
def test_wrong_count_shows_usage(tmp_path, args):
    result = run("dravin10", *args, drives={"C": tmp_path}, cwd=tmp_path)
    assert_usage(result)
    assert list(tmp_path.iterdir()) == []


def test_existing_name_shows_usage_and_keeps_the_list(tmp_path):
    (tmp_path / "a.txt").write_bytes(b"x")
    first = run("dravin10", "list.lst", drives={"C": tmp_path}, cwd=tmp_path)
    assert first.returncode == 0 and first.stdout == b""
    kept = (tmp_path / "LIST.LST").read_bytes()
    assert kept == b"LIST.LST\r\nA.TXT\r\n"  # byte order of host names
    for name in ["list.lst", "LIST.LST", "C:\\LIST.LST"]:
        again = run("dravin10", name, drives={"C": tmp_path}, cwd=tmp_path)
        assert_usage(again)
        assert (tmp_path / "LIST.LST").read_bytes() == kept


def test_existing_directory_is_an_existing_name(tmp_path):
    (tmp_path / "sub").mkdir()
    assert_usage(run("dravin10", "SUB", drives={"C": tmp_path}, cwd=tmp_path))


def test_empty_subfolder_lists_dot_entries_and_itself(tmp_path):
    sub = tmp_path / "sub"
    sub.mkdir()
    result = run("dravin10", "names", drives={"C": tmp_path}, cwd=sub)
    assert result.returncode == 0 and result.stdout == b""
    assert (sub / "NAMES").read_bytes() == b".\r\n..\r\nNAMES\r\n"


def test_names_in_directory_order_with_every_attribute(tmp_path):
    for name in ["zeta.txt", "Alpha.doc", ".hidden", "long file name.text"]:
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "dir").mkdir()
    result = run("dravin10", "OUT.LST", drives={"C": tmp_path}, cwd=tmp_path)
    assert result.returncode == 0
    names = lines((tmp_path / "OUT.LST").read_bytes())
    # Host folders list in the byte order of the host names; the hidden
    # file and the long name come under short names of their own.
    assert len(names) == 6
    assert [n for n in names if b"~" not in n] == [
        b"ALPHA.DOC", b"OUT.LST", b"DIR", b"ZETA.TXT"]
    assert names.index(b"OUT.LST") < names.index(b"DIR") < [
        i for i, n in enumerate(names) if n.startswith(b"LONG")][0]


def test_list_elsewhere_lists_the_current_folder(tmp_path):
    here = tmp_path / "here"
    other = tmp_path / "other"
    here.mkdir()
    other.mkdir()
    (here / "one.txt").write_bytes(b"1")
    result = run("dravin10", "C:\\OTHER\\L.LST", drives={"C": tmp_path},
                 cwd=here)
    assert result.returncode == 0
    assert (other / "L.LST").read_bytes() == b".\r\n..\r\nONE.TXT\r\n"


def test_list_on_another_drive(tmp_path):
    c, d = tmp_path / "c", tmp_path / "d"
    c.mkdir()
    d.mkdir()
    (c / "x.y").write_bytes(b"")
    result = run("dravin10", "d:list", drives={"C": c, "D": d}, cwd=c)
    assert result.returncode == 0
    assert (d / "LIST").read_bytes() == b"X.Y\r\n"


@pytest.mark.parametrize("name,code", [("*.LST", 3), ("A?.LST", 3)])
def test_wildcards_end_with_the_run_time_error_report(tmp_path, name, code):
    result = run("dravin10", name, drives={"C": tmp_path}, cwd=tmp_path)
    assert result.stdout == b"Runtime error %03d at 0000:0000.\r\n" % code
    assert result.returncode == code
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", [
    "Q:\\LIST",           # a drive that is not in the table
    "C:\\NODIR\\LIST",    # a missing directory
    "..\\LIST",           # above the root
    "C:\\..\\..\\LIST",
    "A+B",                # a character DOS refuses
])
def test_names_that_cannot_be_searched_show_usage(tmp_path, name):
    result = run("dravin10", name, drives={"C": tmp_path}, cwd=tmp_path)
    assert_usage(result)
    assert list(tmp_path.iterdir()) == []
    assert not (tmp_path.parent / "LIST").exists()


def test_long_and_high_byte_names_do_not_crash(tmp_path):
    long_name = "A" * 300
    result = run("dravin10", long_name, drives={"C": tmp_path}, cwd=tmp_path)
    assert result.returncode == 0
    assert [p.name for p in tmp_path.iterdir()] == ["AAAAAAAA"]
    high = run("dravin10", os.fsdecode(b"\xe9t\xe9.lst"),
               drives={"C": tmp_path}, cwd=tmp_path)
    assert high.returncode == 0
    # Byte E9h is a capital theta in code page 437: the host name is UTF-8.
    assert (tmp_path / "\u0398T\u0398.LST").exists()


@pytest.mark.parametrize("table", ["C", "C=", "1=/tmp", "C=/tmp;C=/tmp",
                                   "C=/tmp;;D=/tmp", "=/tmp"])
def test_malformed_drive_table_is_refused(tmp_path, table):
    result = run("dravin10", "LIST", cwd=tmp_path,
                 env={"DOSDRIVES": table})
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr.count(b"\n") == 1
    assert result.stderr.startswith(b"dravin10: DOSDRIVES: ")
    assert list(tmp_path.iterdir()) == []


def test_without_drive_table_the_current_folder_is_c(tmp_path):
    result = run("dravin10", "C:\\LIST", cwd=tmp_path)
    assert result.returncode == 0
    assert (tmp_path / "LIST").read_bytes() == b"LIST\r\n"


def test_read_only_folder_entry_cannot_be_emptied(tmp_path):
    # A name that exists is never touched, read-only or not.
    target = tmp_path / "RO.LST"
    target.write_bytes(b"keep")
    target.chmod(0o444)
    assert_usage(run("dravin10", "RO.LST", drives={"C": tmp_path}, cwd=tmp_path))
    assert target.read_bytes() == b"keep"


def test_usage_that_cannot_be_written_is_a_run_time_error(tmp_path):
    with open("/dev/full", "wb") as full:
        result = subprocess.run([program("dravin10")], stdout=full,
                                cwd=tmp_path, env={"PATH": "/usr/bin"})
    assert result.returncode == 101
