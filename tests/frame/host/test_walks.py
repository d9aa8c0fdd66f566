"""Walks over host folders: directories read ahead by helper threads list
exactly what a walk on one processor lists, changes made behind the walk are
seen, a walk never leaves the drive through a folder moved away under it,
and the cost of an operation does not grow with the depth of its
directory."""

import fcntl
import os
import random
import re
import shutil
import subprocess
import time

import pytest

from dostest import drives_value, program
from hosttree import make_tree, set_dosattr

TORSEL_ALL = ["c", "*", "*", "0", "2147483647", "18001010000",
              "29912312359", "ahsdvr"]
CPUS = len(os.sched_getaffinity(0))
F_SETPIPE_SZ = 1031

needs_cpus = pytest.mark.skipif(
    CPUS < 3, reason="helpers read ahead only on three processors or more")


def env_for(root):
    env = {k: v for k, v in os.environ.items() if k != "DOSDRIVES"}
    env["DOSDRIVES"] = drives_value({"C": root})
    return env


def walk(root, args, cpus=None, trace=None):
    """Stdout and stderr of a walking program, on `cpus` processors."""
    cmd = [program(args[0]), *args[1:]]
    if trace:
        cmd = ["strace", "-f", "-qq", "-e", "trace=clone,clone3", "-o",
               str(trace), *cmd]
    if cpus is not None:
        cmd = ["taskset", "-c", "0-%d" % (cpus - 1), *cmd]
    done = subprocess.run(cmd, cwd=root, env=env_for(root),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=300)
    assert done.returncode in (0, 1), done.stderr
    return done.stdout, done.stderr


def add_odd_names(root, seed):
    """Names that get aliases, names that differ only in case, symlinks
    inside and out, hidden and read-only entries, spread over the tree."""
    rng = random.Random(seed)
    folders = [root] + [p for p in root.rglob("*") if p.is_dir()]
    outside = root.parent / "outside.txt"
    outside.write_bytes(b"out")
    for i in range(60):
        folder = rng.choice(folders)
        name = rng.choice(["Long file name %d.text" % i, "MiXeD%d.TxT" % i,
                           "mixed%d.txt" % i, "a.b.c%d" % i, ".hidden%d" % i])
        path = folder / name
        if path.exists():
            continue
        path.write_bytes(b"z" * rng.randrange(3000))
        if rng.random() < 0.3:
            set_dosattr(path, rng.choice([0x01, 0x02, 0x04, 0x20]))
    for i in range(10):
        folder = rng.choice(folders)
        files = [p for p in folder.iterdir() if p.is_file()]
        if files:
            os.symlink(os.path.relpath(rng.choice(files), folder),
                       folder / ("link%d.lnk" % i))
        os.symlink(outside, folder / ("away%d.lnk" % i))


@needs_cpus
@pytest.mark.parametrize("seed", [3, 17])
def test_a_walk_read_ahead_lists_what_a_walk_on_one_processor_lists(
        tmp_path, seed):
    root = tmp_path / "c"
    make_tree(root, files=2500, dirs=300, depth=6, seed=seed)
    add_odd_names(root, seed)
    for args in (["torsel10", *TORSEL_ALL], ["holmir10", "C:\\", "*.*", "Y"]):
        alone = walk(root, args, cpus=1, trace=tmp_path / "one")
        ahead = walk(root, args, trace=tmp_path / "many")
        assert ahead == alone, args[0]
        # Sizes, dates, times and attribute letters are in the listing.
        assert len(alone[0].splitlines()) > 2500
        assert "clone" not in (tmp_path / "one").read_text()
        assert "clone" in (tmp_path / "many").read_text()


def start_paused_walk(root, folder_prefix):
    """TORSEL10 writing into a pipe of one page, read until the listing
    reaches folder_prefix: the program then waits to write, a few folders
    on, while helpers read ahead of it."""
    # The pipe is made small before the program can write to it (a pipe
    # that holds more already cannot be made smaller).
    read_end, write_end = os.pipe()
    fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    proc = subprocess.Popen([program("torsel10"), *TORSEL_ALL], cwd=root,
                            env=env_for(root), stdout=write_end,
                            stderr=subprocess.PIPE)
    os.close(write_end)
    proc.stdout = os.fdopen(read_end, "rb")
    lines = []
    for line in proc.stdout:
        lines.append(line.decode().rstrip("\r\n"))
        if lines[-1].startswith(folder_prefix):
            return proc, lines
    raise AssertionError("the walk ended before %s" % folder_prefix)


def finish(proc, lines):
    rest, err = proc.communicate(timeout=300)
    lines += rest.decode().splitlines()
    return [line.rstrip("\r") for line in lines], err.decode()


def many_folders(root, folders=60, files=80):
    for d in range(folders):
        folder = root / "TOP" / ("D%03d" % d)
        folder.mkdir(parents=True)
        for f in range(files):
            (folder / ("F%03d.TXT" % f)).write_bytes(b"q" * f)


@needs_cpus
def test_changes_made_during_a_walk_are_seen(tmp_path):
    root = tmp_path / "c"
    many_folders(root)
    proc, lines = start_paused_walk(root, "C:\\TOP\\D003\\")
    top = root / "TOP"
    (top / "D020" / "NEW.TXT").write_bytes(b"new")
    (top / "D021" / "F005.TXT").unlink()
    (top / "D022").rename(top / "RENAMED")
    (top / "D023" / "F010.TXT").rename(top / "D023" / "MOVED.TXT")
    # A folder swapped for a symlink to one outside the drive.
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "SECRET.TXT").write_bytes(b"s")
    (top / "D024").rename(tmp_path / "D024")
    os.symlink(outside, top / "D024")
    lines, err = finish(proc, lines)
    assert proc.returncode == 1
    assert "C:\\TOP\\D020\\NEW.TXT" in lines
    assert "C:\\TOP\\D021\\F004.TXT" in lines
    assert "C:\\TOP\\D021\\F005.TXT" not in lines
    assert not [l for l in lines if l.startswith("C:\\TOP\\D022\\")]
    assert "directory C:\\TOP\\D022: cannot be entered, passed over" in err
    assert "C:\\TOP\\D023\\MOVED.TXT" in lines
    assert "C:\\TOP\\D023\\F010.TXT" not in lines
    assert not [l for l in lines if l.startswith("C:\\TOP\\D024\\")]
    assert "directory C:\\TOP\\D024: cannot be entered, passed over" in err
    assert "C:\\TOP\\D059\\F079.TXT" in lines


@pytest.mark.parametrize("how", ["renamed", "moved out, symlink left"])
def test_a_folder_moved_above_the_walk_ends_it_there(tmp_path, how):
    root = tmp_path / "c"
    many_folders(root, folders=40)
    proc, lines = start_paused_walk(root, "C:\\TOP\\D003\\")
    if how == "renamed":
        (root / "TOP").rename(root / "ELSEWHERE")
    else:
        shutil.move(str(root / "TOP"), str(tmp_path / "TOP"))
        os.symlink(tmp_path / "TOP", root / "TOP")
    lines, err = finish(proc, lines)
    assert proc.returncode != 0
    listed = {m.group(1) for l in lines
              for m in [re.match(r"C:\\TOP\\(D\d{3})\\", l)] if m}
    # The program was at most a few folders on when TOP went away.
    assert "D003" in listed and not listed & {"D%03d" % d
                                              for d in range(20, 40)}


def settle(root):
    """No folder may look as if it had changed just before it was read (it
    would be read twice): times well past, and the change times these give
    them left behind by the clock."""
    paths = [root, *root.rglob("*")]
    for path in paths:
        os.utime(path, (1e9, 1e9), follow_symlinks=False)
    changed = max(p.lstat().st_ctime for p in paths)
    while time.time() < changed + 0.1:
        time.sleep(0.01)


def binary_tree(folder, levels, files):
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(files):
        (folder / ("F%d.TXT" % i)).write_bytes(b"y" * i)
    if levels > 1:
        for side in ("L", "R"):
            binary_tree(folder / side, levels - 1, files)


@needs_cpus
@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_helpers_keep_reading_ahead_of_a_slow_walk(tmp_path):
    # The program's own thread traced, and so slowed many times over: the
    # helpers are far ahead of it all the way, and it reads hardly any
    # directory itself (readings far ahead must not fill the window while
    # the directories it needs next wait).
    root = tmp_path / "c"
    binary_tree(root, 11, 4)
    settle(root)
    trace = tmp_path / "main"
    subprocess.run(["strace", "-qq", "-e", "trace=getdents64", "-o",
                    str(trace), program("torsel10"), *TORSEL_ALL],
                   cwd=root, env=env_for(root), stdout=subprocess.DEVNULL,
                   check=True, timeout=300)
    reads = [l for l in trace.read_text().splitlines()
             if "getdents64" in l and not l.rstrip().endswith("= 0")]
    assert len(reads) <= 40, "%d of 2047 directories" % len(reads)


def count_calls(tmp_path, depth):
    root = tmp_path / ("chain%d" % depth)
    folder = root
    for level in range(depth):
        folder = folder / "a"
        folder.mkdir(parents=True)
        (folder / "f.txt").write_bytes(b"x")
    settle(root)
    trace = tmp_path / ("calls%d" % depth)
    subprocess.run(["taskset", "-c", "0", "strace", "-f", "-c", "-o",
                    str(trace), program("holmir10"), "C:\\", "*.*", "Y"],
                   cwd=root, env=env_for(root),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, timeout=120)
    # The calls that look up, open and read directories and files.
    counted = {"openat", "openat2", "newfstatat", "statx", "close",
               "getdents64", "lseek"}
    return sum(int(l.split()[3]) for l in trace.read_text().splitlines()
               if l.split() and l.split()[-1] in counted)


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_an_operation_costs_the_same_at_any_depth(tmp_path):
    # Folders one character long: 30 levels stay within a DOS path.
    calls = {depth: count_calls(tmp_path, depth) for depth in (10, 20, 30)}
    first = calls[20] - calls[10]
    second = calls[30] - calls[20]
    # Walking from the root each time makes the second ten levels cost
    # more than half again as much as the first ten.
    assert second <= first * 1.3, calls
