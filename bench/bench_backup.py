"""pavlen10 backing up a full 1.44M floppy's worth of files onto an empty
1.44M image, against `mcopy` copying the same files onto the same empty
image."""

import os
import random
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from benchlib import dos_env, program, report

FILES = 40
CLUSTER = 512
FREE_144 = 2847 * CLUSTER  # data area of an empty 1.44M floppy


def make_files(folder):
    """FILES files that together fill the floppy to its last cluster."""
    rng = random.Random(7)
    clusters = [rng.randrange(10, 140) for _ in range(FILES)]
    scale = (FREE_144 // CLUSTER) / sum(clusters)
    clusters = [max(1, int(c * scale)) for c in clusters]
    clusters[-1] += FREE_144 // CLUSTER - sum(clusters)
    for i, count in enumerate(clusters):
        size = count * CLUSTER - rng.randrange(0, CLUSTER)
        (folder / ("FILE%04d.DAT" % i)).write_bytes(rng.randbytes(size))


def free_bytes(image, env):
    r = subprocess.run(["mdir", "-i", str(image), "::"], env=env,
                       stdout=subprocess.PIPE, check=True)
    line = [x for x in r.stdout.decode().splitlines() if "bytes free" in x]
    return int(line[0].split("bytes")[0].replace(" ", ""))


def best_of(runs, fresh, done, cmd, **kwargs):
    """Best time of `runs` runs, each onto a fresh floppy; done() checks
    after each run that the floppy was filled."""
    best = None
    for _ in range(runs):
        fresh()
        start = time.perf_counter()
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, **kwargs)
        elapsed = time.perf_counter() - start
        assert r.returncode == 0, (cmd, r.returncode)
        done()
        best = elapsed if best is None else min(best, elapsed)
    return best


def main():
    root = Path(tempfile.mkdtemp(prefix="bench-backup-"))
    try:
        source = root / "c"
        source.mkdir()
        make_files(source)
        empty = root / "empty.img"
        subprocess.run(["mkfs.fat", "-C", str(empty), "1440"], check=True,
                       stdout=subprocess.DEVNULL)
        floppy = root / "a.img"

        mtools = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}

        def fresh():
            shutil.copyfile(empty, floppy)

        def done():
            assert free_bytes(floppy, mtools) == 0

        # Without a terminal (a new session) the console falls back to
        # standard output; every file fits, so no key is ever asked for.
        ours = best_of(5, fresh, done,
                       [program("pavlen10"), "C:\\", "A:\\"], cwd=source,
                       env=dos_env({"C": source, "A": floppy}),
                       start_new_session=True)
        names = sorted(str(p) for p in source.iterdir())
        theirs = best_of(5, fresh, done,
                         ["mcopy", "-m", "-i", str(floppy), *names, "::"],
                         env=mtools)
        report("pavlen10 vs mcopy, %d files onto a full 1.44M floppy" % FILES,
               ours, theirs, 2.0)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
