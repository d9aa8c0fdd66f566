"""Driving the floppy backup tools the way a user does: watching the screen
for their prompts, swapping the disk image in the drive, pressing keys; and
reading the floppies back afterwards with mtools."""

import os
import random
import re
import shutil
import subprocess
from pathlib import Path


from conharness import ConsoleRun
from dostest import fsck_ok, make_floppy, mdir, mread

TZ = "UTC"
MTOOLS_ENV = {**os.environ, "MTOOLS_SKIP_CHECK": "1", "TZ": TZ}

TOO_FULL = "change disk--it's too full--and press a key"
DUPLICATE = "change disk--potential file duplication--and press a key"
BAD_FILE = ("Bad file on source and/or destination drive.  "
            "Press a key to continue.")
CHANGE_BACKUP = "Change backup disks and press C to continue or Q to quit"
INSERT_FIRST = "now and press a key to continue"
READY = "and press a key."
# What the tools write for a file no disk can take and for a directory they
# cannot walk (on lines of their own, each followed by a blank line).
TOO_LARGE = " is larger than an empty disk--passed over"
PASSED_DIRECTORY = re.compile(
    r"Directory (.+): (cannot be entered|cannot be read)--passed over")

PROMPTS = {
    TOO_FULL: "full",
    DUPLICATE: "duplicate",
    BAD_FILE: "bad",
    CHANGE_BACKUP: "change",
    INSERT_FIRST: "insert",
    READY: "ready",
}

# Empty 360K floppy: 354 clusters of 1,024 bytes.
FLOPPY_360K_FREE = 362496


def start(program, source, drive_a, args=("C:\\", "A:\\")):
    """Runs a backup tool from C: (a host folder or an image) onto A:."""
    source = Path(source)
    cwd = source if source.is_dir() else source.parent
    return ConsoleRun(program, args=list(args),
                      drives={"C": str(source), "A": str(drive_a)},
                      cwd=str(cwd), env={"TZ": TZ})


# ---------------------------------------------------------------------------
# Floppy drive: an image path whose disk the test swaps


class FloppyDrive:
    """Drive A: a path at which the test puts disk images.  A disk taken
    out is kept, in the order of use."""

    def __init__(self, folder, fmt="360K"):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.path = self.folder / "drive_a.img"
        self.fmt = fmt
        self.taken_out = []

    def take_out(self):
        if self.path.exists():
            kept = self.folder / ("disk%02d.img" % len(self.taken_out))
            os.rename(self.path, kept)
            self.taken_out.append(kept)

    def insert_blank(self):
        self.take_out()
        make_floppy(self.path, self.fmt)

    def insert(self, image):
        """Puts a copy of an image in the drive (the original stays as it
        was, for comparison)."""
        self.take_out()
        shutil.copyfile(image, self.path)

    def disks(self):
        """Every disk that was in the drive, in the order of use."""
        return self.taken_out + ([self.path] if self.path.exists() else [])


# ---------------------------------------------------------------------------
# Watching the screen


def prompt_at_cursor(shot):
    """The kind of prompt that ends right at the cursor of a snapshot, or
    None."""
    column, row = shot.cursor
    line = shot.rows[row - 1][:column - 1]
    for text, kind in PROMPTS.items():
        if line.endswith(text):
            return kind
    return None


class Watcher:
    """Takes the prompts of a run one by one, in the order they came: a
    prompt comes when one ends at the cursor after the cursor was elsewhere,
    so one prompt is never taken twice and the same prompt asked again on
    the next line is a prompt of its own.  `screen` holds the rows as they
    were when the prompt last taken came."""

    def __init__(self, run):
        self.run = run
        self.exit_code = None
        self.screen = None
        self._came = []  # (kind, rows)
        self._taken = 0
        self._away = True
        run.watch(self._see)

    def _see(self, shot):
        kind = prompt_at_cursor(shot)
        if kind is None:
            self._away = True
        elif self._away:
            self._away = False
            self._came.append((kind, shot.rows))

    def next_prompt(self, timeout=60):
        """The kind of the next prompt, or None when the run ended first
        (its exit code is then in exit_code)."""
        run = self.run

        def ready():
            if len(self._came) > self._taken:
                return "prompt"
            return "end" if run.proc.poll() is not None else None

        if run.wait_state(ready, timeout, "a prompt or the end") == "end":
            # Everything the program wrote before it ended is drawn once
            # wait_exit returns; a last prompt may be among it.
            self.exit_code = run.wait_exit()
            if len(self._came) == self._taken:
                return None
            self.exit_code = None
        kind, self.screen = self._came[self._taken]
        self._taken += 1
        return kind

    def answer(self, keys=" "):
        self.run.send(keys)


def lines(run):
    return [row.rstrip() for row in run.screen()]


def unwrapped(shown, width=80):
    """Screen lines with each line that ran past the right edge joined
    again from its rows (a row filled to the edge goes on in the next)."""
    joined, carry = [], ""
    for row in shown:
        if len(row) == width:
            carry += row
            continue
        joined.append(carry + row)
        carry = ""
    return joined + ([carry] if carry else [])


def passed_directories(shown):
    """(path, why) of every directory line of a transcript, in order."""
    return [m.groups() for line in unwrapped(shown)
            if (m := PASSED_DIRECTORY.fullmatch(line))]


def copy_log(shown):
    """Reads the lines of the copy routine from a transcript, from its first
    "backing up" line on: per file (name, size, prompts, free space left, or
    None after the bad-file prompt, or "too large" for a file passed over).
    Checks the layout on the way: two lines and a blank line per copy, each
    disk prompt on a line of its own between them, the bad-file prompt
    followed by a blank line, a directory passed over on a line of its own
    and a blank line (see passed_directories), nothing after the last
    file."""
    shown = unwrapped(shown)
    i = next((n for n, line in enumerate(shown)
              if line.startswith("backing up ")), len(shown))
    log = []
    while i < len(shown):
        if PASSED_DIRECTORY.fullmatch(shown[i]):
            assert shown[i + 1] == "", shown[i + 1]
            i += 2
            continue
        if not shown[i].startswith("backing up "):
            break
        m = re.fullmatch(r"backing up (\S+) size (\d+) bytes", shown[i])
        assert m, shown[i]
        name, size = m.group(1), int(m.group(2))
        i += 1
        prompts = []
        while shown[i] in (TOO_FULL, DUPLICATE):
            prompts.append(PROMPTS[shown[i]])
            i += 1
        if shown[i] == BAD_FILE:
            left = None
        elif shown[i] == name + TOO_LARGE:
            left = "too large"
        else:
            m = re.fullmatch(r"backed up (\S+) disk left: (\d+) bytes",
                             shown[i])
            assert m and m.group(1) == name, shown[i]
            left = int(m.group(2))
        assert shown[i + 1] == "", shown[i + 1]
        i += 2
        log.append((name, size, prompts, left))
    assert all(line == "" for line in shown[i:]), shown[i:]
    return log


def last_line_with(run, prefix):
    found = [line for line in lines(run) if line.startswith(prefix)]
    return found[-1] if found else None


def current_file(watcher):
    """Name and size of the file whose "backing up" line is the last on
    the screen of the prompt the watcher took last."""
    found = [row.rstrip() for row in watcher.screen
             if row.startswith("backing up ")]
    line = found[-1] if found else None
    m = re.fullmatch(r"backing up (\S+) size (\d+) bytes", line)
    return m.group(1), int(m.group(2))


# ---------------------------------------------------------------------------
# Floppies read back by mtools


def names_in_root(image):
    """Plain files of the root in directory order (mtools)."""
    return [n for n in mdir(image) if n]


def entries(image):
    """Root entries as mtools lists them: name -> (is_dir, size)."""
    r = subprocess.run(["mdir", "-a", "-i", str(image), "::"],
                       stdout=subprocess.PIPE, env=MTOOLS_ENV, check=True)
    found = {}
    for line in r.stdout.decode().splitlines():
        m = re.match(r"^(\S+)\s+(\S*)\s+(<DIR>|\d+)\s+\d{4}-", line)
        if m:
            name = m.group(1) + ("." + m.group(2) if m.group(2) else "")
            found[name] = (m.group(3) == "<DIR>",
                           0 if m.group(3) == "<DIR>" else int(m.group(3)))
    return found


def free_bytes(image):
    r = subprocess.run(["mdir", "-i", str(image), "::"],
                       stdout=subprocess.PIPE, env=MTOOLS_ENV, check=True)
    m = re.search(r"([\d ]+) bytes free", r.stdout.decode())
    return int(m.group(1).replace(" ", ""))


def copied_times(image, folder):
    """DOS times of the root files, as mtimes of copies made by mcopy -m."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    times = {}
    for name in names_in_root(image):
        out = folder / name
        if out.exists():
            out.unlink()
        subprocess.run(["mcopy", "-n", "-m", "-i", str(image), "::" + name,
                        str(out)], env=MTOOLS_ENV, check=True)
        times[name] = int(out.stat().st_mtime)
    return times


def put_on_floppy(image, files):
    """Copies host files into the root of an image, keeping their times."""
    if files:
        subprocess.run(["mcopy", "-m", "-i", str(image), *map(str, files),
                        "::"], env=MTOOLS_ENV, check=True)


# ---------------------------------------------------------------------------
# Source trees on host folders


def set_dos_attributes(path, bits):
    os.setxattr(path, "user.DOSATTRIB", b"0x%02x" % bits)


def dos_time_of(path):
    """The time a file keeps on a floppy: its mtime with the seconds
    rounded down to even."""
    return int(os.stat(path).st_mtime) // 2 * 2


def walk_order(root):
    """(DOS name, host path) of every file under root in the order of a
    depth-first pre-order walk over host names in byte order."""
    found = []
    for name in sorted(os.listdir(root), key=os.fsencode):
        path = Path(root) / name
        if path.is_dir():
            found += walk_order(path)
        else:
            found.append((name.upper(), path))
    return found


def write_file(path, size, rng, when):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(rng.randbytes(size))
    os.utime(path, (when, when))


class SourceTree:
    """A host folder for drive C: with files of known contents and times."""

    def __init__(self, root, seed=1):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.rng = random.Random(seed)
        # 2001-02-03 04:05:07, odd seconds on purpose
        self.clock = 981173107

    def add(self, relative, size, hidden=False, system=False,
            read_only=False):
        path = self.root / relative
        self.clock += 3671
        write_file(path, size, self.rng, self.clock)
        if hidden or system:
            set_dos_attributes(path, 0x20 | (0x02 if hidden else 0) |
                               (0x04 if system else 0))
        if read_only:
            path.chmod(0o444)
        return path

    def mkdir(self, relative):
        (self.root / relative).mkdir(parents=True, exist_ok=True)

    def files(self):
        return walk_order(self.root)


def check_floppies(disks, expected, scratch):
    """Every disk passes fsck.fat; the disks together hold exactly the
    expected files, each once and in the expected order, with the contents
    and the time of its source.  expected: [(DOS name, host path)]."""
    copies = []
    for i, disk in enumerate(disks):
        assert fsck_ok(disk), "fsck.fat finds faults on %s" % disk
        times = copied_times(disk, Path(scratch) / ("times%02d" % i))
        copies += [(disk, name, times[name]) for name in names_in_root(disk)]
    assert [name for _, name, _ in copies] == [name for name, _ in expected]
    for (disk, name, when), (_, source) in zip(copies, expected):
        assert mread(disk, name) == source.read_bytes(), name
        assert when == dos_time_of(source), name
