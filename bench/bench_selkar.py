"""selkar10 silencing a 1 GiB program file, against `cat` copying the same
file; both write their copy to the same disk.  Also the peak resident size
of selkar10, which must stay under 8 MB whatever the file size."""

import os
import shutil
import tempfile
from pathlib import Path

from benchlib import (dos_env, fill_file, program, report, report_peak,
                      run_measured)

SIZE = int(os.environ.get("BENCH_BYTES", str(1 << 30)))


def make_input(path):
    chunk = bytearray(os.urandom(1 << 24))
    # Plenty of speaker instructions, some split by the 64600-byte blocks.
    for pos in range(0, len(chunk) - 1, 4099):
        chunk[pos:pos + 2] = b"\xe6\x61"
    fill_file(path, chunk, SIZE)


def main():
    root = Path(tempfile.mkdtemp(prefix="bench-selkar-"))
    try:
        make_input(root / "big.exe")
        env = dos_env({"C": root})
        ours = theirs = None
        peak = 0
        for _ in range(3):
            t, _, rss = run_measured(
                [program("selkar10"), "big.exe", "quiet.exe"],
                                  cwd=root, env=env)
            ours = t if ours is None else min(ours, t)
            peak = max(peak, rss or 0)
            with open(root / "copy.exe", "wb") as out:
                t, _, _ = run_measured(["cat", "big.exe"], cwd=root,
                                       stdout=out)
            theirs = t if theirs is None else min(theirs, t)
            os.unlink(root / "QUIET.EXE")
            os.unlink(root / "copy.exe")
        report(f"selkar10 vs cat, {SIZE >> 20} MiB", ours, theirs, 2.0)
        report_peak("selkar10", peak)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
