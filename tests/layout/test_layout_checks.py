"""The layout checks pass on this tree and name what breaks them."""
import shutil
import subprocess
import sys
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
HERE = Path(__file__).parent


def run(check, *args):
    return subprocess.run([sys.executable, str(HERE / check), *map(str, args)],
                          capture_output=True, text=True)


def test_every_frame_file_is_described_and_opens_with_its_comment():
    result = run("check_descriptions.py", SOURCE)
    assert result.returncode == 0, result.stdout


def test_an_undescribed_file_and_a_missing_comment_are_named(tmp_path):
    shutil.copytree(SOURCE / "frame", tmp_path / "frame")
    # A new file the README does not know, with its comment.
    (tmp_path / "frame/dos/dos_newcomer.cpp").write_text("// A newcomer.\n")
    # A described file whose comment went below its first include.
    pending = tmp_path / "frame/dos/dos_pending.cpp"
    pending.write_text('#include "dos_pending.h"\n' + pending.read_text())
    result = run("check_descriptions.py", tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "frame/dos/dos_newcomer.cpp: not described in frame/README.md",
        "frame/dos/dos_pending.cpp: does not open with its comment",
    ]


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)


def test_include_and_call_loops_are_found(tmp_path):
    src, build = tmp_path / "src", tmp_path / "build"
    # Two headers of the DOS layer that include each other.
    write(src / "frame/dos/one.h", '#include "two.h"\n')
    write(src / "frame/dos/two.h", '#include "one.h"\n')
    # A call from the DOS layer into the console and one back.
    write(src / "frame/dos/up.cpp", "void down(); void up() { down(); }\n")
    write(src / "frame/console/down.cpp", "void up(); void down() { up(); }\n")
    for source, obj in (("frame/dos/up.cpp", "frame_dos.dir/dos/up.cpp.o"),
                        ("frame/console/down.cpp",
                         "frame_console.dir/console/down.cpp.o")):
        out = build / "frame/CMakeFiles" / obj
        out.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["c++", "-c", str(src / source), "-o", str(out)],
                       check=True)
    result = run("check_loops.py", src, build)
    assert result.returncode == 1
    lines = result.stdout.splitlines()
    assert "include loop: frame/dos/one.h, frame/dos/two.h" in lines
    assert "call loop: frame/console/down, frame/dos/up" in lines
    assert "layer call loop: frame/console, frame/dos" in lines


def test_every_test_name_is_snake_case():
    result = run("check_test_names.py", SOURCE)
    assert result.returncode == 0, result.stdout


def test_names_in_another_style_are_named(tmp_path):
    write(tmp_path / "tests/frame/dos/names_test.cpp",
          "TEST(fine_suite, fine_name) {}\n"
          "TEST_P(CodePage,\n       Fine) {}\n"
          "INSTANTIATE_TEST_SUITE_P(Table, fine_suite, values);\n")
    write(tmp_path / "tests/coin_toss/test_Oskavi.py",
          "def test_fine():\n    pass\n\n\ndef testMixedCase():\n    pass\n")
    result = run("check_test_names.py", tmp_path)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        "tests/coin_toss/test_Oskavi.py: test_Oskavi",
        "tests/coin_toss/test_Oskavi.py:5: testMixedCase",
        "tests/frame/dos/names_test.cpp:2: CodePage",
        "tests/frame/dos/names_test.cpp:2: Fine",
        "tests/frame/dos/names_test.cpp:4: Table",
    ]
