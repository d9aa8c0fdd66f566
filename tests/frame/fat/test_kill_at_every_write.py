"""A program killed at any write of its run leaves the FAT disk with at most
lost clusters and unequal table copies: no cross-link, no damaged
directory, no size beyond a chain, and every name that was there before
still there.  Each run is repeated once per write the program makes to
the image, with strace sending SIGKILL at that write (before it is made)."""

import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from dostest import drives_value, program
from fatcheck import MTOOLS_ENV, damage, names, read

pytestmark = pytest.mark.skipif(shutil.which("strace") is None,
                                reason="needs strace")

# The disks, as mkfs.fat makes them ({} is the image): small, so that the
# floppy backup takes them too; FAT32's smallest (65,525 clusters of 512
# bytes), a sparse file copied sparse.
IMAGES = {
    "FAT12": ["-C", "{}", "1440"],
    "FAT16": ["-F", "16", "-s", "1", "-C", "{}", "2880"],
    "FAT32": ["-F", "32", "-s", "1", "-C", "{}", "34000"],
}
# The system calls that write to an image (the FAT backend's only ones).
WRITES = "pwrite64"

NOTES = b"one two one three one\r\n" * 40


def payload(n, seed):
    return bytes((i * 7 + seed) % 251 for i in range(n))


def prepare_host(c):
    """The host drive C: the programs read from."""
    c.mkdir()
    (c / "IN.DAT").write_bytes(payload(1500, 1))
    (c / "IN.COM").write_bytes(b"\xb0\x03\xe6\x61" * 600 + b"\xcd\x20")
    (c / "BIG.FIL").write_bytes(payload(7000, 2))
    (c / "A1.TXT").write_bytes(payload(700, 3))
    (c / "A2.TXT").write_bytes(payload(2600, 4))


def prepare_image(folder, kind):
    """A disk with files that every run must leave in place: one in the
    root, one in a folder, the file FRIMBO10 edits, a file LUSKET10
    writes over, the folder VRK10 breaks into."""
    image = folder / "fresh.img"
    args = [a.replace("{}", str(image)) for a in IMAGES[kind]]
    subprocess.run(["mkfs.fat", *args], check=True, stdout=subprocess.DEVNULL)
    files = {"KEEP.TXT": payload(900, 5), "SUB/DEEP.TXT": payload(1300, 6),
             "NOTES.TXT": NOTES, "OUT.DAT": payload(3000, 7),
             "MANY/FAR.TXT": NOTES}
    # FAR.TXT's entry in the folder's first sector, the first free one in
    # the second: FRIMBO10's copy and the file in two sectors.
    files.update({"MANY/F%02d" % i: b"x" for i in range(20)})
    for d in ("SUB", "BRK", "MANY"):
        subprocess.run(["mmd", "-i", str(image), "::" + d], check=True,
                       env=MTOOLS_ENV)
    for name, data in files.items():
        host = folder / "put"
        host.write_bytes(data)
        subprocess.run(["mcopy", "-i", str(image), str(host), "::" + name],
                       check=True, env=MTOOLS_ENV)
    return image


# (program, arguments, keys for its waits): every output goes to A:.
RUNS = {
    "pavlen10": ("pavlen10", ["C:\\", "A:\\"], b"c" * 20),
    "lusket10": ("lusket10", ["3", "C:\\IN.DAT", "A:\\OUT.DAT"], b""),
    "selkar10": ("selkar10", ["C:\\IN.COM", "A:\\SUB\\OUT.COM"], b""),
    "vrk10": ("vrk10", ["B", "B", "C:\\BIG.FIL", "A:\\BRK", "VRK", "2000",
                        "N"], b""),
    "frimbo10": ("frimbo10", ["A:\\NOTES.TXT", "one", "111"], b""),
    "frimbo10 two sectors": ("frimbo10", ["A:\\MANY\\FAR.TXT", "one", "111"],
                             b""),
    "dravin10": ("dravin10", ["A:\\LIST.LST"], b""),
}
EDITED = ("NOTES.TXT", "MANY/FAR.TXT")
# PAVLEN10 backs up onto floppy formats only.
FLOPPY_ONLY = {"pavlen10"}


def start(name, image, c, inject=None, trace=None):
    prog, args, keys = RUNS[name]
    env = {k: v for k, v in os.environ.items() if k != "DOSDRIVES"}
    env["DOSDRIVES"] = drives_value({"A": image, "C": c})
    env["TZ"] = "UTC"
    cmd = ["strace", "-f", "-qq", "-o", str(trace or os.devnull),
           "-e", "trace=" + WRITES]
    if inject:
        cmd += ["-e", "inject=%s:signal=SIGKILL:when=%d" % (WRITES, inject)]
    return subprocess.run(cmd + [program(prog), *args], cwd=c, env=env,
                          input=keys, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=60,
                          start_new_session=True)


def count_writes(name, image, c, folder):
    trace = folder / "whole.trace"
    done = start(name, image, c, trace=trace)
    assert done.returncode == 0
    return sum(1 for line in trace.read_text().splitlines()
               if WRITES + "(" in line)


def killed_run(name, fresh, c, folder, n):
    image = folder / ("kill%03d.img" % n)
    subprocess.run(["cp", "--sparse=always", str(fresh), str(image)],
                   check=True)
    done = start(name, image, c, inject=n)
    found = damage(image)
    listed = names(image)
    edited = [read(image, e) for e in EDITED]
    image.unlink()
    return n, done.returncode, found, listed, edited


@pytest.mark.parametrize("kind", sorted(IMAGES))
@pytest.mark.parametrize("name", sorted(RUNS))
def test_a_kill_at_any_write_loses_no_name_and_damages_nothing(
        name, kind, tmp_path):
    if name in FLOPPY_ONLY and kind == "FAT32":
        pytest.skip("a FAT32 disk is no floppy")
    c = tmp_path / "c"
    prepare_host(c)
    fresh = prepare_image(tmp_path, kind)
    before = names(fresh)
    assert {"KEEP.TXT", "SUB/DEEP.TXT", "NOTES.TXT", "BRK"} <= before

    whole = tmp_path / "whole.img"
    shutil.copyfile(fresh, whole)
    writes = count_writes(name, whole, c, tmp_path)
    # The data, then the table and the entry (one write where the entry
    # lies in a floppy's root, right behind the table) at the least.
    assert writes >= 2
    assert damage(whole) == [] and names(whole) >= before
    after = [read(whole, e) for e in EDITED]

    workers = max(1, min(6, (os.cpu_count() or 2) // 2))
    with ThreadPoolExecutor(workers) as pool:
        results = list(pool.map(
            lambda n: killed_run(name, fresh, c, tmp_path, n),
            range(1, writes + 1)))
    print("%s on %s: %d writes, each one killed" % (name, kind, writes))
    for n, code, found, listed, edited in results:
        # strace ends itself with the signal that ended the program.
        assert code in (-9, 137), "write %d: not killed (%d)" % (n, code)
        assert found == [], "killed at write %d: %s" % (n, found)
        assert listed >= before, "killed at write %d: %s gone" % (
            n, sorted(before - listed))
        # An edited file has its old or its new content.
        for e, now, new in zip(EDITED, edited, after):
            assert now in (NOTES, new), "killed at write %d: %s" % (n, e)
