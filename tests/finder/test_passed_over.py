"""TORSEL10 on a tree with folders deeper than a DOS path reaches: each such
folder is listed as an entry of its parent, passed over with one line on
standard error, and the walk goes on with the rest of the drive."""

from dostest import run
from hosttree import UTC, deep_tree, walk, within_dos_depth

ALL = ["0", "2147483647", "18001010000", "29912312359", "ahsdvrn"]


def test_deep_folder_first_is_passed_over_and_the_rest_listed(tmp_path):
    too_deep = deep_tree(tmp_path)
    params = ["c", "*", "*"] + ALL
    result = run("torsel10", *params, drives={"C": tmp_path}, env=UTC)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [
        "torsel10: directory %s: cannot be entered, passed over" % too_deep]
    lines = result.stdout.decode("latin-1").split("\r\n")
    assert lines[0] == "torsel10 " + " ".join(params) + " "
    assert lines[-1] == ""
    expected = [e.dos_dir + e.name for e in walk(tmp_path)
                if within_dos_depth(e)]
    # The folder too deep is an entry of a folder that is not.
    assert too_deep in expected
    assert "C:\\C\\C.TXT" in expected
    assert lines[1:-1] == expected
