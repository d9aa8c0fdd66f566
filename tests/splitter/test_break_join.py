"""Break and join on host folders: the breakfiles a break makes, what a
join puts together, the failures of both, and byte-exact round trips."""

import os
import re
import shutil
import subprocess

import pytest

from dostest import fsck_ok, mread, program
from fatimage import CARDS, make_card

from conftest import (MTOOLS_ENV as MTOOLS, SUCCESS, binary_data, finish,
                      has_block, text_data, vrk)

EOF_BYTE = b"\x1a"


def break_args(mode, fs, tf="C:\\BIG.FIL", bd="C:\\BRK", ex="VRK"):
    return ["B", mode, tf, bd, ex, str(fs), "N"]


def join_args(mode, tf="C:\\OUT.FIL", bd="C:\\BRK", ex="VRK"):
    return ["J", mode, tf, bd, ex, "1", "N"]


def run_to_end(args, c_drive, timeout=60):
    with vrk(args, {"C": c_drive}) as run:
        return finish(run, timeout)


def breakfiles(c_drive):
    """The names in C:\\BRK in the order of their numbers (the hexadecimal
    digits stand lowest first)."""
    names = [p.name for p in (c_drive / "BRK").iterdir()]
    return sorted(names, key=lambda n: int(n[:8][::-1], 16))


# A 10-byte and an 8-byte file broken with FS 4, and an empty file: the
# sizes of the breakfiles 00000000, 10000000, 20000000 in turn.
EXAMPLES = [
    (10, "B", [4, 4, 2]),
    (10, "A", [5, 5, 3]),
    (8, "B", [4, 4, 0]),
    (8, "A", [5, 5, 1]),
    (0, "B", [0]),
    (0, "A", [1]),
]
NAMES = ["00000000.VRK", "10000000.VRK", "20000000.VRK"]


@pytest.mark.parametrize("size, mode, sizes", EXAMPLES)
def test_break_examples(c_drive, size, mode, sizes):
    data = bytes(range(65, 65 + size))
    (c_drive / "BIG.FIL").write_bytes(data)
    code, screen = run_to_end(break_args(mode, 4), c_drive)
    assert code == 0
    names = NAMES[:len(sizes)]
    assert breakfiles(c_drive) == names
    pieces = [(c_drive / "BRK" / n).read_bytes() for n in names]
    assert [len(p) for p in pieces] == sizes
    if mode == "A":
        assert all(p.endswith(EOF_BYTE) for p in pieces)
        pieces = [p[:-1] for p in pieces]
    assert b"".join(pieces) == data
    expected = []
    for name in names:
        expected += ["", "VRK - closed", "C:\\BRK\\" + name]
    expected += ["", SUCCESS]
    assert screen[2:2 + len(expected)] == expected
    assert screen[1].startswith("VARNOK 1.0 - ")


# Sizes around the breakfile size and the 64100-byte transfer buffer.
ROUND_TRIPS = [
    (1, 1), (5, 1), (1000, 7), (5000, 999999999),
    (64099, 64100), (64100, 64100), (64101, 64100), (128200, 64100),
    (128200, 100000), (200000, 100000), (250000, 100000),
    (300001, 128200), (192300, 128200), (320500, 64100),
]


@pytest.mark.parametrize("mode", ["B", "A"])
@pytest.mark.parametrize("size, fs", ROUND_TRIPS)
def test_round_trip(c_drive, size, fs, mode):
    data = binary_data(size, seed=size) if mode == "B" else \
        text_data(size, seed=size)
    (c_drive / "BIG.FIL").write_bytes(data)
    code, _ = run_to_end(break_args(mode, fs), c_drive)
    assert code == 0
    extra = 1 if mode == "A" else 0
    sizes = [(c_drive / "BRK" / n).stat().st_size for n in breakfiles(c_drive)]
    # Every breakfile holds FS data bytes but the last, which holds the rest
    # (nothing when the size is a multiple of FS).
    assert all(s == fs + extra for s in sizes[:-1])
    assert sizes[-1] == size % fs + extra
    assert len(sizes) == size // fs + 1
    code, _ = run_to_end(join_args(mode), c_drive)
    assert code == 0
    assert (c_drive / "OUT.FIL").read_bytes() == data


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_break_moves_blocks_of_64100_bytes(c_drive):
    # Without a terminal the console writes to standard output.
    (c_drive / "BIG.FIL").write_bytes(binary_data(250000))
    trace = c_drive.parent / "trace"
    env = {k: v for k, v in os.environ.items() if k != "DOSDRIVES"}
    env["DOSDRIVES"] = "C=%s" % c_drive
    done = subprocess.run(
        ["strace", "-o", str(trace), "-e", "trace=openat,write,pwrite64",
         program("vrk10"),
         *break_args("B", 100000)],
        env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL, start_new_session=True, timeout=60)
    assert done.returncode == 0
    # The sizes of the writes to each breakfile, in order.
    fds, writes = {}, []
    for line in trace.read_text().splitlines():
        opened = re.match(r'openat\(.*"(\w+\.VRK)".* = (\d+)$', line)
        if opened:
            fds[opened.group(2)] = opened.group(1)
            continue
        written = re.match(r'p?write(?:64)?\((\d+),.* = (\d+)$', line)
        if written and written.group(1) in fds:
            writes.append((fds[written.group(1)], int(written.group(2))))
    assert writes == [("00000000.VRK", 64100), ("00000000.VRK", 35900),
                      ("10000000.VRK", 64100), ("10000000.VRK", 35900),
                      ("20000000.VRK", 50000)]


def test_breakfile_names_put_the_lowest_digit_first(c_drive):
    data = bytes(i % 251 for i in range(4097))
    (c_drive / "BIG.FIL").write_bytes(data)
    code, _ = run_to_end(break_args("B", 1), c_drive, timeout=180)
    assert code == 0
    names = breakfiles(c_drive)
    assert len(names) == 4098
    # number: name
    for number, name in [(0, "00000000"), (1, "10000000"), (10, "A0000000"),
                         (15, "F0000000"), (16, "01000000"),
                         (255, "FF000000"), (4096, "00010000")]:
        assert (c_drive / "BRK" / (name + ".VRK")).read_bytes() == \
            data[number:number + 1], name
    assert (c_drive / "BRK" / "10010000.VRK").read_bytes() == b""


def test_break_wont_overwrite_a_breakfile(c_drive):
    data = bytes(range(10))
    (c_drive / "BIG.FIL").write_bytes(data)
    (c_drive / "BRK" / "10000000.VRK").write_bytes(b"keep")
    code, screen = run_to_end(break_args("B", 4), c_drive)
    assert code == 1
    assert has_block(screen, ["", "VRK - closed", "C:\\BRK\\00000000.VRK",
                              "", "VRK - error: won't overwrite",
                              "C:\\BRK\\10000000.VRK", "or drive not ready"])
    assert breakfiles(c_drive) == ["00000000.VRK", "10000000.VRK"]
    assert (c_drive / "BRK" / "00000000.VRK").read_bytes() == data[:4]
    assert (c_drive / "BRK" / "10000000.VRK").read_bytes() == b"keep"


def make_read_only(c_drive):
    (c_drive / "BIG.FIL").write_bytes(b"0123456789")
    os.chmod(c_drive / "BIG.FIL", 0o444)


def make_directory(c_drive):
    (c_drive / "SUB").mkdir()


def make_file(c_drive):
    (c_drive / "BIG.FIL").write_bytes(b"0123456789")


# The check only searches for TF; opening it for reading and writing fails.
@pytest.mark.parametrize("tf, shown, make", [
    ("C:\\BIG.FIL", "C:\\BIG.FIL", make_read_only),
    ("C:\\SUB", "C:\\SUB", make_directory),
    ("c:\\b*.fil", "C:\\B*.FIL", make_file),
])
def test_break_target_that_cannot_be_opened(c_drive, tf, shown, make):
    make(c_drive)
    code, screen = run_to_end(break_args("B", 4, tf=tf), c_drive)
    assert code == 1
    assert has_block(screen, ["", "VRK - error: can't open", shown,
                              "for input or drive not ready"])
    assert breakfiles(c_drive) == []


def put_breakfiles(c_drive, pieces, start=0):
    for number, piece in enumerate(pieces, start):
        name = "%X0000000.VRK" % number
        (c_drive / "BRK" / name).write_bytes(piece)


JOIN_EXAMPLES = [
    # breakfiles as written, mode of the join, the joined file
    ([b"abcd", b"efgh", b"ij"], "B", b"abcdefghij"),
    ([b"abcd\x1a", b"efgh\x1a", b"ij\x1a"], "A", b"abcdefghij"),
    ([b"abcd\x1a", b"efgh\x1a", b"ij\x1a"], "B",
     b"abcd\x1aefgh\x1aij\x1a"),
    ([b"abcd", b"", b"\x1a"], "A", b"abcd"),
    ([b"a\x1ab\x1a\x1a"], "A", b"a\x1ab\x1a"),
]


@pytest.mark.parametrize("pieces, mode, joined", JOIN_EXAMPLES)
def test_join_examples(c_drive, pieces, mode, joined):
    put_breakfiles(c_drive, pieces)
    with vrk(join_args(mode), {"C": c_drive}) as run:
        code, screen = finish(run)
        cursor = run.shot_before_leaving().cursor
        left_below = run.left_below()
    assert code == 0
    assert (c_drive / "OUT.FIL").read_bytes() == joined
    expected = []
    for number in range(len(pieces)):
        expected += ["", "VRK - read and closed",
                     "C:\\BRK\\%X0000000.VRK" % number]
    expected += ["", SUCCESS]
    assert screen[2:2 + len(expected)] == expected
    # The last message has no line end; the shell's line comes below it.
    assert cursor == (len(SUCCESS) + 1, 2 + len(expected))
    assert left_below == 2 + len(expected)


def test_join_ends_at_the_first_missing_number(c_drive):
    put_breakfiles(c_drive, [b"first"])
    put_breakfiles(c_drive, [b"third"], start=2)
    code, screen = run_to_end(join_args("B"), c_drive)
    assert code == 0
    assert (c_drive / "OUT.FIL").read_bytes() == b"first"
    assert "C:\\BRK\\20000000.VRK" not in screen


def test_join_without_breakfiles_makes_an_empty_file(c_drive):
    code, screen = run_to_end(join_args("A"), c_drive)
    assert code == 0
    assert (c_drive / "OUT.FIL").read_bytes() == b""
    assert screen[2:4] == ["", SUCCESS]


def test_ascii_join_drops_only_the_byte_26_that_ends_the_breakfile(c_drive):
    block = 64100
    data = bytearray(binary_data(2 * block + 10).replace(EOF_BYTE, b"x"))
    for at in (5, block - 1, 2 * block - 1, len(data) - 1):
        data[at] = 26
    put_breakfiles(c_drive, [bytes(data), b"\x1a"])
    code, _ = run_to_end(join_args("A"), c_drive)
    assert code == 0
    # Bytes 26 that end a block inside the breakfile are data and stay.
    assert (c_drive / "OUT.FIL").read_bytes() == bytes(data[:-1])


def test_ascii_round_trip_keeps_byte_26_at_a_block_end(c_drive):
    block = 64100
    data = bytearray(text_data(3 * block, seed=7))
    data[block - 1] = 26
    data[2 * block - 1] = 26
    (c_drive / "BIG.FIL").write_bytes(bytes(data))
    code, _ = run_to_end(break_args("A", 2 * block), c_drive)
    assert code == 0
    code, _ = run_to_end(join_args("A"), c_drive)
    assert code == 0
    assert (c_drive / "OUT.FIL").read_bytes() == bytes(data)


def test_join_stops_at_a_breakfile_that_cannot_be_opened(c_drive):
    put_breakfiles(c_drive, [b"first", b"second"])
    os.chmod(c_drive / "BRK" / "10000000.VRK", 0o444)
    code, screen = run_to_end(join_args("B"), c_drive)
    assert code == 1
    assert has_block(screen, ["", "VRK - read and closed",
                              "C:\\BRK\\00000000.VRK", "",
                              "VRK - error: can't open",
                              "C:\\BRK\\10000000.VRK",
                              "for input or drive not ready"])
    assert (c_drive / "OUT.FIL").read_bytes() == b"first"


def test_join_target_that_cannot_be_created(c_drive):
    put_breakfiles(c_drive, [b"first"])
    code, screen = run_to_end(join_args("B", tf="C:\\*.FIL"), c_drive)
    assert code == 1
    assert has_block(screen, ["", "VRK - error: can't open", "C:\\*.FIL",
                              "for output or drive not ready"])
    assert sorted(p.name for p in c_drive.iterdir()) == ["BRK"]


# Once created, the target is what the join looks for as 10000000.VRK.
@pytest.mark.parametrize("tf, alias", [
    ("C:\\BRK\\10000000.VRK", False),
    ("C:\\BRK\\..\\BRK\\10000000.VRK", False),
    ("D:\\BRK\\10000000.VRK", True),
])
def test_join_refuses_its_target_as_a_breakfile(c_drive, tf, alias):
    first = binary_data(1000)
    put_breakfiles(c_drive, [first])
    drives = {"C": c_drive, "D": c_drive} if alias else {"C": c_drive}
    with vrk(join_args("B", tf=tf), drives) as run:
        code, screen = finish(run)
    assert code == 1
    assert has_block(screen, ["", "VRK - error: can't open",
                              "C:\\BRK\\10000000.VRK",
                              "for input or drive not ready"])
    assert (c_drive / "BRK" / "10000000.VRK").read_bytes() == first


@pytest.mark.parametrize("kind", sorted(CARDS))
def test_break_onto_a_fat32_card_and_join_back(tmp_path, c_drive, kind):
    """A 25 MB file broken onto a FAT32 card: the room test before each
    block sees at most 2,147,450,880 bytes free (the whole card is larger)
    and passes; mtools reads the breakfiles back, fsck.fat finds nothing,
    and the join from the card gives the file again."""
    card = make_card(tmp_path / "card.img", kind)
    subprocess.run(["mmd", "-i", str(card), "::BRK"], check=True, env=MTOOLS)
    data = binary_data(25_000_000, seed=3)
    (c_drive / "BIG.FIL").write_bytes(data)
    drives = {"C": c_drive, "D": card}
    with vrk(break_args("B", 10_000_000, bd="D:\\BRK"), drives) as run:
        code, screen = finish(run, timeout=120)
    assert code == 0 and has_block(screen, ["", SUCCESS])
    assert fsck_ok(card)
    names = ["00000000.VRK", "10000000.VRK", "20000000.VRK"]
    assert sorted(mdir_names(card, "BRK")) == names
    assert b"".join(mread(card, "BRK/" + n) for n in names) == data
    with vrk(join_args("B", bd="D:\\BRK"), drives) as run:
        # The next breakfile could be on another disk of D:: the operator
        # says there is none.
        run.wait_for("Press T to terminate VRK on no error", timeout=120)
        run.send("t")
        code, _ = finish(run, timeout=120)
    assert code == 0
    assert (c_drive / "OUT.FIL").read_bytes() == data


def mdir_names(image, folder):
    out = subprocess.run(["mdir", "-b", "-i", str(image), "::" + folder],
                         stdout=subprocess.PIPE, check=True, env=MTOOLS)
    return [line.rsplit("/", 1)[-1] for line in out.stdout.decode().split()]
