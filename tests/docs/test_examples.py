"""Every example command line of the README and of the manual pages, run
as a user would: in an empty temporary folder, one after the other, with
the programs on PATH.  Lines that start with "$ " are typed; the lines that
follow one are (part of) what it writes, and must come out in that order.
Some examples also promise an effect, checked below; the console programs
that wait for keys run in a pseudo-terminal and get their keys there."""

import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

from conharness import ConsoleRun
from dostest import BIN, fsck_ok

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
PAGES = sorted((ROOT / "man").glob("*.[17]"))

ROFF_ESCAPES = [("\\e", "\\"), ("\\(aq", "'"), ("\\(dq", '"'), ("\\(ga", "`"),
                ("\\-", "-"), ("\\&", "")]


def unroff(line):
    out, i = [], 0
    while i < len(line):
        for escape, text in ROFF_ESCAPES:
            if line.startswith(escape, i):
                out.append(text)
                i += len(escape)
                break
        else:
            assert line[i] != "\\", f"unknown roff escape in {line!r}"
            out.append(line[i])
            i += 1
    return "".join(out)


def readme_blocks():
    blocks, current, indent = [], None, 0
    for line in README.read_text().splitlines():
        if current is None:
            m = re.match(r"^(\s*)```sh\s*$", line)
            if m:
                current, indent = [], len(m.group(1))
        elif line.strip() == "```":
            blocks.append(current)
            current = None
        else:
            current.append(line[indent:])
    return blocks


def page_blocks(page):
    blocks, current = [], None
    for line in page.read_text().splitlines():
        if line.startswith(".EX"):
            current = []
        elif line.startswith(".EE"):
            blocks.append(current)
            current = None
        elif current is not None:
            current.append(unroff(line))
    return blocks


def commands(block):
    """[(command, [lines it shows])] of one example block."""
    steps = []
    for line in block:
        if line.startswith("$ "):
            steps.append((line[2:], []))
        elif steps:
            steps[-1][1].append(line.rstrip())
    return steps


def all_examples():
    found = [("README.md", i, b) for i, b in enumerate(readme_blocks())]
    for page in PAGES:
        found += [(page.name, i, b) for i, b in enumerate(page_blocks(page))]
    return [(name, i, b) for name, i, b in found if commands(b)]


EXAMPLES = all_examples()


# --- keys for the console programs that ask ---------------------------------
# (text to wait for on the screen, keys to type), in order; then what the
# screen must show at the end.

INTERACTIVE = {
    "quibel10": ([("Press any key to continue...", "x"),
                  ("DISCLAIMER", "x"),
                  ("use editor? y/n?", "n"),
                  ("filename of puzzle file", "puzzles.txt\r"),
                  ("do you need help to win the game? y/n?", "n"),
                  ("may i play? y/n?", "y")],
                 "may i go first? y/n?"),
    "oskavi10": ([("the answer is: ", "x")], None),
    "DOSDRIVES=\"C=$PWD/dos;A=$PWD/floppy.img\" merlux10 'c:\\' 'a:\\'": (
        [("Insert first backup disk in a:\\ now and press a key", "x"),
         ("press C to continue or Q to quit", "q"),
         ("Insert an update disk in a:\\ and press a key.", "x")],
        "backed up NEW.TXT disk left:"),
}


def run_interactive(command, exports, cwd, env):
    keys, final = INTERACTIVE[command]
    with ConsoleRun("/bin/bash", ["-c", exports + command], cwd=cwd,
                    env=env) as con:
        for text, key in keys:
            con.wait_for(text)
            con.send(key)
        if final:
            con.wait_for(final)
            con.proc.terminate()
            return 0, "\n".join(con.screen())
        code = con.wait_exit()
        return code, "\n".join(con.screen())


# --- effects the text promises beyond what a command shows ---------------------

def floppy_is_clean(tmp):
    assert fsck_ok(tmp / "floppy.img")


def breakfiles_made(tmp):
    sizes = {p.name: p.stat().st_size for p in (tmp / "brk").iterdir()}
    assert sizes == {"00000000.VRK": 1000, "10000000.VRK": 1000,
                     "20000000.VRK": 500}


def memo_stored(tmp):
    exe = (tmp / "kivo10.exe").read_bytes()
    assert exe[1401] == 79 and exe[1402:1481].rstrip() == b"call the dentist"


def coin_answered(tmp, screen):
    assert re.search(r"the answer is: (yes|no)\s*$", screen.rstrip() + " ",
                     re.M), screen


EFFECTS = {
    "vrk10 b b 'c:\\big.fil' 'c:\\brk' vrk 1000 n": breakfiles_made,
    "DOSDRIVES=\"C=$PWD/dos;A=$PWD/floppy.img\" pavlen10 'c:\\' 'a:\\'":
        floppy_is_clean,
    "pavlen10 'c:\\' 'a:\\'": floppy_is_clean,
    "./kivo10.exe call the dentist": memo_stored,
    "dravin10 files.lst": lambda tmp: (tmp / "FILES.LST").is_file(),
}


def needs_user_xattrs(tmp):
    probe = tmp / ".probe"
    probe.write_bytes(b"")
    try:
        os.setxattr(probe, "user.probe", b"1")
    except OSError:
        pytest.skip("no user extended attributes here")
    finally:
        probe.unlink()


@pytest.mark.parametrize("name,index,block", EXAMPLES,
                         ids=[f"{n}-{i}" for n, i, _ in EXAMPLES])
def test_example_does_what_the_text_says(tmp_path, name, index, block):
    env = {k: v for k, v in os.environ.items() if k != "DOSDRIVES"}
    env.update(PATH=f"{BIN}:/usr/sbin:/usr/bin:/bin", HOME=str(tmp_path),
               LANG="C.UTF-8")
    exports = ""
    for command, shown in commands(block):
        if command.startswith("setfattr"):
            needs_user_xattrs(tmp_path)
        if command.startswith("export "):
            exports += command + "; "
            continue
        if command in INTERACTIVE:
            code, output = run_interactive(command, exports, tmp_path, env)
            if command == "oskavi10":
                coin_answered(tmp_path, output)
        else:
            # No terminal: a console program writes to standard output.
            result = subprocess.run(["/bin/bash", "-c", exports + command],
                                    cwd=tmp_path, env=env,
                                    stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE,
                                    start_new_session=True, timeout=60)
            code = result.returncode
            output = result.stdout.decode("latin-1").replace("\r", "")
            assert code == 0, (command, result.stderr)
        # A quoted DOS path reaches the program whole: no usage screen.
        assert "usage:" not in output and "USAGE IS:" not in output, command
        lines = [line.rstrip() for line in output.splitlines()]
        at = 0
        for want in shown:
            if command not in INTERACTIVE:
                # Standard output is taken byte for byte; the text is UTF-8.
                want = want.encode().decode("latin-1")
            assert want in lines[at:], (command, want, lines)
            at = lines.index(want, at) + 1
        if command in EFFECTS:
            assert EFFECTS[command](tmp_path) is not False


def test_every_example_is_found():
    names = {name for name, _, _ in EXAMPLES}
    assert names >= {"README.md"} | {p.name for p in PAGES}
    for page in PAGES:
        if page.suffix == ".1":
            text = page.read_text()
            assert ".SH EXAMPLES" in text and ".EX" in text, page.name


def test_readme_blocks_without_prompt_are_run_by_ci():
    plain = ["\n".join(b) for b in readme_blocks() if not commands(b)]
    ci_run = (ROOT / ".ci" / "run").read_text()
    ci_package = (ROOT / ".ci" / "package").read_text()
    assert plain[0] == readme_blocks()[0][0]
    assert "awk '/^```sh/{getline; print; exit}' README.md" in ci_package
    for block in plain[1:]:
        assert block in ci_run, block


@pytest.mark.skipif(shutil.which("mandoc") is None, reason="needs mandoc")
@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_reader_sees_the_example_lines(page):
    # What this test runs is what the rendered page shows.
    shown = subprocess.run(["mandoc", "-Tascii", str(page)], check=True,
                           capture_output=True, text=True).stdout
    shown = re.sub(r".\x08", "", shown)
    for block in page_blocks(page):
        for line in block:
            assert line.strip() in shown, (page.name, line)
