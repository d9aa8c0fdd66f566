"""--help and --version as the only argument: the one Linux convention the
programs follow.  Each of the fourteen answers on standard output and ends
with 0, at a terminal or without one, and leaves the folder as it was;
any other command line still goes to the program as DOS gives it."""

import os
import subprocess

import pytest

from conharness import ConsoleRun
from dostest import program, run

# program file -> (title tail, a line its usage text holds)
PROGRAMS = {
    "vrk10": ("VARNOK  1.0 - A DOS FILE-SPLITTER/MERGER",
              "VRK10 OP MD TF BD EX FS PS"),
    "quibel10": ("QUIBEL 1.0 - The CONCENTRATION/HANGMAN game",
                 "quibel10 takes no parameters: it starts the concentration "
                 "and hangman"),
    "merlux10": ("MERLUX 1.0 - Updates backup disks",
                 "usage: merlux10 sourcedrv{e.g. c:\\} destdrv{e.g. a:\\}"),
    "torsel10": ('TORSEL 1.0 - The "file-finding" program',
                 "usage: torsel10 drive fname ext losize hisize lodate "
                 "hidate attr"),
    "pavlen10": ('PAVLEN 1.0 - The "disk backup" program',
                 "usage: pavlen10 sourcedrv{e.g. c:\\} destdrv{e.g. a:\\}"),
    "holmir10": ('HOLMIR 1.0 - "dir cmd" for non MS-DOS 5.0+ OS',
                 "usage: holmir10 path filespec recurse"),
    "wendro10": ("WENDRO 1.0 - Nondestructive disk integrity tst",
                 "usage: wendro10 sourcedrv{e.g. c:\\}"),
    "lusket10": ('LUSKET 1.0 - The "photocopying" program',
                 "usage: lusket10 qty{1-32767} inf outf"),
    "frimbo10": ('FRIMBO 1.0 - fast "^QA" from DOS',
                 "       size of file fname must range from 1 to 64166 "
                 "bytes in length"),
    "oskavi10": ('OSKAVI 1.0 - The "coin-toss" program',
                 "oskavi10 takes no parameters: it tosses a coin and answers "
                 "yes or no"),
    "brunda10": ('BRUNDA 1.0 - The "page counting" program',
                 "usage: brunda10 linesperpage txtfilename"),
    "kivo10": ('KIVO 1.0 - The "reminder" program',
               "       kivo10 {to display memo set in the manner above}"),
    "selkar10": ('SELKAR 1.0 - The program "silencer"',
                 "usage: selkar10 inputfnam outputfnam"),
    "dravin10": ('DRAVIN 1.0 - The "@file" filename collector',
                 "usage: dravin10 fname {fname must be a valid, nonexisting "
                 "file name}"),
}


def without_terminal(name, flag, cwd, env=None):
    # A session of its own: no controlling terminal at all.
    full_env = {k: v for k, v in os.environ.items() if k != "DOSDRIVES"}
    full_env.update(env or {})
    return subprocess.run([program(name), flag], cwd=cwd, env=full_env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, start_new_session=True,
                          timeout=30)


@pytest.mark.parametrize("name", sorted(PROGRAMS))
def test_help_and_version_answer_on_standard_output(tmp_path, name):
    title, usage_line = PROGRAMS[name]
    title_line = "ENJOY this FREEWARE version of " + title
    version = without_terminal(name, "--version", tmp_path)
    assert (version.returncode, version.stderr) == (0, b"")
    assert version.stdout.decode() == title_line + "\n"
    help_ = without_terminal(name, "--help", tmp_path)
    assert (help_.returncode, help_.stderr) == (0, b"")
    lines = help_.stdout.decode().split("\n")
    assert lines[:2] == [title_line, ""]
    assert usage_line in " ".join(lines) or usage_line in lines, lines
    assert lines[-1] == "" and "\r" not in help_.stdout.decode()
    assert list(tmp_path.iterdir()) == []


def test_flags_need_no_drive_table(tmp_path):
    # The answer comes before the drive table is read: a broken one is no
    # reason to refuse it.
    result = without_terminal("dravin10", "--help", tmp_path,
                              env={"DOSDRIVES": "C"})
    assert result.returncode == 0 and result.stderr == b""
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("name", ["quibel10", "vrk10"])
def test_at_a_terminal_the_text_goes_to_standard_output(tmp_path, name):
    # The console programs would start their screens at a terminal: with the
    # flag they write the text and end, the terminal left as it was.
    with ConsoleRun(name, ["--help"], drives={"C": tmp_path}) as con:
        assert con.wait_exit() == 0
        assert con.terminal_restored()
        out = con.output().decode()
        assert out.startswith("ENJOY this FREEWARE version of ")
        assert PROGRAMS[name][1] in out
        assert "DISCLAIMER" not in con.text()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("args,created", [
    (["-h"], "-H"),                    # other flags are DOS parameters
    (["--HELP"], "--HELP"),            # DOS text: the flag is exact
])
def test_other_command_lines_stay_dos_parameters(tmp_path, args, created):
    result = run("dravin10", *args, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert [p.name for p in tmp_path.iterdir()] == [created]


def test_flag_with_more_parameters_is_no_flag(tmp_path):
    result = run("holmir10", "--help", "x", cwd=tmp_path)
    assert result.returncode == 0
    out = result.stdout.decode("latin-1")
    assert out.startswith("ENJOY this FREEWARE version of HOLMIR")
    assert "\r\n" in out and "DISCLAIMER" in out   # the DOS usage screen
