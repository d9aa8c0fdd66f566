"""SELKAR10, the speaker silencer, run on files in a host folder and on a
FAT floppy image."""

import os
import random
import re

import pytest

from dostest import fsck_ok, make_floppy, mdir, mread, run

TITLE = (b'ENJOY this FREEWARE version of SELKAR 1.0 - The program "silencer"'
         b'\r\n')
USAGE = b"usage: selkar10 inputfnam outputfnam\r\n"
BLOCK = 64600
PAIR, NOPS = b"\xe6\x61", b"\x90\x90"


def silenced(data):
    """The same replacement done independently: left to right, pairs never
    overlap."""
    return data.replace(PAIR, NOPS)


def host_file(folder, name):
    """The host file that shows under the DOS name `name`."""
    found = [p for p in folder.iterdir() if p.name.upper() == name]
    assert len(found) == 1, found
    return found[0]


def selkar(tmp_path, *args):
    return run("selkar10", *args, drives={"C": tmp_path}, cwd=tmp_path)


def silence(tmp_path, data):
    (tmp_path / "prog.com").write_bytes(data)
    r = selkar(tmp_path, "prog.com", "quiet.com")
    assert (r.returncode, r.stdout) == (0, b"")
    assert (tmp_path / "prog.com").read_bytes() == data
    return host_file(tmp_path, "QUIET.COM").read_bytes()


SMALL = [
    (b"", b""),
    (b"\xe6\x61\x61", b"\x90\x90\x61"),
    (b"\xe6\xe6\x61", b"\xe6\x90\x90"),
    (b"\xe6\x61\xe6\x61", b"\x90\x90\x90\x90"),
    (b"\x61\xe6", b"\x61\xe6"),
    (b"\xe6", b"\xe6"),
    (b"ab\xe6\x61cd\xe6", b"ab\x90\x90cd\xe6"),
    (b"\xe6\x00\x61", b"\xe6\x00\x61"),
]


@pytest.mark.parametrize("data,expected", SMALL, ids=[d.hex() or "empty"
                                                      for d, _ in SMALL])
def test_small_inputs(tmp_path, data, expected):
    assert silence(tmp_path, data) == expected


def at(size, places):
    """size bytes of filler with the given 1-based positions set."""
    data = bytearray(b"\x33" * size)
    for pos, value in places.items():
        data[pos - 1] = value
    return bytes(data)


BOUNDARIES = {
    "pair split by the first block":
        at(BLOCK + 1, {BLOCK: 0xE6, BLOCK + 1: 0x61}),
    "held-back e6 not followed by 61": at(2 * BLOCK, {BLOCK: 0xE6}),
    "held-back e6 then a pair": at(BLOCK + 3, {BLOCK: 0xE6, BLOCK + 1: 0xE6,
                                               BLOCK + 2: 0x61}),
    "e6 at the end of two blocks running":
        at(3 * BLOCK, {BLOCK: 0xE6, 2 * BLOCK: 0xE6, 2 * BLOCK + 1: 0x61}),
    "pair at the very start of the second block":
        at(BLOCK + 2, {BLOCK + 1: 0xE6, BLOCK + 2: 0x61}),
    "file ends in a held-back e6": at(BLOCK, {BLOCK: 0xE6}),
    "only e6 bytes": b"\xe6" * (2 * BLOCK + 5),
    "only pairs": PAIR * BLOCK,
}


@pytest.mark.parametrize("data", BOUNDARIES.values(), ids=BOUNDARIES.keys())
def test_block_boundaries(tmp_path, data):
    out = silence(tmp_path, data)
    assert len(out) == len(data)
    assert out == silenced(data)


def test_dense_random_input_matches_independent_replacement(tmp_path):
    rnd = random.Random(11)
    data = bytes(rnd.choice(b"\xe6\xe6\x61\x00") for _ in range(5 * BLOCK + 7))
    assert silence(tmp_path, data) == silenced(data)


def test_sparse_pairs_in_random_bytes(tmp_path):
    rnd = random.Random(12)
    data = bytearray(rnd.randbytes(5 * BLOCK + 7))
    for _ in range(300):
        pos = rnd.randrange(len(data) - 1)
        data[pos:pos + 2] = PAIR
    data = bytes(data)
    assert silence(tmp_path, data) == silenced(data)


def test_existing_output_is_replaced(tmp_path):
    (tmp_path / "quiet.com").write_bytes(b"old and much longer" * 1000)
    assert silence(tmp_path, b"\xe6\x61!") == b"\x90\x90!"


def test_dos_paths(tmp_path):
    (tmp_path / "in").mkdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "in" / "beep.exe").write_bytes(b"x\xe6\x61y")
    r = selkar(tmp_path, "C:\\IN\\BEEP.EXE", "out/quiet.exe")
    assert r.returncode == 0
    assert host_file(tmp_path / "out", "QUIET.EXE").read_bytes() == \
        b"x\x90\x90y"


def assert_usage(r):
    assert r.returncode == 0
    assert r.stdout.startswith(TITLE)
    assert r.stdout.endswith(b"\r\n\r\n" + USAGE)


@pytest.mark.parametrize("args", [[], ["prog.com"],
                                  ["prog.com", "quiet.com", "extra"]],
                         ids=["none", "one", "three"])
def test_usage_screen_for_a_wrong_count(tmp_path, args):
    (tmp_path / "prog.com").write_bytes(PAIR)
    r = selkar(tmp_path, *args)
    assert_usage(r)
    assert sorted(os.listdir(tmp_path)) == ["prog.com"]


@pytest.mark.parametrize("second", ["prog.com", "PROG.COM", ".\\prog.com",
                                    "C:\\PROG.COM", "sub\\..\\prog.com",
                                    "link.com", "hard.com", "sub\\hard.com",
                                    "D:\\PROG.COM"])
def test_copy_onto_itself_is_refused(tmp_path, second):
    data = b"keep \xe6\x61 me"
    (tmp_path / "prog.com").write_bytes(data)
    (tmp_path / "sub").mkdir()
    (tmp_path / "link.com").symlink_to("prog.com")
    os.link(tmp_path / "prog.com", tmp_path / "hard.com")
    os.link(tmp_path / "prog.com", tmp_path / "sub" / "hard.com")
    r = run("selkar10", "prog.com", second,
            drives={"C": tmp_path, "D": tmp_path}, cwd=tmp_path)
    assert_usage(r)
    assert (tmp_path / "prog.com").read_bytes() == data


def runtime_error_code(r):
    m = re.fullmatch(rb"Runtime error (\d{3}) at [0-9A-F]{4}:[0-9A-F]{4}\.\r\n",
                     r.stdout)
    assert m, r.stdout
    assert int(m.group(1)) == r.returncode
    return r.returncode


def test_missing_input_makes_no_output(tmp_path):
    r = selkar(tmp_path, "missing.com", "quiet.com")
    assert runtime_error_code(r) == 2
    assert os.listdir(tmp_path) == []


def test_read_only_input_makes_no_output(tmp_path):
    (tmp_path / "prog.com").write_bytes(PAIR)
    (tmp_path / "prog.com").chmod(0o444)
    r = selkar(tmp_path, "prog.com", "quiet.com")
    assert runtime_error_code(r) == 5
    assert os.listdir(tmp_path) == ["prog.com"]


@pytest.mark.parametrize("output,code", [("NODIR\\quiet.com", 3),
                                         ("locked.com", 5)])
def test_output_that_cannot_be_created(tmp_path, output, code):
    (tmp_path / "prog.com").write_bytes(PAIR)
    (tmp_path / "locked.com").write_bytes(b"locked")
    (tmp_path / "locked.com").chmod(0o444)
    r = selkar(tmp_path, "prog.com", output)
    assert runtime_error_code(r) == code
    assert (tmp_path / "locked.com").read_bytes() == b"locked"


def test_full_floppy_is_a_short_write(tmp_path):
    image = make_floppy(tmp_path / "a.img", "360K")
    host = tmp_path / "c"
    host.mkdir()
    data = bytes(random.Random(5).randrange(256) for _ in range(400 * 1024))
    (host / "big.exe").write_bytes(data)
    r = run("selkar10", "big.exe", "A:\\QUIET.EXE",
            drives={"C": host, "A": image}, cwd=host)
    assert runtime_error_code(r) == 101
    assert "QUIET.EXE" in mdir(image)
    assert fsck_ok(image)


def test_copy_onto_a_floppy(tmp_path):
    image = make_floppy(tmp_path / "a.img", "1.44M")
    host = tmp_path / "c"
    host.mkdir()
    data = bytes(random.Random(6).choice(b"\xe6\x61\x90") for _ in range(
        3 * BLOCK))
    (host / "prog.exe").write_bytes(data)
    r = run("selkar10", "prog.exe", "A:QUIET.EXE",
            drives={"C": host, "A": image}, cwd=host)
    assert r.returncode == 0
    assert fsck_ok(image)
    assert mread(image, "QUIET.EXE") == silenced(data)
