"""Breakfiles on 360K floppies: disk changes at the operator prompt, room
tests, the operator's answers, unreadable disks and full disks."""

import re
import signal
import struct
import subprocess

import pytest

from conftest import (CHANGE_DISKS, MTOOLS_ENV, PROMPT, SUCCESS, binary_data, eject,
                      find_block, finish, has_block, insert, mcopy_to, new_floppy, press,
                      text_data, vrk, wait_prompt)
from dostest import fsck_ok, make_floppy, mdir, mread

FREE_360K = 362496
NO_ROOM = ("insufficient space on disk in drive A or drive not ready")


def name_on_a(number):
    return "A:\\%X0000000.VRK" % number


def assert_one_breakfile_each(disks, data, fs, mode):
    """Disk n holds breakfile n alone, the n-th FS bytes of data (and the
    end-of-text byte in ASCII mode), and is fsck-clean."""
    extra = b"\x1a" if mode == "A" else b""
    for number, disk in enumerate(disks):
        assert fsck_ok(disk)
        name = "%X0000000.VRK" % number
        assert mdir(disk) == [name]
        assert mread(disk, name) == data[number * fs:(number + 1) * fs] + extra


@pytest.mark.parametrize("mode", ["B", "A"])
@pytest.mark.parametrize("join_pause", ["Y", "N"])
def test_break_and_join_across_floppies(tmp_path, c_drive, floppy, mode,
                                        join_pause):
    size, fs = 700000, 300000
    data = binary_data(size) if mode == "B" else text_data(size)
    (c_drive / "BIG.FIL").write_bytes(data)
    disks = [new_floppy(tmp_path / ("disk%d.img" % i)) for i in range(3)]
    drives = {"C": c_drive, "A": floppy}

    insert(floppy, disks[0])
    with vrk(["B", mode, "C:\\BIG.FIL", "A:\\", "VRK", str(fs), "Y"],
             drives) as run:
        for number in range(3):
            wait_prompt(run, "VRK - closed", name_on_a(number), "",
                        CHANGE_DISKS)
            if number < 2:
                insert(floppy, disks[number + 1])
            run.send("c" if number % 2 else "C")
        code, screen = finish(run)
    assert code == 0
    assert has_block(screen, PROMPT + ["", SUCCESS])

    assert_one_breakfile_each(disks, data, fs, mode)

    insert(floppy, disks[0])
    with vrk(["J", mode, "C:\\OUT.FIL", "A:\\", "VRK", "1", join_pause],
             drives) as run:
        for number in range(3):
            if join_pause == "Y":
                wait_prompt(run, "VRK - read and closed", name_on_a(number),
                            "", CHANGE_DISKS)
                # While it waits, the joined file holds every byte so far.
                assert (c_drive / "OUT.FIL").read_bytes() == \
                    data[:(number + 1) * fs]
                if number < 2:
                    insert(floppy, disks[number + 1])
                run.send("c")
            elif number < 2:
                wait_prompt(run, "VRK - terminate?: can't find",
                            name_on_a(number + 1),
                            "on this disk or drive not ready")
                insert(floppy, disks[number + 1])
                run.send("C")
        wait_prompt(run, "VRK - terminate?: can't find", name_on_a(3),
                    "on this disk or drive not ready")
        run.send("t")
        code, screen = finish(run)
    assert code == 0
    assert has_block(screen, PROMPT + ["", SUCCESS])
    assert (c_drive / "OUT.FIL").read_bytes() == data
    assert all(fsck_ok(disk) for disk in disks)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP])
def test_join_ended_at_the_prompt_keeps_every_byte_joined(tmp_path, c_drive,
                                                          floppy, sig):
    fs = 200000
    data = binary_data(2 * fs)
    disks = [new_floppy(tmp_path / ("disk%d.img" % i)) for i in range(2)]
    for number, disk in enumerate(disks):
        mcopy_to(disk, data[number * fs:(number + 1) * fs],
                 "%X0000000.VRK" % number)
    insert(floppy, disks[0])
    with vrk(["J", "B", "C:\\OUT.FIL", "A:\\", "VRK", "1", "Y"],
             {"C": c_drive, "A": floppy}) as run:
        wait_prompt(run, "VRK - read and closed", name_on_a(0), "",
                    CHANGE_DISKS)
        run.proc.send_signal(sig)
        code, _ = finish(run)
        assert code != 0
    assert (c_drive / "OUT.FIL").read_bytes() == data[:fs]


@pytest.mark.parametrize("answer, joined", [("t", b""), ("c", b"payload")])
def test_join_asks_for_the_disk_of_the_first_breakfile(
        tmp_path, c_drive, floppy, answer, joined):
    right = new_floppy(tmp_path / "right.img")
    mcopy_to(right, b"payload", "00000000.VRK")
    missing = ["VRK - terminate?: can't find", name_on_a(0),
               "on this disk or drive not ready"]
    with vrk(["J", "B", "C:\\OUT.FIL", "A:\\", "VRK", "1", "N"],
             {"C": c_drive, "A": floppy}) as run:
        wait_prompt(run, *missing)
        if answer == "c":
            # No disk at all is asked about the same way.
            eject(floppy)
            run.send("c")
            wait_prompt(run, *missing, *PROMPT, "", *missing)
            insert(floppy, right)
            run.send("c")
            wait_prompt(run, "VRK - read and closed", name_on_a(0), "",
                        "VRK - terminate?: can't find", name_on_a(1),
                        "on this disk or drive not ready")
        run.send("t")
        code, _ = finish(run)
    assert code == 0
    assert (c_drive / "OUT.FIL").read_bytes() == joined


def test_no_room_on_another_drive_asks_until_there_is_room(
        tmp_path, c_drive, floppy):
    data = binary_data(150000)
    (c_drive / "BIG.FIL").write_bytes(data)
    full = new_floppy(tmp_path / "full.img")
    mcopy_to(full, binary_data(300000, seed=2), "FULL.DAT")
    empty = new_floppy(tmp_path / "empty.img")
    insert(floppy, full)
    with vrk(["B", "B", "C:\\BIG.FIL", "A:\\", "VRK", "100000", "N"],
             {"C": c_drive, "A": floppy}) as run:
        # A disk with too little room, then no disk: each time asked.
        wait_prompt(run, "VRK - continue?: " + NO_ROOM)
        eject(floppy)
        run.send("c")
        wait_prompt(run, "VRK - continue?: " + NO_ROOM, *PROMPT, "",
                    "VRK - continue?: " + NO_ROOM)
        insert(floppy, empty)
        run.send("c")
        code, screen = finish(run)
    assert code == 0
    assert has_block(screen, PROMPT + ["", "VRK - closed", name_on_a(0), "",
                                       "VRK - closed", name_on_a(1), "",
                                       SUCCESS])
    assert mdir(empty) == ["00000000.VRK", "10000000.VRK"]
    assert mread(empty, "00000000.VRK") + mread(empty, "10000000.VRK") == data
    assert mdir(full) == ["FULL.DAT"]
    assert fsck_ok(empty) and fsck_ok(full)


@pytest.mark.parametrize("answer, code, last", [
    ("a", 1, "VRK - operation aborted"),
    ("t", 0, SUCCESS),
])
def test_no_room_on_another_drive_answers(c_drive, floppy, answer, code,
                                          last):
    (c_drive / "BIG.FIL").write_bytes(b"0123456789")
    with vrk(["B", "A", "C:\\BIG.FIL", "A:\\", "VRK", str(FREE_360K), "N"],
             {"C": c_drive, "A": floppy}) as run:
        # FS + 1 bytes are needed in ASCII mode: one more than the disk has.
        wait_prompt(run, "VRK - continue?: " + NO_ROOM)
        run.send(answer)
        got, screen = finish(run)
    assert got == code
    assert has_block(screen, PROMPT + ["", last])
    assert mdir(floppy) == []
    assert fsck_ok(floppy)


def test_no_room_on_the_same_drive_is_an_error(c_drive, floppy):
    mcopy_to(floppy, binary_data(100000), "BIG.FIL")
    with vrk(["B", "B", "A:\\BIG.FIL", "A:\\", "VRK", "300000", "N"],
             {"C": c_drive, "A": floppy}) as run:
        code, screen = finish(run)
    assert code == 1
    assert has_block(screen, ["", "VRK - error: " + NO_ROOM])
    assert mdir(floppy) == ["BIG.FIL"]
    assert fsck_ok(floppy)


# Up is 0 and 72 ("H"), Ctrl-Left 0 and 115 ("s"), F1 0 and 59 (";").
IGNORED_KEYS = ["x", "b", "enter", "esc", "ctrl-c", "up", "ctrl-left", "f1",
                "f10", "f12", "backspace", "3"]


# F9 sends 0 and 67 ("C"), F7 0 and 65 ("A"), Shift-F1 0 and 84 ("T"),
# Ctrl-Right 0 and 116 ("t").
@pytest.mark.parametrize("key, outcome", [
    ("c", "continue"), ("C", "continue"), ("f9", "continue"),
    ("a", "abort"), ("A", "abort"), ("f7", "abort"),
    ("t", "terminate"), ("T", "terminate"), ("shift-f1", "terminate"),
    ("ctrl-right", "terminate"),
])
def test_operator_prompt_keys(tmp_path, c_drive, key, outcome):
    (c_drive / "BIG.FIL").write_bytes(b"0123456789")
    d_drive = tmp_path / "d"
    d_drive.mkdir()
    with vrk(["B", "B", "C:\\BIG.FIL", "D:\\", "VRK", "4", "Y"],
             {"C": c_drive, "D": d_drive}) as run:
        wait_prompt(run, "VRK - closed", "D:\\00000000.VRK", "",
                    CHANGE_DISKS)
        before = run.snapshot()
        for ignored in IGNORED_KEYS:
            press(run, ignored)
        run.wait_idle()
        assert run.snapshot() == before
        press(run, key)
        if outcome == "continue":
            wait_prompt(run, "VRK - closed", "D:\\10000000.VRK", "",
                        CHANGE_DISKS)
            run.send("t")
        code, screen = finish(run)
    made = sorted(p.name for p in d_drive.iterdir())
    if outcome == "abort":
        assert code == 1
        assert has_block(screen, PROMPT + ["", "VRK - operation aborted"])
    else:
        assert code == 0
        assert has_block(screen, PROMPT + ["", SUCCESS])
    assert made == (["00000000.VRK", "10000000.VRK"] if outcome == "continue"
                    else ["00000000.VRK"])


# ---------------------------------------------------------------------------
# Unreadable and full disks

def fat12_entry(raw, fat, cluster):
    at = fat + cluster + cluster // 2
    word = struct.unpack_from("<H", raw, at)[0]
    return word >> 4 if cluster % 2 else word & 0x0FFF


def set_fat12_entry(raw, fat, cluster, value):
    at = fat + cluster + cluster // 2
    word = struct.unpack_from("<H", raw, at)[0]
    if cluster % 2:
        word = (word & 0x000F) | (value << 4)
    else:
        word = (word & 0xF000) | value
    struct.pack_into("<H", raw, at, word)


def cut_chain(image, name, keep=2):
    """Marks the keep-th cluster of a root file's chain free in both FATs:
    the chain runs into a free cluster after it."""
    raw = bytearray(image.read_bytes())
    sector, _, reserved, fats, roots = struct.unpack_from("<HBHBH", raw, 11)
    per_fat = struct.unpack_from("<H", raw, 22)[0]
    root = (reserved + fats * per_fat) * sector
    base, ext = name.split(".")
    key = base.ljust(8).encode() + ext.ljust(3).encode()
    for slot in range(roots):
        entry = root + 32 * slot
        if raw[entry:entry + 11] == key:
            cluster = struct.unpack_from("<H", raw, entry + 26)[0]
            break
    else:
        raise AssertionError(name + " not on the image")
    first_fat = reserved * sector
    for _ in range(keep - 1):
        cluster = fat12_entry(raw, first_fat, cluster)
    for copy in range(fats):
        set_fat12_entry(raw, first_fat + copy * per_fat * sector, cluster, 0)
    image.write_bytes(bytes(raw))


def test_join_stops_at_an_unreadable_breakfile(c_drive, floppy):
    mcopy_to(floppy, b"first", "00000000.VRK")
    mcopy_to(floppy, binary_data(5000), "10000000.VRK")
    cut_chain(floppy, "10000000.VRK")
    with vrk(["J", "B", "C:\\OUT.FIL", "A:\\", "VRK", "1", "N"],
             {"C": c_drive, "A": floppy}) as run:
        code, screen = finish(run)
    assert code == 1
    assert has_block(screen, ["", "VRK - error: VRK - error reading",
                              "A:\\10000000.VRK", "or drive not ready"])
    assert (c_drive / "OUT.FIL").read_bytes() == b"first"


def test_break_stops_at_an_unreadable_target(c_drive, floppy):
    data = binary_data(5000)
    mcopy_to(floppy, data, "BIG.FIL")
    cut_chain(floppy, "BIG.FIL")
    with vrk(["B", "B", "A:\\BIG.FIL", "C:\\BRK", "VRK", "1000", "N"],
             {"C": c_drive, "A": floppy}) as run:
        code, screen = finish(run)
    assert code == 1
    at = find_block(screen, ["", "VRK - error: error reading", "A:\\BIG.FIL",
                             "or drive not ready"])
    assert at > 0
    # The breakfiles closed before the error hold the start of the data.
    closed = [screen[row + 1] for row in range(at)
              if screen[row] == "VRK - closed"]
    assert closed[:1] == ["C:\\BRK\\00000000.VRK"]
    pieces = [(c_drive / "BRK" / (name[7:])).read_bytes() for name in closed]
    assert all(len(p) == 1000 for p in pieces)
    assert b"".join(pieces) == data[:1000 * len(pieces)]


@pytest.mark.parametrize("change_disk, message", [
    (False, ["VRK - error: " + NO_ROOM]),
    (True, ["VRK - error: error writing", "A:\\OUT.FIL",
            "or drive not ready"]),
])
def test_join_onto_a_full_floppy(tmp_path, c_drive, floppy, change_disk,
                                 message):
    pieces = [binary_data(300000, seed=1), binary_data(300000, seed=2)]
    for number, piece in enumerate(pieces):
        (c_drive / ("%X0000000.VRK" % number)).write_bytes(piece)
    first_disk = tmp_path / "first.img"
    first_disk.hardlink_to(floppy)
    other = new_floppy(tmp_path / "other.img")
    with vrk(["J", "B", "A:\\OUT.FIL", "C:\\", "VRK", "1",
              "Y" if change_disk else "N"],
             {"C": c_drive, "A": floppy}) as run:
        if change_disk:
            # The target file stays open on the first disk; the room test
            # looks at the disk now in the drive, which has room.  The
            # first disk takes only part of the block.
            wait_prompt(run, "VRK - read and closed", "C:\\00000000.VRK", "",
                        CHANGE_DISKS)
            insert(floppy, other)
            run.send("c")
        code, screen = finish(run)
    assert code == 1
    assert has_block(screen, [""] + message)
    assert fsck_ok(first_disk)
    written = mread(first_disk, "OUT.FIL")
    assert len(written) >= len(pieces[0])
    assert written == (pieces[0] + pieces[1])[:len(written)]
    assert fsck_ok(other)
    assert mdir(other) == []


def disk_free_of(image):
    """The free bytes of an image, as mtools counts them."""
    out = subprocess.run(["mdir", "-i", str(image), "::"],
                         stdout=subprocess.PIPE, env=MTOOLS_ENV).stdout
    return int(re.search(rb"([\d ]+) bytes free", out).group(1).replace(
        b" ", b""))


# The free space of an empty floppy of each format.  The room test before
# each block counts the room left in the last cluster of the file being
# written, so a breakfile of exactly this size fills the disk.
EMPTY_FLOPPY_FREE = {"360K": 362496, "720K": 730112, "1.44M": 1457664}


@pytest.mark.parametrize("fmt", list(EMPTY_FLOPPY_FREE))
@pytest.mark.parametrize("mode", ["B", "A"])
def test_breakfile_of_a_whole_floppy_fits(tmp_path, c_drive, fmt, mode):
    free = EMPTY_FLOPPY_FREE[fmt]
    fs = free if mode == "B" else free - 1  # ASCII: FS + 1 bytes on disk
    data = binary_data(2 * fs + 1000) if mode == "B" else text_data(
        2 * fs + 1000)
    (c_drive / "BIG.FIL").write_bytes(data)
    drive = tmp_path / "floppy_a"
    disks = [make_floppy(tmp_path / ("disk%d.img" % i), fmt)
             for i in range(3)]
    assert disk_free_of(disks[0]) == free
    insert(drive, disks[0])
    with vrk(["B", mode, "C:\\BIG.FIL", "A:\\", "VRK", str(fs), "Y"],
             {"C": c_drive, "A": drive}) as run:
        for number in range(3):
            wait_prompt(run, "VRK - closed", name_on_a(number), "",
                        CHANGE_DISKS)
            if number < 2:
                insert(drive, disks[number + 1])
            run.send("c")
        code, screen = finish(run)
    assert code == 0, "\n".join(screen)
    assert not any(line.startswith("VRK - error") for line in screen)
    assert_one_breakfile_each(disks, data, fs, mode)
    assert disk_free_of(disks[0]) == 0 and disk_free_of(disks[1]) == 0

    # The join of a whole floppy's worth onto an empty floppy fits as well.
    (c_drive / "BRK" / "00000000.VRK").write_bytes(
        mread(disks[0], "00000000.VRK"))
    out = make_floppy(tmp_path / "out.img", fmt)
    with vrk(["J", mode, "A:\\OUT.FIL", "C:\\BRK", "VRK", "1", "N"],
             {"C": c_drive, "A": out}) as run:
        wait_prompt(run, "VRK - read and closed", "C:\\BRK\\00000000.VRK", "",
                    "VRK - terminate?: can't find", "C:\\BRK\\10000000.VRK",
                    "on this disk or drive not ready")
        run.send("t")
        code, screen = finish(run)
    assert code == 0
    assert not any(line.startswith("VRK - error") for line in screen)
    assert fsck_ok(out)
    assert mread(out, "OUT.FIL") == data[:fs]
