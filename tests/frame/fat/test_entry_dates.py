"""The dates a FAT entry we write carries besides its time: creation time
and date and access date, as Linux and mtools set them, read back from the
image's bytes and by DOSBox, whose DIR shows the creation fields."""

import os
import shutil
import subprocess

import pytest

from dostest import drives_value, fsck_ok, make_floppy, mread, program
from fatimage import Fat12


def dos_date(y, m, d):
    return (y - 1980) << 9 | m << 5 | d


def dos_time(h, mi, s):
    return h << 11 | mi << 5 | s // 2


def copy_at(when, tmp_path, image, name):
    """lusket10 copies src.txt onto the image under a frozen clock (UTC)."""
    env = {**os.environ, "TZ": "UTC",
           "DOSDRIVES": drives_value({"A": image, "C": tmp_path})}
    r = subprocess.run(["faketime", when, program("lusket10"), "1",
                        "C:SRC.TXT", "A:" + name],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, env=env, timeout=60,
                       start_new_session=True)
    assert r.returncode == 0, (r.stdout[-300:], r.stderr)


def entry_fields(image, name):
    fat = Fat12(image)
    e = fat.data[fat.entry_offset(name):][:32]
    word = lambda at: int.from_bytes(e[at:at + 2], "little")
    return {"created_time": word(14), "created_date": word(16),
            "accessed": word(18), "time": word(22), "date": word(24)}


def test_created_and_accessed_from_the_stamp(tmp_path):
    (tmp_path / "src.txt").write_bytes(b"first\r\n")
    image = make_floppy(tmp_path / "a.img")
    copy_at("2021-06-15 13:45:10", tmp_path, image, "COPY.TXT")
    made = {"created_time": dos_time(13, 45, 10),
            "created_date": dos_date(2021, 6, 15),
            "accessed": dos_date(2021, 6, 15),
            "time": dos_time(13, 45, 10), "date": dos_date(2021, 6, 15)}
    assert entry_fields(image, "COPY.TXT") == made

    # Written again days later: the creation stays, the access date and the
    # time move on.
    (tmp_path / "src.txt").write_bytes(b"second\r\n")
    copy_at("2021-06-20 08:00:00", tmp_path, image, "COPY.TXT")
    assert entry_fields(image, "COPY.TXT") == {
        **made, "accessed": dos_date(2021, 6, 20),
        "time": dos_time(8, 0, 0), "date": dos_date(2021, 6, 20)}
    assert mread(image, "COPY.TXT") == b"second\r\n"
    assert fsck_ok(image)


def test_dosbox_shows_the_real_date(tmp_path):
    if shutil.which("dosbox") is None:
        pytest.skip("dosbox is not installed")
    (tmp_path / "src.txt").write_bytes(b"hello\r\n")
    image = make_floppy(tmp_path / "a.img")
    copy_at("2021-06-15 13:45:10", tmp_path, image, "COPY.TXT")
    out = tmp_path / "out"
    out.mkdir()
    conf = tmp_path / "dosbox.conf"
    conf.write_text("[sdl]\noutput=surface\n[mixer]\nnosound=true\n"
                    "[autoexec]\n"
                    f"mount c {out}\n"
                    f"imgmount a {image} -t floppy\n"
                    "dir a:\\ > c:\\OUT.TXT\n"
                    "exit\n")
    env = {**os.environ, "SDL_VIDEODRIVER": "dummy",
           "SDL_AUDIODRIVER": "dummy", "HOME": str(tmp_path)}
    subprocess.run(["dosbox", "-conf", str(conf), "-noconsole"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=env, timeout=120,
                   cwd=tmp_path)
    listing = (out / "OUT.TXT").read_bytes().decode("latin-1")
    line = next(l for l in listing.splitlines() if l.startswith("COPY"))
    assert line.split()[1:] == ["TXT", "7", "15-06-2021", "13:45"], listing
