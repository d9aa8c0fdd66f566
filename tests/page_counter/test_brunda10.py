"""BRUNDA10, the page counter, run on text files in a host folder."""

import os
import random
import subprocess

import pytest

from dostest import make_floppy, program, run

TITLE = (b'ENJOY this FREEWARE version of BRUNDA 1.0 - The "page counting" '
         b'program\r\n')
USAGE = (b"usage: brunda10 linesperpage txtfilename\r\n"
         b"\r\n"
         b"where:\r\n"
         b"linesperpage - an integer from 1 to 2147483647\r\n"
         b"txtfilename  - a valid, bonafide DOS text file [can contain "
         b"ASCII 12's] on disk\r\n")
FF = b"\x0c"


def result(pages):
    return b"This file will produce about %d page(s) of output.\r\n" % pages


def lines(count):
    return b"".join(b"line %d\r\n" % i for i in range(count))


def count_in(tmp_path, content, per_page):
    (tmp_path / "text.txt").write_bytes(content)
    return run("brunda10", str(per_page), "text.txt", drives={"C": tmp_path},
               cwd=tmp_path)


CASES = [
    ("empty file", b"", 60, 0),
    ("two full pages", lines(120), 60, 2),
    ("one line over two pages", lines(121), 60, 3),
    ("form feed after ten lines", lines(10) + FF + b"\r\n" + lines(5), 60, 2),
    ("form feed after a full page", lines(60) + FF + b"\r\n", 60, 2),
    ("two form feeds on one line", lines(3) + FF + b"ab" + FF + b"\r\n", 60, 2),
    ("form feed as the 255th character", b"x" * 254 + FF + b"\r\ny\r\n", 60,
     2),
    ("form feed after the 255th character", b"x" * 255 + FF + b"\r\ny\r\n",
     60, 1),
    ("ctrl-z between lines ends the text", b"a\r\nb\r\n\x1ac\r\nd\r\n", 1, 2),
    ("ctrl-z inside a line ends the text", b"a\r\nb\x1a\r\nc\r\n", 1, 2),
    ("line feeds alone make one line", b"a\nb\nc\nd\n", 1, 1),
    ("line feeds alone with a form feed", b"a\n" + FF + b"\nb\n", 1, 1),
    ("carriage returns alone end lines", b"a\rb\rc\r", 1, 3),
    ("one line per page", lines(7), 1, 7),
    ("last line without its end counts", b"a\r\nb", 1, 2),
    ("final line end adds no empty line", b"a\r\nb\r\n", 1, 2),
    ("empty lines count", b"\r\n\r\n\r\n", 2, 2),
    ("cr cr lf is two lines", b"a\r\r\nb", 1, 3),
    ("a long line is one line", b"x" * 1000 + b"\r\n", 1, 1),
    ("cr lf split by the 64000-byte buffer", b"y" * 63999 + b"\r\nb\r\n", 1,
     2),
    ("form feed first in the second buffer",
     b"y" * 63998 + b"\r\n" + FF + b"\r\nb\r\n", 60, 2),
    ("ctrl-z first in the second buffer",
     b"y" * 63998 + b"\r\n\x1amore\r\n", 1, 1),
    # What the first buffer held must not show behind the short last one.
    ("short last buffer after one full of form feeds",
     FF * 63998 + b"\r\nxyz", 1, 256),
    ("largest lines per page", lines(5), 2147483647, 1),
]


@pytest.mark.parametrize("content,per_page,pages", [c[1:] for c in CASES],
                         ids=[c[0] for c in CASES])
def test_counts_pages(tmp_path, content, per_page, pages):
    r = count_in(tmp_path, content, per_page)
    assert (r.returncode, r.stdout) == (0, result(pages))
    assert (tmp_path / "text.txt").read_bytes() == content


def dos_lines(content):
    """The lines of a DOS text, split independently of the program."""
    text = content.split(b"\x1a", 1)[0]
    found, pos = [], 0
    while pos < len(text):
        end = text.find(b"\r", pos)
        if end < 0:
            found.append(text[pos:])
            break
        found.append(text[pos:end])
        pos = end + 1
        if text[pos:pos + 1] == b"\n":
            pos += 1
    return found


def reference_count(content, per_page):
    pages = on_page = 0
    for line in dos_lines(content):
        feeds = line[:255].count(FF)
        if feeds:
            pages, on_page = pages + feeds, 0
        else:
            on_page += 1
            if on_page == per_page:
                pages, on_page = pages + 1, 0
    return pages + (1 if on_page else 0)


@pytest.mark.parametrize("seed", range(4))
def test_random_text_matches_independent_count(tmp_path, seed):
    rnd = random.Random(seed)
    pieces = [b"\r\n", b"\r", b"\n", FF, b"word ", b"x" * 300]
    content = b"".join(rnd.choice(pieces) for _ in range(40000))
    if seed == 3:
        content += b"\x1a" + content
    per_page = rnd.choice([1, 3, 60])
    r = count_in(tmp_path, content, per_page)
    assert r.stdout == result(reference_count(content, per_page))


@pytest.mark.parametrize("spelling", ["+60", "$3C", "060"])
def test_accepted_number_forms(tmp_path, spelling):
    r = count_in(tmp_path, lines(121), spelling)
    assert r.stdout == result(3)


def test_dos_path_to_read_only_file(tmp_path):
    (tmp_path / "sub").mkdir()
    target = tmp_path / "sub" / "report.txt"
    target.write_bytes(lines(61))
    target.chmod(0o444)
    r = run("brunda10", "60", "C:\\SUB\\REPORT.TXT", drives={"C": tmp_path},
            cwd=tmp_path)
    assert r.stdout == result(2)


def test_text_on_a_floppy(tmp_path):
    image = make_floppy(tmp_path / "a.img", "720K")
    source = tmp_path / "source.txt"
    source.write_bytes(lines(150) + FF + b"\r\n" + lines(7))
    subprocess.run(["mcopy", "-i", str(image), str(source), "::BOOK.TXT"],
                   check=True, env=dict(os.environ, MTOOLS_SKIP_CHECK="1"))
    r = run("brunda10", "60", "A:\\BOOK.TXT", drives={"A": image,
                                                     "C": tmp_path},
            cwd=tmp_path)
    assert r.stdout == result(4)


@pytest.mark.parametrize("args", [
    [], ["60"], ["60", "text.txt", "extra"],
    ["0", "text.txt"], ["-5", "text.txt"], ["abc", "text.txt"],
    ["1.5", "text.txt"], ["2147483648", "text.txt"], ["$", "text.txt"],
    ["60", "missing.txt"], ["60", "NODIR\\text.txt"], ["60", "Q:text.txt"],
    ["60", "sub"],
], ids=lambda a: " ".join(a) or "none")
def test_usage_screen(tmp_path, args):
    (tmp_path / "text.txt").write_bytes(lines(5))
    (tmp_path / "sub").mkdir()
    r = run("brunda10", *args, drives={"C": tmp_path}, cwd=tmp_path)
    assert r.returncode == 0
    assert r.stdout.startswith(TITLE)
    assert r.stdout.endswith(b"\r\n\r\n" + USAGE)
    assert b"page(s)" not in r.stdout


def test_result_line_that_cannot_be_written(tmp_path):
    (tmp_path / "text.txt").write_bytes(lines(5))
    env = dict(os.environ, DOSDRIVES=f"C={tmp_path}")
    with open("/dev/full", "wb") as full:
        r = subprocess.run([program("brunda10"), "60", "text.txt"],
                           cwd=tmp_path, env=env, stdout=full, timeout=60)
    assert r.returncode == 101
