"""Breaks and signals at random moments of a write to a FAT16 image: every
run leaves a disk that fsck.fat finds clean, with the output file holding
what was written so far; a cut listing keeps whole lines; a closed pipe is
a failed write, not a death, and the terminal is put back."""

import os
import random
import signal
import subprocess
import time

import pytest

from conharness import ConsoleRun
from dostest import drives_value, fsck_ok, mread, program
from hosttree import UTC, make_tree

RUNS = 20  # random moments per program and signal


def fat16_image(path):
    if path.exists():
        path.unlink()
    subprocess.run(["mkfs.fat", "-F", "16", "-C", str(path), "131072"],
                   check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    return path


def env_with(drives):
    env = dict(os.environ)
    env["DOSDRIVES"] = drives_value(drives)
    return env


def written_bytes(image):
    """How much of the (sparse) image has been written."""
    return os.stat(image).st_blocks * 512


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    root = tmp_path_factory.mktemp("interrupts")
    c = root / "c"
    c.mkdir()
    rng = random.Random(13)
    # 6 MiB without a byte E6h: nothing for SELKAR10 to silence.
    block = bytes(rng.getrandbits(8) for _ in range(1 << 16))
    data = block.replace(b"\xe6", b"\xe5") * 96
    (c / "in.com").write_bytes(data)
    return root, c, data


def interrupted_runs(start, image, sig, seed, before=None):
    """Starts `RUNS` runs, each on a new empty image and after `before`;
    each gets `sig` when its writing has reached a random point, spread
    over what a whole run writes.  Yields the exit code of each, the image
    checked."""
    rng = random.Random(seed)

    def fresh():
        fat16_image(image)
        if before:
            before()
        return written_bytes(image)

    # How much one whole run writes.
    empty = fresh()
    proc, finish = start()
    assert finish(proc) == 0
    whole = written_bytes(image) - empty
    assert whole > 1 << 20
    for _ in range(RUNS):
        empty = fresh()
        proc, finish = start()
        point = empty + rng.uniform(0, 0.9) * whole
        deadline = time.monotonic() + 60
        while written_bytes(image) < point and proc.poll() is None:
            assert time.monotonic() < deadline, "the run writes nothing"
            time.sleep(0.0005)
        proc.send_signal(sig)
        code = finish(proc)
        assert fsck_ok(image), "fsck.fat finds faults after exit %s" % code
        yield code


def selkar_starter(c, image):
    env = env_with({"C": c, "A": image})

    def start():
        proc = subprocess.Popen([program("selkar10"), "C:\\IN.COM",
                                 "A:\\OUT.COM"], env=env,
                                stdout=subprocess.PIPE)
        return proc, finish

    def finish(proc):
        out, _ = proc.communicate(timeout=60)
        finish.last_output = out
        return proc.returncode

    return start, finish


@pytest.mark.parametrize("sig, code", [(signal.SIGINT, 255),
                                       (signal.SIGTERM, 128 + 15)])
def test_selkar_interrupted_leaves_a_clean_disk(tmp_path, work, sig, code):
    _, c, data = work
    image = tmp_path / "a.img"
    start, finish = selkar_starter(c, image)
    stopped = 0
    for got in interrupted_runs(start, image, sig, seed=sig):
        output = mread(image, "OUT.COM")
        if got == 0:
            assert output == data
            continue
        assert got == code
        stopped += 1
        # What was written stays, whole blocks of it, never more.
        assert len(output) < len(data) and data.startswith(output)
        text = finish.last_output
        assert text.endswith(b"^C\r\n") == (sig == signal.SIGINT), text
    print("selkar10 %s: %d of %d runs interrupted" % (sig.name, stopped, RUNS))
    assert stopped > RUNS // 2


def console_starter(prog, args, drives):
    def start():
        run = ConsoleRun(prog, args, drives={k: str(v)
                                             for k, v in drives.items()})
        run.__enter__()
        run.proc.run = run
        return run.proc, finish

    def finish(proc):
        run = proc.run
        try:
            code = run.wait_exit(60)
            assert run.terminal_restored()
            return code
        finally:
            run.__exit__(None, None, None)

    return start


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_lusket_interrupted_leaves_a_clean_disk(tmp_path, work, sig):
    _, c, data = work
    image = tmp_path / "a.img"
    copies = 12
    start = console_starter("lusket10",
                            [str(copies), "C:\\IN.COM", "A:\\OUT.COM"],
                            {"C": c, "A": image})
    stopped = 0
    for got in interrupted_runs(start, image, sig, seed=sig + 100):
        output = mread(image, "OUT.COM")
        if sig == signal.SIGINT:
            # LUSKET writes nothing while it copies: a break waits for the
            # end of the copy.
            assert got in (0, 255) and output == data * copies
            continue
        if got == 0:
            assert output == data * copies
            continue
        assert got == 128 + 15
        stopped += 1
        assert (data * copies).startswith(output)
        assert len(output) < copies * len(data)
    print("lusket10 %s: %d of %d runs interrupted" % (sig.name, stopped, RUNS))
    if sig == signal.SIGTERM:
        assert stopped > RUNS // 2


def breakfile_names(image):
    r = subprocess.run(["mdir", "-b", "-i", str(image), "::"],
                       capture_output=True, text=True,
                       env={**os.environ, "MTOOLS_SKIP_CHECK": "1"})
    return sorted(line.strip().split("/")[-1] for line in r.stdout.split()
                  if line.strip())


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_vrk_break_interrupted_leaves_a_clean_disk(tmp_path, work, sig):
    _, c, data = work
    image = tmp_path / "a.img"
    fs = 1000000

    def erase_breakfiles():
        # Each run writes the breakfiles anew.
        subprocess.run(["mdel", "-i", str(image), "::*.VRK"],
                       env={**os.environ, "MTOOLS_SKIP_CHECK": "1"},
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    start = console_starter("vrk10", ["B", "B", "C:\\IN.COM", "A:\\", "VRK",
                                      str(fs), "N"], {"C": c, "A": image})
    pieces = [data[i:i + fs] for i in range(0, len(data), fs)]
    stopped = 0
    for got in interrupted_runs(start, image, sig, seed=sig + 200,
                                before=erase_breakfiles):
        # Every breakfile there holds its own piece or the start of it.
        names = breakfile_names(image)
        for number, piece in enumerate(pieces[:len(names)]):
            written = mread(image, "%X0000000.VRK" % number)
            assert piece.startswith(written)
        if sig == signal.SIGINT:
            # With its break check off, VRK10 takes Ctrl-C as a key that
            # its work does not ask for: the break goes on to the end.
            assert got == 0 and len(names) == len(pieces)
            continue
        if got != 0:
            assert got == 128 + 15
            stopped += 1
    print("vrk10 %s: %d of %d runs interrupted" % (sig.name, stopped, RUNS))
    if sig == signal.SIGTERM:
        assert stopped > RUNS // 2


# ---------------------------------------------------------------------------
# A listing cut by a break


@pytest.fixture(scope="module")
def big_tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    make_tree(root, files=4000, dirs=120)
    return root


def holmir(tree, stdout, **kw):
    env = env_with({"C": tree})
    env.update(UTC)
    return subprocess.Popen([program("holmir10"), "C:\\", "*.*", "y"],
                            env=env, stdout=stdout, **kw)


def test_listing_cut_by_a_break_ends_with_whole_lines(tmp_path, big_tree):
    whole = holmir(big_tree, subprocess.PIPE).communicate(timeout=60)[0]
    assert len(whole) > 100000
    rng = random.Random(5)
    cut = 0
    for k in range(10):
        out = tmp_path / ("out%d.txt" % k)
        with open(out, "wb") as f:
            proc = holmir(big_tree, f)
            # The moment: when the listing has grown to a random length.
            grown = rng.randrange(2000, len(whole) * 9 // 10)
            while os.stat(out).st_size < grown and proc.poll() is None:
                time.sleep(0.001)
            proc.send_signal(signal.SIGINT)
            code = proc.wait(60)
        text = out.read_bytes()
        if code == 0:
            assert text == whole
            continue
        assert code == 255
        cut += 1
        assert text.endswith(b"^C\r\n")
        listed = text[:-4]
        # Whole lines, the same as those of the whole listing.
        assert listed.endswith(b"\r\n") and whole.startswith(listed)
        assert len(listed) < len(whole)
    print("holmir10 SIGINT: %d of 10 listings cut" % cut)
    assert cut > 5


# ---------------------------------------------------------------------------
# Closed pipes


def test_closed_pipe_is_a_failed_write(big_tree):
    proc = holmir(big_tree, subprocess.PIPE)
    first = proc.stdout.readline()
    assert first.startswith(b"holmir10 ")
    proc.stdout.close()  # as `| head -1` does
    code = proc.wait(60)
    assert code == 101  # the run-time error report's code, no signal death


CLOSED_PIPE_EXEC = """
import os, sys
r, w = os.pipe()
os.close(r)
os.dup2(w, 1)
os.execv(sys.argv[1], sys.argv[1:])
"""


def test_console_program_on_a_closed_pipe_puts_the_terminal_back(tmp_path):
    # The console program takes the terminal, then its run-time error report
    # meets a standard output whose reader is gone.
    with ConsoleRun("/usr/bin/python3",
                    ["-c", CLOSED_PIPE_EXEC, program("lusket10"), "2",
                     "C:\\MISSING.DAT", "C:\\OUT.DAT"],
                    drives={"C": str(tmp_path)}) as run:
        assert run.wait_exit(60) == 2
        assert run.terminal_restored()
