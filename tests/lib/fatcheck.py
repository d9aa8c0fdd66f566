"""Checking FAT images after a program ran on them: fsck.fat's findings
sorted into what a kill may leave (lost clusters, clusters past a file's
size, unequal table copies) and damage; table copies made unequal on
purpose."""

import os
import re
import subprocess

MTOOLS_ENV = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}

# fsck.fat -n's findings come in blocks: a line at the margin, then its
# indented lines.  These blocks are what an interrupted write may leave.
HARMLESS_BLOCKS = [
    [r"FATs differ but appear to be intact\.", r"Using first FAT\."],
    [r"FATs differ - using first FAT\."],
    [r"Reclaimed \d+ unused clusters? \(\d+ bytes\)\."],
    # FAT32's stored free count, behind after a kill as lost clusters are.
    [r"Free cluster summary (wrong|uninitialized).*"],
    [r"Free cluster summary (wrong|uninitialized).*", r"Auto-correcting\."],
    # A chain longer than the size: clusters the size does not reach yet.
    [r"/.*", r"File size is (\d+) bytes, cluster chain length is > \d+ "
             r"bytes\.", r"Truncating file to \1 bytes\."],
]
ROUTINE = [
    r"fsck\.fat \d.*",
    r"Checking we can access the last sector.*",
    r"Leaving filesystem unchanged\.",
    r".*: \d+ files, \d+/\d+ clusters",
]


def fsck(image):
    """(exit code, lines) of fsck.fat -n on the image."""
    r = subprocess.run(["fsck.fat", "-n", str(image)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    return r.returncode, r.stdout.decode("latin-1").splitlines()


def _harmless(block):
    for patterns in HARMLESS_BLOCKS:
        if len(patterns) != len(block):
            continue
        text = "\n".join(line.strip() for line in block)
        if re.fullmatch("\n".join(patterns), text):
            return True
    return False


def damage(image):
    """fsck.fat's findings that are more than a kill may leave (cross-links,
    sizes beyond a chain, damaged directories, ...): [] when the image is
    clean or has only lost clusters and unequal table copies."""
    _, lines = fsck(image)
    blocks = []
    for line in lines:
        if not line.strip() or any(re.fullmatch(p, line) for p in ROUTINE):
            continue
        if line[0].isspace() and blocks:
            blocks[-1].append(line)
        else:
            blocks.append([line])
    return [line for block in blocks if not _harmless(block)
            for line in block]


def clean(image):
    return fsck(image)[0] == 0


def names(image):
    """Every path on the image (upper case, '/'-separated, no leading
    '::'), as mtools lists them."""
    r = subprocess.run(["mdir", "-/", "-b", "-i", str(image), "::"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       env=MTOOLS_ENV)
    return {line.strip().lstrip(":").strip("/").upper()
            for line in r.stdout.decode("latin-1").splitlines()
            if line.strip()}


def read(image, name):
    r = subprocess.run(["mcopy", "-n", "-i", str(image), "::" + name, "-"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       env=MTOOLS_ENV)
    return r.stdout if r.returncode == 0 else None


def boot(image):
    """(first table offset, bytes of one table, table count, bytes of the
    table in use) of a FAT12/FAT16 image."""
    with open(image, "rb") as f:
        b = f.read(512)
    le = lambda at: int.from_bytes(b[at:at + 2], "little")
    bps, per_cluster, reserved, count = le(11), b[13], le(14), b[16]
    total = le(19) or int.from_bytes(b[32:36], "little")
    per_fat = le(22)
    data = reserved + count * per_fat + le(17) * 32 // bps
    clusters = (total - data) // per_cluster
    used = (clusters + 2) * 3 // 2 if clusters < 4085 else (clusters + 2) * 2
    return reserved * bps, per_fat * bps, count, used


def make_copies_differ(image):
    """Makes the second table copy differ from the first, as a write
    killed between the two copies leaves it: the last clusters (free on
    these tests' disks) are marked used in the second copy only."""
    offset, size, count, used = boot(image)
    assert count >= 2
    at = offset + size + used - 4
    with open(image, "r+b") as f:
        f.seek(at)
        f.write(b"\xff\xff")
