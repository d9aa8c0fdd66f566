"""Partition numbers as Linux gives them: disks laid out by sfdisk (MBR
with 05, 0F and 85 extended chains, GPT, hybrid MBR), some then damaged
by hand, their FAT12, FAT16 and FAT32 partitions formatted by mkfs.fat
--offset.  For every
number `partx` lists, LUSKET10 writes a file through `D=disk#N`; mtools
must find it at the offset partx gives for N, fsck.fat must find the
partition clean and no byte outside it may change.  Numbers of other
types, damaged entries and numbers partx does not list are error 157 with
the disk unchanged."""

import subprocess
import zlib
from dataclasses import dataclass, field

import pytest

from dostest import run

SECTOR = 512
DISK_MIB = 24
ESP = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
BASIC = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"
LINUX = "0FC63DAF-8483-4772-8E79-3D69D8477DE4"


def sh(*cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kw)


# Changes made to a disk after sfdisk: byte patches of the tables.

def le(data, at, n):
    return int.from_bytes(data[at:at + n], "little")


def put(data, at, value, n):
    data[at:at + n] = value.to_bytes(n, "little")


def set_entry(data, table, slot, type_=None, start=None, size=None):
    """Changes entry `slot` of the MBR or EBR in sector `table`."""
    at = table * SECTOR + 446 + 16 * slot
    if type_ is not None:
        data[at + 4] = type_
    if start is not None:
        put(data, at + 8, start, 4)
    if size is not None:
        put(data, at + 12, size, 4)


def reseal_gpt_header(data, lba):
    """Recomputes the CRCs of the GPT header in sector `lba` (zlib's CRC32,
    independent of ours)."""
    h = lba * SECTOR
    array = le(data, h + 72, 8) * SECTOR
    count, size = le(data, h + 80, 4), le(data, h + 84, 4)
    put(data, h + 88, zlib.crc32(bytes(data[array:array + count * size])), 4)
    put(data, h + 16, 0, 4)
    put(data, h + 16, zlib.crc32(bytes(data[h:h + le(data, h + 12, 4)])), 4)


def link_85_in_05_chain(data):
    # The first logical drive's table links on with an 85 entry.
    first_ebr = le(data, 446 + 16 * 2 + 8, 4)
    set_entry(data, first_ebr, 1, type_=0x85)


def overlapping_primaries(data):
    set_entry(data, 0, 1, start=5000)  # partition 2 now overlaps 1


def hybrid(data):
    # Beside the EE entry, an MBR entry 2 pointing at GPT partition 4: by
    # the MBR, #2 would be that one; by the GPT (as Linux reads a hybrid
    # disk) #2 is the basic-data partition at 6144.
    set_entry(data, 0, 1, type_=0x06, start=18432, size=8192)


def damaged_primary_gpt_header(data):
    data[SECTOR + 20] ^= 0xFF  # a byte under the header CRC


def damaged_primary_gpt_entries(data):
    data[2 * SECTOR + 32] ^= 0x01  # partition 1's first sector


def both_gpt_headers_damaged(data):
    data[SECTOR + 20] ^= 0xFF
    data[len(data) - SECTOR + 20] ^= 0xFF


def gpt_overlapping_entries(data):
    # Entry 4 made to start inside entry 2, both headers sealed again: a
    # table that is sound as a table, with two partitions that overlap.
    for header in (1, len(data) // SECTOR - 1):
        array = le(data, header * SECTOR + 72, 8) * SECTOR
        put(data, array + 3 * 128 + 32, 10000, 8)
        reseal_gpt_header(data, header)


@dataclass
class Layout:
    name: str
    script: str            # for sfdisk
    fat: dict              # number: FAT bits (mkfs.fat -F)
    listed: list           # the numbers partx lists
    refused: set = field(default_factory=set)  # FAT numbers that give 157
    first: int = None      # the drive without a number; None: 157
    damage: object = None  # a function of the disk's bytes
    truncate_mib: float = None  # cut the disk (a short dd copy)
    # partx reads the disk before the damage (it gives up on a cut GPT,
    # whose usable area runs past the end; we keep what is whole).
    partx_before_damage: bool = False
    disk_mib: int = DISK_MIB


MBR_05 = ("label: dos\n"
          "start=2048, size=4096, type=1\n"
          "start=6144, size=8192, type=6\n"
          "start=16384, type=5\n"
          "start=18432, size=8192, type=e\n"
          "start=28672, size=8192, type=16\n")
GPT = ("label: gpt\n"
       f"start=2048, size=4096, type={ESP}\n"
       f"start=6144, size=8192, type={BASIC}\n"
       f"start=14336, size=4096, type={LINUX}\n"
       f"start=18432, size=8192, type={BASIC}\n")
GPT_FAT = {1: 12, 2: 16, 4: 16}

LAYOUTS = [
    Layout("mbr, 05 chain", MBR_05, {1: 12, 2: 16, 5: 16, 6: 16},
           [1, 2, 3, 5, 6], first=1),
    Layout("mbr, 0F chain, FAT32 type bytes",
           "label: dos\n"
           "start=2048, size=8192, type=83\n"
           "start=10240, type=f\n"
           "start=12288, size=8192, type=1b\n"
           "start=22528, size=8192, type=c\n"
           "start=32768, size=8192, type=b\n",
           {5: 16, 6: 16, 7: 16}, [1, 2, 5, 6, 7], first=5),
    Layout("mbr, 85 chain",
           "label: dos\n"
           "start=2048, size=4096, type=83\n"
           "start=6144, type=85\n"
           "start=8192, size=8192, type=6\n"
           "start=18432, size=8192, type=4\n",
           {5: 16, 6: 16}, [1, 2, 5, 6], first=5),
    Layout("mbr, 85 link inside a 05 chain", MBR_05,
           {1: 12, 2: 16, 5: 16, 6: 16}, [1, 2, 3, 5, 6], first=1,
           damage=link_85_in_05_chain),
    Layout("mbr, overlapping primaries", MBR_05,
           {1: 12, 2: 16, 5: 16, 6: 16}, [1, 2, 3, 5, 6], refused={1, 2},
           damage=overlapping_primaries),
    Layout("mbr, truncated inside the last logical drive", MBR_05,
           {1: 12, 2: 16, 5: 16, 6: 16}, [1, 2, 3, 5, 6], refused={6},
           first=1, truncate_mib=16),
    Layout("mbr, FAT32 primary beside a FAT16 logical drive",
           "label: dos\n"
           "start=2048, size=71680, type=c\n"
           "start=73728, type=5\n"
           "start=75776, size=8192, type=6\n",
           {1: 32, 5: 16}, [1, 2, 5], first=1, disk_mib=80),
    Layout("gpt", GPT, GPT_FAT, [1, 2, 3, 4], first=1),
    Layout("gpt, FAT32 basic data beside a FAT16 EFI system partition",
           "label: gpt\n"
           f"start=2048, size=8192, type={ESP}\n"
           f"start=10240, size=71680, type={BASIC}\n",
           {1: 16, 2: 32}, [1, 2], first=1, disk_mib=80),
    Layout("gpt, an unused entry keeps its number",
           "label: gpt\n"
           f"disk.img2 : start=2048, size=8192, type={BASIC}\n"
           f"disk.img5 : start=10240, size=8192, type={ESP}\n",
           {2: 16, 5: 16}, [2, 5], first=2),
    Layout("gpt, hybrid mbr", GPT, GPT_FAT, [1, 2, 3, 4], first=1,
           damage=hybrid),
    Layout("gpt, primary header damaged", GPT, GPT_FAT, [1, 2, 3, 4],
           first=1, damage=damaged_primary_gpt_header),
    Layout("gpt, primary entries damaged", GPT, GPT_FAT, [1, 2, 3, 4],
           first=1, damage=damaged_primary_gpt_entries),
    Layout("gpt, both headers damaged", GPT, GPT_FAT, [], refused={1, 2, 4},
           damage=both_gpt_headers_damaged),
    Layout("gpt, overlapping entries", GPT, GPT_FAT, [1, 2, 3, 4],
           refused={2, 4}, first=1, damage=gpt_overlapping_entries),
    Layout("gpt, truncated inside partition 4", GPT, GPT_FAT, [1, 2, 3, 4],
           refused={4}, first=1, truncate_mib=10,
           partx_before_damage=True),
]


def partx(image):
    """Number: (start, sectors) as partx lists them; {} when it lists none."""
    r = subprocess.run(["partx", "-g", "-o", "NR,START,SECTORS", str(image)],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out = {}
    for line in r.stdout.decode().splitlines():
        nr, start, sectors = (int(v) for v in line.split())
        out[nr] = (start, sectors)
    return out


def build(tmp_path, layout):
    image = tmp_path / "disk.img"
    with open(image, "wb") as f:
        f.truncate(layout.disk_mib * 1024 * 1024)
    sh("sfdisk", "-q", str(image), input=layout.script.encode(),
       cwd=tmp_path)
    listing = partx(image)
    for number, bits in layout.fat.items():
        start, sectors = listing[number]
        sh("mkfs.fat", "-F", str(bits), "-s", "1", "--offset", str(start),
           "-n", f"PART{number}", str(image), str(sectors // 2))
    if layout.damage:
        data = bytearray(image.read_bytes())
        layout.damage(data)
        image.write_bytes(data)
    if layout.truncate_mib:
        with open(image, "r+b") as f:
            f.truncate(int(layout.truncate_mib * 1024 * 1024))
    if not layout.partx_before_damage:
        listing = partx(image)
    return image, listing


def mtools_at(image, offset, *cmd):
    return sh(*cmd[:1], "-i", f"{image}@@{offset}", *cmd[1:],
              env={"MTOOLS_SKIP_CHECK": "1", "PATH": "/usr/bin:/bin"}).stdout


def fsck_clean(tmp_path, image, start, sectors):
    part = tmp_path / "part.img"
    sh("dd", f"if={image}", f"of={part}", f"bs={SECTOR}", f"skip={start}",
       f"count={sectors}", "status=none")
    r = subprocess.run(["fsck.fat", "-n", str(part)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    return r.returncode == 0, r.stdout.decode(errors="replace")


def copy_to(drive, source):
    return run("lusket10", "1", "C:\\DATA.TXT", "D:\\OUT.TXT",
               drives={"C": source, "D": drive})


@pytest.fixture
def source(tmp_path):
    folder = tmp_path / "c"
    folder.mkdir()
    (folder / "data.txt").write_bytes(b"on a partition\r\n" * 200)
    return folder


@pytest.mark.parametrize("layout", LAYOUTS, ids=[l.name for l in LAYOUTS])
def test_every_partition_by_its_linux_number(tmp_path, source, layout):
    image, listing = build(tmp_path, layout)
    assert sorted(listing) == layout.listed
    data = (source / "data.txt").read_bytes()

    for number in sorted(set(listing) | layout.refused):
        usable = number in layout.fat and number not in layout.refused
        before = image.read_bytes()
        result = copy_to(f"{image}#{number}", source)
        if not usable:
            assert result.returncode == 157, (number, result)
            assert image.read_bytes() == before, number
            continue
        assert result.returncode == 0, (number, result)
        start, sectors = listing[number]
        offset = start * SECTOR
        assert mtools_at(image, offset, "mtype", "::OUT.TXT") == data, number
        label = mtools_at(image, offset, "mlabel", "-s", "::").decode()
        assert f"PART{number}" in label, (number, label)
        clean, report = fsck_clean(tmp_path, image, start, sectors)
        assert clean, (number, report)
        # Nothing outside the partition changed: the tables, the gaps and
        # the other partitions.
        after = image.read_bytes()
        assert (after[:offset] == before[:offset] and
                after[offset + sectors * SECTOR:] ==
                before[offset + sectors * SECTOR:]), number

    # Past the last number, and without a number.
    past = max(set(listing) | {4}) + 1
    assert copy_to(f"{image}#{past}", source).returncode == 157
    result = copy_to(str(image), source)
    if layout.first is None:
        assert result.returncode == 157, result
    else:
        assert result.returncode == 0, result
        offset = listing[layout.first][0] * SECTOR
        assert mtools_at(image, offset, "mtype", "::OUT.TXT") == data
