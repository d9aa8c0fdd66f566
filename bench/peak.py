"""Running one command and measuring its wall-clock time and its own peak
resident size (from wait4, so other children do not count)."""

import os
import subprocess
import time


def run_measured(cmd, cwd=None, env=None, stdout=subprocess.DEVNULL):
    """Returns (seconds, peak resident bytes) of one run."""
    start = time.perf_counter()
    proc = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=stdout,
                            stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    proc.returncode = 0  # already reaped
    return elapsed, usage.ru_maxrss * 1024
