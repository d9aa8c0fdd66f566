"""What the backup tools pass over and go on after: a directory deeper than
a DOS path reaches, and a file that no disk can take.  Each is named on the
screen, the rest of the source is backed up, and the run ends by itself
with exit code 1."""

from pathlib import Path

import pytest

from dostest import make_floppy
from fatimage import Fat12
from floppy_session import (FLOPPY_360K_FREE, FloppyDrive, SourceTree,
                            Watcher, check_floppies, copy_log, current_file,
                            free_bytes, passed_directories, start)
from hosttree import deep_tree, walk, within_dos_depth


def back_up(program, source, drive, blank):
    """Runs a tool to its end with a blank disk in the drive, answering as a
    user would: no backup disks to read (Q), another blank disk at each
    disk-change prompt.  Returns the exit code, the transcript and the
    disk-change prompts as (kind, file)."""
    blank()
    prompts = []
    with start(program, source, drive.path) as run:
        watcher = Watcher(run)
        while (kind := watcher.next_prompt()) is not None:
            if kind == "change":
                watcher.answer("q")
                continue
            if kind in ("full", "duplicate"):
                prompts.append((kind, current_file(watcher)[0]))
                # A file that asks for blank disk after blank disk never
                # ends by itself.
                assert len(prompts) <= 5, prompts
                blank()
            else:
                assert kind in ("insert", "ready"), kind
            watcher.answer()
        return watcher.exit_code, run.transcript(), prompts


def in_copy_order(program, files):
    """The full backup copies in walk order, the update in reverse."""
    return list(files) if program == "pavlen10" else list(reversed(files))


@pytest.mark.parametrize("program", ["pavlen10", "merlux10"])
def test_deep_folder_first_is_passed_over_and_the_rest_backed_up(tmp_path,
                                                                 program):
    source = tmp_path / "c"
    too_deep = deep_tree(source)
    files = [(e.name, e.host) for e in walk(source)
             if not e.is_dir and within_dos_depth(e)]
    assert len(files) == 10
    drive = FloppyDrive(tmp_path / "floppies")
    code, shown, prompts = back_up(program, source, drive, drive.insert_blank)
    assert code == 1
    assert prompts == []
    assert passed_directories(shown) == [(too_deep, "cannot be entered")]
    expected = in_copy_order(program, files)
    assert [n for n, _, _, _ in copy_log(shown)] == [n for n, _ in expected]
    check_floppies(drive.disks(), expected, tmp_path / "check")


def bad_cluster_blank(folder):
    """A blank 360K disk whose last cluster is marked bad: empty, it has
    1,024 bytes less free than its data area."""
    image = make_floppy(Path(folder) / "bad_cluster.img", "360K")
    fat = Fat12(image)
    fat.set(fat.clusters + 1, 0xFF7)
    fat.save()
    assert free_bytes(image) == FLOPPY_360K_FREE - 1024
    return image


@pytest.mark.parametrize("program", ["pavlen10", "merlux10"])
@pytest.mark.parametrize("case, size, big_prompts", [
    # Larger than the whole data area of the disk in the drive: passed over
    # at once, with no disk asked for.
    ("larger than the disk", FLOPPY_360K_FREE + 1, []),
    # Fits the data area but not the free space of an empty disk: the disk
    # that holds the first file is changed once for a blank one, then the
    # file is passed over and the next file goes onto that blank disk.
    ("larger than an empty disk", FLOPPY_360K_FREE - 500, ["full"]),
])
def test_file_no_disk_takes_is_named_and_the_backup_goes_on(
        tmp_path, program, case, size, big_prompts):
    tree = SourceTree(tmp_path / "c")
    tree.add("a.txt", 1000)
    tree.add("big.dat", size)
    tree.add("c.txt", 3000)
    drive = FloppyDrive(tmp_path / "floppies")
    if case == "larger than the disk":
        blank = drive.insert_blank
    else:
        template = bad_cluster_blank(tmp_path)
        blank = lambda: drive.insert(template)  # noqa: E731
    code, shown, prompts = back_up(program, tree.root, drive, blank)
    assert code == 1
    small = in_copy_order(program, [f for f in tree.files()
                                    if f[0] != "BIG.DAT"])
    log = copy_log(shown)
    assert [(n, s, ks, left) for n, s, ks, left in log
            if n == "BIG.DAT"] == [("BIG.DAT", size, big_prompts, "too large")]
    assert [n for n, _, _, _ in log] == [small[0][0], "BIG.DAT", small[1][0]]
    assert prompts == [(k, "BIG.DAT") for k in big_prompts]
    # Nothing of the large file on any disk, the small ones whole.
    check_floppies(drive.disks(), small, tmp_path / "check")
    assert len(drive.disks()) == 1 + len(big_prompts)
