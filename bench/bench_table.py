"""The speed table: each of our programs against the Linux tool that does the
same job, one goal per row.  Every row runs ours and theirs in turn (ours,
theirs, ours, theirs, ...) and prints the best and the median ratio of the
pairs, the peak resident size of ours, and a flag when the best ratio is
over the row's goal.  Setup happens outside the timing.  Our programs run
on a pseudo-terminal that answers the cursor position request at once, as
a local terminal does; both sides are started by posix_spawn.

  bench/run                 every row
  bench/run torsel usage    the rows whose label holds one of the words

BENCH_TMP chooses the folder for the data (default: the system's temporary
folder; about 3.5 GiB at the peak); BENCH_TMPFS the tmpfs for the rows that
ask for one (default /dev/shm); BENCH_PAIRS the pairs per row (5).

A row is a function decorated with @row: it prepares its data, then calls
compare() once or more."""

import os
import pty
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BIN = Path(os.environ.get("DOS_BIN", ROOT / "build" / "bin"))
GNU_TIME = "/usr/bin/time"
PAIRS = int(os.environ.get("BENCH_PAIRS", "5"))
PEAK_LIMIT = 8e6
MIB = 1 << 20


def program(name):
    return str(BIN / name)


def dos_env(drives):
    env = dict(os.environ)
    env["DOSDRIVES"] = ";".join(f"{k}={v}" for k, v in drives.items())
    return env


class AnsweringTerminal:
    """A pseudo-terminal whose far side reads everything the program shows
    (kept while `recording` is set) and answers every cursor position
    request with row 1, column 1."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.name = os.ttyname(self.slave)
        self.recording = False
        self.recorded = b""
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        tail = b""
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                data = os.read(self.master, 65536)
            except OSError:
                return
            if self.recording:
                self.recorded += data
            seen = tail + data
            for _ in range(seen.count(b"\x1b[6n")):
                os.write(self.master, b"\x1b[1;1R")
            tail = seen[-3:]

    def close(self):
        self._stop = True
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)


def spawn(cmd, env=None, cwd=None, terminal=None, stdout=os.devnull):
    """Runs cmd once: (seconds, exit code, CPU seconds of user and kernel).
    On a terminal it gets a session of its own whose controlling terminal
    is the pseudo-terminal (opened by name after setsid); otherwise its
    standard input is /dev/null.  Standard output goes to the file named."""
    stdin = terminal.name if terminal else os.devnull
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin,
                os.O_RDWR if terminal else os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, str(stdout),
                os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    here = os.getcwd()
    if cwd:
        os.chdir(cwd)
    try:
        start = time.perf_counter()
        pid = os.posix_spawnp(cmd[0], cmd, env if env else os.environ,
                              file_actions=actions, setsid=bool(terminal))
        _, status, usage = os.wait4(pid, 0)
        elapsed = time.perf_counter() - start
    finally:
        os.chdir(here)
    return (elapsed, os.waitstatus_to_exitcode(status),
            usage.ru_utime + usage.ru_stime)


def peak_of(cmd, env, cwd, terminal):
    """The peak resident size of one untimed run under GNU time (time's own
    start would count on our side only in a timed run)."""
    with tempfile.NamedTemporaryFile("r") as peak_file:
        spawn([GNU_TIME, "-f", "%M", "-o", peak_file.name, *cmd], env, cwd,
              terminal)
        text = peak_file.read().split()
    return int(text[-1]) * 1024 if text and text[-1].isdigit() else 0


class Ours:
    """One or more runs of our programs, one after the other, as one job."""

    def __init__(self, env, cwd, terminal, *cmds):
        self.env, self.cwd, self.terminal, self.cmds = env, cwd, terminal, cmds

    def run(self):
        total = cpu = 0.0
        for cmd in self.cmds:
            t, code, c = spawn(cmd, self.env, self.cwd, self.terminal)
            if code != 0:
                sys.exit("%s failed with exit code %d" % (cmd[0], code))
            total += t
            cpu += c
        return total, cpu

    def peak(self):
        return max(peak_of(c, self.env, self.cwd, self.terminal)
                   for c in self.cmds)


class Theirs:
    """One or more runs of Linux tools as one job; stdout names the file
    for each command's standard output (/dev/null by default)."""

    def __init__(self, *cmds, cwd=None, env=None, stdout=os.devnull):
        self.cmds, self.cwd, self.env, self.stdout = cmds, cwd, env, stdout

    def run(self):
        total = cpu = 0.0
        for cmd in self.cmds:
            cmd = cmd() if callable(cmd) else cmd
            t, code, c = spawn(cmd, self.env, self.cwd, stdout=self.stdout)
            if code != 0:
                sys.exit("%s failed with exit code %d" % (cmd[0], code))
            total += t
            cpu += c
        return total, cpu


def compare(label, goal, ours, theirs, before=None, cpu_goal=None):
    """Runs ours and theirs in turn PAIRS times (before() prepares every run
    of either) and prints one line for the row."""
    if before:
        before()
    peak = ours.peak()
    ratios, cpu_ratios = [], []
    for _ in range(PAIRS):
        if before:
            before()
        t, c = ours.run()
        if before:
            before()
        u, d = theirs.run()
        ratios.append(t / u if u > 0 else float("inf"))
        cpu_ratios.append(c / d if d > 0 else float("inf"))
    best, median = min(ratios), statistics.median(ratios)
    flags = []
    if best > goal:
        flags.append("OVER GOAL")
    if not 0 < peak < PEAK_LIMIT:
        flags.append("OVER 8 MB")
    cpu = ""
    if cpu_goal is not None:
        cpu_best = min(cpu_ratios)
        cpu = "  cpu %5.2f (goal %.1f)" % (cpu_best, cpu_goal)
        if cpu_best > cpu_goal:
            flags.append("CPU OVER GOAL")
    print("%-62s best %5.2f median %5.2f (goal %.1f)%s  peak %4.1f MB%s"
          % (label, best, median, goal, cpu, peak / 1e6,
             "".join("  " + f for f in flags)), flush=True)
    return best


ROWS = []


def row(function):
    ROWS.append(function)
    return function


def fill_file(path, chunk, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            f.write(chunk[:left])
            left -= len(chunk)


def clean(folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)


def big_file(path):
    """1 GiB of random bytes, each MiB shifted by one byte."""
    chunk = os.urandom(MIB)
    with open(path, "wb") as out:
        for i in range(1024):
            out.write(chunk[i:] + chunk[:i])


# --- the rows ---------------------------------------------------------------

TORSEL_ALL = ["c", "*", "*", "0", "2147483647", "18001010000", "29912312359",
              "ahsdvr"]


def flat_tree(root, folders, files):
    for d in range(folders):
        folder = root / ("d%04d" % d)
        folder.mkdir(parents=True)
        for i in range(files):
            (folder / ("f%05d.txt" % i)).write_bytes(b"x" * (i % 97))


def binary_tree(root, levels, files):
    root.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        (root / ("f%02d.txt" % i)).write_bytes(b"y" * (i * 7))
    if levels > 1:
        for side in ("l", "r"):
            binary_tree(root / side, levels - 1, files)


@row
def walks(base, term):
    shapes = (("1000 folders x 100 files", lambda r: flat_tree(r, 1000, 100)),
              ("100 folders x 1000 files", lambda r: flat_tree(r, 100, 1000)),
              ("13-level binary tree, 10 files each",
               lambda r: binary_tree(r, 13, 10)))
    for shape, make in shapes:
        if not wanted("walks torsel holmir " + shape):
            continue
        folder = base / "walk"
        clean(folder)
        make(folder)
        env = dos_env({"C": folder})
        find = Theirs(["find", str(folder), "-printf", "%p %s %T@\n"])
        find.run()  # the same warm caches for both
        for name, args, goal in (("torsel10", TORSEL_ALL, 0.7),
                                 ("holmir10", ["C:\\", "*.*", "Y"], 0.8)):
            compare("%s vs find -printf, %s" % (name, shape), goal,
                    Ours(env, folder, term, [program(name), *args]), find,
                    cpu_goal=2.0)
        shutil.rmtree(folder)


@row
def selkar(base, term):
    tmpfs = Path(os.environ.get("BENCH_TMPFS", "/dev/shm"))
    for kind, where in (("ext4 or BENCH_TMP", base), ("tmpfs", tmpfs)):
        folder = Path(tempfile.mkdtemp(prefix="bench_selkar_", dir=where))
        try:
            big_file(folder / "BIG.EXE")
            env = dos_env({"C": folder})
            compare("selkar10 vs cat, 1 GiB, %s" % kind, 1.4,
                    Ours(env, folder, term,
                         [program("selkar10"), "BIG.EXE", "QUIET.EXE"]),
                    Theirs(["cat", "BIG.EXE"], cwd=folder,
                           stdout=folder / "cat.out"))
        finally:
            shutil.rmtree(folder)


@row
def vrk(base, term):
    folder = base / "vrk"
    clean(folder)
    big_file(folder / "BIG.FIL")
    env = dos_env({"C": folder})

    def before():
        for sub in ("BRK", "split"):
            clean(folder / sub)
        for name in ("OUT.FIL", "cat.out"):
            (folder / name).unlink(missing_ok=True)

    def pieces():
        return ["cat", *sorted(str(p) for p in (folder / "split").iterdir())]

    vrk10 = program("vrk10")
    ours = Ours(env, folder, term,
                [vrk10, "B", "B", "C:\\BIG.FIL", "C:\\BRK", "VRK",
                 "10000000", "N"],
                [vrk10, "J", "B", "C:\\OUT.FIL", "C:\\BRK", "VRK", "1",
                 "N"])
    compare("vrk10 break + join vs split -b + cat, 1 GiB, FS 10000000", 1.0,
            ours,
            Theirs(["split", "-b", "10000000", str(folder / "BIG.FIL"),
                    str(folder / "split" / "x")], pieces,
                   stdout=folder / "cat.out"),
            before=before)
    before()  # the last run was theirs: one more of ours to check
    ours.run()
    if subprocess.run(["cmp", "-s", str(folder / "OUT.FIL"),
                       str(folder / "BIG.FIL")]).returncode != 0:
        sys.exit("vrk10: the joined file differs from the original")
    shutil.rmtree(folder)


@row
def lusket(base, term):
    folder = base / "lusket"
    clean(folder)
    (folder / "IN.DAT").write_bytes(os.urandom(3000000))
    env = dos_env({"C": folder})
    compare("lusket10 60 copies of 3 MB vs cat of the 60 inputs", 1.0,
            Ours(env, folder, term,
                 [program("lusket10"), "60", "IN.DAT", "OUT.DAT"]),
            Theirs(["cat", *["IN.DAT"] * 60], cwd=folder,
                   stdout=folder / "cat.out"))
    shutil.rmtree(folder)


@row
def brunda(base, term):
    for label, line, goal in (("57-character", b"x" * 57 + b"\r\n", 1.2),
                              ("empty", b"\r\n", 1.5)):
        folder = base / "brunda"
        clean(folder)
        fill_file(folder / "big.txt", line * (MIB // len(line)), 256 * MIB)
        env = dos_env({"C": folder})
        compare("brunda10 vs wc -l, 256 MiB of %s lines" % label, goal,
                Ours(env, folder, term, [program("brunda10"), "60",
                                         "big.txt"]),
                Theirs(["wc", "-l", "big.txt"], cwd=folder))
        shutil.rmtree(folder)


@row
def wendro(base, term):
    folder = base / "wendro"
    clean(folder)
    block = os.urandom(MIB)
    names = []
    for i in range(8):
        name = folder / ("P%d" % (i % 2)) / ("BIG%02d.DAT" % i)
        name.parent.mkdir(exist_ok=True)
        fill_file(name, block, 32 * MIB)
        names.append(str(name))
    env = dos_env({"C": folder})
    compare("wendro10 vs cat of every file, 8 x 32 MiB", 1.0,
            Ours(env, folder, term, [program("wendro10"), "c:\\"]),
            Theirs(["cat", *names]))
    clean(folder)
    names = []
    for i in range(2000):
        name = folder / ("D%02d" % (i // 250)) / ("F%04d.DAT" % i)
        name.parent.mkdir(exist_ok=True)
        name.write_bytes(os.urandom(100 + (i * 37) % 4000))
        names.append(str(name))
    compare("wendro10 vs cat of every file, 2,000 small files", 0.9,
            Ours(env, folder, term, [program("wendro10"), "c:\\"]),
            Theirs(["cat", *names]))
    shutil.rmtree(folder)


@row
def pavlen(base, term):
    folder = base / "pavlen"
    clean(folder)
    source = folder / "c"
    source.mkdir()
    for i in range(200):
        (source / ("FILE%04d.DAT" % i)).write_bytes(
            os.urandom(1000 + (i * 97) % 9000))
    empty = folder / "empty.img"
    subprocess.run(["mkfs.fat", "-C", str(empty), "2880"], check=True,
                   stdout=subprocess.DEVNULL)
    floppy = folder / "a.img"
    mtools = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}
    files = sorted(str(p) for p in source.iterdir())
    compare("pavlen10 onto a fresh 2.88M image vs mcopy, 200 small files",
            1.1,
            Ours(dos_env({"C": source, "A": floppy}), source, term,
                 [program("pavlen10"), "C:\\", "A:\\"]),
            Theirs(["mcopy", "-m", "-i", str(floppy), *files, "::"],
                   env=mtools),
            before=lambda: shutil.copyfile(empty, floppy))
    shutil.rmtree(folder)


@row
def fat32(base, term):
    """A sparse 32 GB FAT32 card: opening it and listing its root, and a
    walk of 10,000 files on a FAT32 volume, against mdir."""
    folder = base / "fat32"
    clean(folder)
    mtools = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}
    card = folder / "card.img"
    subprocess.run(["truncate", "-s", "32G", str(card)], check=True)
    subprocess.run(["mkfs.fat", "-F", "32", str(card)], check=True,
                   stdout=subprocess.DEVNULL)
    source = folder / "files"
    for d in range(20):
        for i in range(500):
            path = source / ("D%02d" % d) / ("F%03d.TXT" % i)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"z" * (i % 300))
    if wanted("fat32 root"):
        root = folder / "root"
        root.mkdir()
        for i in range(30):
            (root / ("R%02d.DAT" % i)).write_bytes(b"r" * 1000)
        subprocess.run(["mcopy", "-i", str(card), *sorted(
            map(str, root.iterdir())), "::"], check=True, env=mtools)
        compare("holmir10 on the root of a sparse 32 GB FAT32 card vs mdir",
                1.0,
                Ours(dos_env({"C": card}), folder, term,
                     [program("holmir10"), "c:\\", "*.*", "n"]),
                Theirs(["mdir", "-a", "-i", str(card), "::"], env=mtools))
    if wanted("fat32 walk"):
        subprocess.run(["mcopy", "-s", "-i", str(card), *sorted(
            map(str, source.iterdir())), "::"], check=True, env=mtools)
        compare("holmir10 walk of 10,000 files on FAT32 vs mdir -/", 1.0,
                Ours(dos_env({"C": card}), folder, term,
                     [program("holmir10"), "c:\\", "*.*", "y"]),
                Theirs(["mdir", "-/", "-a", "-i", str(card), "::"],
                       env=mtools))
    shutil.rmtree(folder)


@row
def usage(base, term):
    """pavlen10's usage screen (no arguments) against a C program writing
    the same bytes to the terminal in one write."""
    folder = base / "usage"
    clean(folder)
    env = dos_env({"C": folder})
    cmd = [program("pavlen10")]
    term.recorded, term.recording = b"", True
    spawn(cmd, env, folder, term)
    time.sleep(0.2)  # the far side reads what is still in the terminal
    term.recording = False
    text = term.recorded.replace(b"\x1b[1;1R", b"")
    if not text:
        sys.exit("usage: pavlen10 showed nothing on the terminal")
    source = folder / "same_text.c"
    source.write_text(
        "#include <fcntl.h>\n#include <unistd.h>\n"
        "static const char text[] = {%s};\n"
        "int main(void) {\n"
        "  int fd = open(\"/dev/tty\", O_WRONLY);\n"
        "  return fd < 0 || write(fd, text, sizeof text) != sizeof text;\n"
        "}\n" % ",".join(str(b) for b in text))
    subprocess.run(["cc", "-O2", "-o", str(folder / "same_text"),
                    str(source)], check=True)

    class OnTerminal(Theirs):
        def run(self):
            t, code, c = spawn([str(folder / "same_text")], None, folder,
                               term)
            if code != 0:
                sys.exit("same_text failed")
            return t, c

    compare("a usage screen (pavlen10) vs a C program writing the same "
            "text", 1.2, Ours(env, folder, term, cmd), OnTerminal())
    shutil.rmtree(folder)


def wanted(label):
    words = sys.argv[1:]
    return not words or any(w.lower() in label.lower() for w in words)


def main():
    if not os.path.exists(GNU_TIME):
        sys.exit("bench_table needs GNU time (%s)" % GNU_TIME)
    print("load: " + subprocess.run(["uptime"], stdout=subprocess.PIPE,
                                    text=True).stdout.strip(), flush=True)
    base = Path(tempfile.mkdtemp(prefix="bench_table_",
                                 dir=os.environ.get("BENCH_TMP")))
    term = AnsweringTerminal()
    try:
        check = spawn(["/bin/sh", "-c", "exec 3</dev/tty"], None, "/", term)
        if check[1] != 0:
            sys.exit("bench_table: the pseudo-terminal did not become the "
                     "controlling terminal of the programs on it")
        for function in ROWS:
            name = function.__name__
            if wanted(name) or name == "walks" and wanted(
                    "torsel holmir walk 1000 100 binary"):
                function(base, term)
    finally:
        term.close()
        shutil.rmtree(base, ignore_errors=True)
    print("load: " + subprocess.run(["uptime"], stdout=subprocess.PIPE,
                                    text=True).stdout.strip(), flush=True)


if __name__ == "__main__":
    main()
