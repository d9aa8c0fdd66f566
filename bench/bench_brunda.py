"""brunda10 counting the pages of a 1 GiB DOS text, against `wc -l`
counting its lines.  Also the peak resident size of brunda10, which must
stay under 8 MB whatever the file size."""

import os
import random
import shutil
import subprocess
import tempfile
from pathlib import Path

from benchlib import (dos_env, fill_file, program, report, report_peak,
                      run_measured)

SIZE = int(os.environ.get("BENCH_BYTES", str(1 << 30)))


def make_text(path):
    rnd = random.Random(1)
    words = [b"the", b"page", b"counter", b"reads", b"every", b"line", b"of",
             b"a", b"text", b"file", b"and", b"counts", b"form", b"feeds"]
    # Lines as a text for printing has them: up to 79 characters, some
    # empty, a form feed now and then.
    lines = []
    for i in range(20000):
        width = rnd.choice([0, 30, 60, 70, 75, 79, 79, 79])
        line = b""
        while True:
            word = rnd.choice(words)
            if len(line) + 1 + len(word) > width:
                break
            line = line + b" " + word if line else word
        lines.append((b"\x0c" if i % 997 == 0 else b"") + line + b"\r\n")
    fill_file(path, b"".join(lines), SIZE)


def main():
    root = Path(tempfile.mkdtemp(prefix="bench-brunda-"))
    try:
        make_text(root / "big.txt")
        env = dos_env({"C": root})
        ours = theirs = None
        peak = 0
        for _ in range(3):
            t, _, rss = run_measured([program("brunda10"), "60", "big.txt"],
                                  cwd=root, env=env)
            ours = t if ours is None else min(ours, t)
            peak = max(peak, rss or 0)
            t, _, _ = run_measured(["wc", "-l", "big.txt"], cwd=root)
            theirs = t if theirs is None else min(theirs, t)
        out = subprocess.run([program("brunda10"), "60", "big.txt"], cwd=root,
                             env=env, stdout=subprocess.PIPE).stdout
        print("  " + out.decode().strip())
        report(f"brunda10 vs wc -l, {SIZE >> 20} MiB", ours, theirs, 2.0)
        report_peak("brunda10", peak)
    finally:
        shutil.rmtree(root)


if __name__ == "__main__":
    main()
