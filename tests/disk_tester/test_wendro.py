"""WENDRO10 on host folders and FAT images, driven through a terminal and
read back from the screen."""

import os
import subprocess

import pytest

from conharness import ConsoleRun
from dostest import program
from fatimage import Fat12, damage_chain, floppy_with
from hosttree import set_dosattr

BAD = ": file is bad.  Press a key to continue."
USAGE = [
    "usage: wendro10 sourcedrv{e.g. c:\\}",
    "       must use :\\ above to guarantee root directory usage",
    "       drive indicator must be an alphabetic characters",
    '       In case of "emergency", press ^C or ^Break to abort WENDRO.',
    "IMPORTANT: If WENDRO aborts, the dir structure/FAT of disk may be bad.",
]


def rows(con):
    """The screen's lines up to the last one written, without trailing
    blanks."""
    lines = [line.rstrip() for line in con.screen()]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def wendro(root, drives, **kw):
    return ConsoleRun("wendro10", args=[root], drives=drives, **kw)


def still_waiting(con, seconds=0.5):
    """True when the program has not ended within the given time."""
    try:
        con.wait_exit(timeout=seconds)
    except Exception:
        return True
    return False


def snapshot(root):
    """Everything about a tree that a test must not change."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            st = os.lstat(path)
            try:
                xattr = os.getxattr(path, "user.DOSATTRIB")
            except OSError:
                xattr = None
            content = None if os.path.isdir(path) else open(path,
                                                            "rb").read()
            state[path] = (st.st_mode, st.st_size, st.st_mtime_ns, xattr,
                           content)
    return state


@pytest.fixture
def host_tree(tmp_path):
    root = tmp_path / "c"
    (root / "sub" / "inner").mkdir(parents=True)
    (root / "empty").mkdir()
    files = {
        "a.txt": b"alpha",
        "empty.dat": b"",
        "exact.bin": bytes(64000),
        "twice.bin": bytes(128000),
        "odd.bin": os.urandom(200001),
        "sub/b.txt": b"beta",
        "sub/inner/c.txt": b"gamma",
        "sub/zz.txt": b"last",
        "hidden.sys": b"hs",
        "readonly.txt": b"cannot open for writing",
    }
    for name, content in files.items():
        (root / name).write_bytes(content)
    set_dosattr(root / "hidden.sys", 0x06)
    os.chmod(root / "readonly.txt", 0o444)
    return root


def test_every_file_gets_its_line_and_read_only_is_bad(host_tree):
    before = snapshot(host_tree)
    with wendro("c:\\", {"C": host_tree}) as con:
        con.wait_for(BAD)
        assert still_waiting(con)
        con.send("x")
        assert con.wait_exit() == 0
        assert rows(con) == [
            "Testing A.TXT", "Testing EMPTY.DAT", "Testing EXACT.BIN",
            "Testing HIDDEN.SYS", "Testing ODD.BIN",
            "Testing READONLY.TXT" + BAD,
            "Testing B.TXT", "Testing C.TXT", "Testing ZZ.TXT",
            "Testing TWICE.BIN"]
        assert con.raw().count(b"\a") == 1  # the bell of the one report
    assert snapshot(host_tree) == before


def test_two_bad_files_each_wait_for_their_own_key(tmp_path):
    for name in ("bad1", "bad2", "good"):
        (tmp_path / name).write_text(name)
    os.chmod(tmp_path / "bad1", 0o444)
    os.chmod(tmp_path / "bad2", 0o444)
    with wendro("C:\\", {"C": tmp_path}) as con:
        con.wait_for("BAD1" + BAD)
        assert still_waiting(con)
        con.send("abc")  # typed ahead: all taken by the first report
        con.wait_for("BAD2" + BAD)
        assert still_waiting(con)
        con.key("enter")
        assert con.wait_exit() == 0
        assert rows(con) == ["Testing BAD1" + BAD, "Testing BAD2" + BAD,
                             "Testing GOOD"]
        assert con.raw().count(b"\a") == 2


def test_empty_drive_writes_nothing(tmp_path):
    (tmp_path / "d1" / "d2").mkdir(parents=True)
    with wendro("c:\\", {"C": tmp_path}) as con:
        assert con.wait_exit() == 0
        assert rows(con) == []


def test_break_at_a_report_ends_with_255(tmp_path):
    (tmp_path / "bad").write_text("x")
    os.chmod(tmp_path / "bad", 0o444)
    (tmp_path / "next").write_text("x")
    with wendro("c:\\", {"C": tmp_path}) as con:
        con.wait_for(BAD)
        con.key("ctrl-c")
        assert con.wait_exit() == 255
        assert "^C" in con.text()
        assert "NEXT" not in con.text()


@pytest.mark.parametrize("args", [
    [], ["c:"], ["c:\\x"], ["c:/"], ["1:\\"], ["cc\\"], ["c:\\", "d:\\"],
    ["::\\"]])
def test_bad_parameters_show_banner_and_usage(tmp_path, args):
    with ConsoleRun("wendro10", args=args, drives={"C": tmp_path}) as con:
        assert con.wait_exit() == 0
        lines = rows(con)
        assert lines[-len(USAGE):] == USAGE
        assert any("ENJOY this FREEWARE version of WENDRO 1.0 - "
                   "Nondestructive disk integrity tst" in line
                   for line in lines)
        assert " " * 35 + "DISCLAIMER" in lines
        assert not any(line.startswith("Testing") for line in lines)


def test_missing_drive_gives_the_run_time_error(tmp_path):
    with wendro("q:\\", {"C": tmp_path}) as con:
        assert con.wait_exit() == 15
        assert b"Runtime error 015" in con.output()


@pytest.mark.parametrize("how", ["free", "bad", "out of range", "loop"])
def test_fat_file_with_a_damaged_chain_is_bad(tmp_path, how):
    image = floppy_with(tmp_path / "a.img", {
        "FIRST.TXT": b"first",
        "BROKEN.DAT": os.urandom(5000),
        "SUB\\": b"",
        "SUB\\INSIDE.TXT": b"inside",
        "LAST.TXT": b"last",
    })
    damage_chain(image, "BROKEN.DAT", how)
    before = image.read_bytes()
    with wendro("a:\\", {"A": image, "C": tmp_path}) as con:
        con.wait_for("BROKEN.DAT" + BAD)
        assert still_waiting(con)
        con.send(" ")
        assert con.wait_exit() == 0
        assert rows(con) == ["Testing FIRST.TXT", "Testing BROKEN.DAT" + BAD,
                             "Testing INSIDE.TXT", "Testing LAST.TXT"]
    assert image.read_bytes() == before


def test_fat_image_is_read_without_a_change(tmp_path):
    image = floppy_with(tmp_path / "a.img", {
        "ONE.TXT": b"1" * 700,
        "DIR\\": b"",
        "DIR\\TWO.BIN": os.urandom(70000),
        "DIR\\DEEP\\": b"",
        "DIR\\DEEP\\THREE.TXT": b"",
    }, label="LABEL")
    before = image.read_bytes()
    with wendro("A:\\", {"A": image}) as con:
        assert con.wait_exit() == 0
        # The volume label is never tested; files come in directory order.
        assert rows(con) == ["Testing ONE.TXT", "Testing TWO.BIN",
                             "Testing THREE.TXT"]
    assert image.read_bytes() == before


def test_unreadable_root_directory_is_reported(tmp_path):
    image = floppy_with(tmp_path / "a.img", {"LOST.TXT": b"x"})
    fat = Fat12(image)
    # Cut the image inside its FATs: the boot sector still reads, the root
    # directory cannot.
    with open(image, "r+b") as f:
        f.truncate(fat.fat_offset + fat.bytes_per_sector)
    with wendro("a:\\", {"A": image}) as con:
        con.wait_for("directory is bad.  Press a key to continue.")
        assert still_waiting(con)
        con.send("k")
        assert con.wait_exit() == 1  # the drive was not tested whole
        assert rows(con) == ["Directory A:\\: directory is bad.  "
                             "Press a key to continue."]


@pytest.mark.parametrize("how", ["free", "bad", "out of range", "loop",
                                 "first cluster"])
def test_damaged_subdirectory_is_reported_and_the_walk_goes_on(tmp_path, how):
    files = {"FIRST.TXT": b"1", "BEFORE\\": b"", "BEFORE\\IN.TXT": b"in",
             "MIDDLE\\": b""}
    # More entries than two 512-byte clusters hold: a chain of three.
    for i in range(40):
        files["MIDDLE\\F%02d.TXT" % i] = b"x"
    files.update({"MIDDLE\\DEEP\\": b"", "MIDDLE\\DEEP\\D.TXT": b"d",
                  "AFTER\\": b"", "AFTER\\OUT.TXT": b"out",
                  "LAST.TXT": b"last"})
    image = floppy_with(tmp_path / "a.img", files)
    if how == "first cluster":
        fat = Fat12(image)
        fat.set(fat.first_cluster("MIDDLE"), 0)  # runs into a free cluster
        fat.save()
    else:
        damage_chain(image, "MIDDLE", how)
    before = image.read_bytes()
    report = ("Directory A:\\MIDDLE: directory is bad.  "
              "Press a key to continue.")
    with wendro("a:\\", {"A": image}) as con:
        con.wait_for("directory is bad.  Press a key to continue.")
        assert still_waiting(con)
        con.send("k")
        assert con.wait_exit() == 1  # the drive was not tested whole
        assert rows(con) == ["Testing FIRST.TXT", "Testing IN.TXT", report,
                             "Testing OUT.TXT", "Testing LAST.TXT"]
        assert con.raw().count(b"\a") == 1
    assert image.read_bytes() == before


def test_without_a_terminal_the_lines_go_to_standard_output(host_tree):
    os.chmod(host_tree / "readonly.txt", 0o644)
    env = dict(os.environ, DOSDRIVES="C=%s" % host_tree)
    r = subprocess.run([program("wendro10"), "c:\\"], env=env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, start_new_session=True,
                       timeout=60)
    assert r.returncode == 0
    lines = r.stdout.decode().split("\r\n")
    assert lines[:3] == ["Testing A.TXT", "Testing EMPTY.DAT",
                         "Testing EXACT.BIN"]
    assert len([l for l in lines if l.startswith("Testing ")]) == 10
