"""TORSEL10 run as a user runs it: over host folders and FAT images."""

import os
import subprocess

import pytest

from dostest import fsck_ok, program, run, run_time_error
from fatimage import Fat12, floppy_with
from hosttree import UTC, make_tree, set_dosattr, walk

ALL = ["0", "2147483647", "18001010000", "29912312359", "ahsdvr"]
USAGE = [
    "usage: torsel10 drive fname ext losize hisize lodate hidate attr",
    "",
    "where:",
    "drive  single alphabetic character from abcdefghijklmnopqrstuvwxyz",
    "fname  1-8 valid characters that can contain ? and *",
    "ext    1-3 valid characters that can contain ? and * (use * if no ext)",
    "losize 0 - 2147483647 {2 gigabytes - 1}",
    "hisize losize - 2147483647",
    "lodate cyrmmddhhmm (e.g. 18001010000 is Jan 1, 1980 @ midnight)",
    'hidate lodate - 29912312359 (Dec 31, 2099 @ 11:59 pm in "code")',
    "attr   a string of any of the following characters: a, d, v, s, h, r, "
    "n(one)",
    "please use valid parameters or results will be unpredictable",
    "to redirect output, add a >|>> and con|prn|nul|valid fname at end of "
    "cmdline",
]


def torsel(*args, drives, cwd=None, input=b""):
    return run("torsel10", *args, drives=drives, cwd=cwd, input=input,
               env=UTC)


def lines_of(out):
    """The DOS text lines of an output; every line must end in CR LF."""
    assert out.endswith(b"\r\n"), out[-40:]
    text = out.decode("latin-1")
    assert "\n" not in text.replace("\r\n", "")
    return text.split("\r\n")[:-1]


def found(result):
    """The found lines, after checking the echo line and the exit code."""
    assert result.returncode == 0, result.stdout[-300:]
    lines = lines_of(result.stdout)
    return lines[1:]


def line_of(e):
    return e.dos_dir + e.name


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    root = tmp_path_factory.mktemp("tree")
    make_tree(root, files=3000, dirs=100, seed=6)
    return root


def code_year(e):
    """The year as the date code sees it (2100 to 2107 as 2000 to 2007)."""
    return e.fields[0] - 100 if e.fields[0] >= 2100 else e.fields[0]


# Parameters 2 to 8 and what they select, said in plain words.
CRITERIA = {
    "everything": (["*", "*"] + ALL, lambda e: True),
    "name starts with A": (["a*", "*"] + ALL, lambda e: e.base[:1] == "A"),
    "name starts with B7": (["B7", "*"] + ALL,
                            lambda e: e.base.startswith("B7")),
    "second letter B": (["?b", "*"] + ALL, lambda e: e.base[1:2] == "B"),
    "extension TXT": (["*", "txt"] + ALL, lambda e: e.ext == "TXT"),
    "extension starts with T": (["*", "t"] + ALL,
                                lambda e: e.ext.startswith("T")),
    "any extension": (["*", "???"] + ALL, lambda e: True),
    "100 to 2000 bytes": (["*", "*", "100", "2000"] + ALL[2:],
                          lambda e: 100 <= e.size <= 2000),
    "size 0, negative low bound": (["*", "*", "-1", "0"] + ALL[2:],
                                   lambda e: e.size == 0),
    "hex low bound": (["*", "*", "$10"] + ALL[1:], lambda e: e.size >= 16),
    "high bound no number": (["*", "*", "0", "1k"] + ALL[2:],
                             lambda e: e.size == 0),
    "low above high": (["*", "*", "10", "5"] + ALL[2:], lambda e: False),
    "1990 to 2004": (["*", "*", "0", "2147483647", "19000000000",
                      "20500000000", "ahsdvr"],
                     lambda e: 1990 <= code_year(e) <= 2004),
    "last minute of 1999": (["*", "*", "0", "2147483647", "19912312359",
                             "19912312359", "ahsdvr"],
                            lambda e: e.fields[:5] == (1999, 12, 31, 23, 59)),
    "hidate not a number": (["*", "*", "0", "2147483647", "18001010000",
                             "abc", "ahsdvr"], lambda e: False),
    "attr n": (["*", "*"] + ALL[:4] + ["n"], lambda e: e.attr == 0),
    "attr d": (["*", "*"] + ALL[:4] + ["d"],
               lambda e: e.is_dir or e.attr == 0),
    "attr h": (["*", "*"] + ALL[:4] + ["H"],
               lambda e: e.attr & 0x02 or e.attr == 0),
    "attr rs": (["*", "*"] + ALL[:4] + ["rs"],
                lambda e: e.attr & 0x05 or e.attr == 0),
    "attr a": (["*", "*"] + ALL[:4] + ["a"],
               lambda e: e.attr & 0x20 or e.attr == 0),
    "mixed": (["*", "*", "1", "4000", "19000000000", "29912312359", "ar"],
              lambda e: 1 <= e.size <= 4000 and
              1990 <= code_year(e) and (e.attr & 0x21 or e.attr == 0)),
}


@pytest.mark.parametrize("case", CRITERIA)
def test_lines_equal_an_independent_listing(tree, case):
    params, selects = CRITERIA[case]
    entries = list(walk(tree))
    expected = [line_of(e) for e in entries if selects(e)]
    result = torsel("c", *params, drives={"C": tree})
    assert found(result) == expected
    # The tree must tell the criteria apart.
    if case in ("everything", "any extension"):
        assert len(expected) == len(entries) > 3000
    elif case in ("low above high", "hidate not a number"):
        assert expected == []
    else:
        assert 0 < len(expected) < len(entries)


def test_tree_has_every_kind_of_entry(tree):
    """The listing above only shows something when the tree holds each
    kind of entry the criteria tell apart."""
    entries = list(walk(tree))
    attrs = {e.attr for e in entries}
    assert {0x00, 0x01, 0x02, 0x04, 0x06, 0x10, 0x12, 0x20, 0x21} <= attrs
    assert {e.fields[0] for e in entries} >= {1980, 1999, 2000, 2100, 2107}
    assert any(e.ext == "" and not e.is_dir for e in entries)


def test_echo_line_is_the_command_line_unchanged(tree):
    params = ["C", "Read*Me", "TxT", "+0", "$7FFFFFFF", "18001010000",
              "299123123599999", "AHSDVRN"]
    result = torsel(*params, drives={"C": tree})
    lines = lines_of(result.stdout)
    assert lines[0] == "torsel10 " + " ".join(params) + " "


@pytest.mark.parametrize("letter, code", [("q", 15), ("cc", None),
                                          ("1", None)])
def test_bad_drive_gives_the_run_time_error_after_the_echo(tree, letter,
                                                           code):
    params = [letter, "*", "*"] + ALL
    result = torsel(*params, drives={"C": tree})
    lines = lines_of(result.stdout)
    assert lines[0] == "torsel10 " + " ".join(params) + " "
    assert len(lines) == 2
    assert run_time_error(lines[1]) == result.returncode != 0, lines[1]
    if code is not None:
        assert result.returncode == code


@pytest.mark.parametrize("disk, code", [
    ("garbage", 157),  # no boot sector of a FAT disk at all
    ("missing", 152),  # an empty floppy drive
])
def test_unreadable_disk_ends_with_the_run_time_error(tree, tmp_path, disk,
                                                      code):
    image = tmp_path / "b.img"
    if disk == "garbage":
        image.write_bytes(bytes(range(256)) * 5760)
    params = ["b", "*", "*"] + ALL
    result = torsel(*params, drives={"C": tree, "B": image})
    lines = lines_of(result.stdout)
    assert lines == ["torsel10 " + " ".join(params) + " ",
                     "Runtime error %03d at 0000:0000." % code]
    assert result.returncode == code


def test_search_starts_at_the_root_whatever_the_current_directory(tree):
    sub = next(e.host for e in walk(tree) if e.is_dir and
               e.dos_dir == "C:\\")
    result = torsel("c", "*", "*", *ALL, drives={"C": tree}, cwd=sub)
    assert found(result) == [line_of(e) for e in walk(tree)]


def test_another_drive_is_searched_from_its_root(tmp_path):
    c = tmp_path / "c"
    d = tmp_path / "d"
    (c / "here").mkdir(parents=True)
    (d / "sub").mkdir(parents=True)
    (d / "sub" / "deep.txt").write_text("x")
    (d / "top.txt").write_text("x")
    result = torsel("D", "*", "*", *ALL, drives={"C": c, "D": d},
                    cwd=c / "here")
    assert found(result) == ["D:\\SUB", "D:\\SUB\\DEEP.TXT", "D:\\TOP.TXT"]


def test_directories_come_before_their_contents_and_empty_ones_alone(
        tmp_path):
    for d in ("a/b/c", "a/empty", "z"):
        (tmp_path / d).mkdir(parents=True)
    for f in ("a/b/c/f1", "a/b/f2.x", "a/f3", "z/f4", "f5"):
        (tmp_path / f).write_text("x")
    set_dosattr(tmp_path / "a" / "f3", 0)
    result = torsel("c", "*", "*", *ALL[:4], "d", drives={"C": tmp_path})
    assert found(result) == ["C:\\A", "C:\\A\\B", "C:\\A\\B\\C",
                             "C:\\A\\EMPTY", "C:\\A\\F3", "C:\\Z"]


@pytest.mark.parametrize("count", [0, 1, 7, 9])
def test_wrong_count_shows_banner_prompt_and_usage(tmp_path, count):
    args = ["c", "*", "*"] + ALL + ["extra"]
    result = torsel(*args[:count], drives={"C": tmp_path},
                    input=b"anything\r\nnot read\r\n")
    assert result.returncode == 0
    text = result.stdout.decode("latin-1")
    lines = lines_of(result.stdout)
    assert ('ENJOY this FREEWARE version of TORSEL 1.0 - '
            'The "file-finding" program') in lines[:3]
    assert " " * 35 + "DISCLAIMER" in lines
    head, sep, tail = text.partition("press ENTER to continue...")
    assert sep and "DISCLAIMER" in head
    assert tail == "\r\n" + "\r\n".join(USAGE) + "\r\n"


def test_usage_screen_with_no_input_at_all(tmp_path):
    result = torsel(drives={"C": tmp_path}, input=None)
    assert result.returncode == 0
    assert lines_of(result.stdout)[-len(USAGE):] == USAGE


@pytest.mark.parametrize("output", ["one line", "thousands of lines"])
def test_full_output_device_gives_the_run_time_error(tree, tmp_path, output):
    if output == "one line":
        (tmp_path / "only.txt").write_text("x")
    drive = tmp_path if output == "one line" else tree
    with open("/dev/full", "wb") as full:
        env = dict(os.environ, DOSDRIVES="C=%s" % drive, **UTC)
        r = subprocess.run([program("torsel10"), "c", "*", "*", *ALL],
                           stdout=full, stderr=subprocess.PIPE, env=env,
                           timeout=60)
    assert r.returncode == 101


def test_long_and_device_host_names_show_their_aliases(tmp_path):
    (tmp_path / "A long name.text").write_text("x")
    (tmp_path / "nul").write_text("x")
    (tmp_path / "plain.txt").write_text("x")
    names = [line.rsplit("\\", 1)[1] for line in
             found(torsel("c", "*", "*", *ALL, drives={"C": tmp_path}))]
    assert "PLAIN.TXT" in names and len(names) == 3
    assert all("~" in n for n in names if n != "PLAIN.TXT")


@pytest.fixture
def floppy(tmp_path):
    image = floppy_with(tmp_path / "a.img", {
        "ZERO.DAT": b"z" * 10,
        "SUB\\": b"",
        "SUB\\IN.TXT": b"in",
        "EMPTY.TXT": b"",
    }, label="MYDISK")
    fat = Fat12(image)
    fat.set_date_word("ZERO.DAT", 0)
    fat.save()
    return image


@pytest.mark.parametrize("params, expected", [
    (["*", "*"] + ALL, ["A:\\MYDISK", "A:\\SUB", "A:\\SUB\\IN.TXT",
                        "A:\\EMPTY.TXT"]),
    (["*", "*", "0", "2147483647", "0", "29912312359", "ahsdvr"],
     ["A:\\MYDISK", "A:\\ZERO.DAT", "A:\\SUB", "A:\\SUB\\IN.TXT",
      "A:\\EMPTY.TXT"]),
    # The label has size 0 and only the volume bit.
    (["*", "*", "-1", "0", "0", "29912312359", "v"], ["A:\\MYDISK"]),
    (["*", "*", "0", "0", "0", "29912312359", "ad"],
     ["A:\\SUB", "A:\\EMPTY.TXT"]),
    (["my*", "*"] + ALL, ["A:\\MYDISK"]),
])
def test_fat_image_in_directory_order_with_its_label(floppy, tmp_path,
                                                     params, expected):
    result = torsel("a", *params, drives={"A": floppy, "C": tmp_path})
    assert found(result) == expected
    assert fsck_ok(floppy)
