"""Timing one of our programs against the Linux tool that does the same job,
in the same run, as a ratio."""

import os
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BIN = Path(os.environ.get("DOS_BIN", ROOT / "build" / "bin"))


def program(name):
    return str(BIN / name)


def timed(cmd, cwd=None, env=None, stdout=subprocess.DEVNULL, shell=False,
          repeat=3):
    """Best wall-clock time of `repeat` runs, in seconds."""
    best = None
    for _ in range(repeat):
        start = time.perf_counter()
        subprocess.run(cmd, cwd=cwd, env=env, stdout=stdout,
                       stderr=subprocess.DEVNULL, shell=shell, check=False)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best


def report(label, ours, theirs, limit=None):
    """Prints one line: both times and their ratio (ours / theirs)."""
    ratio = ours / theirs if theirs > 0 else float("inf")
    verdict = ""
    if limit is not None:
        verdict = "  within %.2fx" % limit if ratio <= limit else \
            "  OVER %.2fx" % limit
    print("%-50s ours %8.3fs  theirs %8.3fs  ratio %5.2f%s" %
          (label, ours, theirs, ratio, verdict), flush=True)
    return ratio


def dos_env(drives):
    env = dict(os.environ)
    env["DOSDRIVES"] = ";".join(f"{k}={v}" for k, v in drives.items())
    return env
