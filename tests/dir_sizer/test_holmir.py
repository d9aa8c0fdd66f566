"""HOLMIR10 run as a user runs it, over host folders and FAT images."""

import os
import subprocess

import pytest

from dostest import need_sparse_room, program, run, run_time_error
from fatimage import Fat12, floppy_with
from hosttree import UTC, make_tree, set_dosattr, utc, walk

USAGE = [
    "usage: holmir10 path filespec recurse",
    "where:",
    "path - valid path that exists on disk [e.g. C:\\PROG\\ASM]",
    'filespec - valid "filename" that may contain ? and * '
    "[volbls & subdirs skipped]",
    "recurse - Y for yes to do subdirectories--anything else causes no "
    "recursion",
    "to redirect output, add a >|>> and con|prn|nul|valid fname at end of "
    "cmdline",
]
MONTHS = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP",
          "OCT", "NOV", "DEC"]


def holmir(*args, drives, cwd=None):
    return run("holmir10", *args, drives=drives, cwd=cwd, env=UTC)


def lines_of(out):
    assert out.endswith(b"\r\n"), out[-40:]
    text = out.decode("latin-1")
    assert "\n" not in text.replace("\r\n", "")
    return text.split("\r\n")[:-1]


def listing(result, *args):
    """Checks the echo, the empty line, the entries' blank third lines and
    the totals line; returns the entries as (path, second line) and the
    totals line."""
    assert result.returncode == 0, result.stdout[-300:]
    lines = lines_of(result.stdout)
    assert lines[0] == "holmir10 " + " ".join(args) + " "
    assert lines[1] == ""
    body, totals = lines[2:-1], lines[-1]
    assert len(body) % 3 == 0
    entries = [(body[i], body[i + 1]) for i in range(0, len(body), 3)]
    assert all(body[i + 2] == "" for i in range(0, len(body), 3))
    return entries, totals


def grouped(n):
    """Digits in groups of three, written the plain way."""
    return "{:,}".format(n).replace(",", " ")


def totals_line(count, size):
    return "%s matching file(s) with a total size of %s bytes." % (
        grouped(count), grouped(size))


def test_the_three_lines_of_one_file(tmp_path):
    f = tmp_path / "prog" / "asm" / "foo.asm"
    f.parent.mkdir(parents=True)
    f.write_bytes(b"x" * 1234)
    set_dosattr(f, 0x20)
    stamp = utc(1993, 3, 5, 9, 7, 4)
    os.utime(f, (stamp, stamp))
    result = holmir("C:\\PROG\\ASM", "*.*", "n", drives={"C": tmp_path})
    assert result.returncode == 0
    assert lines_of(result.stdout) == [
        "holmir10 C:\\PROG\\ASM *.* n ",
        "",
        "C:\\PROG\\ASM\\FOO.ASM",
        "        1 234   5-MAR-1993   9.07.04  A",
        "",
        "1 matching file(s) with a total size of 1 234 bytes.",
    ]


@pytest.fixture
def names(tmp_path):
    for name in ("readme", "readme.txt", "readme1.doc", "read.me", "abc",
                 "abc.txt", "abcd.c", "xa.c", "xa.cpp", "xb.c", "za.h",
                 "notes.txt", "abc.tx"):
        (tmp_path / name).write_text(name)
    (tmp_path / "abcdir.txt").mkdir()
    (tmp_path / "abcdir.txt" / "abc.txt").write_text("inner")
    return tmp_path


@pytest.mark.parametrize("filespec, listed", [
    ("README", {"README", "README.TXT", "README1.DOC"}),
    ("readme.*", {"README", "README.TXT", "README1.DOC"}),
    ("ABC.", {"ABC", "ABC.TXT", "ABC.TX", "ABCD.C"}),
    (".TXT", {"README.TXT", "ABC.TXT", "NOTES.TXT"}),
    ("*A.C", {"XA.C", "XA.CPP"}),
    ("abc.txt", {"ABC.TXT"}),
    ("abc.t", {"ABC.TXT", "ABC.TX"}),
    ("?????.*", {"README", "README.TXT", "README1.DOC", "READ.ME", "ABC",
                 "ABC.TXT", "ABCD.C", "XA.C", "XA.CPP", "XB.C", "ZA.H",
                 "NOTES.TXT", "ABC.TX"}),
    ("C:\\ABC.TXT", set()),
    ("nothing", set()),
])
def test_filespecs(names, filespec, listed):
    result = holmir("C:\\", filespec, "n", drives={"C": names})
    entries, totals = listing(result, "C:\\", filespec, "n")
    got = [path for path, _ in entries]
    assert set(got) == {"C:\\" + n for n in listed}
    assert len(got) == len(listed)
    sizes = sum(len(n) for n in listed)  # each file holds its own name
    assert totals == totals_line(len(listed), sizes)


@pytest.mark.parametrize("switch, recursed", [
    ("Y", True), ("y", True), ("yes", False), ("N", False), ("1", False),
    ("YY", False)])
def test_only_y_recurses(tmp_path, switch, recursed):
    (tmp_path / "sub" / "deeper").mkdir(parents=True)
    (tmp_path / "sub" / "deeper" / "c.txt").write_bytes(b"ccc")
    (tmp_path / "sub" / "b.txt").write_bytes(b"bb")
    (tmp_path / "a.txt").write_bytes(b"a")
    (tmp_path / "z.txt").write_bytes(b"zzzz")
    result = holmir("c:\\", "*.*", switch, drives={"C": tmp_path})
    entries, totals = listing(result, "c:\\", "*.*", switch)
    got = [path for path, _ in entries]
    if recursed:
        assert got == ["C:\\A.TXT", "C:\\SUB\\B.TXT", "C:\\SUB\\DEEPER\\C.TXT",
                       "C:\\Z.TXT"]
        assert totals == totals_line(4, 10)
    else:
        assert got == ["C:\\A.TXT", "C:\\Z.TXT"]
        assert totals == totals_line(2, 5)


def test_totals_of_a_tree_equal_the_sum_of_its_files(tmp_path):
    make_tree(tmp_path, files=1500, dirs=40, seed=3, max_size=100000)
    files = [e for e in walk(tmp_path) if not e.is_dir]
    result = holmir("C:\\", "*.*", "Y", drives={"C": tmp_path})
    entries, totals = listing(result, "C:\\", "*.*", "Y")
    assert [path for path, _ in entries] == [e.dos_dir + e.name
                                             for e in files]
    assert totals == totals_line(len(files), sum(e.size for e in files))
    for (path, second), e in zip(entries, files):
        year, month, day, hour, minute, second_ = e.fields
        letters = "".join(l for bit, l in ((1, "R"), (2, "H"), (4, "S"),
                                           (0x20, "A")) if e.attr & bit)
        expected = "%13s  %11s  %2d.%02d.%02d  %s" % (
            grouped(e.size), "%d-%s-%d" % (day, MONTHS[month - 1], year),
            hour, minute, second_, letters)
        assert second == expected, path


def test_directory_itself_is_never_listed(tmp_path):
    (tmp_path / "match.txt").mkdir()
    (tmp_path / "match.txt" / "inner.txt").write_text("x")
    for switch in ("n", "y"):
        entries, totals = listing(
            holmir("C:\\", "*.TXT", switch, drives={"C": tmp_path}),
            "C:\\", "*.TXT", switch)
        expected = ["C:\\MATCH.TXT\\INNER.TXT"] if switch == "y" else []
        assert [p for p, _ in entries] == expected


def test_starts_in_the_given_directory_and_relative_paths(tmp_path):
    (tmp_path / "one" / "two").mkdir(parents=True)
    (tmp_path / "one" / "two" / "f.txt").write_text("x")
    (tmp_path / "one" / "g.txt").write_text("x")
    entries, _ = listing(holmir("two", "*.*", "n", drives={"C": tmp_path},
                                cwd=tmp_path / "one"), "two", "*.*", "n")
    assert [p for p, _ in entries] == ["C:\\ONE\\TWO\\F.TXT"]


@pytest.mark.parametrize("path", [".", "..\\DEEPEST"])
def test_a_deep_start_up_folder_keeps_a_working_dot(tmp_path, path):
    """Started in a folder whose DOS path is over 64 characters: "." (or a
    name that leads back to it) is the current directory, not error 3."""
    parts = ["FOLDER%02d" % i for i in range(7)] + ["DEEPEST"]
    deep = tmp_path.joinpath(*parts)
    deep.mkdir(parents=True)
    (deep / "f.txt").write_text("x")
    dos_path = "C:\\" + "\\".join(parts)
    assert len(dos_path) - 2 > 64
    entries, _ = listing(holmir(path, "*.*", "n", drives={"C": tmp_path},
                                cwd=deep), path, "*.*", "n")
    assert [p for p, _ in entries] == [dos_path + "\\F.TXT"]


@pytest.mark.parametrize("bits, letters", [
    (0x06, "HS"), (0x27, "RHSA"), (0x00, ""), (0x20, "A"), (0x21, "RA")])
def test_attribute_letters(tmp_path, bits, letters):
    f = tmp_path / "f.sys"
    f.write_bytes(b"12")
    set_dosattr(f, bits & 0x26)
    stamp = utc(2001, 12, 24, 18, 30, 0)
    os.utime(f, (stamp, stamp))
    if bits & 1:
        os.chmod(f, 0o444)
    entries, _ = listing(holmir("C:\\", "*.*", "n", drives={"C": tmp_path}),
                         "C:\\", "*.*", "n")
    (path, second), = entries
    assert second == "            2  24-DEC-2001  18.30.00  " + letters


def test_largest_size_fills_the_size_field(tmp_path):
    need_sparse_room(tmp_path, 2147483647 + 5 * 1024 ** 3)
    with open(tmp_path / "big.dat", "wb") as f:
        f.truncate(2147483647)
    with open(tmp_path / "bigger.dat", "wb") as f:
        f.truncate(5 * 1024 ** 3)  # reported as 2147483647
    entries, totals = listing(holmir("C:\\", "*.*", "n",
                                     drives={"C": tmp_path}),
                              "C:\\", "*.*", "n")
    for _, second in entries:
        assert second.startswith("2 147 483 647  ")
    # The total is the true sum, also past 2 GiB.
    assert totals == "2 matching file(s) with a total size of " \
        "4 294 967 294 bytes."


@pytest.mark.parametrize("path, code", [("C:\\MISSING", 3), ("Q:\\", 15),
                                        ("\\A\\B\\C", 3)])
def test_unusable_path_gives_the_run_time_error_alone(tmp_path, path, code):
    result = holmir(path, "*.*", "y", drives={"C": tmp_path})
    assert result.returncode == code
    assert result.stdout.endswith(b"\r\n")
    assert run_time_error(result.stdout) == code, result.stdout


@pytest.mark.parametrize("files", [1, 400])
def test_full_output_device_gives_the_run_time_error(tmp_path, files):
    for i in range(files):
        (tmp_path / ("f%d.txt" % i)).write_text("x")
    with open("/dev/full", "wb") as full:
        env = dict(os.environ, DOSDRIVES="C=%s" % tmp_path, **UTC)
        r = subprocess.run([program("holmir10"), "C:\\", "*.*", "n"],
                           stdout=full, stderr=subprocess.PIPE, env=env,
                           timeout=60)
    assert r.returncode == 101


@pytest.mark.parametrize("args", [[], ["C:\\"], ["C:\\", "*.*"],
                                  ["C:\\", "*.*", "y", "extra"]])
def test_wrong_count_shows_banner_and_usage(tmp_path, args):
    result = holmir(*args, drives={"C": tmp_path})
    assert result.returncode == 0
    lines = lines_of(result.stdout)
    assert ('ENJOY this FREEWARE version of HOLMIR 1.0 - '
            '"dir cmd" for non MS-DOS 5.0+ OS') in lines[:3]
    assert lines[-len(USAGE):] == USAGE
    assert " " * 35 + "DISCLAIMER" in lines[:-len(USAGE)]


def test_fat_image_files_with_a_date_word_of_zero(tmp_path):
    image = floppy_with(tmp_path / "a.img", {"ZERO.DAT": b"z" * 700,
                                             "OTHER.DAT": b"o" * 700},
                        label="MYDISK")
    fat = Fat12(image)
    fat.set_date_word("ZERO.DAT", 0)
    fat.save()
    result = holmir("A:\\", "*.*", "y", drives={"A": image, "C": tmp_path})
    entries, totals = listing(result, "A:\\", "*.*", "y")
    assert [p for p, _ in entries] == ["A:\\ZERO.DAT", "A:\\OTHER.DAT"]
    assert entries[0][1].startswith("          700   0-  J-1980  ")
    assert totals == totals_line(2, 1400)
