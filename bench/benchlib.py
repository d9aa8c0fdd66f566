"""Timing one of our programs against the Linux tool that does the same job,
in the same run, as a ratio."""

import os
import subprocess
import tempfile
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


GNU_TIME = "/usr/bin/time"


def run_measured(cmd, cwd=None, env=None, stdout=subprocess.DEVNULL):
    """Runs cmd once without a terminal (its own session, no standard
    input); returns (seconds, exit code, peak resident bytes).  The peak
    comes from GNU time, which starts the command from a small process: a
    child started straight from Python would count the Python process's
    pages too (the peak carries over exec).  None without GNU time."""
    with tempfile.NamedTemporaryFile("r") as peak_file:
        wrapped = cmd
        if os.path.exists(GNU_TIME):
            wrapped = [GNU_TIME, "-f", "%M", "-o", peak_file.name, *cmd]
        start = time.perf_counter()
        code = subprocess.run(wrapped, cwd=cwd, env=env,
                              stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=subprocess.DEVNULL,
                              start_new_session=True).returncode
        elapsed = time.perf_counter() - start
        text = peak_file.read().split()
    peak = int(text[-1]) * 1024 if text and text[-1].isdigit() else None
    return elapsed, code, peak


def report_peak(name, peak, limit=8e6):
    """Prints the peak resident size of one of our programs."""
    if peak:
        print("%s peak resident size %.1f MB (limit %d MB)%s" %
              (name, peak / 1e6, limit / 1e6, "" if peak < limit else
               "  OVER"), flush=True)
    else:
        print("%s peak resident size not measured (no GNU time)" % name)


def fill_file(path, chunk, size):
    """Writes `size` bytes to path, `chunk` over and over."""
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(chunk[:left])
            left -= len(chunk)
