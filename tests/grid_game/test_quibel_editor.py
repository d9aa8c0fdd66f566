"""The built-in editor of QUIBEL10 at a terminal: its standard input and
output are the terminal, so the record of lines it shows and the lines
typed into it go through the screen."""

import os

import pytest

from quibel_screen import (board_frame_drawn, centred, masked,
                           past_start_screens, row_text, start, wait_until)

R, N, I, D, E, A, L = "\x12", "\x0e", "\x09", "\x04", "\x05", "\x01", "\x0c"
PUZZLE_PROMPT = "...now type in complete filename of puzzle file"


def start_editor(drive, name):
    run = start(drive, stdio_on_pty=True)
    past_start_screens(run)
    run.send("y")
    run.wait_for("...now type in complete filename to edit")
    run.send(name)
    run.key("enter")
    return run


def record(screen):
    """The lines the editor has shown, top down, up to the cursor's row."""
    return [line.rstrip() for line in screen[:screen.cursor[1] - 1]]


def expect_record(run, lines):
    wait_until(run, lambda s: record(s) == lines and s.cursor[0] == 1,
               f"the editor's record {lines}")


def play(run, steps, shown):
    """Sends each step's keys and checks the lines it shows; a step that
    shows nothing is proved by the next one showing its line right after
    the previous record."""
    for keys, lines in steps:
        run.send(keys)
        shown = shown + lines
        if lines:
            expect_record(run, shown)
    expect_record(run, shown)
    return shown


def quit_editor(run):
    run.send(L)
    run.wait_for(PUZZLE_PROMPT)


def test_new_file_is_one_empty_line_then_becomes_the_puzzle(tmp_path):
    with start_editor(tmp_path, "new.txt") as run:
        expect_record(run, [""])
        assert (tmp_path / "NEW.TXT").read_bytes() == b"\r\n\x1a"
        play(run, [(D, []), (N, []), (R, []),
                   (E + "first line\r", ["first line"]), (A, [])], [""])
        quit_editor(run)
        assert (tmp_path / "NEW.TXT").read_bytes() == b"first line\r\n\x1a"
        run.send("new.txt")
        run.key("enter")
        for answer in "nnn":
            run.send(answer)
        # The phrase line comes after the board: wait for both.
        screen = wait_until(
            run, lambda s: board_frame_drawn(s) and row_text(s, 22).strip(),
            "the board and its phrase line")
        assert screen[21].rstrip() == centred(masked("first line", set()))
        run.key("ctrl-c")
        assert run.wait_exit() == 255


SEVERAL = b"ONE\r\nTWO\r\nTHREE\r\n\x1a"


def test_commands_on_a_file_of_several_lines(tmp_path):
    (tmp_path / "TEXT.TXT").write_bytes(SEVERAL)
    with start_editor(tmp_path, "text.txt") as run:
        expect_record(run, ["ONE"])
        shown = play(run, [
            (R, []),                 # the first line has none before it
            (N, ["TWO"]),
            (N, ["THREE"]),
            (N, []),                 # the last line has none after it
            (D, []),                 # and cannot be deleted
            (R, ["TWO"]),
            (D, ["THREE"]),          # the following line takes its place
            (R, ["ONE"]),
            (I, [""]),               # an empty line under ONE
            (E + "NEW\r", ["NEW"]),  # typed over the empty line
            (E + "\r", []),          # Enter first: nothing changes
        ], ["ONE"])
        assert run.cursor() == (1, len(shown) + 1)
        play(run, [(A, []), (N, ["THREE"])], shown)
        assert (tmp_path / "TEXT.TXT").read_bytes() == (
            b"ONE\r\nNEW\r\nTHREE\r\n\x1a")
        # Changes after the last save are lost on ^L.
        run.send(R + D)
        quit_editor(run)
        assert (tmp_path / "TEXT.TXT").read_bytes() == (
            b"ONE\r\nNEW\r\nTHREE\r\n\x1a")
        run.key("ctrl-c")
        assert run.wait_exit() == 255


def test_quit_without_saving_leaves_the_file_as_found(tmp_path):
    (tmp_path / "TEXT.TXT").write_bytes(SEVERAL)
    with start_editor(tmp_path, "text.txt") as run:
        play(run, [(D, ["TWO"]), (E + "CHANGED\r", ["CHANGED"]),
                   (I, [""])], ["ONE"])
        quit_editor(run)
        assert (tmp_path / "TEXT.TXT").read_bytes() == SEVERAL
        run.key("ctrl-c")
        assert run.wait_exit() == 255


def test_typed_line_is_at_most_78_characters(tmp_path):
    typed = "".join(chr(ord("a") + i % 26) for i in range(80))
    with start_editor(tmp_path, "long.txt") as run:
        expect_record(run, [""])
        play(run, [(E + typed + "\r", [typed[:78]]), (A, [])], [""])
        quit_editor(run)
        assert (tmp_path / "LONG.TXT").read_bytes() == (
            typed[:78].encode() + b"\r\n\x1a")
        run.key("ctrl-c")
        assert run.wait_exit() == 255


def text_of_size(size, first=b"AB\r\n"):
    """A text of exactly `size` bytes: `first`, lines of x, and ^Z."""
    rest = size - len(first) - 1
    lines = [b"x" * 78 + b"\r\n"] * (rest // 80)
    tail = rest % 80
    if tail == 1:
        lines[-1] = b"x" * 79 + b"\r\n"
    elif tail:
        lines.append(b"y" * (tail - 2) + b"\r\n")
    text = first + b"".join(lines) + b"\x1a"
    assert len(text) == size
    return text


@pytest.mark.parametrize("size, keys, change", [
    (62965, I, +2),                 # the longest text that takes ^I
    (62966, I, 0),
    (62966, E + "ABC\r", +1),       # ^E may grow it to 62967
    (62967, E + "ABC\r", 0),
    (64118, I, 0),                  # the largest file loads, cannot grow
    (64118, E + "A\r", -1),         # but may shrink
])
def test_size_limits(tmp_path, size, keys, change):
    text = text_of_size(size)
    (tmp_path / "BIG.TXT").write_bytes(text)
    with start_editor(tmp_path, "big.txt") as run:
        expect_record(run, ["AB"])
        run.send(keys + A)
        quit_editor(run)
        saved = (tmp_path / "BIG.TXT").read_bytes()
        assert len(saved) == size + change
        if change == 0:
            assert saved == text
        run.key("ctrl-c")
        assert run.wait_exit() == 255


def make_too_large(drive):
    (drive / "HUGE.TXT").write_bytes(text_of_size(64119))
    return "huge.txt"


def make_read_only(drive):
    (drive / "LOCKED.TXT").write_bytes(SEVERAL)
    os.chmod(drive / "LOCKED.TXT", 0o444)
    return "locked.txt"


@pytest.mark.parametrize("make_name", [
    pytest.param(make_too_large, id="64119-bytes"),
    pytest.param(make_read_only, id="read-only"),
    pytest.param(lambda drive: "", id="empty-name"),
])
def test_editor_failure_is_reported_and_the_game_goes_on(tmp_path, make_name):
    name = make_name(tmp_path)
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir()}
    with start_editor(tmp_path, name) as run:
        run.wait_for(PUZZLE_PROMPT)
        screen = [line.rstrip() for line in run.screen()]
        assert screen[:3] == ["an error occured involving", name,
                              PUZZLE_PROMPT]
        run.key("ctrl-c")
        assert run.wait_exit() == 255
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == before


@pytest.mark.parametrize("text, steps, saved", [
    pytest.param(b"", [(N, []), (D, []), (E + "A\r", ["A"]), (N, [])],
                 b"A\r\n", id="empty-file"),
    pytest.param(b"\x1a", [(D, []), (E + "A\r", ["A"]), (N, [])],
                 b"A\r\n\x1a", id="only-ctrl-z"),
    pytest.param(b"ONE\r\nTWO\r\n",
                 [(N, ["TWO"]), (N, []), (D, []), (I, [""]),
                  (E + "C\r", ["C"])],
                 b"ONE\r\nTWO\r\nC\r\n", id="no-ctrl-z"),
    pytest.param(b"ONE\r\nTWO",
                 [(N, ["TWO"]), (N, []), (D, []), (I, [""]),
                  (E + "C\r", ["C"]), (R, ["TWO"])],
                 b"ONE\r\nTWO\r\nC\r\n", id="last-line-without-cr-lf"),
    pytest.param(b"ONE\nTWO\n\x1a",
                 [(N, ["TWO"]), (D, []), (R, ["ONE"]), (D, ["TWO"])],
                 b"TWO\n\x1a", id="bare-lf"),
])
def test_texts_without_a_proper_end(tmp_path, text, steps, saved):
    (tmp_path / "ODD.TXT").write_bytes(text)
    first = text.split(b"\n")[0].rstrip(b"\r\x1a").decode()
    with start_editor(tmp_path, "odd.txt") as run:
        expect_record(run, [first])
        play(run, steps + [(A, [])], [first])
        quit_editor(run)
        assert (tmp_path / "ODD.TXT").read_bytes() == saved
        run.key("ctrl-c")
        assert run.wait_exit() == 255


def test_ctrl_c_in_the_editor(tmp_path):
    (tmp_path / "TEXT.TXT").write_bytes(SEVERAL)
    with start_editor(tmp_path, "text.txt") as run:
        expect_record(run, ["ONE"])
        run.send(D)
        expect_record(run, ["ONE", "TWO"])
        run.key("ctrl-c")
        assert run.wait_exit() == 255
        assert "^C" in run.text()
        assert run.terminal_restored()
    assert (tmp_path / "TEXT.TXT").read_bytes() == SEVERAL


def test_empty_puzzle_name_reads_the_phrase_from_the_keyboard(tmp_path):
    with start(tmp_path, stdio_on_pty=True) as run:
        past_start_screens(run)
        run.send("n")
        run.wait_for(PUZZLE_PROMPT)
        run.key("enter")
        run.send("Open sesame")
        run.key("enter")
        # The typed line stays; the first question comes on the next row.
        run.wait_for("do you need help to win the game? y/n?")
        assert [row_text(run.screen(), row) for row in (1, 2, 3, 4)] == [
            PUZZLE_PROMPT, "", "Open sesame",
            "do you need help to win the game? y/n?"]
        for answer in "nnn":
            run.send(answer)
        # The phrase line comes after the board: wait for both.
        screen = wait_until(
            run, lambda s: board_frame_drawn(s) and row_text(s, 22).strip(),
            "the board and its phrase line")
        assert row_text(screen, 22) == centred(masked("Open sesame", set()))
        run.key("ctrl-c")
        assert run.wait_exit() == 255
