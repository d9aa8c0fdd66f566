"""Programs that only read a FAT disk leave it as it was, byte for byte,
even when its two table copies differ (as a kill between the two table
writes leaves them), and read a write-protected copy of it as well."""

import os
import shutil
import subprocess

import pytest

from dostest import run
from fatcheck import MTOOLS_ENV, boot, clean, make_copies_differ
from loopdev import loop_device

TEXT = b"".join(b"line %d of the text\r\n" % i for i in range(300))
# A program with speaker-port outputs (OUT 61h,AL) for the copier.
PROG = b"\xb0\x03\xe6\x61" * 500 + b"\xcd\x20"

READERS = {
    "wendro10": ["A:\\"],
    "brunda10": ["60", "A:\\SUB\\TEXT.TXT"],
    "lusket10": ["3", "A:\\SUB\\TEXT.TXT", "C:\\OUT.TXT"],
    "selkar10": ["A:\\PROG.COM", "C:\\OUT.COM"],
    "holmir10": ["A:\\", "*.*", "y"],
    "torsel10": ["a", "*", "*", "0", "2147483647", "18001010000",
                 "29912312359", "ahsdvr"],
}


@pytest.fixture(scope="module")
def unequal_image(tmp_path_factory):
    """A FAT16 disk with a few files whose second table copy differs."""
    folder = tmp_path_factory.mktemp("disk")
    image = folder / "a.img"
    subprocess.run(["mkfs.fat", "-F", "16", "-s", "1", "-C", str(image),
                    "8192"],
                   check=True, stdout=subprocess.DEVNULL)
    (folder / "text").write_bytes(TEXT)
    (folder / "prog").write_bytes(PROG)
    for cmd in (["mmd", "-i", str(image), "::SUB"],
                ["mcopy", "-i", str(image), str(folder / "text"),
                 "::SUB/TEXT.TXT"],
                ["mcopy", "-i", str(image), str(folder / "prog"),
                 "::PROG.COM"]):
        subprocess.run(cmd, check=True, env=MTOOLS_ENV)
    make_copies_differ(image)
    return image


def run_reader(name, image, tmp_path):
    c = tmp_path / "c"
    c.mkdir(parents=True, exist_ok=True)
    r = run(name, *READERS[name], drives={"A": image, "C": c}, cwd=c,
            env={"TZ": "UTC"})
    outputs = {p.name: p.read_bytes() for p in sorted(c.iterdir())}
    return r.returncode, r.stdout, outputs


@pytest.mark.parametrize("name", sorted(READERS))
def test_a_reader_leaves_the_disk_as_it_was_and_reads_it_protected(
        name, unequal_image, tmp_path):
    image = tmp_path / "a.img"
    shutil.copyfile(unequal_image, image)
    before = image.read_bytes()
    code, out, outputs = run_reader(name, image, tmp_path / "rw")
    assert code == 0, out
    assert image.read_bytes() == before
    if name == "lusket10":
        assert outputs["OUT.TXT"] == TEXT * 3
    if name == "selkar10":
        assert outputs["OUT.COM"] == b"\xb0\x03\x90\x90" * 500 + b"\xcd\x20"
    # The same disk write-protected reads the same.
    protected = tmp_path / "ro.img"
    shutil.copyfile(unequal_image, protected)
    protected.chmod(0o444)
    assert run_reader(name, protected, tmp_path / "ro") == (
        code, out.replace(b"A.IMG", b"RO.IMG"), outputs)
    assert protected.read_bytes() == before


def tables(image):
    offset, size, count, used = boot(image)
    data = image.read_bytes()
    return [data[offset + k * size:offset + k * size + used]
            for k in range(count)]


@pytest.mark.parametrize("name,args", [
    ("dravin10", ["A:\\LIST.LST"]),
    ("frimbo10", ["A:\\SUB\\TEXT.TXT", "line", "LINE"]),
])
def test_the_first_change_makes_the_copies_equal_from_the_first(
        name, args, unequal_image, tmp_path):
    image = tmp_path / "a.img"
    shutil.copyfile(unequal_image, image)
    first = tables(image)[0]
    c = tmp_path / "c"
    c.mkdir()
    assert run(name, *args, drives={"A": image, "C": c}, cwd=c).returncode == 0
    after = tables(image)
    assert after[0] == after[1]
    assert clean(image)
    # From the first copy: the clusters the second alone marked stay free.
    assert after[1][-4:] == first[-4:]


def test_a_read_only_loop_device_with_unequal_copies_reads(unequal_image,
                                                           tmp_path):
    backing = tmp_path / "a.img"
    shutil.copyfile(unequal_image, backing)
    before = backing.read_bytes()
    expected = run_reader("lusket10", unequal_image, tmp_path / "file")
    with loop_device(backing, read_only=True) as device:
        for name in ("wendro10", "lusket10"):
            code, out, outputs = run_reader(name, device, tmp_path / name)
            assert code == 0, out
        assert outputs == expected[2]
    assert backing.read_bytes() == before
