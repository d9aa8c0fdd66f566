"""Loop devices over image files for the tests that need a block device:
attached read-write (or read-only on request) and checked for it, since a
device the kernel gives read-only (a read-only backing file system, a
udev rule) would make every write test fail for the wrong reason."""

import contextlib
import os
import shutil
import subprocess

import pytest


def _run(*cmd):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True)


def _read_only(device):
    r = _run("blockdev", "--getro", device)
    return r.returncode != 0 or r.stdout.strip() != "0"


@contextlib.contextmanager
def loop_device(backing, read_only=False, attempts=3):
    """Attaches a loop device over the file `backing`; yields its path and
    detaches it afterwards.  Skips the test, saying why, when there is no
    root, no losetup, no free device, or only devices that come up with the
    wrong read-only flag."""
    if os.geteuid() != 0 or shutil.which("losetup") is None:
        pytest.skip("a loop device needs root and losetup")
    wrong = []
    for _ in range(attempts):
        args = ["losetup", "-f", "--show"] + (["-r"] if read_only else [])
        r = _run(*args, str(backing))
        if r.returncode != 0:
            for dev in wrong:
                _run("losetup", "-d", dev)
            pytest.skip("no loop device: " + r.stderr.strip())
        device = r.stdout.strip()
        if _read_only(device) == read_only:
            break
        # Kept attached while another one is tried, so that losetup -f does
        # not hand out the same device again.
        wrong.append(device)
    else:
        for dev in wrong:
            _run("losetup", "-d", dev)
        pytest.skip("every loop device came up %s (blockdev --getro)"
                    % ("read-write" if read_only else "read-only"))
    for dev in wrong:
        _run("losetup", "-d", dev)
    try:
        yield device
    finally:
        _run("losetup", "-d", device)
