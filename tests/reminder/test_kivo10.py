"""KIVO10, the memo kept inside its own program file."""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

from dostest import fsck_ok, make_floppy, mdir, mread, program, run, run_time_error

BUILT = Path(program("kivo10.exe"))
TITLE = (b'ENJOY this FREEWARE version of KIVO 1.0 - The "reminder" program'
         b'\r\n')
USAGE = (b"usage: kivo10 message_string {maximum of 79 characters used to set "
         b"memo}\r\n"
         b"       kivo10 {to display memo set in the manner above}\r\n"
         b"IMPORTANT: only let kivo10.exe [in the current directory] modify "
         b"itself\r\n"
         b"\r\n")
INITIAL = b"memo: This is a useful little program." + b" " * 41
LENGTH_AT, MEMO_AT, MEMO_END = 1401, 1402, 1481


def field(data):
    return data[LENGTH_AT], data[MEMO_AT:MEMO_END]


def own_copy(folder, mode=0o755):
    exe = folder / "kivo10.exe"
    shutil.copyfile(BUILT, exe)
    exe.chmod(mode)
    return exe


def kivo(exe, folder, *words):
    return run(str(exe), *words, drives={"C": folder}, cwd=folder)


def memo_screen(memo):
    return USAGE + memo + b"\r\n"


def assert_memo_screen(r, memo):
    assert r.returncode == 0
    assert r.stdout.startswith(TITLE)
    assert r.stdout.endswith(b"\r\n\r\n" + memo_screen(memo))


def test_built_program_file_holds_the_memo_field():
    assert field(BUILT.read_bytes()) == (79, INITIAL)
    link = BUILT.parent / "kivo10"
    assert link.is_symlink() and os.readlink(link) == "kivo10.exe"


def test_shows_the_memo_of_the_running_program(tmp_path):
    r = kivo(BUILT.parent / "kivo10", tmp_path)
    assert_memo_screen(r, INITIAL)
    assert os.listdir(tmp_path) == []


def padded(text):
    return text.ljust(79)[:79].encode()


MEMOS = [
    (["three   blank\twords"], padded("three blank words ")),
    (["a", "b", "c"], padded("a b c ")),
    ([f"word{i:02d}" for i in range(20)],
     padded("".join(f"word{i:02d} " for i in range(20)))),
    (["x" * 79], b"x" * 79),
    (["y" * 78], b"y" * 78 + b" "),
    (["z" * 80], b"z" * 79),
]


@pytest.mark.parametrize("words,memo", MEMOS, ids=[
    "runs of blanks", "three words", "cut after 79", "79-character word",
    "78-character word", "80-character word"])
def test_stores_the_memo_in_its_own_running_file(tmp_path, words, memo):
    exe = own_copy(tmp_path)
    before = exe.read_bytes()
    r = kivo(exe, tmp_path, *words)
    assert (r.returncode, r.stdout) == (0, b"")
    after = exe.read_bytes()
    assert field(after) == (79, memo)
    assert after[:MEMO_AT] == before[:MEMO_AT]
    assert after[MEMO_END:] == before[MEMO_END:]
    assert os.listdir(tmp_path) == ["kivo10.exe"]


def test_next_start_shows_the_new_memo(tmp_path):
    exe = own_copy(tmp_path, 0o751)
    assert kivo(exe, tmp_path, "buy", "milk").returncode == 0
    assert exe.stat().st_mode & 0o7777 == 0o751
    assert_memo_screen(kivo(exe, tmp_path), padded("buy milk "))
    assert kivo(exe, tmp_path, "then", "bread").returncode == 0
    assert_memo_screen(kivo(exe, tmp_path), padded("then bread "))


def test_from_another_folder_changes_that_folders_copy(tmp_path):
    exe = own_copy(tmp_path)
    built_before = BUILT.read_bytes()
    r = kivo(BUILT.parent / "kivo10", tmp_path, "elsewhere")
    assert (r.returncode, r.stdout) == (0, b"")
    assert field(exe.read_bytes()) == (79, padded("elsewhere "))
    assert BUILT.read_bytes() == built_before
    # Without words it shows the running copy's memo, not the folder's.
    assert_memo_screen(kivo(BUILT.parent / "kivo10", tmp_path), INITIAL)


def test_without_a_program_file_here_shows_the_running_memo(tmp_path):
    r = kivo(BUILT.parent / "kivo10", tmp_path, "lost", "words")
    assert_memo_screen(r, INITIAL)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("size", [0, 100, 1401, 1450])
def test_short_program_file_is_extended(tmp_path, size):
    start = bytes(range(256)) * 6
    (tmp_path / "kivo10.exe").write_bytes(start[:size])
    r = kivo(BUILT, tmp_path, "short")
    assert r.returncode == 0
    data = (tmp_path / "kivo10.exe").read_bytes()
    assert len(data) == MEMO_END
    kept = min(size, MEMO_AT)
    assert data[:kept] == start[:kept]
    assert data[kept:MEMO_AT] == b"\0" * (MEMO_AT - kept)
    assert data[MEMO_AT:] == padded("short ")


@pytest.mark.parametrize("kind", ["read-only", "directory"])
def test_program_file_that_may_not_change(tmp_path, kind):
    if kind == "read-only":
        exe = own_copy(tmp_path, 0o555)
        before = exe.read_bytes()
    else:
        (tmp_path / "kivo10.exe").mkdir()
    r = kivo(BUILT, tmp_path, "not", "stored")
    assert_memo_screen(r, INITIAL)
    assert os.listdir(tmp_path) == ["kivo10.exe"]
    if kind == "read-only":
        assert exe.read_bytes() == before
        assert exe.stat().st_mode & 0o7777 == 0o555


def test_a_file_under_the_name_of_the_patched_copy_is_left_alone(tmp_path):
    exe = own_copy(tmp_path)
    before = exe.read_bytes()
    (tmp_path / "KIVO10.$$$").write_bytes(b"the user's own file")
    r = kivo(exe, tmp_path, "not", "stored")
    assert_memo_screen(r, INITIAL)
    assert (tmp_path / "KIVO10.$$$").read_bytes() == b"the user's own file"
    assert exe.read_bytes() == before


def floppy_with(tmp_path, program_file):
    image = make_floppy(tmp_path / "a.img", "1.44M")
    source = tmp_path / "source.exe"
    source.write_bytes(program_file)
    subprocess.run(["mcopy", "-i", str(image), str(source), "::KIVO10.EXE"],
                   check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    return image


def test_on_a_floppy(tmp_path):
    image = floppy_with(tmp_path, b"M" * 5000)
    r = run(str(BUILT), "on", "disk", drives={"C": image}, cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"")
    data = mread(image, "KIVO10.EXE")
    assert data == b"M" * 1402 + padded("on disk ") + b"M" * (5000 - 1481)
    assert mdir(image) == ["KIVO10.EXE"]
    assert fsck_ok(image)


def test_copy_that_does_not_fit_leaves_the_original(tmp_path):
    original = bytes(range(256)) * 3500
    image = floppy_with(tmp_path, original)
    r = run(str(BUILT), "too", "big", drives={"C": image}, cwd=tmp_path)
    assert r.stdout.endswith(b"\r\n")
    assert run_time_error(r.stdout) == r.returncode == 101, r.stdout
    assert mread(image, "KIVO10.EXE") == original
    assert mdir(image) == ["KIVO10.EXE"]
    assert fsck_ok(image)
