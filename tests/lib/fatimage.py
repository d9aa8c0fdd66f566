"""Small FAT12 floppy images for the disk tester: made by mkfs.fat, filled
by mcopy, and damaged on purpose by editing their FAT bytes."""

import os
import subprocess
from pathlib import Path

from dostest import make_floppy

MTOOLS_ENV = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}


def mcopy(image, host_file, name):
    subprocess.run(["mcopy", "-i", str(image), str(host_file), "::" + name],
                   check=True, env=MTOOLS_ENV)


def mmd(image, name):
    subprocess.run(["mmd", "-i", str(image), "::" + name], check=True,
                   env=MTOOLS_ENV)


class Fat12:
    """The boot sector's layout and the FAT of a FAT12 image in memory."""

    def __init__(self, path):
        self.path = Path(path)
        self.data = bytearray(self.path.read_bytes())
        d = self.data
        self.bytes_per_sector = int.from_bytes(d[11:13], "little")
        self.sectors_per_cluster = d[13]
        self.reserved = int.from_bytes(d[14:16], "little")
        self.fats = d[16]
        self.root_entries = int.from_bytes(d[17:19], "little")
        total = int.from_bytes(d[19:21], "little")
        self.fat_sectors = int.from_bytes(d[22:24], "little")
        self.fat_offset = self.reserved * self.bytes_per_sector
        self.root_offset = (self.reserved + self.fats * self.fat_sectors) * \
            self.bytes_per_sector
        root_sectors = self.root_entries * 32 // self.bytes_per_sector
        self.data_sector = self.reserved + self.fats * self.fat_sectors + \
            root_sectors
        self.clusters = (total - self.data_sector) // self.sectors_per_cluster

    def get(self, n):
        off = self.fat_offset + n + n // 2
        word = int.from_bytes(self.data[off:off + 2], "little")
        return word >> 4 if n & 1 else word & 0xFFF

    def set(self, n, value):
        """Sets FAT entry n in every copy of the FAT."""
        for copy in range(self.fats):
            off = self.fat_offset + copy * self.fat_sectors * \
                self.bytes_per_sector + n + n // 2
            word = int.from_bytes(self.data[off:off + 2], "little")
            if n & 1:
                word = (word & 0x000F) | (value << 4)
            else:
                word = (word & 0xF000) | value
            self.data[off:off + 2] = word.to_bytes(2, "little")

    def chain(self, first):
        clusters = [first]
        while self.get(clusters[-1]) < 0xFF8:
            clusters.append(self.get(clusters[-1]))
        return clusters

    def first_cluster(self, name):
        """First cluster of a root entry."""
        off = self.entry_offset(name) + 26
        return int.from_bytes(self.data[off:off + 2], "little")

    def entry_offset(self, name):
        """Offset of a root entry's 32 bytes."""
        base, _, ext = name.partition(".")
        target = base.ljust(8).encode() + ext.ljust(3).encode()
        for i in range(self.root_entries):
            off = self.root_offset + 32 * i
            if self.data[off:off + 11] == target:
                return off
        raise KeyError(name)

    def set_date_word(self, name, date_word):
        off = self.entry_offset(name) + 24
        self.data[off:off + 2] = date_word.to_bytes(2, "little")

    def save(self):
        self.path.write_bytes(self.data)


def damage_chain(image, name, how):
    """Breaks the cluster chain of a root entry after its second cluster:
    the chain then runs into a free, bad or out-of-range cluster, or back
    to its start."""
    fat = Fat12(image)
    chain = fat.chain(fat.first_cluster(name))
    assert len(chain) >= 3, chain
    value = {"free": 0, "bad": 0xFF7, "out of range": fat.clusters + 2,
             "loop": chain[0]}[how]
    fat.set(chain[1], value)
    fat.save()


def floppy_with(path, files, label="TESTDISK"):
    """A 1.44M image holding {name: bytes} in its root (and folders given
    as names ending in "\\")."""
    image = make_floppy(path, "1.44M", label=label)
    src = Path(str(path) + ".src")
    for name, content in files.items():
        if name.endswith("\\"):
            mmd(image, name[:-1].replace("\\", "/"))
            continue
        src.write_bytes(content)
        mcopy(image, src, name.replace("\\", "/"))
    src.unlink(missing_ok=True)
    return image


# FAT32 cards: a 300 MB image of 512-byte clusters (600,000 of them) and a
# sparse 32 GB card as mkfs.fat formats it (16 KiB clusters, an 8 MB table).
CARDS = {
    "300M_512": ("300M", ["-F", "32", "-s", "1"]),
    "32G": ("32G", ["-F", "32"]),
}


def make_card(path, kind, label="CARD32"):
    """An empty FAT32 card image of a kind of CARDS, as a sparse file."""
    size, options = CARDS[kind]
    path = Path(path)
    path.unlink(missing_ok=True)
    subprocess.run(["truncate", "-s", size, str(path)], check=True)
    subprocess.run(["mkfs.fat", *options, "-n", label, str(path)], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return path


def fill_image(image, files, scratch):
    """Puts {dos path: bytes} onto an image ("DIR/NAME.EXT"; folders are
    made as needed), keeping one modification time for all."""
    made = set()
    scratch = Path(scratch)
    for name, content in files.items():
        parts = name.split("/")
        for i in range(1, len(parts)):
            folder = "/".join(parts[:i])
            if folder not in made:
                mmd(image, folder)
                made.add(folder)
        scratch.write_bytes(content)
        os.utime(scratch, (946782246, 946782246))  # 2000-01-02 03:04:06 UTC
        subprocess.run(["mcopy", "-m", "-i", str(image), str(scratch),
                        "::" + name], check=True, env=MTOOLS_ENV)
    scratch.unlink(missing_ok=True)


def copy_sparse(source, target):
    subprocess.run(["cp", "--sparse=always", str(source), str(target)],
                   check=True)
    return Path(target)
