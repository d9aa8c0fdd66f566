"""HOLMIR10 on trees it cannot walk whole: folders deeper than a DOS path
reaches, a folder that holds itself and folders that cannot be read are
passed over with one line on standard error; the listing holds the rest, in
its usual form, and the exit code is 1."""

import pytest

from dostest import run
from fatimage import Fat12, damage_chain, floppy_with
from hosttree import UTC, deep_tree, walk, within_dos_depth


def holmir(*args, drives):
    return run("holmir10", *args, drives=drives, env=UTC)


def listed_paths(out):
    """The first lines of the three-line entries, after the echo and the
    empty line, with the totals line apart."""
    lines = out.decode("latin-1").split("\r\n")
    assert lines[-1] == ""
    body, totals = lines[2:-2], lines[-2]
    assert len(body) % 3 == 0
    return body[0::3], totals


def test_deep_folder_first_is_passed_over_and_the_rest_listed(tmp_path):
    too_deep = deep_tree(tmp_path, size=10)
    result = holmir("C:\\", "*.*", "y", drives={"C": tmp_path})
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [
        "holmir10: directory %s: cannot be entered, passed over" % too_deep]
    reachable = [e for e in walk(tmp_path)
                 if not e.is_dir and within_dos_depth(e)]
    assert len(reachable) == 10  # seven levels, the side folder, two after
    paths, totals = listed_paths(result.stdout)
    assert paths == [e.dos_dir + e.name for e in reachable]
    assert totals == "10 matching file(s) with a total size of 100 bytes."


def test_folder_that_holds_itself_ends_at_the_depth_of_a_dos_path(tmp_path):
    """A FAT directory L whose entry L points back at L's own cluster:
    C:\\L\\L\\L... is the same folder at every level, up to 64 characters."""
    image = floppy_with(tmp_path / "loop.img", {
        "L\\": b"", "L\\F.TXT": b"f", "L\\L\\": b"", "Z.TXT": b"zz"})
    fat = Fat12(image)
    own = fat.first_cluster("L")
    at = (fat.data_sector + (own - 2) * fat.sectors_per_cluster) * \
        fat.bytes_per_sector
    cluster = fat.data[at:at + fat.sectors_per_cluster * fat.bytes_per_sector]
    inner = next(i for i in range(0, len(cluster), 32)
                 if cluster[i:i + 11] == b"L          ")
    fat.data[at + inner + 26:at + inner + 28] = own.to_bytes(2, "little")
    fat.save()

    result = holmir("A:\\", "*.*", "y", drives={"A": image})
    assert result.returncode == 1
    # "\L" 32 times fills the 64 characters; the 33rd level is refused.
    assert result.stderr.decode().splitlines() == [
        "holmir10: directory A:%s: cannot be entered, passed over"
        % ("\\L" * 33)]
    paths, totals = listed_paths(result.stdout)
    assert paths == ["A:" + "\\L" * n + "\\F.TXT" for n in range(1, 33)] + [
        "A:\\Z.TXT"]
    assert totals == "33 matching file(s) with a total size of 34 bytes."


def damaged_subdirectory(image):
    damage_chain(image, "MIDDLE", "bad")


def unreadable_root(image):
    """Cut inside the FATs: the boot sector reads, the root does not."""
    fat = Fat12(image)
    with open(image, "r+b") as f:
        f.truncate(fat.fat_offset + fat.bytes_per_sector)


@pytest.mark.parametrize("damage, line, listed, total", [
    (damaged_subdirectory, "A:\\MIDDLE: cannot be entered",
     ["A:\\FIRST.TXT", "A:\\LAST.TXT"], 5),
    (unreadable_root, "A:\\: cannot be read", [], 0),
])
def test_directory_that_cannot_be_read_is_passed_over(tmp_path, damage, line,
                                                      listed, total):
    files = {"FIRST.TXT": b"1", "MIDDLE\\": b"", "MIDDLE\\DEEP\\": b"",
             "MIDDLE\\DEEP\\D.TXT": b"d", "LAST.TXT": b"last"}
    # More entries than two 512-byte clusters hold: a chain of three.
    files.update({"MIDDLE\\F%02d.TXT" % i: b"x" for i in range(40)})
    image = floppy_with(tmp_path / "a.img", files)
    damage(image)
    result = holmir("A:\\", "*.*", "y", drives={"A": image})
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [
        "holmir10: directory %s, passed over" % line]
    paths, totals = listed_paths(result.stdout)
    assert paths == listed
    assert totals == "%d matching file(s) with a total size of %d bytes." % (
        len(listed), total)
