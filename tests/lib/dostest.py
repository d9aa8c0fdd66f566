"""Running the built programs on real temporary drives."""

import os
import re
import subprocess
import time
from pathlib import Path

BIN = Path(os.environ.get("DOS_BIN", Path(__file__).resolve().parents[2] / "build" / "bin"))


def program(name):
    """Path of a built program (lower-case program file name)."""
    return str(BIN / name)


def drives_value(drives):
    """DOSDRIVES text for a {'C': path, 'A': path} mapping."""
    return ";".join(f"{letter}={path}" for letter, path in drives.items())


def run(name, *args, drives=None, cwd=None, input=b"", env=None, timeout=120):
    """Runs a standard-output program; returns the CompletedProcess with
    stdout and stderr as bytes."""
    full_env = dict(os.environ)
    full_env.pop("DOSDRIVES", None)
    if drives is not None:
        full_env["DOSDRIVES"] = drives_value(drives)
    if env:
        full_env.update(env)
    return subprocess.run([program(name), *args], cwd=cwd, input=input,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          env=full_env, timeout=timeout)


FLOPPY_FORMATS = {  # kilobytes for mkfs.fat -C
    "360K": 360, "720K": 720, "1.2M": 1200, "1.44M": 1440, "2.88M": 2880,
}


def make_floppy(path, fmt="1.44M", label=None):
    """Makes an empty FAT12 floppy image of a standard format."""
    path = Path(path)
    if path.exists():
        path.unlink()
    cmd = ["mkfs.fat", "-C", str(path), str(FLOPPY_FORMATS[fmt])]
    if label:
        cmd[1:1] = ["-n", label]
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return path


def fsck_ok(path):
    """True when fsck.fat -n finds nothing wrong with the image."""
    r = subprocess.run(["fsck.fat", "-n", str(path)], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT)
    return r.returncode == 0


def mdir(path):
    """The 8.3 names in the root of an image, as mtools sees them."""
    r = subprocess.run(["mdir", "-b", "-i", str(path), "::"],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
    return [line.rsplit("/", 1)[-1] for line in r.stdout.decode().split()]


def mread(path, name):
    """Contents of a file on an image, read by mcopy."""
    r = subprocess.run(["mcopy", "-n", "-i", str(path), "::" + name, "-"],
                       stdout=subprocess.PIPE, check=True,
                       env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
    return r.stdout


def need_room(folder, size):
    """Skips the test, saying why, when the file system of folder (a
    temporary folder under TMPDIR) has less than size bytes free."""
    import shutil
    import pytest
    free = shutil.disk_usage(folder).free
    if free < size:
        pytest.skip(f"needs {size} bytes free in {folder}, which has {free}"
                    " (set TMPDIR to a roomier place)")


def need_sparse_room(folder, size):
    """As need_room, for files of size bytes written as holes: only where
    the file system cannot keep holes must it have the room."""
    probe = Path(folder) / ".sparse_probe"
    with open(probe, "wb") as f:
        f.truncate(1 << 20)
    sparse = os.stat(probe).st_blocks == 0
    probe.unlink()
    if not sparse:
        need_room(folder, size)


_RUN_TIME_ERROR = re.compile(
    rb"Runtime error (\d{3}) at [0-9A-F]{4}:[0-9A-F]{4}\.(?:\r\n)?")


def run_time_error(text):
    """The code of the run-time error report that `text` is, whole (bytes or
    str, with or without its CR LF); None when it is anything else."""
    if isinstance(text, str):
        text = text.encode("latin-1")
    m = _RUN_TIME_ERROR.fullmatch(text)
    return int(m.group(1)) if m else None


def processor_seconds(pid, during=1.0):
    """Processor time (user and system) the process uses while `during`
    seconds of wall time pass: a waiting program should use next to none."""
    stat = Path(f"/proc/{pid}/stat")

    def ticks():
        return sum(int(v) for v in
                   stat.read_text().rsplit(")", 1)[1].split()[11:13])

    before = ticks()
    time.sleep(during)
    return (ticks() - before) / os.sysconf("SC_CLK_TCK")


def sanitized(name):
    """Whether the built program carries AddressSanitizer, whose shadow
    memory makes its resident size no measure of the program's own."""
    r = subprocess.run(["ldd", program(name)], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL)
    return b"libasan" in r.stdout
