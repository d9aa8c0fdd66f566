"""Every row of the speed table in one run: each of our programs against the
Linux tool that does the same job, run in turn (ours, theirs, ours, theirs,
...), the best ratio of a pair, the peak resident size of ours, and a flag
on every row over its goal.  Our programs run on a pseudo-terminal that
answers the cursor position request at once, as a local terminal does.

BENCH_TMP chooses the folder for the data (about 3.5 GiB at the peak);
BENCH_PAIRS the pairs per row (3)."""

import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from benchlib import GNU_TIME, dos_env, fill_file, program

PAIRS = int(os.environ.get("BENCH_PAIRS", "3"))
PEAK_LIMIT = 8e6
MIB = 1 << 20


class AnsweringTerminal:
    """A pseudo-terminal whose far side reads everything the program shows
    and answers every cursor position request with row 1, column 1."""

    def __init__(self):
        self.master, self.slave = pty.openpty()
        self.name = os.ttyname(self.slave)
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
            seen = tail + data
            for _ in range(seen.count(b"\x1b[6n")):
                os.write(self.master, b"\x1b[1;1R")
            tail = seen[-3:]

    def close(self):
        self._stop = True
        self._thread.join()
        os.close(self.master)
        os.close(self.slave)


def spawn_on_terminal(cmd, env, cwd, terminal):
    """Starts cmd in a session of its own whose controlling terminal is the
    pseudo-terminal (opened by name after setsid, so that it becomes the
    controlling terminal), with standard output and error on /dev/null.
    posix_spawn, as the Linux tools are started: no fork of this Python
    process on our side only."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, terminal.name, os.O_RDWR, 0),
               (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
               (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    here = os.getcwd()
    os.chdir(cwd)
    try:
        return os.posix_spawn(cmd[0], cmd, env, file_actions=actions,
                              setsid=True)
    finally:
        os.chdir(here)


def run_ours(cmd, env, cwd, terminal):
    """One run of our program on the terminal: (seconds, exit code, peak
    resident bytes).  The timed runs start the program itself; with
    measuring_peak set the run goes through GNU time, untimed (time's own
    start would count on our side only)."""
    peak = 0
    with tempfile.NamedTemporaryFile("r") as peak_file:
        if measuring_peak:
            cmd = [GNU_TIME, "-f", "%M", "-o", peak_file.name, *cmd]
        start = time.perf_counter()
        pid = spawn_on_terminal(cmd, env, cwd, terminal)
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        elapsed = time.perf_counter() - start
        if measuring_peak:
            text = peak_file.read().split()
            peak = int(text[-1]) * 1024 if text and text[-1].isdigit() else 0
    return elapsed, code, peak


measuring_peak = False


def run_theirs(cmd, cwd=None, env=None, stdout=subprocess.DEVNULL):
    start = time.perf_counter()
    if isinstance(stdout, (str, Path)):
        with open(stdout, "wb") as out:
            code = subprocess.run(cmd, cwd=cwd, env=env, stdout=out,
                                  stdin=subprocess.DEVNULL).returncode
    else:
        code = subprocess.run(cmd, cwd=cwd, env=env, stdout=stdout,
                              stdin=subprocess.DEVNULL).returncode
    return time.perf_counter() - start, code


def compare(label, goal, ours, theirs, before=None):
    """Runs ours() and theirs() in turn PAIRS times; ours returns (seconds,
    peak), theirs seconds; before() prepares each run of either."""
    global measuring_peak
    ratios, mine, other = [], [], []
    if before:
        before()
    measuring_peak = True
    try:
        _, peak = ours()
    finally:
        measuring_peak = False
    for _ in range(PAIRS):
        if before:
            before()
        t, _ = ours()
        if before:
            before()
        u = theirs()
        mine.append(t)
        other.append(u)
        ratios.append(t / u if u > 0 else float("inf"))
    best = min(ratios)
    flag = "" if best <= goal else "  OVER GOAL"
    peak_flag = "" if 0 < peak < PEAK_LIMIT else "  OVER 8 MB"
    print("%-58s %7.3fs %7.3fs  ratio %5.2f (goal %.1f)  peak %5.1f MB%s%s"
          % (label, min(mine), min(other), best, goal, peak / 1e6, flag,
             peak_flag), flush=True)
    return best


def checked(result, what):
    t, code, peak = result
    if code != 0:
        sys.exit("%s failed with exit code %d" % (what, code))
    return t, peak


def small_files(folder, count, size_of):
    folder.mkdir(parents=True, exist_ok=True)
    names = []
    for i in range(count):
        sub = folder / ("D%02d" % (i // 250))
        sub.mkdir(exist_ok=True)
        name = sub / ("F%04d.DAT" % i)
        name.write_bytes(os.urandom(size_of(i)))
        names.append(str(name))
    return names


def tree(root, files, per_dir=100):
    made = d = 0
    while made < files:
        folder = root / ("d%03d" % (d // 50)) / ("s%03d" % (d % 50))
        folder.mkdir(parents=True, exist_ok=True)
        for i in range(min(per_dir, files - made)):
            (folder / ("f%05d.txt" % i)).write_bytes(b"x" * (i % 97))
        made += per_dir
        d += 1


def clean(folder):
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)


def rows(base, term):
    # --- brunda10 vs wc -l
    for label, line in (("57-character", b"x" * 57 + b"\r\n"),
                        ("empty", b"\r\n")):
        folder = base / "brunda"
        clean(folder)
        fill_file(folder / "big.txt", line * (MIB // len(line)), 256 * MIB)
        env = dos_env({"C": folder})
        compare("brunda10 vs wc -l, 256 MiB of %s lines" % label,
                1.5 if label != "empty" else 3.0,
                lambda: checked(run_ours([program("brunda10"), "60",
                                          "big.txt"], env, folder, term),
                                "brunda10"),
                lambda: run_theirs(["wc", "-l", "big.txt"], cwd=folder)[0])
        shutil.rmtree(folder)

    # --- vrk10 break + join vs split -b + cat
    folder = base / "vrk"
    clean(folder)
    chunk = os.urandom(MIB)
    with open(folder / "BIG.FIL", "wb") as out:
        for i in range(1024):
            out.write(chunk[i:] + chunk[:i])
    env = dos_env({"C": folder})

    def vrk():
        clean(folder / "BRK")
        (folder / "OUT.FIL").unlink(missing_ok=True)
        t1, r1 = checked(run_ours([program("vrk10"), "B", "B", "C:\\BIG.FIL",
                                   "C:\\BRK", "VRK", "10000000", "N"], env,
                                  folder, term), "vrk10 break")
        t2, r2 = checked(run_ours([program("vrk10"), "J", "B", "C:\\OUT.FIL",
                                   "C:\\BRK", "VRK", "1", "N"], env, folder,
                                  term), "vrk10 join")
        return t1 + t2, max(r1, r2)

    def split_cat():
        clean(folder / "split")
        t1, _ = run_theirs(["split", "-b", "10000000", str(folder / "BIG.FIL"),
                            str(folder / "split" / "x")])
        pieces = sorted(str(p) for p in (folder / "split").iterdir())
        t2, _ = run_theirs(["cat", *pieces], stdout=folder / "cat.out")
        return t1 + t2

    compare("vrk10 break + join vs split -b + cat, 1 GiB, FS 10000000", 1.1,
            vrk, split_cat)
    if subprocess.run(["cmp", "-s", str(folder / "OUT.FIL"),
                       str(folder / "BIG.FIL")]).returncode != 0:
        sys.exit("vrk10: the joined file differs from the original")

    # --- selkar10 vs cat, 1 GiB (the same file)
    (folder / "OUT.FIL").unlink(missing_ok=True)
    shutil.rmtree(folder / "BRK", ignore_errors=True)
    shutil.rmtree(folder / "split", ignore_errors=True)
    (folder / "cat.out").unlink(missing_ok=True)
    os.rename(folder / "BIG.FIL", folder / "BIG.EXE")
    compare("selkar10 vs cat, 1 GiB", 1.5,
            lambda: checked(run_ours([program("selkar10"), "BIG.EXE",
                                      "QUIET.EXE"], env, folder, term),
                            "selkar10"),
            lambda: run_theirs(["cat", "BIG.EXE"], cwd=folder,
                               stdout=folder / "cat.out")[0])
    shutil.rmtree(folder)

    # --- lusket10 60 copies of a 3 MB file vs cat of the 60 inputs
    folder = base / "lusket"
    clean(folder)
    (folder / "IN.DAT").write_bytes(os.urandom(3000000))
    env = dos_env({"C": folder})
    compare("lusket10 60 copies of 3 MB vs cat of the 60 inputs", 1.1,
            lambda: checked(run_ours([program("lusket10"), "60", "IN.DAT",
                                      "OUT.DAT"], env, folder, term),
                            "lusket10"),
            lambda: run_theirs(["cat", *["IN.DAT"] * 60], cwd=folder,
                               stdout=folder / "cat.out")[0])
    shutil.rmtree(folder)

    # --- wendro10 vs cat of every file, 2,000 small files
    folder = base / "wendro"
    clean(folder)
    names = small_files(folder, 2000, lambda i: 100 + (i * 37) % 4000)
    env = dos_env({"C": folder})
    compare("wendro10 vs cat of every file, 2,000 small files", 1.2,
            lambda: checked(run_ours([program("wendro10"), "c:\\"], env,
                                     folder, term), "wendro10"),
            lambda: run_theirs(["cat", *names])[0])
    shutil.rmtree(folder)

    # --- pavlen10 onto a 2.88M image vs mcopy of the same 200 files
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
    compare("pavlen10 onto a 2.88M image vs mcopy, 200 small files", 1.3,
            lambda: checked(run_ours([program("pavlen10"), "C:\\", "A:\\"],
                                     dos_env({"C": source, "A": floppy}),
                                     source, term), "pavlen10"),
            lambda: run_theirs(["mcopy", "-m", "-i", str(floppy), *files,
                                "::"], env=mtools)[0],
            before=lambda: shutil.copyfile(empty, floppy))
    shutil.rmtree(folder)

    # --- torsel10, holmir10 vs find -printf, 100,000 files, and linear
    torsel_args = ["c", "*", "*", "0", "2147483647", "18001010000",
                   "29912312359", "ahsdvr"]
    best = {}
    for count in (10000, 100000):
        folder = base / "walk"
        clean(folder)
        tree(folder, count)
        env = dos_env({"C": folder})

        def find():
            return run_theirs(["find", str(folder), "-printf",
                               "%p %s %T@\n"])[0]

        for name, args in (("torsel10", torsel_args),
                           ("holmir10", ["C:\\", "*.*", "Y"])):
            cmd = [program(name), *args]
            goal = 1.3 if count == 100000 else float("inf")
            best[(name, count)] = compare(
                "%s vs find -printf, %d files" % (name, count), goal,
                lambda: checked(run_ours(cmd, env, folder, term), name),
                find)
        shutil.rmtree(folder)
    for name in ("torsel10", "holmir10"):
        growth = best[(name, 100000)] / best[(name, 10000)]
        print("%-58s ratio at 100,000 / at 10,000 files: %.2f (goal 1.3)%s"
              % (name + " linear", growth,
                 "" if growth <= 1.3 else "  OVER GOAL"), flush=True)


def main():
    if not os.path.exists(GNU_TIME):
        sys.exit("bench_table needs GNU time (%s)" % GNU_TIME)
    print("load: " + subprocess.run(["uptime"], stdout=subprocess.PIPE,
                                    text=True).stdout.strip(), flush=True)
    base = Path(tempfile.mkdtemp(prefix="bench_table_",
                                 dir=os.environ.get("BENCH_TMP")))
    term = AnsweringTerminal()
    try:
        check = spawn_on_terminal(["/bin/sh", "-c", "exec 3</dev/tty"],
                                  dict(os.environ), "/", term)
        if os.waitstatus_to_exitcode(os.waitpid(check, 0)[1]) != 0:
            sys.exit("bench_table: the pseudo-terminal did not become the "
                     "controlling terminal of the programs on it")
        rows(base, term)
    finally:
        term.close()
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
