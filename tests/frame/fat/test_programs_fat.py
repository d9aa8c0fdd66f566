"""Programs on FAT image drives: dravin10 lists in directory order with the
volume label; write-protected and missing disks end as DOS ends them; every
program on FAT32 cards."""

import os
import random
import subprocess

import pytest

from conharness import ConsoleRun
from dostest import (drives_value, fsck_ok, make_floppy, mread, program, run,
                     sanitized)
from fatimage import CARDS, copy_sparse, make_card

MTOOLS = {**os.environ, "MTOOLS_SKIP_CHECK": "1"}


def mtool(*args):
    subprocess.run(args, check=True, env=MTOOLS, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def directory_order(image):
    """Upper-case 8.3 names of the root, in the order mdir shows them."""
    out = subprocess.run(["mdir", "-a", "-i", str(image), "::"],
                         stdout=subprocess.PIPE, env=MTOOLS, check=True)
    names, body = [], False
    for line in out.stdout.decode("latin-1").splitlines():
        if line.startswith("Directory for"):
            body = True
        elif body and len(line) > 12 and line[0] != " ":
            base, ext = line[:8].rstrip(), line[9:12].rstrip()
            names.append((base + "." + ext if ext else base).upper())
    return names


def lines(data):
    assert data.endswith(b"\r\n")
    return data[:-2].decode("latin-1").split("\r\n")


def test_list_in_directory_order_with_the_label(tmp_path):
    image = make_floppy(tmp_path / "a.img", "1.44M", label="BACKUP 1")
    host = tmp_path / "f"
    host.write_bytes(b"data")
    for name in ["zulu.txt", "A long name.text", "gone.txt", "mid.dat",
                 "readme"]:
        mtool("mcopy", "-i", str(image), str(host), "::" + name)
    mtool("mmd", "-i", str(image), "::Folder")
    mtool("mattrib", "-i", str(image), "+h", "::mid.dat")
    mtool("mdel", "-i", str(image), "::gone.txt")

    result = run("dravin10", "LIST.LST", drives={"A": image}, cwd=tmp_path)
    assert result.returncode == 0 and result.stdout == b""
    assert fsck_ok(image)
    listed = lines(subprocess.run(
        ["mcopy", "-n", "-i", str(image), "::LIST.LST", "-"],
        stdout=subprocess.PIPE, env=MTOOLS, check=True).stdout)
    # The label first (it is the root's first entry), then every entry as
    # the disk holds them; the new list took the slot of the deleted file.
    assert listed == ["BACKUP 1"] + directory_order(image)
    assert listed == ["BACKUP 1", "ZULU.TXT", "ALONGN~1.TEX", "LIST.LST",
                      "MID.DAT", "README", "FOLDER"]


def test_write_protected_image_ends_with_the_run_time_error_report(tmp_path):
    image = make_floppy(tmp_path / "a.img", "720K")
    image.chmod(0o444)
    before = image.read_bytes()
    result = run("dravin10", "A:\\LIST.LST", drives={"A": image},
                 cwd=tmp_path)
    assert result.stdout == b"Runtime error 150 at 0000:0000.\r\n"
    assert result.returncode == 150
    assert image.read_bytes() == before


def test_missing_image_shows_the_usage(tmp_path):
    result = run("dravin10", "A:\\LIST.LST",
                 drives={"A": tmp_path / "no-disk.img"}, cwd=tmp_path)
    assert result.returncode == 0
    assert result.stdout.startswith(b"ENJOY this FREEWARE version of DRAVIN")
    assert b"usage: dravin10 fname" in result.stdout
    assert not (tmp_path / "no-disk.img").exists()


@pytest.mark.parametrize("disk,code", [("missing", 152),
                                       ("write-protected", 150)])
def test_writing_to_an_unusable_disk_ends_with_the_report(tmp_path, disk,
                                                          code):
    c = tmp_path / "c"
    c.mkdir()
    (c / "IN.DAT").write_bytes(b"data" * 1000)
    image = tmp_path / "a.img"
    if disk == "write-protected":
        make_floppy(image, "360K")
        image.chmod(0o444)
    result = run("lusket10", "2", "C:\\IN.DAT", "A:\\OUT.DAT",
                 drives={"C": c, "A": image}, cwd=c)
    assert result.stdout == b"Runtime error %03d at 0000:0000.\r\n" % code
    assert result.returncode == code
    if disk == "write-protected":
        assert fsck_ok(image)


# ---------------------------------------------------------------------------
# FAT32 cards: every program on a 300 MB card of 512-byte clusters and on a
# sparse 32 GB card, against the same tree on a host folder; mtools and
# fsck.fat judge what they wrote; each run stays under 8 MB resident.

NOTES = b"one two one three one\r\n" * 60
PROG = b"\xb0\x03\xe6\x61" * 600 + b"\xcd\x20"


def tree_files():
    files = {
        "NUMS.TXT": b"".join(b"line %d\r\n" % i for i in range(5000)),
        "NOTES.TXT": NOTES,
        "PROG.COM": PROG,
        "DATA/BIG.BIN": bytes((i * 7) % 251 for i in range(3_000_000)),
        "DATA/DEEP/INNER.TXT": b"inner\r\n" * 100,
        "EMPTY.DAT": b"",
    }
    files.update({"MANY/F%03d.TXT" % i: b"%d\r\n" % i * (i + 1)
                  for i in range(40)})
    return files


@pytest.fixture(scope="module")
def cards(tmp_path_factory):
    """The host tree and one filled card of each kind (copied per test)."""
    base = tmp_path_factory.mktemp("cards")
    tree = base / "tree"
    for name, content in tree_files().items():
        path = tree / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)
        os.utime(path, (946782246, 946782246))
    # mcopy stores the local time of its own zone, as the programs read it.
    made = {}
    for kind in CARDS:
        card = make_card(base / (kind + ".img"), kind)
        subprocess.run(["mcopy", "-s", "-m", "-i", str(card),
                        *map(str, sorted(tree.iterdir())), "::"],
                       check=True, env={**MTOOLS, "TZ": "UTC"})
        made[kind] = card
    return tree, made


@pytest.fixture(params=sorted(CARDS))
def card(request, cards, tmp_path):
    tree, made = cards
    return tree, copy_sparse(made[request.param], tmp_path / "card.img")


def peak_kb(name, *args, drives, cwd):
    """Peak resident set of one run, measured by GNU time."""
    env = {k: v for k, v in os.environ.items() if k != "DOSDRIVES"}
    env.update(DOSDRIVES=drives_value(drives), TZ="UTC")
    r = subprocess.run(["/usr/bin/time", "-f", "%M", program(name), *args],
                       cwd=cwd, env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL,
                       timeout=120)
    return r.returncode, r.stdout, int(r.stderr.split()[-1])


LIMIT_KB = 8 * 1024


def small(name, kb):
    return kb < LIMIT_KB or sanitized(name)

# Programs that only read: the same lines from the card as from the host
# folder (in another order: a FAT disk lists in directory order).
READERS = {
    "holmir10": ["c:\\", "*.*", "y"],
    "torsel10": ["c", "*", "*", "0", "2147483647", "18001010000",
                 "29912312359", "adsh"],
    "brunda10": ["60", "C:\\NUMS.TXT"],
}


@pytest.mark.parametrize("name", sorted(READERS))
def test_readers_on_a_card_as_on_a_host_folder(card, name, tmp_path):
    tree, image = card
    before = image.stat().st_mtime_ns
    code, out, kb = peak_kb(name, *READERS[name], drives={"C": image},
                            cwd=tmp_path)
    host_code, host_out, _ = peak_kb(name, *READERS[name], drives={"C": tree},
                                     cwd=tmp_path)
    assert code == host_code == 0
    assert sorted(out.split(b"\r\n")) == sorted(host_out.split(b"\r\n"))
    assert len(out) > 40
    assert small(name, kb), kb
    assert image.stat().st_mtime_ns == before  # reading writes nothing


def test_disk_tester_reads_every_file_of_a_card(card):
    tree, image = card
    with ConsoleRun("wendro10", args=["c:\\"], drives={"C": str(image)},
                    env={"TZ": "UTC"}) as con:
        assert con.wait_exit(timeout=120) == 0
        tested = sorted(row.strip() for row in con.transcript() if row.strip())
    names = sorted("Testing " + n.rsplit("/", 1)[-1] for n in tree_files())
    assert tested == names
    assert fsck_ok(image)


def lusket_check(image, tree):
    return mread(image, "OUT.BIN") == (tree / "DATA/BIG.BIN").read_bytes() * 3


def frimbo_check(image, tree):
    return mread(image, "NOTES.TXT") == NOTES.replace(b"one", b"111")


def selkar_check(image, tree):
    copied = mread(image, "DATA/OUT.COM")
    return len(copied) == len(PROG) and copied != PROG and \
        copied.endswith(b"\xcd\x20")


def dravin_check(image, tree):
    listed = mread(image, "LIST.LST").decode().split("\r\n")[:-1]
    return listed == ["CARD32"] + directory_order(image)


# Programs that write onto the card: what mtools reads back.
WRITERS = {
    "lusket10": (["3", "C:\\DATA\\BIG.BIN", "C:\\OUT.BIN"], lusket_check),
    "frimbo10": (["C:\\NOTES.TXT", "one", "111"], frimbo_check),
    "selkar10": (["C:\\PROG.COM", "C:\\DATA\\OUT.COM"], selkar_check),
    "dravin10": (["C:\\LIST.LST"], dravin_check),
}


@pytest.mark.parametrize("name", sorted(WRITERS))
def test_writers_on_a_card_read_back_by_mtools(card, name, tmp_path):
    tree, image = card
    args, check = WRITERS[name]
    code, _, kb = peak_kb(name, *args, drives={"C": image}, cwd=tmp_path)
    assert code == 0
    assert small(name, kb), kb
    assert fsck_ok(image)
    assert check(image, tree)


@pytest.mark.parametrize("signal_name", ["SIGINT", "SIGTERM"])
def test_signals_during_writes_leave_a_clean_card(card, signal_name,
                                                  tmp_path):
    """A signal at a write drawn at random (seeded) from a run that writes
    9 MB onto the card: the program ends, the card is fsck.fat-clean with
    a current free count, and what was there before is whole."""
    tree, image = card
    rng = random.Random(signal_name)
    fresh = copy_sparse(image, tmp_path / "fresh.img")
    env = {k: v for k, v in os.environ.items() if k != "DOSDRIVES"}
    env.update(DOSDRIVES=drives_value({"C": image}), TZ="UTC")
    for when in sorted(rng.sample(range(2, 160), 4)):
        copy_sparse(fresh, image)
        subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e",
                        "inject=pwrite64:signal=%s:when=%d" % (signal_name,
                                                               when),
                        program("lusket10"), "3", "C:\\DATA\\BIG.BIN",
                        "C:\\OUT.BIN"], cwd=tmp_path, env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=120)
        r = subprocess.run(["fsck.fat", "-n", str(image)],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        assert r.returncode == 0, (when, r.stdout.decode())
        assert b"Free cluster summary wrong" not in r.stdout, when
        assert mread(image, "DATA/BIG.BIN") == \
            (tree / "DATA/BIG.BIN").read_bytes()
