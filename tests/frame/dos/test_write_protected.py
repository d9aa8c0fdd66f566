"""Write-protected disks are read as on a PC: every program that only
reads them does its work, opening in any mode works, and the protection
shows at the first write, as error 150, with the medium unchanged."""

import hashlib
import os
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "backup"))

from conharness import ConsoleRun  # noqa: E402
from dostest import make_floppy, mread, run  # noqa: E402
from fatimage import floppy_with  # noqa: E402
from floppy_session import Watcher, names_in_root  # noqa: E402

PROGRAM_BYTES = bytes(range(256)) * 40 + b"\xe6\x61" * 10  # two OUT 61h pairs
SILENCED = bytes(range(256)) * 40 + b"\x90\x90" * 10
PIECES = [b"first piece ", b"second piece ", b"last"]


def protected_floppy(tmp_path):
    files = {"IN.COM": PROGRAM_BYTES, "DATA.TXT": b"some text\r\n" * 50,
             "SUB\\": b"", "SUB\\DEEP.BIN": os.urandom(20000)}
    for number, piece in enumerate(PIECES):
        files["%X0000000.VRK" % number] = piece
    image = floppy_with(tmp_path / "protected.img", files)
    image.chmod(0o444)
    return image


def console(prog, args, drives):
    with ConsoleRun(prog, args, drives={k: str(v) for k, v in
                                        drives.items()}) as con:
        code = con.wait_exit(60)
        assert con.terminal_restored()
        return code, [row.rstrip() for row in con.screen()]


def wendro(image, c):
    code, screen = console("wendro10", ["A:\\"], {"A": image})
    tested = [r for r in screen if r.startswith("Testing ")]
    assert tested == ["Testing " + n for n in (
        "IN.COM", "DATA.TXT", "DEEP.BIN", "00000000.VRK", "10000000.VRK",
        "20000000.VRK")], screen
    assert not any("bad" in r.lower() for r in screen), screen
    return code


def pavlen(image, c):
    floppy = make_floppy(c.parent / "backup.img", "1.44M")
    with ConsoleRun("pavlen10", ["A:\\", "B:\\"],
                    drives={"A": str(image), "B": str(floppy)}) as con:
        watcher = Watcher(con)
        assert watcher.next_prompt() is None  # no prompt: one disk holds all
        code = watcher.exit_code
    assert names_in_root(floppy) == [
        "IN.COM", "DATA.TXT", "DEEP.BIN", "00000000.VRK", "10000000.VRK",
        "20000000.VRK"]
    assert mread(floppy, "DEEP.BIN") == mread(image, "SUB/DEEP.BIN")
    return code


def lusket(image, c):
    code, _ = console("lusket10", ["3", "A:\\DATA.TXT", "C:\\OUT.TXT"],
                      {"A": image, "C": c})
    assert (c / "OUT.TXT").read_bytes() == mread(image, "DATA.TXT") * 3
    return code


def selkar(image, c):
    r = run("selkar10", "A:\\IN.COM", "C:\\OUT.COM",
            drives={"A": image, "C": c})
    assert (c / "OUT.COM").read_bytes() == SILENCED
    return r.returncode


def vrk_join(image, c):
    args = ["J", "B", "C:\\OUT.FIL", "A:\\", "VRK", "1", "N"]
    with ConsoleRun("vrk10", args,
                    drives={"A": str(image), "C": str(c)}) as con:
        # The join reads every breakfile; at the first missing number it
        # asks, and T ends it as a success.
        con.wait_for("Press T to terminate VRK on no error")
        assert "A:\\30000000.VRK" in con.screen()[13]
        con.send("T")
        code = con.wait_exit(60)
    assert (c / "OUT.FIL").read_bytes() == b"".join(PIECES)
    return code


@pytest.mark.parametrize("reader", [wendro, pavlen, lusket, selkar, vrk_join])
def test_programs_read_a_write_protected_floppy(tmp_path, reader):
    image = protected_floppy(tmp_path)
    before = hashlib.sha256(image.read_bytes()).digest()
    c = tmp_path / "c"
    c.mkdir()
    assert reader(image, c) == 0
    assert hashlib.sha256(image.read_bytes()).digest() == before


@pytest.mark.parametrize("args", [
    ("C:\\IN.COM", "A:\\NEW.COM"),   # a new file
    ("C:\\IN.COM", "A:\\IN.COM"),    # over an existing one
])
def test_a_write_to_a_write_protected_floppy_gives_150(tmp_path, args):
    image = protected_floppy(tmp_path)
    before = image.read_bytes()
    c = tmp_path / "c"
    c.mkdir()
    (c / "IN.COM").write_bytes(PROGRAM_BYTES)
    r = run("selkar10", *args, drives={"A": image, "C": c})
    assert r.returncode == 150
    assert r.stdout.endswith(b"Runtime error 150 at 0000:0000.\r\n")
    assert image.read_bytes() == before


@pytest.fixture
def read_only_folder(tmp_path):
    """A host folder on a read-only file system (a read-only bind mount)."""
    source = tmp_path / "source"
    source.mkdir()
    (source / "in.com").write_bytes(PROGRAM_BYTES)
    (source / "locked.com").write_bytes(PROGRAM_BYTES)
    os.chmod(source / "locked.com", 0o444)
    target = tmp_path / "readonly"
    target.mkdir()
    if os.geteuid() != 0:
        pytest.skip("needs root for a read-only bind mount")
    if subprocess.run(["mount", "--bind", str(source), str(target)],
                      capture_output=True).returncode != 0:
        pytest.skip("mount --bind is not allowed here")
    try:
        if subprocess.run(["mount", "-o", "remount,ro,bind", str(target)],
                          capture_output=True).returncode != 0:
            pytest.skip("a read-only remount is not allowed here")
        yield target
    finally:
        subprocess.run(["umount", str(target)])


def test_read_only_file_system_is_a_write_protected_disk(tmp_path,
                                                         read_only_folder):
    out = tmp_path / "out"
    out.mkdir()
    drives = {"A": read_only_folder, "C": out}
    r = run("selkar10", "A:\\IN.COM", "C:\\OUT.COM", drives=drives)
    assert r.returncode == 0, r.stdout[-200:]
    assert (out / "OUT.COM").read_bytes() == SILENCED
    # A write there: 150; the read-only attribute still refuses the open (5).
    (out / "in.com").write_bytes(PROGRAM_BYTES)
    for args, code in [(("C:\\IN.COM", "A:\\NEW.COM"), 150),
                       (("C:\\IN.COM", "A:\\IN.COM"), 150),
                       (("A:\\LOCKED.COM", "C:\\X.COM"), 5)]:
        r = run("selkar10", *args, drives=drives)
        assert r.returncode == code, (args, r.stdout[-200:])
    assert sorted(os.listdir(read_only_folder)) == ["in.com", "locked.com"]
    assert (read_only_folder / "in.com").read_bytes() == PROGRAM_BYTES
