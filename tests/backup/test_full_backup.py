"""PAVLEN10: a whole drive onto 360K floppies, the user swapping disks at
its prompts."""

import os
import re
import signal
import struct
import subprocess
from pathlib import Path

import pytest

from conharness import after_the_end, in_shell, program_pid
from dostest import fsck_ok, make_floppy
from fatimage import CARDS, make_card
from floppy_session import (FLOPPY_360K_FREE, MTOOLS_ENV, TOO_FULL,
                            FloppyDrive, SourceTree, Watcher, check_floppies,
                            copy_log, current_file, free_bytes, lines,
                            names_in_root, put_on_floppy, start)


def build_tree(root):
    """About fifty files in nested folders: hidden, system and read-only
    files, two files of one name, an empty folder, an empty file and a file
    of exactly the free space of an empty 360K floppy."""
    tree = SourceTree(root)
    rng = tree.rng
    tree.add("autoexec.bat", 310)
    tree.add("command.com", 47845)
    tree.add("config.sys", 190)
    tree.add("io.sys", 33430, hidden=True, system=True,
             read_only=True)
    tree.add("msdos.sys", 37394, hidden=True, system=True,
             read_only=True)
    tree.add("readme.txt", 5012)
    for i in range(10):
        tree.add("dos/prog%02d.exe" % i, rng.randrange(2000, 40000))
    tree.add("dos/hidden.dat", 4100, hidden=True)
    tree.add("dos/system.dat", 4200, system=True)
    for i in range(4):
        tree.add("dos/sub/note%d.txt" % i, rng.randrange(500, 9000))
    tree.add("dos/sub/twin.dat", 1500)
    tree.add("dos/twin.dat", 1700)  # the same name, right after
    tree.mkdir("empty")
    for i in range(8):
        tree.add("util/tool%d.com" % i, rng.randrange(3000, 30000))
    tree.add("util/locked.dat", 800, read_only=True)
    for i in range(4):
        tree.add("util/deep/deeper/part%d.bin" % i, rng.randrange(100, 20000))
    tree.add("util/deep/deeper/zero.txt", 0)
    tree.add("data/a.dat", 70000)
    tree.add("data/exact.bin", FLOPPY_360K_FREE)
    tree.add("data/z.dat", 9000)
    for i in range(5):
        tree.add("games/game%d.exe" % i, rng.randrange(10000, 50000))
    return tree


READ_ONLY = ["IO.SYS", "MSDOS.SYS", "LOCKED.DAT"]


def source_state(files):
    state = []
    for _, path in files:
        st = os.stat(path)
        try:
            attributes = os.getxattr(path, "user.DOSATTRIB")
        except OSError:
            attributes = None
        state.append((path, st.st_mtime_ns, st.st_mode, attributes))
    return state


def test_whole_drive_onto_floppies(tmp_path):
    tree = build_tree(tmp_path / "c")
    files = tree.files()
    assert 45 <= len(files) <= 55
    sources_before = source_state(files)
    drive = FloppyDrive(tmp_path / "floppies")
    drive.insert_blank()
    prompts = []
    with start("pavlen10", tree.root, drive.path) as run:
        watcher = Watcher(run)
        while (kind := watcher.next_prompt()) is not None:
            name, size = current_file(watcher)
            prompts.append((kind, name))
            if kind == "full":
                assert free_bytes(drive.path) < size, name
                drive.insert_blank()
            elif kind == "duplicate":
                assert name in names_in_root(drive.path)
                drive.insert_blank()
            else:
                assert kind == "bad", kind
            watcher.answer()
        assert watcher.exit_code == 0
        log = copy_log(run.transcript())

    # Every file, in depth-first pre-order; the read-only ones failed.
    assert [(n, size) for n, size, _, _ in log] == [
        (n, p.stat().st_size) for n, p in files]
    assert [n for n, _, _, left in log if left is None] == [
        n for n, _ in files if n in READ_ONLY]
    assert [(k, n) for n, _, ks, _ in log for k in ks] == [
        (k, n) for k, n in prompts if k != "bad"]
    assert ("duplicate", "TWIN.DAT") in prompts
    # A file of exactly the free space of an empty disk fills one.
    assert [(ks, left) for n, _, ks, left in log if n == "EXACT.BIN"] == [
        (["full"], 0)]

    # The sources are left as they were, attributes included.
    assert source_state(files) == sources_before
    copied = [(n, p) for n, p in files if n not in READ_ONLY]
    disks = drive.disks()
    assert len(disks) >= 4
    check_floppies(disks, copied, tmp_path / "check")
    # The free space reported after each copy is that of its disk.
    reported = iter([(n, size, left) for n, size, _, left in log
                     if left is not None])
    for disk in disks:
        used = 0
        for name in names_in_root(disk):
            n, size, left = next(reported)
            used += -(-size // 1024) * 1024
            assert (n, left) == (name, FLOPPY_360K_FREE - used)
        assert left == free_bytes(disk)


def test_screen_lines_of_copies_and_prompts(tmp_path):
    """Two lines and a blank line per copy; each prompt on a line of its
    own; the bad-file prompt followed by a blank line."""
    tree = SourceTree(tmp_path / "c")
    tree.add("a.txt", 100)
    tree.add("b.txt", 200, read_only=True)
    tree.add("c.txt", 300)
    drive = FloppyDrive(tmp_path / "floppies")
    with start("pavlen10", tree.root, drive.path) as run:
        watcher = Watcher(run)
        assert watcher.next_prompt() == "full"  # no disk in the drive
        drive.insert_blank()
        watcher.answer()
        assert watcher.next_prompt() == "bad"
        watcher.answer()
        assert watcher.next_prompt() is None
        assert watcher.exit_code == 0
        shown = lines(run)
    free_after_a = FLOPPY_360K_FREE - 1024
    assert shown[:12] == [
        "backing up A.TXT size 100 bytes",
        TOO_FULL,
        "backed up A.TXT disk left: %d bytes" % free_after_a,
        "",
        "backing up B.TXT size 200 bytes",
        "Bad file on source and/or destination drive.  "
        "Press a key to continue.",
        "",
        "backing up C.TXT size 300 bytes",
        "backed up C.TXT disk left: %d bytes" % (free_after_a - 1024),
        "",
        "",
        "",
    ]


def fill_root(image, folder):
    """Fills the 112 root entries of a 360K floppy, leaving space free."""
    folder.mkdir()
    for i in range(112):
        (folder / ("F%03d.TXT" % i)).write_bytes(b"x")
    put_on_floppy(image, sorted(folder.iterdir()))


def write_protect(image, folder):
    image.chmod(0o444)


@pytest.mark.parametrize("spoil", [fill_root, write_protect])
def test_floppy_that_takes_no_file(tmp_path, spoil):
    """A full root directory or a write-protected disk: every file ends in
    the bad-file prompt, without any request to change disks."""
    drive = FloppyDrive(tmp_path / "floppies")
    drive.insert_blank()
    spoil(drive.path, tmp_path / "filler")
    before = drive.path.read_bytes()
    tree = SourceTree(tmp_path / "c")
    tree.add("one.txt", 10)
    tree.add("two.txt", 20)
    with start("pavlen10", tree.root, drive.path) as run:
        watcher = Watcher(run)
        kinds = []
        while (kind := watcher.next_prompt()) is not None:
            kinds.append((kind, current_file(watcher)[0]))
            watcher.answer()
        assert watcher.exit_code == 0
    assert kinds == [("bad", "ONE.TXT"), ("bad", "TWO.TXT")]
    assert drive.path.read_bytes() == before


# ---------------------------------------------------------------------------
# A source disk whose FAT chain breaks in the middle of a file


def fat12_set(image, cluster, value):
    """Writes one FAT12 entry in every copy of the FAT."""
    data = bytearray(Path(image).read_bytes())
    sector, = struct.unpack_from("<H", data, 11)
    reserved, fats = struct.unpack_from("<HB", data, 14)
    per_fat, = struct.unpack_from("<H", data, 22)
    for n in range(fats):
        at = (reserved + n * per_fat) * sector + cluster * 3 // 2
        pair = struct.unpack_from("<H", data, at)[0]
        if cluster % 2 == 0:
            pair = (pair & 0xF000) | value
        else:
            pair = (pair & 0x000F) | (value << 4)
        struct.pack_into("<H", data, at, pair)
    Path(image).write_bytes(bytes(data))


def first_cluster(image, name):
    r = subprocess.run(["mshowfat", "-i", str(image), "::" + name],
                       stdout=subprocess.PIPE, env=MTOOLS_ENV, check=True)
    return int(re.search(r"<(\d+)", r.stdout.decode()).group(1))


def test_failing_read_leaves_no_partial_copy(tmp_path):
    staged = SourceTree(tmp_path / "staged")
    staged.add("A.TXT", 3000)
    staged.add("BIG.DAT", 200000)  # 391 clusters of 512 bytes
    staged.add("C.TXT", 4000)
    source = make_floppy(tmp_path / "source.img", "1.44M")
    put_on_floppy(source, [p for _, p in staged.files()])
    # The chain breaks after 150 KB, well past the first blocks read.
    fat12_set(source, first_cluster(source, "BIG.DAT") + 300, 0)

    drive = FloppyDrive(tmp_path / "floppies")
    drive.insert_blank()
    with start("pavlen10", source, drive.path) as run:
        watcher = Watcher(run)
        assert watcher.next_prompt() == "bad"
        assert current_file(watcher) == ("BIG.DAT", 200000)
        watcher.answer()
        assert watcher.next_prompt() is None
        assert watcher.exit_code == 0
        assert "backed up C.TXT disk left: " in run.text()
    assert fsck_ok(drive.path)
    check_floppies([drive.path],
                   [(n, p) for n, p in staged.files() if n != "BIG.DAT"],
                   tmp_path / "check")
    assert free_bytes(drive.path) == FLOPPY_360K_FREE - 3 * 1024 - 4 * 1024


def test_typed_ahead_keys_answer_one_prompt(tmp_path):
    """Two keys typed at once answer the too-full prompt once: the second
    is thrown away, so the prompt comes back and waits (a second key kept
    would answer it at once, before the disk goes in, and ask a third
    time)."""
    tree = SourceTree(tmp_path / "c")
    tree.add("a.txt", 100)
    drive = FloppyDrive(tmp_path / "floppies")  # no disk in the drive
    with start("pavlen10", tree.root, drive.path) as run:
        watcher = Watcher(run)
        assert watcher.next_prompt() == "full"
        watcher.answer("xy")
        assert watcher.next_prompt() == "full"
        run.wait_idle()
        assert lines(run).count(TOO_FULL) == 2
        assert run.proc.poll() is None
        drive.insert_blank()
        watcher.answer()
        assert watcher.next_prompt() is None
        assert watcher.exit_code == 0
        assert lines(run).count(TOO_FULL) == 2
    assert names_in_root(drive.path) == ["A.TXT"]


@pytest.mark.parametrize("kind", sorted(CARDS))
def test_fat32_card_onto_floppies(tmp_path, kind):
    """A FAT32 card (copied onto it from a host tree by mtools) backed up
    onto 360K floppies: every file once, whole, with its time, in the
    card's own directory order."""
    tree = SourceTree(tmp_path / "tree", seed=4)
    for i in range(6):
        tree.add("card%d.dat" % i, tree.rng.randrange(20000, 150000))
    for i in range(5):
        tree.add("photos/img%04d.jpg" % i, tree.rng.randrange(30000, 200000))
    tree.add("photos/2001/old.jpg", 90000)
    tree.add("empty.txt", 0)
    by_name = {name: path for name, path in tree.files()}
    assert len(by_name) == len(tree.files())  # one name, one file
    card = make_card(tmp_path / "card.img", kind)
    subprocess.run(["mcopy", "-s", "-m", "-i", str(card),
                    *map(str, sorted(tree.root.iterdir())), "::"],
                   check=True, env=MTOOLS_ENV)

    drive = FloppyDrive(tmp_path / "floppies")
    drive.insert_blank()
    with start("pavlen10", card, drive.path) as run:
        watcher = Watcher(run)
        while (kind_of := watcher.next_prompt()) is not None:
            assert kind_of == "full", kind_of
            drive.insert_blank()
            watcher.answer()
        assert watcher.exit_code == 0
        log = copy_log(run.transcript())
    assert sorted(n for n, _, _, _ in log) == sorted(by_name)
    assert all(left is not None for _, _, _, left in log)
    assert fsck_ok(card)
    check_floppies(drive.disks(), [(n, by_name[n]) for n, _, _, _ in log],
                   tmp_path / "check")


def test_sigterm_at_a_disk_change_leaves_the_shell_a_line_of_its_own(tmp_path):
    # The second file does not fit on the 360K disk: PAVLEN10 waits for the
    # next disk after "and press a key", with no line end after it.  A
    # SIGTERM there ends it with 143, and the shell's text comes below.
    source = tmp_path / "c"
    source.mkdir()
    (source / "A.DAT").write_bytes(b"a" * 250000)
    (source / "B.DAT").write_bytes(b"b" * 250000)
    floppy = make_floppy(tmp_path / "a.img", "360K")
    with in_shell("pavlen10 'c:\\' 'a:\\'", cwd=str(tmp_path),
                  drives={"C": source, "A": floppy}) as run:
        run.wait_for("change disk--it's too full--and press a key")
        os.kill(program_pid(run), signal.SIGTERM)
        code, above = after_the_end(run)
        assert code == 128 + signal.SIGTERM
        assert above[-1].rstrip() == "change disk--it's too full--and press a key"
        assert run.wait_exit() == 0 and run.terminal_restored()
    assert fsck_ok(floppy)
