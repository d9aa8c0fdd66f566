"""Programs on FAT image drives: dravin10 lists in directory order with the
volume label; write-protected and missing disks end as DOS ends them."""

import os
import subprocess

import pytest

from dostest import fsck_ok, make_floppy, run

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
