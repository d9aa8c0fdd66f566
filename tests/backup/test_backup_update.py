"""MERLUX10: reading the names on the backup disks the user inserts, then
copying the files whose names are on none of them."""

import subprocess

import pytest

from conharness import ConsoleRun
from dostest import fsck_ok, make_floppy
from floppy_session import (CHANGE_BACKUP, FLOPPY_360K_FREE, MTOOLS_ENV,
                            FloppyDrive, SourceTree, Watcher, check_floppies,
                            copy_log, current_file, entries, lines,
                            put_on_floppy, start)
from test_full_backup import READ_ONLY, build_tree


def working_dots(shown):
    """The dots of the Working line (which may wrap)."""
    start_row = next(i for i, line in enumerate(shown)
                     if line.startswith("Working"))
    text = ""
    for line in shown[start_row:]:
        if line == "":
            break
        text += line
    assert text.startswith("Working") and set(text[7:]) <= {"."}
    return len(text) - 7


def backup_disk(path, named_files, fmt="1.44M"):
    """A backup disk holding the given (DOS name, host path) files."""
    make_floppy(path, fmt)
    for name, source in named_files:
        subprocess.run(["mcopy", "-m", "-i", str(path), str(source),
                        "::" + name], env=MTOOLS_ENV, check=True)
    return path


def test_update_copies_only_new_names(tmp_path):
    tree = build_tree(tmp_path / "c")
    first_names = {}
    for name, path in tree.files():
        if name not in READ_ONLY:
            first_names.setdefault(name, path)
    backed = list(first_names.items())
    disk1 = backup_disk(tmp_path / "backup1.img", backed[:20])
    disk2 = backup_disk(tmp_path / "backup2.img", backed[20:])

    # New files, a changed file and a new file under an old name.
    tree.add("new1.txt", 1200)
    tree.add("dos/new2.txt", 2300)
    tree.add("newdir/readme.txt", 3400)   # README.TXT is on disk 1
    tree.add("newdir/pair.dat", 4500)
    tree.add("util/pair.dat", 5600)       # a second new file of that name
    tree.add("dos/prog03.exe", 7000)      # changed, same name

    drive = FloppyDrive(tmp_path / "floppies")
    drive.insert(disk1)
    with start("merlux10", tree.root, drive.path) as run:
        watcher = Watcher(run)
        assert watcher.next_prompt() == "insert"
        watcher.answer()
        assert watcher.next_prompt() == "change"
        drive.insert(disk2)
        watcher.answer("C")
        assert watcher.next_prompt() == "change"
        watcher.answer("xc")          # x does nothing; disk 2 read again
        assert watcher.next_prompt() == "change"
        watcher.answer("Q")
        assert watcher.next_prompt() == "ready"
        drive.insert_blank()
        backup_copies = drive.disks()[:-1]
        update_from = len(backup_copies)
        watcher.answer()
        while (kind := watcher.next_prompt()) is not None:
            if kind == "duplicate":
                drive.insert_blank()
            watcher.answer()
        assert watcher.exit_code == 0
        shown = run.transcript()

    dots = 20 + 2 * (len(backed) - 20)
    assert shown[:13] == [
        "",
        "Insert first backup disk in A:\\ now and press a key to continue",
        "",
        CHANGE_BACKUP, CHANGE_BACKUP, CHANGE_BACKUP,
        "",
        "Working" + "." * dots,
        "",
        "Ready to update backups.  Insert an update disk in A:\\ and press "
        "a key.",
        "",
        "backing up PAIR.DAT size 5600 bytes",
        "backed up PAIR.DAT disk left: %d bytes" % (FLOPPY_360K_FREE - 6144),
    ]
    walk = tree.files()
    tried = [(n, p) for n, p in reversed(walk) if n not in first_names]
    log = copy_log(shown)
    assert [(n, size) for n, size, _, _ in log] == [
        (n, p.stat().st_size) for n, p in tried]
    # Read-only sources are on no disk: they are tried, and fail.
    assert [n for n, _, _, left in log if left is None] == [
        n for n, _ in tried if n in READ_ONLY]
    assert [(n, ks) for n, _, ks, _ in log if ks] == [
        ("PAIR.DAT", ["duplicate"])]
    new = [(n, p) for n, p in tried if n not in READ_ONLY]
    assert [n for n, _ in new] == ["PAIR.DAT", "PAIR.DAT", "NEW1.TXT",
                                   "NEW2.TXT"]
    check_floppies(drive.disks()[update_from:], new, tmp_path / "check")
    # The backup disks are read, never written.
    assert backup_copies[0].read_bytes() == disk1.read_bytes()
    assert backup_copies[1].read_bytes() == disk2.read_bytes()


def test_quit_at_once_copies_everything(tmp_path):
    """A backup disk with a label and a subdirectory but no files in its
    root holds no names; it can take the update itself."""
    tree = SourceTree(tmp_path / "c")
    tree.add("alpha.txt", 500)
    tree.add("one/beta.txt", 600)
    tree.add("one/two/gamma.txt", 0)
    tree.add("one/two/alpha.txt", 700)
    tree.add("zeta.txt", 800)
    drive = FloppyDrive(tmp_path / "floppies")
    drive.insert_blank()
    subprocess.run(["mlabel", "-i", str(drive.path), "::BACKUP"],
                   env=MTOOLS_ENV, check=True)
    subprocess.run(["mmd", "-i", str(drive.path), "::OLD"], env=MTOOLS_ENV,
                   check=True)
    subprocess.run(["mcopy", "-i", str(drive.path),
                    str(tree.root / "alpha.txt"), "::OLD/ALPHA.TXT"],
                   env=MTOOLS_ENV, check=True)
    with start("merlux10", tree.root, drive.path) as run:
        watcher = Watcher(run)
        assert watcher.next_prompt() == "insert"
        watcher.answer()
        assert watcher.next_prompt() == "change"
        watcher.answer("q")
        assert watcher.next_prompt() == "ready"
        assert working_dots(lines(run)) == 0
        watcher.answer()              # the same disk takes the update
        kinds = []
        while (kind := watcher.next_prompt()) is not None:
            kinds.append((kind, current_file(watcher)[0]))
            if kind == "duplicate":
                drive.insert_blank()
            watcher.answer()
        assert watcher.exit_code == 0
        # The tone while the update disk is awaited: without a speaker to
        # drive, the terminal gets a beep.
        raw = run.raw()
        ready = raw.index(b"Insert an update disk in A:\\ and press a key.")
        assert b"\x07" in raw[ready:raw.index(b"backing up", ready)]
    walk = tree.files()
    assert kinds == [("duplicate", "ALPHA.TXT")]  # the second ALPHA.TXT
    disks = drive.disks()
    order = list(reversed(walk))
    check_floppies(disks, order, tmp_path / "check")
    found = entries(disks[0])
    assert found["OLD"] == (True, 0)


def many_files(folder, count, prefix):
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(count):
        (folder / ("%s%04d.DAT" % (prefix, i))).write_bytes(b"")
    return sorted(folder.iterdir())


@pytest.mark.parametrize("files, names, exhausted", [
    (2100, 0, True),     # while listing the source
    (2000, 70, False),   # files and names together just fit
    (2000, 100, True),   # while reading the names
])
def test_record_pool(tmp_path, files, names, exhausted):
    source = tmp_path / "c"
    many_files(source / "sub", files, "F")
    drive = FloppyDrive(tmp_path / "floppies", "1.44M")
    drive.insert_blank()
    put_on_floppy(drive.path, many_files(tmp_path / "names", names, "N"))
    with start("merlux10", source, drive.path) as run:
        watcher = Watcher(run)
        if names:
            assert watcher.next_prompt() == "insert"
            watcher.answer()
        if exhausted:
            assert watcher.next_prompt() is None
            assert watcher.exit_code == 203
            assert run.output().startswith(b"Runtime error 203 at ")
        else:
            assert watcher.next_prompt() == "change"
            watcher.answer("q")
            assert watcher.next_prompt() == "ready"
            assert working_dots(lines(run)) == names


def test_file_grown_past_the_free_space_is_not_left_behind(tmp_path):
    """A file that grows after the listing overruns the update disk: the
    write comes up short, the partial copy goes, and the next file is
    copied."""
    tree = SourceTree(tmp_path / "c")
    first = tree.add("a.txt", 1000)
    grows = tree.add("z.dat", 100)        # copied first: last in the walk
    drive = FloppyDrive(tmp_path / "floppies")
    drive.insert_blank()
    with start("merlux10", tree.root, drive.path) as run:
        watcher = Watcher(run)
        assert watcher.next_prompt() == "insert"
        watcher.answer()
        assert watcher.next_prompt() == "change"
        watcher.answer("q")
        assert watcher.next_prompt() == "ready"
        grows.write_bytes(b"z" * (FLOPPY_360K_FREE + 40000))
        watcher.answer()
        assert watcher.next_prompt() == "bad"
        assert current_file(watcher) == ("Z.DAT", 100)
        watcher.answer()
        assert watcher.next_prompt() is None
        assert watcher.exit_code == 0
    assert fsck_ok(drive.path)
    check_floppies([drive.path], [("A.TXT", first)], tmp_path / "check")


def test_keys_typed_ahead_are_drained(tmp_path):
    """Keys typed before the first prompt: one answers it, the rest go, so
    the C in them does not read the disk a second time."""
    tree = SourceTree(tmp_path / "c")
    names = [tree.add(n, 10) for n in ("a.txt", "b.txt", "c.txt")]
    drive = FloppyDrive(tmp_path / "floppies")
    drive.insert_blank()
    put_on_floppy(drive.path, names)
    drive_a = drive.path
    before = drive_a.read_bytes()
    with ConsoleRun("merlux10", args=["C:\\", "A:\\"],
                    drives={"C": str(tree.root), "A": str(drive_a)},
                    cwd=str(tree.root)) as run:
        run.send("xc")
        watcher = Watcher(run)
        kind = watcher.next_prompt()
        while kind == "insert":       # seen before the keys were taken
            kind = watcher.next_prompt()
        assert kind == "change"
        watcher.answer("q")
        assert watcher.next_prompt() == "ready"
        assert working_dots(lines(run)) == 3
        watcher.answer()
        assert watcher.next_prompt() is None
        assert watcher.exit_code == 0
    assert drive_a.read_bytes() == before  # every name was on the disk
