"""Partitioned hard disk images and devices as drives: a disk partitioned by
sfdisk, its partitions formatted by mkfs.fat --offset, the programs writing
to each partition by its number, mtools (partition=N) and fsck.fat judging
the result, and every byte outside the partition unchanged."""

import hashlib
import json
import os
import subprocess
from pathlib import Path

import pytest

from dostest import run
from loopdev import loop_device

# Sectors of 512 bytes: FAT12 and FAT16 primaries, an extended partition
# holding one logical FAT16 drive (number 5), and the fourth slot empty.
LAYOUT = ("label: dos\n"
          "start=2048, size=4096, type=1, bootable\n"
          "start=6144, size=16384, type=6\n"
          "start=22528, type=5\n"
          "start=24576, size=8192, type=4\n")
PARTITIONS = {1: (2048, 4096, 12), 2: (6144, 16384, 16), 5: (24576, 8192, 16)}
SECTOR = 512


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw)


def make_disk(path):
    with open(path, "wb") as f:
        f.truncate(24 * 1024 * 1024)
    sh("sfdisk", "-q", str(path), input=LAYOUT.encode())
    starts = sfdisk_starts(path)
    assert {n: starts[n] for n in PARTITIONS} == \
        {n: p[0] for n, p in PARTITIONS.items()}
    for number, (start, size, bits) in PARTITIONS.items():
        sh("mkfs.fat", "-F", str(bits), "-s", "1", "--offset", str(start),
           "-n", f"PART{number}", str(path), str(size // 2))
    return path


@pytest.fixture
def disk(tmp_path):
    return make_disk(tmp_path / "disk.img")


@pytest.fixture
def source(tmp_path):
    folder = tmp_path / "c"
    folder.mkdir()
    (folder / "data.txt").write_bytes(b"partition data\r\n" * 300)
    return folder


def outside_digest(image, *numbers):
    """A checksum of every byte of the image outside the partitions named
    (the tables, the gaps and the other partitions included)."""
    data = bytearray(Path(image).read_bytes())
    for number in numbers:
        start, size, _ = PARTITIONS[number]
        data[start * SECTOR:(start + size) * SECTOR] = b""
        data[start * SECTOR:start * SECTOR] = b"\0" * (size * SECTOR)
    return hashlib.sha256(data).hexdigest()


def mtools(tmp_path, image, number, *cmd):
    """An mtools command on drive x:, partition `number` of the image.  Where
    it is, sfdisk says; mtools is given the offset (its partition= takes
    only 1 to 4, and the mtools 4.0.32 of the CI machine refuses it with
    "Big disks not supported on this architecture")."""
    start = sfdisk_starts(image)[number]
    rc = tmp_path / "mtoolsrc"
    rc.write_text(f'drive x: file="{image}" offset={start * SECTOR}\n')
    env = {**os.environ, "MTOOLSRC": str(rc), "MTOOLS_SKIP_CHECK": "1"}
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, env=env).stdout


def sfdisk_starts(image):
    """Partition number to start sector, as sfdisk --json lists them."""
    table = json.loads(sh("sfdisk", "--json", str(image)).stdout)
    return {int(p["node"][len(str(image)):]): p["start"]
            for p in table["partitiontable"]["partitions"]}


def fsck_partition(tmp_path, image, number):
    start, size, _ = PARTITIONS[number]
    part = tmp_path / f"part{number}.img"
    sh("dd", f"if={image}", f"of={part}", f"bs={SECTOR}", f"skip={start}",
       f"count={size}", "status=none")
    r = subprocess.run(["fsck.fat", "-n", str(part)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode(errors="replace")


def copy_to(drive_path, source, name="OUT.TXT"):
    return run("lusket10", "2", "C:\\DATA.TXT", f"D:\\{name}",
               drives={"C": source, "D": drive_path})


def check_partition(tmp_path, image, number, source, name="OUT.TXT"):
    listing = mtools(tmp_path, image, number, "mdir", "-b", "x:").decode()
    assert f"X:/{name}" in listing.upper().split(), listing
    data = mtools(tmp_path, image, number, "mtype", f"x:{name}")
    assert data == (source / "data.txt").read_bytes() * 2
    code, report = fsck_partition(tmp_path, image, number)
    assert code == 0, report


@pytest.mark.parametrize("number", [1, 2, 5])
def test_each_partition_is_a_drive_by_its_number(tmp_path, disk, source,
                                                 number):
    before = outside_digest(disk, number)
    result = copy_to(f"{disk}#{number}", source)
    assert result.returncode == 0, result
    check_partition(tmp_path, disk, number, source)
    assert outside_digest(disk, number) == before
    # The label of that partition, through the programs' own listing.
    listed = run("holmir10", "D:\\", "*.*", "n",
                 drives={"C": source, "D": f"{disk}#{number}"})
    assert b"D:\\OUT.TXT" in listed.stdout, listed.stdout


def test_without_a_number_the_first_fat_partition(tmp_path, disk, source):
    before = outside_digest(disk, 1)
    assert copy_to(str(disk), source).returncode == 0
    check_partition(tmp_path, disk, 1, source)
    assert outside_digest(disk, 1) == before


@pytest.mark.parametrize("suffix", ["#3", "#4", "#0", "#6", "#99999999999"])
def test_a_partition_that_is_no_fat_drive_is_157(disk, source, suffix):
    before = Path(disk).read_bytes()
    result = copy_to(f"{disk}{suffix}", source)
    assert result.returncode == 157, result
    assert Path(disk).read_bytes() == before


def test_a_truncated_copy_keeps_the_partitions_copied_whole(tmp_path, disk,
                                                          source):
    os.truncate(disk, 12 * 1024 * 1024)  # cuts the logical drive 5
    before = Path(disk).read_bytes()
    assert copy_to(f"{disk}#5", source).returncode == 157
    assert Path(disk).read_bytes() == before
    for suffix, number in [("", 1), ("#2", 2)]:
        assert copy_to(f"{disk}{suffix}", source).returncode == 0, suffix
        check_partition(tmp_path, disk, number, source)


def test_an_existing_path_with_hash_keeps_its_meaning(tmp_path, source):
    floppy = tmp_path / "floppy.img#2"
    sh("mkfs.fat", "-C", str(floppy), "1440")
    assert copy_to(str(floppy), source).returncode == 0
    names = sh("mdir", "-b", "-i", str(floppy), "::",
               env={**os.environ, "MTOOLS_SKIP_CHECK": "1"}).stdout.decode()
    assert "::/OUT.TXT" in names.split()


def test_a_write_protected_partitioned_disk(disk, source):
    os.chmod(disk, 0o444)
    try:
        before = Path(disk).read_bytes()
        result = copy_to(f"{disk}#2", source)
        assert result.returncode == 150, result
        assert Path(disk).read_bytes() == before
    finally:
        os.chmod(disk, 0o644)


def test_a_loop_device_over_the_disk(tmp_path, disk, source):
    before = outside_digest(disk, *PARTITIONS)
    with loop_device(disk) as loop:
        for number in PARTITIONS:
            result = copy_to(f"{loop}#{number}", source, f"LOOP{number}.TXT")
            assert result.returncode == 0, result
        assert copy_to(f"{loop}#3", source).returncode == 157
    for number in PARTITIONS:
        check_partition(tmp_path, disk, number, source, f"LOOP{number}.TXT")
    assert outside_digest(disk, *PARTITIONS) == before
