"""Running one command and measuring its wall-clock time and its own peak
resident size.

The peak comes from GNU time, which starts the command from a small
process: a child started straight from Python would inherit the Python
process's resident pages in its count (the peak carries over exec)."""

import os
import subprocess
import tempfile
import time

GNU_TIME = "/usr/bin/time"


def run_measured(cmd, cwd=None, env=None, stdout=subprocess.DEVNULL):
    """Returns (seconds, peak resident bytes) of one run; the peak is None
    without GNU time."""
    with tempfile.NamedTemporaryFile("r") as report:
        wrapped = cmd
        if os.path.exists(GNU_TIME):
            wrapped = [GNU_TIME, "-f", "%M", "-o", report.name, *cmd]
        start = time.perf_counter()
        subprocess.run(wrapped, cwd=cwd, env=env, stdout=stdout,
                       stderr=subprocess.DEVNULL, check=False)
        elapsed = time.perf_counter() - start
        text = report.read().split()
    return elapsed, int(text[-1]) * 1024 if text else None
