"""VRK10: break and join of a 1 GiB file on a host folder, binary mode,
FS 10000000, against split -b 10000000 plus cat on the same file, in the
same run.  Also the peak resident set of VRK10, which must stay under 8 MB."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from benchlib import (dos_env, program, report, report_peak,
                      run_measured)

SIZE = 1 << 30
FS = 10000000
RATIO_LIMIT = 1.25
REPEAT = 3


def make_target(path):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as out:
        for i in range(SIZE >> 20):
            out.write(chunk[i:] + chunk[:i])


def clean(folder):
    if folder.exists():
        shutil.rmtree(folder)
    folder.mkdir()


def ours(root, env):
    clean(root / "BRK")
    out = root / "OUT.FIL"
    if out.exists():
        out.unlink()
    vrk = program("vrk10")
    t1, c1, r1 = run_measured(
        [vrk, "B", "B", "C:\\BIG.FIL", "C:\\BRK", "VRK", str(FS), "N"], env=env)
    t2, c2, r2 = run_measured(
        [vrk, "J", "B", "C:\\OUT.FIL", "C:\\BRK", "VRK", "1", "N"], env=env)
    if c1 != 0 or c2 != 0:
        sys.exit("vrk10 failed: exit codes %d and %d" % (c1, c2))
    return t1 + t2, max(r1 or 0, r2 or 0)


def theirs(root):
    clean(root / "split")
    t1, c1, _ = run_measured(
        ["split", "-b", str(FS), str(root / "BIG.FIL"),
         str(root / "split" / "x")])
    pieces = sorted(str(p) for p in (root / "split").iterdir())
    start = time.perf_counter()
    with open(root / "cat.out", "wb") as out:
        c2 = subprocess.run(["cat", *pieces], stdout=out).returncode
    t2 = time.perf_counter() - start
    if c1 != 0 or c2 != 0:
        sys.exit("split or cat failed")
    return t1 + t2


def same_content(a, b):
    return subprocess.run(["cmp", "-s", str(a), str(b)]).returncode == 0


def main():
    base = Path(os.environ.get("BENCH_TMP", tempfile.gettempdir()))
    root = Path(tempfile.mkdtemp(prefix="bench_vrk10_", dir=base))
    try:
        make_target(root / "BIG.FIL")
        env = dos_env({"C": root})
        best_ours = best_theirs = None
        peak = 0
        for _ in range(REPEAT):
            t, rss = ours(root, env)
            peak = max(peak, rss)
            best_ours = t if best_ours is None else min(best_ours, t)
            t = theirs(root)
            best_theirs = t if best_theirs is None else min(best_theirs, t)
        if not same_content(root / "OUT.FIL", root / "BIG.FIL"):
            sys.exit("vrk10: the joined file differs from the original")
        report("vrk10 break+join 1 GiB, FS 10000000 / split+cat", best_ours,
               best_theirs, RATIO_LIMIT)
        report_peak("vrk10 break+join", peak)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
