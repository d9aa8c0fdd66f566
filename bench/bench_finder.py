"""TORSEL10 and HOLMIR10 walking a tree of 100,000 files, and WENDRO10
reading a tree of large files, each against the Linux tools doing the same
work on the same tree, in one run."""

import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

from benchlib import dos_env, program, report, timed

PASS_ALL = ["c", "*", "*", "0", "2147483647", "18001010000", "29912312359",
            "ahsdvr"]


def make_small_tree(root, files, per_dir=100):
    """files small files, per_dir to a folder, folders two levels deep."""
    root.mkdir(parents=True)
    made = 0
    d = 0
    while made < files:
        folder = root / ("d%03d" % (d // 50)) / ("s%03d" % (d % 50))
        folder.mkdir(parents=True, exist_ok=True)
        for i in range(min(per_dir, files - made)):
            with open(folder / ("f%05d.txt" % i), "wb") as f:
                f.write(b"x" * (i % 97))
        made += per_dir
        d += 1
    return root


def make_large_tree(root, count, size):
    root.mkdir(parents=True)
    block = os.urandom(1 << 20)
    for i in range(count):
        folder = root / ("part%d" % (i % 4))
        folder.mkdir(exist_ok=True)
        with open(folder / ("big%02d.dat" % i), "wb") as f:
            for _ in range(size >> 20):
                f.write(block)
    return root


def walkers(root, label, limit):
    env = dos_env({"C": root})
    find = ["find", str(root), "-printf", "%p %s %T@\n"]
    theirs = timed(find, repeat=5)
    torsel = timed([program("torsel10"), *PASS_ALL], env=env, repeat=5)
    holmir = timed([program("holmir10"), "C:\\", "*.*", "Y"], env=env,
                   repeat=5)
    report("torsel10, criteria passing all, " + label, torsel, theirs, limit)
    report("holmir10, recursing, " + label, holmir, theirs, limit)
    return torsel, holmir


def main():
    base = Path(tempfile.mkdtemp(prefix="bench_finder_"))
    try:
        small = make_small_tree(base / "t10k", 10_000)
        large = make_small_tree(base / "t100k", 100_000)
        # Warm the caches once for every tree.
        for tree in (small, large):
            subprocess.run(["find", str(tree), "-printf", ""], check=True)
        torsel_10k, holmir_10k = walkers(small, "10,000 files", 2.0)
        torsel_100k, holmir_100k = walkers(large, "100,000 files", 2.0)
        # Linear: ten times the files take ten times as long, within 20 %.
        report("torsel10 100,000 vs 10 x 10,000 files", torsel_100k,
               10 * torsel_10k, 1.2)
        report("holmir10 100,000 vs 10 x 10,000 files", holmir_100k,
               10 * holmir_10k, 1.2)
        shutil.rmtree(small)
        shutil.rmtree(large)

        big = make_large_tree(base / "big", 16, 64 << 20)
        subprocess.run("find %s -type f -exec cat {} + > /dev/null" % big,
                       shell=True, check=True)
        cat = timed("find %s -type f -exec cat {} + > /dev/null" % big,
                    shell=True)
        # No terminal: the console falls back to standard output.
        wendro = timed(["setsid", "-w", program("wendro10"), "c:\\"],
                       env=dos_env({"C": big}))
        report("wendro10, 16 files of 64 MiB", wendro, cat, 1.2)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
