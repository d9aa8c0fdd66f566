"""The command line: the parameter count, the seven checks in their order
and the usage screen, each with its exit code."""

import pytest

from conftest import (PROMPT, SUCCESS, USAGE, finish, has_block, mcopy_to,
                      mmd, new_floppy, through_usage, vrk, wait_prompt)

TEN = bytes(range(10))


@pytest.fixture
def world(tmp_path, c_drive):
    """C: a host folder with BIG.FIL (10 bytes) and an empty BRK; D: an empty
    host folder; A: a floppy with X.FIL and a directory BRK; B: a floppy
    drive without a disk; no other letter is a drive."""
    (c_drive / "BIG.FIL").write_bytes(TEN)
    d_drive = tmp_path / "d"
    d_drive.mkdir()
    a_drive = new_floppy(tmp_path / "a.img")
    mcopy_to(a_drive, TEN, "X.FIL")
    mmd(a_drive, "BRK")
    empty_a = new_floppy(tmp_path / "empty.img")
    return {
        "drives": {"C": c_drive, "D": d_drive, "A": a_drive,
                   "B": tmp_path / "no_disk"},
        "empty_a": empty_a,
        "c": c_drive,
        "d": d_drive,
    }


BREAK = ["B", "B", "C:\\BIG.FIL", "C:\\BRK", "VRK", "4", "N"]
JOIN = ["J", "B", "C:\\NEW.FIL", "C:\\BRK", "VRK", "4", "N"]


def with_param(base, **changes):
    """base with parameters replaced: p1 .. p7."""
    args = list(base)
    for key, value in changes.items():
        args[int(key[1:]) - 1] = value
    return args


def test_usage_screen(world):
    with vrk([], world["drives"]) as run:
        def at_end(shot):
            last = max((i for i, row in enumerate(shot.rows) if row.strip()),
                       default=0)
            return (shot.rows[last].rstrip().endswith(
                "Press a key to continue...") and
                shot.cursor == (len(shot.rows[last].rstrip()) + 1, last + 1))
        shot = run.wait_until(at_end)
        banner = [row.rstrip() for row in shot.rows]
        assert any("ENJOY this FREEWARE version of VARNOK  1.0 - "
                   "A DOS FILE-SPLITTER/MERGER" in row for row in banner)
        last = max(i for i, row in enumerate(banner) if row)
        assert banner[last].endswith("Press a key to continue...")
        assert shot.cursor == (len(banner[last]) + 1, last + 1)
        code, screen = through_usage(run)
    assert code == 0
    assert screen[:len(USAGE)] == USAGE
    assert all(row == "" for row in screen[len(USAGE):])


@pytest.mark.parametrize("count", [0, 1, 6, 8])
def test_wrong_count_shows_usage_with_code_0(world, count):
    args = (BREAK * 2)[:count]
    with vrk(args, world["drives"]) as run:
        code, screen = through_usage(run)
        written = run.raw()
    assert code == 0
    assert screen[:len(USAGE)] == USAGE
    assert b"VARNOK 1.0 - " not in written


# The break check is off: Ctrl-C and extended keys are keys like any other.
@pytest.mark.parametrize("key", ["x", "ctrl-c", "f1", "esc"])
def test_any_key_leads_to_the_usage_lines(world, key):
    with vrk(["X"] + BREAK[1:], world["drives"]) as run:
        code, screen = through_usage(run, key)
    assert code == 1
    assert screen[:len(USAGE)] == USAGE
    assert not any("^C" in row for row in screen)


REJECTED = {
    # OP
    "op-x": with_param(BREAK, p1="X"),
    "op-word": with_param(BREAK, p1="break"),
    "op-two": with_param(BREAK, p1="BJ"),
    # MD
    "md-c": with_param(BREAK, p2="C"),
    "md-two": with_param(BREAK, p2="AB"),
    # TF form
    "tf-three-chars": with_param(BREAK, p3="C:X"),
    "tf-digit-drive": with_param(BREAK, p3="1:\\X"),
    "tf-slash": with_param(BREAK, p3="C:/BIG.FIL"),
    "tf-no-colon": with_param(BREAK, p3="CC\\BIG.FIL"),
    # TF must exist for a break, must not for a join
    "tf-missing-break": with_param(BREAK, p3="C:\\NONE.FIL"),
    "tf-exists-join": with_param(JOIN, p3="C:\\BIG.FIL"),
    "tf-nodir-join": with_param(JOIN, p3="C:\\NODIR\\NEW.FIL"),
    "tf-no-drive-join": with_param(JOIN, p3="Q:\\NEW.FIL"),
    "tf-no-disk-join": with_param(JOIN, p3="B:\\NEW.FIL"),
    # BD
    "bd-no-backslash": with_param(BREAK, p4="C:BRK"),
    "bd-two-chars": with_param(BREAK, p4="C:"),
    "bd-digit-drive": with_param(BREAK, p4="1:\\"),
    "bd-missing": with_param(BREAK, p4="C:\\NODIR"),
    "bd-is-a-file": with_param(BREAK, p4="C:\\BIG.FIL"),
    "bd-no-drive": with_param(BREAK, p4="Q:\\"),
    "bd-no-disk": with_param(BREAK, p4="B:\\"),
    # EX
    "ex-full-stop": with_param(BREAK, p5="a.b"),
    "ex-tilde": with_param(BREAK, p5="~"),
    "ex-four": with_param(BREAK, p5="VRKX"),
    "ex-plus": with_param(BREAK, p5="+"),
    "ex-bracket": with_param(BREAK, p5="["),
    "ex-high": with_param(BREAK, p5="\u00e9"),
    # FS
    "fs-zero": with_param(BREAK, p6="0"),
    "fs-zeros": with_param(BREAK, p6="000"),
    "fs-exponent": with_param(BREAK, p6="1e3"),
    "fs-plus": with_param(BREAK, p6="+5"),
    "fs-minus": with_param(BREAK, p6="-1"),
    "fs-hex": with_param(BREAK, p6="$10"),
    "fs-ten-digits": with_param(BREAK, p6="1000000000"),
    "fs-ten-digits-small": with_param(BREAK, p6="0000000001"),
    "fs-join": with_param(JOIN, p6="0"),
    # PS
    "ps-x": with_param(BREAK, p7="X"),
    "ps-word": with_param(BREAK, p7="yes"),
    "ps-y-same-drive": with_param(BREAK, p4="C:\\", p7="y"),
    "ps-y-not-root": with_param(BREAK, p4="A:\\BRK", p7="Y"),
    "ps-y-both-on-a": with_param(BREAK, p3="A:\\X.FIL", p4="A:\\", p7="Y"),
}


@pytest.mark.parametrize("args", REJECTED.values(), ids=REJECTED.keys())
def test_rejected_parameter_shows_usage_with_code_1(world, args):
    with vrk(args, world["drives"]) as run:
        code, screen = through_usage(run)
        written = run.raw()
    assert code == 1
    assert screen[:len(USAGE)] == USAGE
    # The title line came first, and the usage screen wiped it.
    title = written.find(b"VARNOK 1.0 - ")
    assert 0 <= title < written.find(b"ENJOY this FREEWARE")


# Accepted command lines: the host files each one makes (path relative to
# its drive folder, size).
ACCEPTED = {
    "lower-case": (["b", "a", "c:\\big.fil", "c:\\brk", "vrk", "6", "n"],
                   {"c": [("BRK/00000000.VRK", 7), ("BRK/10000000.VRK", 5)]}),
    "bd-backslash": (with_param(BREAK, p4="C:\\BRK\\", p6="10"),
                     {"c": [("BRK/00000000.VRK", 10),
                            ("BRK/10000000.VRK", 0)]}),
    "bd-root": (with_param(BREAK, p4="C:\\", p6="20"),
                {"c": [("00000000.VRK", 10)]}),
    "fs-leading-zeros": (with_param(BREAK, p6="0008"),
                         {"c": [("BRK/00000000.VRK", 8),
                                ("BRK/10000000.VRK", 2)]}),
    "ex-marks-1": (with_param(BREAK, p5="{}'", p6="20"),
                   {"c": [("BRK/00000000.{}'", 10)]}),
    "ex-marks-2": (with_param(BREAK, p5="!#$", p6="20"),
                   {"c": [("BRK/00000000.!#$", 10)]}),
    "ex-marks-3": (with_param(BREAK, p5="%&-", p6="20"),
                   {"c": [("BRK/00000000.%&-", 10)]}),
    "ex-marks-4": (with_param(BREAK, p5="@_`", p6="20"),
                   {"c": [("BRK/00000000.@_`", 10)]}),
    "ex-marks-5": (with_param(BREAK, p5="()9", p6="20"),
                   {"c": [("BRK/00000000.()9", 10)]}),
    "ex-one-char": (with_param(BREAK, p5="z", p6="20"),
                    {"c": [("BRK/00000000.Z", 10)]}),
    "ps-n-any-bd": (with_param(BREAK, p4="C:\\BRK", p6="20", p7="n"),
                    {"c": [("BRK/00000000.VRK", 10)]}),
    "join-empty-dir": (with_param(JOIN, p6="999999999"),
                       {"c": [("NEW.FIL", 0)]}),
    "join-lower-case": (with_param(JOIN, p1="j", p3="c:\\new.fil"),
                        {"c": [("NEW.FIL", 0)]}),
}


@pytest.mark.parametrize("args, made", ACCEPTED.values(), ids=ACCEPTED.keys())
def test_accepted_parameters_do_the_work(world, args, made):
    with vrk(args, world["drives"]) as run:
        code, screen = finish(run)
    assert code == 0, "\n".join(screen)
    assert "USAGE IS:" not in screen
    assert screen[1].startswith("VARNOK 1.0 - ")
    for drive, files in made.items():
        for name, size in files:
            assert (world[drive] / name).stat().st_size == size, name


def test_bd_with_or_without_backslash_names_the_same_files(world):
    for bd in ["C:\\BRK", "c:\\brk\\"]:
        for old in world["c"].joinpath("BRK").iterdir():
            old.unlink()
        with vrk(with_param(BREAK, p4=bd), world["drives"]) as run:
            code, screen = finish(run)
        assert code == 0
        assert has_block(screen, ["VRK - closed", "C:\\BRK\\20000000.VRK"])


@pytest.mark.parametrize("bd", ["A:\\", "D:\\", "a:\\"])
def test_pause_accepted_for_the_root_of_another_drive(world, bd):
    drives = dict(world["drives"], A=world["empty_a"])
    with vrk(with_param(BREAK, p4=bd, p6="20", p7="y"), drives) as run:
        wait_prompt(run, "VRK - continue: change disks...")
        run.send("t")
        code, screen = finish(run)
    assert code == 0
    assert has_block(screen, PROMPT + ["", SUCCESS])
