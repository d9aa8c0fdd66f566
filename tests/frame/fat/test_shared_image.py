"""Several programs on one FAT image at the same time: one writer and
nineteen readers that start again and again while it writes, and two
writers at once.  After every round the image is fsck.fat-clean and every
file a writer reported written is whole."""

import os
import subprocess
import threading

import pytest

from dostest import drives_value, program
from fatcheck import MTOOLS_ENV, fsck, read

# Rounds per test: enough for the writes and the starts to interleave in
# many ways (without the writer's lock most rounds end damaged), few
# enough for each test to take well under a minute on a loaded machine.
READER_ROUNDS = 4
WRITER_ROUNDS = 6
READERS = 19
PIECE = 1500


def data(n, seed):
    return bytes((i * 13 + seed * 7 + i // 251) % 256 for i in range(n))


def fresh_image(folder):
    image = folder / "shared.img"
    if image.exists():
        image.unlink()
    subprocess.run(["mkfs.fat", "-F", "16", "-s", "1", "-C", str(image),
                    "4096"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["mmd", "-i", str(image), "::BRK"], check=True,
                   env=MTOOLS_ENV)
    return image


def environment(image, c):
    env = {k: v for k, v in os.environ.items() if k != "DOSDRIVES"}
    env["DOSDRIVES"] = drives_value({"A": image, "C": c})
    return env


def start(env, c, name, *args):
    return subprocess.Popen([program(name), *args], cwd=c, env=env,
                            stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)


def break_files(image, size):
    """The breakfiles VRK10 wrote, joined, as mtools reads them."""
    # Numbered in hexadecimal, least significant digit first.
    pieces = [read(image, "BRK/%s.VRK" % ("%08X" % i)[::-1])
              for i in range((size + PIECE - 1) // PIECE)]
    assert None not in pieces
    return b"".join(pieces)


@pytest.fixture
def host(tmp_path):
    c = tmp_path / "c"
    c.mkdir()
    return c


def assert_clean(image, what):
    code, lines = fsck(image)
    assert code == 0, "%s: %s" % (what, lines)


def test_one_writer_and_readers_that_start_again_and_again(tmp_path, host):
    big = data(400 * PIECE + 77, 1)
    (host / "BIG.FIL").write_bytes(big)
    for round_no in range(READER_ROUNDS):
        image = fresh_image(tmp_path)
        env = environment(image, host)
        writer = start(env, host, "vrk10", "B", "B", "C:\\BIG.FIL",
                       "A:\\BRK", "VRK", str(PIECE), "N")
        codes, lock = [], threading.Lock()

        def read_again():
            # At least once, however soon the writer ends.
            while True:
                r = start(env, host, "wendro10", "A:\\")
                code = r.wait(timeout=60)
                with lock:
                    codes.append(code)
                if writer.poll() is not None:
                    break

        threads = [threading.Thread(target=read_again)
                   for _ in range(READERS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        what = "round %d" % round_no
        assert writer.wait(timeout=60) == 0, what
        # A reader may find a file half-written; it never crashes.
        assert all(code >= 0 for code in codes), (what, codes)
        assert_clean(image, what)
        assert break_files(image, len(big)) == big, what


def test_two_writers_at_once(tmp_path, host):
    big = data(60 * PIECE + 5, 2)
    small = data(4000, 3)
    (host / "BIG.FIL").write_bytes(big)
    (host / "IN.DAT").write_bytes(small)
    for round_no in range(WRITER_ROUNDS):
        image = fresh_image(tmp_path)
        env = environment(image, host)
        writers = [start(env, host, "vrk10", "B", "B", "C:\\BIG.FIL",
                         "A:\\BRK", "VRK", str(PIECE), "N"),
                   start(env, host, "lusket10", "300", "C:\\IN.DAT",
                         "A:\\COPIES.DAT")]
        what = "round %d" % round_no
        assert [w.wait(timeout=60) for w in writers] == [0, 0], what
        assert_clean(image, what)
        assert break_files(image, len(big)) == big, what
        assert read(image, "COPIES.DAT") == small * 300, what
