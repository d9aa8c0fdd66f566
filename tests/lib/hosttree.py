"""Host folders as the DOS layer shows them, worked out from the host file
system alone: generated trees of 8.3 names, their DOS attributes, times and
the order in which the layer returns them.  Run the programs with TZ=UTC0
(see UTC below) so that DOS times are UTC."""

import calendar
import os
import random
import stat
import time
from dataclasses import dataclass
from pathlib import Path

UTC = {"TZ": "UTC0"}

DEVICE_NAMES = {"NUL", "CON", "AUX", "PRN", "COM1", "COM2", "COM3", "COM4",
                "LPT1", "LPT2", "LPT3", "CLOCK$"}

FIRST_DOS_SECOND = 315532800           # 1980-01-01 00:00:00 UTC
LAST_DOS_SECOND = 4354819198           # 2107-12-31 23:59:58 UTC


def utc(year, month, day, hour=0, minute=0, second=0):
    """Seconds since the epoch of a UTC date and time."""
    return calendar.timegm((year, month, day, hour, minute, second))


def dos_fields(mtime):
    """(year, month, day, hour, minute, second) of the DOS time of a host
    modification time: UTC, clamped to the DOS range, even seconds."""
    seconds = min(max(int(mtime // 1), FIRST_DOS_SECOND), LAST_DOS_SECOND)
    t = time.gmtime(seconds)
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min,
            t.tm_sec - t.tm_sec % 2)


def set_dosattr(path, value):
    """Stores DOS attribute bits in the extended attribute the layer reads."""
    os.setxattr(path, "user.DOSATTRIB", b"0x%x" % value,
                follow_symlinks=False)


def dos_attr(path):
    """The attribute byte the layer gives a host file or directory."""
    st = os.lstat(path)
    attr = 0x10 if stat.S_ISDIR(st.st_mode) else 0
    if not st.st_mode & stat.S_IWUSR:
        attr |= 0x01
    try:
        text = os.getxattr(path, "user.DOSATTRIB", follow_symlinks=False)
        bits = int(text.rstrip(b"\0").decode(), 16) & 0x27
    except OSError:
        bits = 0x20 if stat.S_ISREG(st.st_mode) else 0
        if os.path.basename(path).startswith("."):
            bits |= 0x02
    return attr | bits


@dataclass
class Entry:
    dos_dir: str      # "C:\" or "C:\SUB\DIR\" (with its closing "\")
    name: str         # the 8.3 name the layer shows
    host: Path
    attr: int
    size: int
    fields: tuple     # dos_fields of the modification time

    @property
    def is_dir(self):
        return bool(self.attr & 0x10)

    @property
    def base(self):
        return self.name.split(".")[0]

    @property
    def ext(self):
        return self.name.split(".")[1] if "." in self.name else ""


def walk(root, letter="C", sub=""):
    """Every entry below root in the layer's order (byte order of the host
    names, depth first, pre-order).  Host names must be valid 8.3 names
    that are unique when upper-cased."""
    root = Path(root)
    prefix = letter + ":\\" + sub
    for host_name in sorted(os.listdir(root), key=os.fsencode):
        path = root / host_name
        st = os.lstat(path)
        if not (stat.S_ISDIR(st.st_mode) or stat.S_ISREG(st.st_mode)):
            continue
        entry = Entry(prefix, host_name.upper(), path, dos_attr(path),
                      0 if stat.S_ISDIR(st.st_mode) else
                      min(st.st_size, 2147483647),
                      dos_fields(st.st_mtime))
        yield entry
        if entry.is_dir:
            yield from walk(path, letter, sub + entry.name + "\\")


NAME_CHARS = "abcdefghijklmnopqrstuvwxyz0123456789_-"


def _name(rng, taken, with_ext=True):
    while True:
        base = "".join(rng.choice(NAME_CHARS)
                       for _ in range(rng.choice([1, 2, 3, 5, 8, 8])))
        ext = ""
        if with_ext and rng.random() < 0.8:
            ext = "".join(rng.choice(NAME_CHARS)
                          for _ in range(rng.choice([1, 2, 3, 3])))
        name = base + ("." + ext if ext else "")
        if base.upper() in DEVICE_NAMES or name.upper() in taken:
            continue
        taken.add(name.upper())
        return name


# Attribute bytes stored on generated files (besides the layer's default).
FILE_ATTRS = [None, None, None, 0x00, 0x02, 0x04, 0x06, 0x21, 0x22]
YEARS = [1975, 1980, 1985, 1990, 1993, 1999, 2000, 2005, 2049, 2050, 2099,
         2100, 2107, 2120]


def make_tree(root, files=3000, dirs=100, depth=4, seed=1, max_size=5000):
    """Generates a tree of lower-case 8.3 names under root with sizes,
    times, read-only files and DOS attributes of every kind.  Returns the
    number of files made."""
    rng = random.Random(seed)
    root = Path(root)
    root.mkdir(parents=True, exist_ok=True)
    folders = [(root, 0, set())]
    for _ in range(dirs):
        parent, level, taken = rng.choice(
            [f for f in folders if f[1] < depth])
        path = parent / _name(rng, taken, with_ext=rng.random() < 0.2)
        path.mkdir()
        if rng.random() < 0.1:
            set_dosattr(path, 0x12)
        folders.append((path, level + 1, set()))
    # Folders left empty show that they add nothing but their own line.
    fillable = folders[: max(1, len(folders) - 5)]
    for _ in range(files):
        folder, _, taken = rng.choice(fillable)
        path = folder / _name(rng, taken)
        size = 0 if rng.random() < 0.1 else rng.randrange(max_size)
        with open(path, "wb") as f:
            f.write(bytes(size))
        year = rng.choice(YEARS)
        stamp = utc(year, rng.randrange(1, 13), rng.randrange(1, 29),
                        rng.randrange(24), rng.randrange(60),
                        rng.randrange(60))
        os.utime(path, (stamp, stamp))
        kind = rng.choice(FILE_ATTRS)
        if kind is not None:
            set_dosattr(path, kind)
        if rng.random() < 0.05:
            os.chmod(path, 0o444)
    # Names that narrow patterns find.
    for folder, _, taken in folders[:3]:
        for name in ("b7.txt", "b7long.c", "notes.txt", "x.tx", "txt"):
            if name.upper() not in taken:
                taken.add(name.upper())
                (folder / name).write_bytes(b"named")
    for folder, when in ((root, (1999, 12, 31, 23, 59, 59)),
                         (root, (2000, 1, 1, 0, 0, 59))):
        path = folder / ("edge%d.tim" % when[0])
        path.write_bytes(b"x")
        stamp = utc(*when)
        os.utime(path, (stamp, stamp))
    for folder, _, _ in folders:  # directory times last: files touch them
        stamp = utc(rng.choice(YEARS[1:-1]), 6, 1, 12, 0, 0)
        os.utime(folder, (stamp, stamp))
    return files + 2


# A DOS current directory holds at most 64 characters after "X:".
DOS_PATH_DEPTH = 64


def within_dos_depth(entry):
    """True when the directory that holds the entry can be made current:
    its path after "X:" ("\\SUB\\DIR", without the closing "\\") is at most
    64 characters long."""
    return len(entry.dos_dir) - 3 <= DOS_PATH_DEPTH


def deep_tree(root, size=100):
    """A tree whose first folder in the walk order starts a chain of
    8-character folders that goes past a DOS path: seven levels fit (63
    characters), the eighth and what lies in it do not.  One file of `size`
    bytes with a name of its own on every level, a folder beside the chain
    at level six that still fits, and files and a folder after the chain.
    Returns the DOS path ("C:\\...") of the folder too deep to enter."""
    root = Path(root)
    chain = root
    for level in range(1, 10):
        chain = chain / "aaaaaaaa"
        chain.mkdir(parents=True)
        (chain / ("level%d.txt" % level)).write_bytes(b"d" * size)
        if level == 6:
            (chain / "zzzzzzzz").mkdir()
            (chain / "zzzzzzzz" / "side.txt").write_bytes(b"s" * size)
    (root / "b.txt").write_bytes(b"b" * size)
    (root / "c").mkdir()
    (root / "c" / "c.txt").write_bytes(b"c" * size)
    return "C:\\" + "\\".join(["AAAAAAAA"] * 8)
