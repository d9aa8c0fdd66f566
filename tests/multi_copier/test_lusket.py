"""lusket10: an input file written qty times over into one output file."""

import os
import signal
import subprocess
import time

import pytest

from conharness import ConsoleRun
from dostest import fsck_ok, make_floppy, mdir, mread, need_room, program

USAGE = "usage: lusket10 qty{1-32767} inf outf"
TITLE = 'ENJOY this FREEWARE version of LUSKET 1.0 - The "photocopying" program'
DATA = b"0123456789"


def mtools_env():
    return {**os.environ, "MTOOLS_SKIP_CHECK": "1"}


def mput(image, name, data, tmp_path):
    src = tmp_path / "mput.tmp"
    src.write_bytes(data)
    subprocess.run(["mcopy", "-i", str(image), str(src), "::" + name],
                   check=True, env=mtools_env())
    src.unlink()


def lusket(*args, drives, cwd=None):
    """Runs lusket10 in a terminal; returns (exit code, screen, stdout)."""
    with ConsoleRun("lusket10", list(args), drives=drives, cwd=cwd) as run:
        code = run.wait_exit(60)
        assert run.terminal_restored()
        return code, run.screen(), run.output()


def assert_usage(code, screen, stdout):
    assert code == 0
    assert screen[0] == TITLE.ljust(80)
    assert screen[10].strip() == "DISCLAIMER"
    usage_row = next(i for i, row in enumerate(screen) if row.startswith("usage"))
    assert screen[usage_row].rstrip() == USAGE
    assert screen[usage_row + 1].strip() == "" and stdout == b""


@pytest.fixture
def c_drive(tmp_path):
    c = tmp_path / "c"
    c.mkdir()
    (c / "IN.DAT").write_bytes(DATA)
    return c


# --- Usage ---------------------------------------------------------------------

BAD_ARGS = [[], ["3", "IN.DAT"], ["3", "IN.DAT", "OUT.DAT", "X"],
            ["0", "IN.DAT", "OUT.DAT"], ["-1", "IN.DAT", "OUT.DAT"],
            ["32768", "IN.DAT", "OUT.DAT"], ["65536", "IN.DAT", "OUT.DAT"],
            ["abc", "IN.DAT", "OUT.DAT"], ["3x", "IN.DAT", "OUT.DAT"]]


@pytest.mark.parametrize("args", BAD_ARGS, ids=lambda a: " ".join(a) or "none")
def test_usage_on_a_cleared_screen(c_drive, args):
    # What the shell showed before goes: the usage screen starts on a
    # cleared screen.
    script = 'printf "old text\\r\\n" >/dev/tty; exec "$0" "$@"'
    with ConsoleRun("/bin/sh", ["-c", script, program("lusket10"), *args],
                    drives={"C": c_drive}) as run:
        code = run.wait_exit()
        assert "old text" not in run.text()
        assert_usage(code, run.screen(), run.output())
        assert run.terminal_restored()
    assert sorted(p.name for p in c_drive.iterdir()) == ["IN.DAT"]


# --- Copies ----------------------------------------------------------------------

COUNTS = [("1", 1), ("3", 3), ("+2", 2), ("$10", 16), ("65537", 1), ("32767", 32767)]


@pytest.mark.parametrize("qty,copies", COUNTS)
def test_qty_copies(c_drive, qty, copies):
    code, screen, stdout = lusket(qty, "IN.DAT", "OUT.DAT", drives={"C": c_drive})
    assert (code, stdout) == (0, b"")
    assert (c_drive / "OUT.DAT").read_bytes() == DATA * copies
    assert (c_drive / "IN.DAT").read_bytes() == DATA
    assert "".join(screen).strip() == ""  # it works silently


@pytest.mark.parametrize("size", [0, 1, 64577, 64578, 64579, 3 * 64578 + 5])
def test_every_size_gives_qty_copies(c_drive, size):
    data = bytes((i * 7 + i // 251) & 0xFF for i in range(size))
    (c_drive / "IN.DAT").write_bytes(data)
    code, _, stdout = lusket("3", "IN.DAT", "OUT.DAT", drives={"C": c_drive})
    assert (code, stdout) == (0, b"")
    assert (c_drive / "OUT.DAT").read_bytes() == data * 3


def test_an_existing_output_is_replaced(c_drive):
    (c_drive / "OUT.DAT").write_bytes(b"x" * 1000)
    code, _, _ = lusket("2", "IN.DAT", "OUT.DAT", drives={"C": c_drive})
    assert code == 0 and (c_drive / "OUT.DAT").read_bytes() == DATA * 2


def test_paths_and_drives(tmp_path, c_drive):
    (c_drive / "SUB").mkdir()
    d = tmp_path / "d"
    d.mkdir()
    code, _, _ = lusket("2", "C:\\IN.DAT", "D:SUB.DAT", drives={"C": c_drive, "D": d},
                        cwd=c_drive / "SUB")
    assert code == 0 and (d / "SUB.DAT").read_bytes() == DATA * 2


@pytest.mark.parametrize("size", [10, 64579])
def test_onto_a_floppy_image(tmp_path, c_drive, size):
    data = bytes(i & 0xFF for i in range(size))
    (c_drive / "IN.DAT").write_bytes(data)
    floppy = make_floppy(tmp_path / "a.img", "1.44M")
    code, _, stdout = lusket("4", "IN.DAT", "A:\\OUT.DAT", drives={"C": c_drive, "A": floppy})
    assert (code, stdout) == (0, b"")
    assert mread(floppy, "OUT.DAT") == data * 4
    assert fsck_ok(floppy)


def test_from_and_to_the_same_floppy(tmp_path):
    floppy = make_floppy(tmp_path / "a.img", "720K")
    mput(floppy, "IN.DAT", DATA * 7000, tmp_path)
    code, _, _ = lusket("2", "A:IN.DAT", "A:OUT.DAT", drives={"A": floppy})
    assert code == 0
    assert mread(floppy, "OUT.DAT") == DATA * 14000
    assert fsck_ok(floppy)


# --- Failures --------------------------------------------------------------------

def test_missing_input_is_error_2_and_makes_no_output(c_drive):
    code, _, stdout = lusket("3", "NONE.DAT", "OUT.DAT", drives={"C": c_drive})
    assert code == 2
    assert stdout == b"Runtime error 002 at 0000:0000.\r\n"
    assert not (c_drive / "OUT.DAT").exists()


def test_read_only_input_is_error_5(c_drive):
    os.chmod(c_drive / "IN.DAT", 0o444)
    code, _, stdout = lusket("3", "IN.DAT", "OUT.DAT", drives={"C": c_drive})
    assert code == 5 and stdout == b"Runtime error 005 at 0000:0000.\r\n"
    assert not (c_drive / "OUT.DAT").exists()


def test_output_in_a_missing_directory_is_error_3(c_drive):
    code, _, stdout = lusket("3", "IN.DAT", "NODIR\\OUT.DAT", drives={"C": c_drive})
    assert code == 3 and stdout.startswith(b"Runtime error 003 at ")


def test_full_floppy_is_error_101_not_a_silent_loss(tmp_path, c_drive):
    """The output does not fit: the short write ends the program with the
    run-time error report; the image stays sound."""
    data = bytes(i & 0xFF for i in range(200_000))
    (c_drive / "IN.DAT").write_bytes(data)
    floppy = make_floppy(tmp_path / "a.img", "360K")
    code, _, stdout = lusket("3", "IN.DAT", "A:OUT.DAT", drives={"C": c_drive, "A": floppy})
    assert code == 101
    assert stdout == b"Runtime error 101 at 0000:0000.\r\n"
    assert fsck_ok(floppy)
    assert "OUT.DAT" in mdir(floppy)  # what was created stays


# --- Input and output the same file ------------------------------------------

SAME_FILE_NAMES = [
    ("IN.DAT", "in.dat"),
    ("IN.DAT", "C:\\IN.DAT"),
    ("C:IN.DAT", ".\\IN.DAT"),
    ("IN.DAT", "SUB\\..\\IN.DAT"),
    ("IN.DAT", "C:/IN.DAT"),
    ("IN.DAT", "in.datx"),  # DOS cuts the extension to three letters
]


@pytest.mark.parametrize("inf,outf", SAME_FILE_NAMES)
def test_the_same_file_by_two_names_is_refused(c_drive, inf, outf):
    (c_drive / "SUB").mkdir()
    code, screen, stdout = lusket("2", inf, outf, drives={"C": c_drive})
    assert_usage(code, screen, stdout)
    assert (c_drive / "IN.DAT").read_bytes() == DATA


@pytest.mark.parametrize("d_root,inf,outf", [
    ("", "C:IN.DAT", "D:IN.DAT"),            # one folder, two letters
    ("SUB", "C:SUB\\IN.DAT", "D:\\IN.DAT"),  # D: is a folder inside C:
])
def test_the_same_folder_under_two_letters_is_refused(c_drive, d_root, inf, outf):
    (c_drive / "SUB").mkdir()
    (c_drive / "SUB" / "IN.DAT").write_bytes(DATA)
    drives = {"C": c_drive, "D": c_drive / d_root}
    code, screen, stdout = lusket("2", inf, outf, drives=drives)
    assert_usage(code, screen, stdout)
    assert (c_drive / "IN.DAT").read_bytes() == DATA
    assert (c_drive / "SUB" / "IN.DAT").read_bytes() == DATA


@pytest.mark.parametrize("link", [os.link, lambda target, name: os.symlink("../IN.DAT", name)],
                         ids=["hard link", "symbolic link"])
def test_a_link_is_the_same_file(c_drive, link):
    (c_drive / "SUB").mkdir()
    link(c_drive / "IN.DAT", c_drive / "SUB" / "LINK.DAT")
    code, screen, stdout = lusket("2", "IN.DAT", "SUB\\LINK.DAT", drives={"C": c_drive})
    assert_usage(code, screen, stdout)
    assert (c_drive / "IN.DAT").read_bytes() == DATA


def test_the_same_image_under_two_letters_is_refused(tmp_path):
    floppy = make_floppy(tmp_path / "a.img", "720K")
    mput(floppy, "IN.DAT", DATA, tmp_path)
    code, screen, stdout = lusket("2", "A:IN.DAT", "B:\\IN.DAT", drives={"A": floppy, "B": floppy})
    assert_usage(code, screen, stdout)
    assert mread(floppy, "IN.DAT") == DATA


def test_same_names_of_different_files_are_copied(tmp_path, c_drive):
    (c_drive / "SUB").mkdir()
    (c_drive / "SUB" / "IN.DAT").write_bytes(b"other")
    floppy = make_floppy(tmp_path / "a.img", "720K")
    mput(floppy, "IN.DAT", b"on the floppy", tmp_path)
    code, _, _ = lusket("2", "IN.DAT", "SUB\\IN.DAT", drives={"C": c_drive})
    assert code == 0 and (c_drive / "SUB" / "IN.DAT").read_bytes() == DATA * 2
    code, _, _ = lusket("2", "C:IN.DAT", "A:IN.DAT", drives={"C": c_drive, "A": floppy})
    assert code == 0 and mread(floppy, "IN.DAT") == DATA * 2


# --- Break --------------------------------------------------------------------------

def test_ctrl_c_while_copying_lets_the_copy_finish(c_drive):
    """LUSKET writes nothing while it copies, so a break has nothing to act
    on: the copy is finished and the exit code is 0.  The program is held
    while the break arrives, so that it surely comes amid the copy however
    slowly this test is scheduled."""
    data = bytes(i & 0xFF for i in range(64579))
    need_room(c_drive, len(data) * 301)
    (c_drive / "IN.DAT").write_bytes(data)
    out = c_drive / "OUT.DAT"
    for _ in range(10):
        out.unlink(missing_ok=True)
        with ConsoleRun("lusket10", ["300", "IN.DAT", "OUT.DAT"],
                        drives={"C": c_drive}) as run:
            deadline = time.monotonic() + 60
            while (not out.exists() and run.proc.poll() is None
                   and time.monotonic() < deadline):
                time.sleep(0.002)
            copying = False
            try:
                os.kill(run.proc.pid, signal.SIGSTOP)
                copying = (run.proc.poll() is None
                           and out.stat().st_size < len(data) * 300)
                if copying:  # Ctrl-C, as the terminal sends it
                    os.kill(run.proc.pid, signal.SIGINT)
                os.kill(run.proc.pid, signal.SIGCONT)
            except ProcessLookupError:  # already ended: try again
                copying = False
            assert run.wait_exit(60) == 0
            if not copying:
                continue
            assert "^C" not in run.text()
            assert run.terminal_restored()
        assert out.stat().st_size == len(data) * 300
        return
    pytest.fail("every copy ended before the break could come")
