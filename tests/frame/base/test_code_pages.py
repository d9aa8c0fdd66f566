"""Names in the DOS code page: host names in UTF-8 shown in DOS as their
code page bytes, parameters typed in UTF-8, names created from DOS becoming
UTF-8 host names, standard output shown in the code page's characters on a
terminal and left as DOS bytes in a file.  The expected bytes come from
Python's own code page tables."""

import os
import subprocess
import tempfile

import pytest

from conharness import ConsoleRun
from dostest import fsck_ok, make_floppy, mdir, program, run

HOST_FILES = ["café.txt", "Straße.doc", "naïve.txt", "€uro.txt"]
# The DOS names, as text in the code page: 437 has no capital I diaeresis,
# 850 has (D8h); neither has the euro sign, so that name gets a tail.
DOS_NAMES = {
    "437": ["CAFÉ.TXT", "STRAßE.DOC", "NAïVE.TXT", "_URO~1.TXT"],
    "850": ["CAFÉ.TXT", "STRAßE.DOC", "NAÏVE.TXT", "_URO~1.TXT"],
}
ALL = ["0", "2147483647", "18001010000", "29912312359", "a"]


@pytest.fixture
def folder(tmp_path):
    for name in HOST_FILES:
        (tmp_path / name).write_bytes(f"this is {name}\r\n".encode())
    return tmp_path


def dos(text, cp):
    return text.encode("cp" + cp)


def in_cp(folder, cp, name, *args):
    return run(name, *args, drives={"C": folder}, cwd=folder,
               env={"DOSCODEPAGE": cp})


@pytest.mark.parametrize("cp", ["437", "850"])
def test_listed_and_found_by_code_page_names(folder, cp):
    listed = in_cp(folder, cp, "dravin10", "FILES.LST")
    assert listed.returncode == 0, listed
    lines = (folder / "FILES.LST").read_bytes().split(b"\r\n")
    assert sorted(lines[:-1]) == sorted(
        [b"FILES.LST"] + [dos(n, cp) for n in DOS_NAMES[cp]])

    found = in_cp(folder, cp, "torsel10", "c", "*", "*", *ALL)
    assert found.returncode == 0, found
    hits = found.stdout.split(b"\r\n")[1:]
    for name in DOS_NAMES[cp]:
        assert b"C:\\" + dos(name, cp) in hits, found.stdout
    # A pattern typed in UTF-8 finds the name.
    naive = in_cp(folder, cp, "torsel10", "c", DOS_NAMES[cp][2][:5], "txt",
                  *ALL)
    assert naive.stdout.split(b"\r\n")[1] == \
        b"C:\\" + dos(DOS_NAMES[cp][2], cp), naive.stdout


@pytest.mark.parametrize("cp", ["437", "850"])
@pytest.mark.parametrize("typed", ["CAFÉ.TXT", "café.txt"])
def test_a_name_typed_in_utf8_opens_the_host_file(folder, cp, typed):
    copied = in_cp(folder, cp, "lusket10", "1", typed, "OUT.TXT")
    assert copied.returncode == 0, copied
    assert (folder / "OUT.TXT").read_bytes() == b"this is caf\xc3\xa9.txt\r\n"
    second = in_cp(folder, cp, "lusket10", "1", "naïve.txt", "OUT.TXT")
    assert second.returncode == 0, second
    assert (folder / "OUT.TXT").read_bytes() == b"this is na\xc3\xafve.txt\r\n"


@pytest.mark.parametrize("cp", ["437", "850"])
def test_a_name_created_from_dos_is_utf8_on_the_host(folder, cp):
    made = in_cp(folder, cp, "lusket10", "1", "Straße.doc", "résumé.txt")
    assert made.returncode == 0, made
    assert (folder / "RÉSUMÉ.TXT").read_bytes() == b"this is Stra\xc3\x9fe.doc\r\n"
    # And it is that name again in DOS.
    found = in_cp(folder, cp, "torsel10", "c", "RÉSUMÉ", "TXT", *ALL)
    assert found.stdout.split(b"\r\n")[1] == b"C:\\" + dos("RÉSUMÉ.TXT", cp)
    if cp == "850":  # A grave has a capital in 850 (B7h), not in 437
        made = in_cp(folder, cp, "lusket10", "1", "café.txt", "voilà")
        assert made.returncode == 0, made
        assert (folder / "VOILÀ").exists()


@pytest.mark.parametrize("cp", ["437", "850"])
@pytest.mark.parametrize("program, small, capital", [
    ("holmir10", ["c:\\", "café.txt", "n"], ["c:\\", "CAFÉ.TXT", "n"]),
    ("torsel10", ["c", "café", "txt", *ALL], ["c", "CAFÉ", "TXT", *ALL]),
])
def test_a_pattern_in_small_letters_finds_what_its_capitals_find(
        folder, cp, program, small, capital):
    # One upper-casing rule for names and patterns: the code page's small
    # letters have their capitals in both.
    by_small = in_cp(folder, cp, program, *small)
    by_capital = in_cp(folder, cp, program, *capital)
    assert by_small.returncode == by_capital.returncode == 0, by_small
    assert b"C:\\" + dos("CAFÉ.TXT", cp) in by_capital.stdout, by_capital
    # Past the first line, which repeats the parameters as typed.
    assert by_small.stdout.split(b"\r\n")[1:] == \
        by_capital.stdout.split(b"\r\n")[1:]


@pytest.mark.parametrize("setting", ["999", "abc", "932", "-1"])
def test_an_unknown_code_page_is_refused(folder, setting):
    result = in_cp(folder, setting, "dravin10", "FILES.LST")
    assert result.returncode == 2
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and lines[0].startswith("dravin10: "), lines
    assert f"DOSCODEPAGE={setting}" in lines[0]
    assert result.stdout == b""
    assert not (folder / "FILES.LST").exists()


def test_standard_output_is_dos_bytes_in_a_file(folder):
    result = in_cp(folder, "437", "holmir10", "c:\\", "caf*.*", "n")
    assert result.returncode == 0, result
    assert b"C:\\CAF\x90.TXT\r\n" in result.stdout
    assert "é".encode() not in result.stdout


def test_standard_output_on_a_terminal_shows_the_characters(folder):
    with ConsoleRun("holmir10", ["c:\\", "*.TXT", "n"], drives={"C": folder},
                    cwd=folder, stdio_on_pty=True) as run_:
        rows = run_.wait_for("matching file(s)")
        assert run_.wait_exit() == 0
    text = "\n".join(rows)
    assert "C:\\CAFÉ.TXT" in text, text
    assert "C:\\NAïVE.TXT" in text, text
    assert "C:\\_URO~1.TXT" in text, text


# A typed character the code page lacks names no file: opening gives 2 and
# creating 3, on a host folder and on a FAT image alike; the host file whose
# name holds such a character is reached by its alias.
@pytest.mark.parametrize("args,code", [
    (["1", "café.txt", "NAÏVE.TXT"], 3),
    (["1", "café.txt", "A€.TXT"], 3),
    (["1", "café.txt", "NAÏVE\\OUT.TXT"], 3),
    (["1", "café.txt", "A:NAÏVE.TXT"], 3),
    (["1", "€uro.txt", "OUT.TXT"], 2),
    (["1", "A:€.TXT", "OUT.TXT"], 2),
], ids=["create", "create euro", "folder", "create on FAT", "open",
        "open on FAT"])
def test_a_typed_character_the_code_page_lacks_names_no_file(folder, tmp_path,
                                                            args, code):
    image = make_floppy(tmp_path / "a.img")
    before = sorted(p.name for p in folder.iterdir())
    r = run("lusket10", *args, drives={"C": folder, "A": image}, cwd=folder)
    assert r.returncode == code, r
    assert r.stdout == b"Runtime error %03d at 0000:0000.\r\n" % code
    assert sorted(p.name for p in folder.iterdir()) == before
    assert mdir(image) == [] and fsck_ok(image)

    by_alias = run("lusket10", "1", "_URO~1.TXT", "OUT.TXT",
                   drives={"C": folder}, cwd=folder)
    assert by_alias.returncode == 0, by_alias
    assert (folder / "OUT.TXT").read_bytes() == "this is €uro.txt\r\n".encode()


@pytest.mark.parametrize("setting, loads_iconv", [
    (None, False), ("437", False), ("850", True)])
def test_only_another_code_page_than_437_loads_iconv(folder, setting,
                                                     loads_iconv):
    env = {k: v for k, v in os.environ.items() if k != "DOSCODEPAGE"}
    env["DOSDRIVES"] = "C=" + str(folder)
    if setting is not None:
        env["DOSCODEPAGE"] = setting
    with tempfile.NamedTemporaryFile("r") as trace:
        result = subprocess.run(
            ["strace", "-f", "-e", "trace=openat", "-o", trace.name,
             program("dravin10"), "FILES.LST"], cwd=folder, env=env,
            capture_output=True)
        assert result.returncode == 0, result.stderr
        assert ("gconv" in trace.read()) == loads_iconv
    # The names are right either way.
    listed = (folder / "FILES.LST").read_bytes().split(b"\r\n")
    assert dos("CAFÉ.TXT", setting or "437") in listed
