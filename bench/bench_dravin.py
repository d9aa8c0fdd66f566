"""dravin10 writing the list of a 100,000-entry folder, against `ls -fl`
writing a long listing of the same folder (both read every entry's
metadata)."""

import os
import shutil
import subprocess
import tempfile
import time
from pathlib import Path

from benchlib import dos_env, program, report

ENTRIES = int(os.environ.get("BENCH_ENTRIES", "100000"))


def main():
    root = Path(tempfile.mkdtemp(prefix="bench-dravin-"))
    try:
        folder = root / "big"
        folder.mkdir()
        for i in range(ENTRIES):
            # A mix of names that keep their 8.3 form and names that need
            # a short name.
            name = f"F{i:07d}.DAT" if i % 2 else f"file number {i}.data"
            (folder / name).touch()
        env = dos_env({"C": folder})
        ours = theirs = None
        for _ in range(3):
            out = folder / "LIST"
            if out.exists():
                out.unlink()
            start = time.perf_counter()
            subprocess.run([program("dravin10"), "LIST"], cwd=folder, env=env,
                           check=True)
            t = time.perf_counter() - start
            ours = t if ours is None else min(ours, t)
            out.unlink()
            start = time.perf_counter()
            with open(root / "list", "wb") as f:
                subprocess.run(["ls", "-fl"], cwd=folder, stdout=f, check=True)
            t = time.perf_counter() - start
            theirs = t if theirs is None else min(theirs, t)
        report(f"dravin10 vs ls -fl, {ENTRIES} entries", ours, theirs, 2.0)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
