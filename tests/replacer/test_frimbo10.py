"""FRIMBO10, the in-place replacer, run on files in a host folder."""

import os
import re
import subprocess

import pytest

from dostest import fsck_ok, make_floppy, mread, run, run_time_error
from hosttree import dos_attr, set_dosattr

MTOOLS_ENV = dict(os.environ, MTOOLS_SKIP_CHECK="1")

TITLE = (b'ENJOY this FREEWARE version of FRIMBO 1.0 - fast "^QA" from DOS'
         b'\r\n')
USAGE = (b"usage: frimbo10 fname findstr repstr {both str's same length of "
         b"nonblank chrs}\r\n"
         b"       size of file fname must range from 1 to 64166 bytes in "
         b"length\r\n")
OLD_TIME = 946684800  # 2000-01-01, long before any test runs


def prepare(tmp_path, content, name="data.bin"):
    path = tmp_path / name
    path.write_bytes(content)
    os.utime(path, (OLD_TIME, OLD_TIME))
    return path


def frimbo(tmp_path, *args):
    return run("frimbo10", *args, drives={"C": tmp_path}, cwd=tmp_path)


def assert_usage(r):
    assert r.returncode == 0
    assert r.stdout.startswith(TITLE)
    assert r.stdout.endswith(b"\r\n\r\n" + USAGE)


def assert_untouched(path, content):
    assert path.read_bytes() == content
    assert path.stat().st_mtime == OLD_TIME


REPLACEMENTS = [
    (b"abcabc", "bc", "XY", b"aXYaXY"),
    (b"aaaa", "aa", "bb", b"bbbb"),
    (b"aaa", "aa", "ab", b"aba"),
    (b"abb", "ab", "aa", b"aaa"),
    (b"abab", "ab", "ba", b"baba"),
    (b"Abc", "abc", "XYZ", b"Abc"),
    (b"ab", "abc", "xyz", b"ab"),
    (b"abc", "abc", "xyz", b"xyz"),
    (b"---ab", "ab", "YZ", b"---YZ"),
    (b"\x00\xffab\r\n\x1aab\x1a", "ab", "#!", b"\x00\xff#!\r\n\x1a#!\x1a"),
    (b"caf\xe9 caf\xe9", "\xe9", "e", b"cafe cafe"),
]


@pytest.mark.parametrize("content,find,replace,expected", REPLACEMENTS,
                         ids=[f"{c[0]!r} {c[1]} {c[2]}" for c in REPLACEMENTS])
def test_replaces_in_place_and_stamps_the_file(tmp_path, content, find,
                                               replace, expected):
    path = prepare(tmp_path, content)
    args = [a.encode("latin-1") for a in (find, replace)]
    r = frimbo(tmp_path, "data.bin", *args)
    assert (r.returncode, r.stdout) == (0, b"")
    assert path.read_bytes() == expected
    assert path.stat().st_mtime > OLD_TIME + 86400


@pytest.mark.parametrize("size", [64165, 64166])
def test_largest_file_is_read_whole(tmp_path, size):
    content = b"." * (size - 2) + b"ab"
    path = prepare(tmp_path, content)
    r = frimbo(tmp_path, "data.bin", "ab", "YZ")
    assert r.returncode == 0
    assert path.read_bytes() == content[:-2] + b"YZ"


def test_dos_path_with_drive_and_lower_case_name(tmp_path):
    (tmp_path / "sub").mkdir()
    path = prepare(tmp_path, b"one two one", "sub/notes.txt")
    r = frimbo(tmp_path, "c:\\sub\\notes.txt", "one", "111")
    assert r.returncode == 0
    assert path.read_bytes() == b"111 two 111"


@pytest.mark.parametrize("content,args", [
    (b"a" * 64167, ["data.bin", "aa", "bb"]),
    (b"", ["data.bin", "aa", "bb"]),
    (b"abcabc", ["data.bin", "ab", "xyz"]),
    (b"abcabc", ["data.bin", "abc", "xy"]),
    (b"abcabc", ["missing.bin", "ab", "xy"]),
    (b"abcabc", ["NODIR\\data.bin", "ab", "xy"]),
    (b"abcabc", ["Q:data.bin", "ab", "xy"]),
    (b"abcabc", []),
    (b"abcabc", ["data.bin", "ab"]),
    (b"abcabc", ["data.bin", "ab", "xy", "extra"]),
], ids=["64167 bytes", "empty", "lengths 2 and 3", "lengths 3 and 2",
        "missing", "missing dir", "bad drive", "no params", "two params",
        "four params"])
def test_usage_screen_leaves_the_file_alone(tmp_path, content, args):
    path = prepare(tmp_path, content)
    r = frimbo(tmp_path, *args)
    assert_usage(r)
    assert_untouched(path, content)


def runtime_error_code(r):
    assert r.stdout.endswith(b"\r\n"), r.stdout
    assert run_time_error(r.stdout) == r.returncode, r.stdout
    return r.returncode


def test_read_only_file_is_a_runtime_error(tmp_path):
    path = prepare(tmp_path, b"abcabc")
    path.chmod(0o444)
    r = frimbo(tmp_path, "data.bin", "bc", "XY")
    assert runtime_error_code(r) == 5
    assert_untouched(path, b"abcabc")


@pytest.mark.parametrize("name", ["DATA.*", "d?ta.bin", "sub"])
def test_name_that_cannot_be_opened_is_a_runtime_error(tmp_path, name):
    (tmp_path / "sub").mkdir()
    path = prepare(tmp_path, b"abcabc")
    r = frimbo(tmp_path, name, "bc", "XY")
    assert runtime_error_code(r) != 0
    assert_untouched(path, b"abcabc")


def test_on_a_floppy(tmp_path):
    image = make_floppy(tmp_path / "a.img", "1.44M")
    source = prepare(tmp_path, b"abcabc" * 5000, "source.txt")
    # A floppy keeps local times: mcopy and mdir both read them in UTC.
    env = dict(os.environ, MTOOLS_SKIP_CHECK="1", TZ="UTC")
    subprocess.run(["mcopy", "-m", "-i", str(image), str(source), "::F.TXT"],
                   check=True, env=env)

    def listed_date():
        out = subprocess.run(["mdir", "-i", str(image), "::F.TXT"], env=env,
                             stdout=subprocess.PIPE, check=True).stdout
        return re.search(rb"\d{4}-\d\d-\d\d", out).group(0)

    assert listed_date() == b"2000-01-01"
    r = run("frimbo10", "A:F.TXT", "ca", "CA", drives={"A": image},
            cwd=tmp_path)
    assert r.returncode == 0
    assert mread(image, "F.TXT") == b"ab" + b"CAb" * 9999 + b"c"
    assert listed_date() != b"2000-01-01"
    assert fsck_ok(image)


# The file is replaced wholly or not at all: the changed bytes go into a
# copy beside it, which takes its place only when it was written whole.

COPY = "FRIMBO10.$$$"


def test_replaced_file_keeps_mode_and_attributes(tmp_path):
    path = prepare(tmp_path, b"abcabc")
    path.chmod(0o640)
    set_dosattr(path, 0x26)  # hidden, system, archive
    r = frimbo(tmp_path, "data.bin", "bc", "XY")
    assert (r.returncode, r.stdout) == (0, b"")
    assert path.read_bytes() == b"aXYaXY"
    assert path.stat().st_mode & 0o7777 == 0o640
    assert dos_attr(path) == 0x26
    assert sorted(os.listdir(tmp_path)) == ["data.bin"]


def test_existing_copy_name_is_never_overwritten(tmp_path):
    path = prepare(tmp_path, b"abcabc")
    (tmp_path / COPY).write_bytes(b"someone's file")
    r = frimbo(tmp_path, "data.bin", "bc", "XY")
    assert runtime_error_code(r) == 80
    assert_untouched(path, b"abcabc")
    assert (tmp_path / COPY).read_bytes() == b"someone's file"


def mattrib(image, name):
    """The attribute letters mtools shows for a file on an image."""
    out = subprocess.run(["mattrib", "-i", str(image), "::" + name],
                         stdout=subprocess.PIPE, check=True,
                         env=MTOOLS_ENV).stdout.decode()
    return out.split(":")[0].split()


def mdir_all(image):
    """Every file name in the root of an image, hidden ones too."""
    out = subprocess.run(["mdir", "-a", "-b", "-i", str(image), "::"],
                         stdout=subprocess.PIPE, check=True,
                         env=MTOOLS_ENV).stdout.decode()
    return [line.rsplit("/", 1)[-1] for line in out.split()]


def test_on_a_floppy_the_entry_keeps_its_attributes(tmp_path):
    image = make_floppy(tmp_path / "a.img", "1.44M")
    source = prepare(tmp_path, b"one two one", "source.txt")
    subprocess.run(["mcopy", "-i", str(image), str(source), "::NOTES.TXT"],
                   check=True, env=MTOOLS_ENV)
    subprocess.run(["mattrib", "-i", str(image), "+h", "+s", "::NOTES.TXT"],
                   check=True, env=MTOOLS_ENV)
    attributes = mattrib(image, "NOTES.TXT")
    r = run("frimbo10", "A:\\NOTES.TXT", "one", "111", drives={"A": image},
            cwd=tmp_path)
    assert (r.returncode, r.stdout) == (0, b"")
    assert mread(image, "NOTES.TXT") == b"111 two 111"
    assert mattrib(image, "NOTES.TXT") == attributes
    assert mdir_all(image) == ["NOTES.TXT"]
    assert fsck_ok(image)


def test_failed_write_back_on_a_full_floppy_leaves_the_file(tmp_path):
    image = make_floppy(tmp_path / "a.img", "1.44M")
    content = (b"abc" + bytes(range(256)) * 100 + b"abc")[:20000]
    source = prepare(tmp_path, content, "source.bin")
    subprocess.run(["mcopy", "-i", str(image), str(source), "::DATA.BIN"],
                   check=True, env=MTOOLS_ENV)
    # Fill the disk up to 10000 bytes: room for half the changed file.
    free = 1457664 - 20480 - 10240
    (tmp_path / "fill").write_bytes(bytes(free))
    subprocess.run(["mcopy", "-i", str(image), str(tmp_path / "fill"),
                    "::FILL.BIN"], check=True, env=MTOOLS_ENV)
    r = run("frimbo10", "A:\\DATA.BIN", "abc", "XYZ", drives={"A": image},
            cwd=tmp_path)
    assert runtime_error_code(r) == 101
    assert mread(image, "DATA.BIN") == content
    assert sorted(mdir_all(image)) == ["DATA.BIN", "FILL.BIN"]
    assert fsck_ok(image)


@pytest.fixture
def full_tmpfs(tmp_path):
    """A tmpfs of 256 KiB, mounted and filled up; yields its folder."""
    if os.geteuid() != 0:
        pytest.skip("mounting a size-limited tmpfs needs root (CI runs as "
                    "root)")
    folder = tmp_path / "small"
    folder.mkdir()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs",
                        str(folder)], stderr=subprocess.PIPE)
    if r.returncode != 0:
        pytest.skip("cannot mount a tmpfs here: " + r.stderr.decode().strip())
    try:
        yield folder
    finally:
        subprocess.run(["umount", str(folder)], check=True)


def fill_up(folder):
    fd = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT, 0o644)
    try:
        while os.write(fd, bytes(4096)) > 0:
            pass
    except OSError:
        pass
    finally:
        os.close(fd)
    assert os.statvfs(folder).f_bavail == 0


def test_failed_write_back_of_a_sparse_file_leaves_it_whole(full_tmpfs):
    # Matches in the first and the last block; holes between them need new
    # blocks on a disk that has none.
    path = full_tmpfs / "data.bin"
    with open(path, "wb") as f:
        f.write(b"ab")
        f.seek(64164)
        f.write(b"ab")
    os.utime(path, (OLD_TIME, OLD_TIME))
    content = path.read_bytes()
    fill_up(full_tmpfs)
    r = run("frimbo10", "data.bin", "ab", "YZ", drives={"C": full_tmpfs},
            cwd=full_tmpfs)
    assert runtime_error_code(r) == 101
    assert_untouched(path, content)
    assert sorted(os.listdir(full_tmpfs)) == ["data.bin", "filler"]
