"""The console on a real pseudo-terminal, read back through pyte: the PC
screen's rules, what terminals of other sizes show, keys, line input, the
break key and the terminal put back on every way out."""

import os
import re
import shutil
import signal
import subprocess
import threading
from pathlib import Path

import pytest

from conharness import KEYS, ConsoleRun, ScreenTimeout
from dostest import processor_seconds

PROBE = os.environ.get("CONSOLE_PROBE") or str(
    Path(os.environ.get("DOS_BIN", "build/bin")).parent / "test-bin" / "console_probe")


def probe(*ops, **kw):
    return ConsoleRun(PROBE, list(ops), **kw)


def where(output):
    """The model's cursor as the probe printed it last."""
    found = re.findall(rb"where (\d+),(\d+)", output)
    return tuple(int(v) for v in found[-1])


def lines(*texts):
    return "\\r\\n".join(texts)


# --- The PC screen's rules ----------------------------------------------------

X80 = "X" * 80
SCREEN_CASES = [
    # name, operations after a clear screen, {row: text at its start}, cursor
    ("text", ["w:AB"], {1: "AB"}, (3, 1)),
    ("bs at column 1 stays", ["w:\\bX"], {1: "X"}, (2, 1)),
    ("bs at column 1 stays on its row", ["w:AB\\r\\n\\bX"], {1: "AB", 2: "X"}, (2, 2)),
    ("bs moves without erasing", ["w:ABC\\b\\bx"], {1: "AxC"}, (3, 1)),
    ("cr to column 1", ["w:ABC\\rx"], {1: "xBC"}, (2, 1)),
    ("lf goes down only", ["w:AB\\nC"], {1: "AB", 2: "  C"}, (4, 2)),
    ("bel does not move", ["w:A\\aB"], {1: "AB"}, (3, 1)),
    ("wrap after column 80", ["w:" + X80 + "Y"], {1: X80, 2: "Y "}, (2, 2)),
    ("column 80 wraps at once", ["w:" + X80], {1: X80, 2: " "}, (1, 2)),
    ("scroll at row 25",
     ["w:" + lines(*[f"L{i}" for i in range(1, 26)]) + "\\r\\n"],
     {1: "L2 ", 24: "L25", 25: " " * 80}, (1, 25)),
    ("lf at row 25 scrolls", ["w:\\r\\nTOP", "g:1,25", "w:A\\n"],
     {1: "TOP", 24: "A ", 25: " " * 80}, (2, 25)),
    ("column 80 of row 25 scrolls", ["w:\\r\\nTOP", "g:80,25", "w:Z"],
     {1: "TOP", 24: " " * 79 + "Z", 25: " " * 80}, (1, 25)),
    ("goto inside", ["g:80,25", "w:", "g:7,3"], {}, (7, 3)),
    ("goto column 0 ignored", ["g:5,5", "g:0,1"], {}, (5, 5)),
    ("goto column 81 ignored", ["g:5,5", "g:81,1"], {}, (5, 5)),
    ("goto row 0 ignored", ["g:5,5", "g:1,0"], {}, (5, 5)),
    ("goto row 26 ignored", ["g:5,5", "g:1,26"], {}, (5, 5)),
    ("goto corner", ["g:80,25", "w:"], {}, (80, 25)),
    ("clear screen", ["w:" + lines("abc", "def"), "c"], {1: " " * 80, 2: " " * 80}, (1, 1)),
]


@pytest.mark.parametrize("name,ops,rows,cursor", SCREEN_CASES, ids=[c[0] for c in SCREEN_CASES])
def test_screen_rules(name, ops, rows, cursor):
    with probe("c", *ops, "p") as run:
        assert run.wait_exit() == 0
        screen, at = run.shot_before_leaving()
        for row, text in rows.items():
            assert screen[row - 1].startswith(text), (row, run.text())
        assert at == cursor, run.text()
        assert where(run.output()) == cursor
        # The end: the shell's line below the last row with text (or with
        # the cursor after text), the terminal scrolled when that is row 25.
        used = max([r for r in range(1, 26) if screen[r - 1].strip()]
                   + [cursor[1] if cursor[0] > 1 else 0])
        if used:
            assert run.left_below() == used
        assert run.cursor() == (1, min(max(used + 1, cursor[1]), 25))
        if name == "bel does not move":
            assert b"\a" in run.raw()


def test_text_continues_below_what_the_terminal_shows():
    """Without a clear screen the program writes where the shell left the
    cursor, and the lines above stay."""
    script = f'printf "shell line\\r\\n\\r\\n" >/dev/tty; exec {PROBE} w:mine p'
    with ConsoleRun("/bin/sh", ["-c", script]) as run:
        assert run.wait_exit() == 0
        assert run.screen()[0].startswith("shell line")
        assert run.screen()[2].startswith("mine")
        assert where(run.output()) == (5, 3)


def test_old_text_is_kept_where_the_program_writes_nothing():
    script = f'printf "0123456789" >/dev/tty; exec {PROBE} g:3,1 w:ab g:8,1 w:c'
    with ConsoleRun("/bin/sh", ["-c", script]) as run:
        assert run.wait_exit() == 0
        assert run.screen()[0].startswith("01ab456c89")


class SilentTerminal(ConsoleRun):
    """A terminal that never answers a cursor position request."""

    def _answer(self, data):
        pass


class SlowTerminal(ConsoleRun):
    """A terminal that answers a cursor position request a fifth of a
    second late, as one at the far end of a slow link does."""

    def _answer(self, data):
        threading.Timer(0.2, ConsoleRun._answer, (self, data)).start()


def test_a_terminal_that_answers_late():
    """The program waits for the answer: the shell's lines stay above its
    text, and no part of the answer shows or is left for the shell."""
    script = f'printf "shell line\\r\\n" >/dev/tty; exec {PROBE} w:mine p'
    with SlowTerminal("/bin/sh", ["-c", script]) as run:
        assert run.wait_exit() == 0
        assert run.screen()[0].startswith("shell line")
        assert run.screen()[1].startswith("mine")
        assert where(run.output()) == (5, 2)
        assert "^[" not in run.text() and run.unread_input() == 0


def test_a_terminal_that_does_not_say_where_its_cursor_is():
    """Without an answer the program starts on a cleared terminal."""
    script = f'printf "old text" >/dev/tty; exec {PROBE} w:mine p'
    with SilentTerminal("/bin/sh", ["-c", script]) as run:
        assert run.wait_exit() == 0
        assert run.screen()[0].rstrip() == "mine"
        assert where(run.output()) == (5, 1)
        assert run.shot_before_leaving().cursor == (5, 1)


# --- Terminals of other sizes ------------------------------------------------

def test_taller_wider_terminal_scrolls_like_a_terminal():
    """120 x 40: the 25 rows slide down over the free rows, the lines that
    leave the PC screen stay above it, columns past 80 stay empty."""
    text = lines(*[f"L{i}" for i in range(1, 31)]) + "\\r\\n"
    with probe("w:" + "W" * 85 + "\\r\\n", "w:" + text, "p", "g:1,1", "w:A",
               cols=120, rows=40) as run:
        assert run.wait_exit() == 0
        screen, at = run.shot_before_leaving()
        assert screen[0] == "W" * 80 + " " * 40
        assert screen[1].rstrip() == "W" * 5
        # 33 line ends from row 1 scroll the PC screen 8 times: its first
        # row is now the terminal's ninth.
        for i in range(1, 31):
            expected = "A7" if i == 7 else f"L{i}"
            assert screen[i + 1].rstrip() == expected, run.text()
        assert where(run.output()) == (1, 25)
        assert at == (2, 9)
        # Below the window's last used row, not below the cursor.
        assert run.left_below() == 32 and run.cursor() == (1, 33)


def test_narrow_terminal_shows_the_left_columns():
    """40 columns: lines still wrap at 80; the terminal shows columns 1 to
    40 and never wraps on its own."""
    with probe("c", "w:" + "a" * 50, "p", "w:" + "b" * 35, "g:3,3", "w:z", cols=40) as run:
        assert run.wait_exit() == 0
        screen, at = run.shot_before_leaving()
        assert screen[0] == "a" * 40
        assert screen[1].startswith("bbbbb ")  # chars 81 to 85 of the text
        assert screen[2].startswith("  z")
        assert where(run.output()) == (51, 1)
        assert at == (4, 3)


def test_narrow_terminal_cursor_past_its_edge_stays_at_the_edge():
    with probe("c", "g:70,2", "k:1", cols=40) as run:
        run.wait_until(lambda shot: shot.cursor == (40, 2))
        run.send("x")
        assert run.wait_exit() == 0


def test_short_terminal_follows_the_cursor():
    """24 rows: the window shows the 24 rows around the cursor."""
    text = lines(*[f"L{i}" for i in range(1, 26)])
    with probe("c", "w:" + text, "p", "k:1", "g:1,1", "w:TOP", rows=24) as run:
        run.wait_for("L25")
        screen = run.screen()
        assert screen[0].rstrip() == "L2" and screen[23].rstrip() == "L25"
        run.send("x")
        assert run.wait_exit() == 0
        screen = run.shot_before_leaving().rows
        assert screen[0].rstrip() == "TOP" and screen[23].rstrip() == "L24"
        # The last used row, 25, lies below the window: the shell's line is
        # below the window's last row.
        assert run.left_below() == 24


@pytest.mark.parametrize("cols,rows", [(100, 30), (60, 20)])
def test_a_resized_terminal_is_drawn_afresh(cols, rows):
    with probe("c", "g:1,10", "w:middle", "g:5,12", "w:x", "k:1", "w:!") as run:
        run.wait_for("middle")
        drawn = len(run.raw())
        run.resize(cols, rows)
        run.wait_state(lambda: b"\x1b[2J" in run.raw()[drawn:] and
                       run.raw().endswith(b"12;6H"), what="the new drawing")
        screen, cursor = run.snapshot()
        assert screen[9].rstrip() == "middle" and screen[11].rstrip() == "    x"
        assert cursor == (6, 12)
        run.send("k")
        assert run.wait_exit() == 0
        assert run.screen()[11].rstrip() == "    x!"


# --- Keys ---------------------------------------------------------------------

KEY_CASES = [
    # what is typed, the codes read
    (["up"], "0 72"),
    (["pgdn"], "0 81"),
    (["del"], "0 83"),
    (["f1"], "0 59"),
    (["f10"], "0 68"),
    (["f12"], "0 134"),
    (["backspace"], "8"),
    (["enter"], "13"),
    (["esc", b"y"], "27 121"),
    ([b"\x1b[1;5D"], "0 115"),
    ([b"\x1b[99~y"], "121"),           # an unknown sequence is dropped whole
    ([b"\x1b[1;", b"y"], "121"),       # a cut-off one does not hang
    (["é".encode()], "130"),
]


@pytest.mark.parametrize("typed,codes", KEY_CASES)
def test_keys_arrive_as_pc_codes(typed, codes):
    count = len(codes.split())
    with probe("w:ready", f"k:{count}") as run:
        run.wait_for("ready")
        for t in typed:
            if isinstance(t, str):
                run.key(t)
            else:
                run.send(t)
                if t == b"\x1b[1;":
                    run.pause_after_sequence()
        assert run.wait_exit() == 0
        assert run.output().decode().strip() == f"keys {codes}"


def test_typed_ahead_keys_are_kept():
    """Keys typed while the program starts (before it asks for the cursor
    position) are not lost."""
    with probe("k:2", typed_ahead="ab") as run:
        assert run.wait_exit() == 0
        assert run.output().decode().strip() == "keys 97 98"


WAIT_CASES = [
    # operation, what is typed, what it returns, codes left for k:2
    ("wk", ["up"], "wk 0", "keys 72 120"),         # extended: its scan code waits
    ("wk", [b"\xc2\xa0"], None, None),             # code 255 is no keystroke
    ("ws", ["up"], "ws 72", "keys 120 121"),       # taken whole
    ("ws", [b"a"], "ws 97", "keys 120 121"),
    ("wd", [b"abc"], "wd 99", "keys 120 121"),     # what waited is thrown away
]


@pytest.mark.parametrize("op,typed,result,rest", WAIT_CASES)
def test_key_waits(op, typed, result, rest):
    with probe("w:ready", op, "w:got", "k:2") as run:
        run.wait_for("ready")
        for t in typed:
            run.key(t) if isinstance(t, str) else run.send(t)
        if result is None:
            # wait_key goes on waiting after a code of 255.
            with pytest.raises(ScreenTimeout):
                run.wait_for("got", timeout=0.5)
            run.send("z")
            run.wait_for("got")
            run.send("xy")
            assert run.wait_exit() == 0
            assert run.output().decode().split("\n")[0] == "wk 122"
            return
        run.wait_for("got")
        run.send("xy")
        assert run.wait_exit() == 0
        assert run.output().decode().split("\n")[:2] == [result, rest]


def test_poll_key_gives_255_at_once_when_nothing_waits():
    with probe("pk", "kp") as run:
        assert run.wait_exit() == 0
        assert run.output().decode().split() == ["pk", "255", "pressed", "0"]


def test_waiting_for_a_key_does_not_spin():
    with probe("w:ready", "wait", "k:1") as run:
        run.wait_for("ready")
        used = processor_seconds(run.proc.pid)
        run.send("q")
        assert run.wait_exit() == 0
        assert used < 0.3, f"{used:.2f} s of processor time in one second of waiting"


# --- Line input --------------------------------------------------------------

LINE_CASES = [
    # typed (key names or text), width, the line, the screen's first row,
    # the row the cursor ends on
    (["hello", "enter"], 80, "hello", "hello ", 2),
    (["helx", "backspace", "p", "enter"], 80, "help", "help ", 2),
    (["abc", "ctrl-s", "d", "enter"], 80, "abd", "abd ", 2),
    (["abc", "esc", "xy", "enter"], 80, "xy", "xy ", 2),
    (["abc", "ctrl-a", "z", "enter"], 80, "z", "z ", 2),
    (["a", "up", "f1", "b", "enter"], 80, "ab", "ab ", 2),
    (["backspace", "q", "enter"], 80, "q", "q ", 2),
    (["abcdef", "enter"], 3, "abc", "abcdef ", 2),
    (["x" * 130, "enter"], 255, "x" * 126, "x" * 80, 3),
]


@pytest.mark.parametrize("typed,width,line,row1,end_row", LINE_CASES)
def test_read_line_editing(typed, width, line, row1, end_row):
    with probe("c", f"l:{width}", "p") as run:
        for t in typed:
            run.key(t) if t in KEYS else run.send(t)
        assert run.wait_exit() == 0
        assert f"line [{line}]" in run.output().decode()
        screen, at = run.shot_before_leaving()
        assert screen[0].startswith(row1)
        assert where(run.output()) == (1, end_row) == at


def test_read_line_recalls_the_previous_line():
    with probe("c", "l:80", "l:80", "l:80") as run:
        run.send("hello\r")
        run.send("\x04\x04y\r")      # Ctrl-D twice: "he"
        run.send("x\x06\r")          # Ctrl-F: the rest of "hey"
        assert run.wait_exit() == 0
        assert run.output().decode().split("\n")[:3] == ["line [hello]", "line [hey]", "line [xey]"]
        assert [r.rstrip() for r in run.screen()[:3]] == ["hello", "hey", "xey"]


def test_backspace_erases_across_a_wrapped_line():
    with probe("c", "g:79,1", "l:80") as run:
        run.send("abc")
        run.wait_for("c")
        run.key("backspace")
        run.key("backspace")
        run.send("Z\r")
        assert run.wait_exit() == 0
        assert "line [aZ]" in run.output().decode()
        assert run.screen()[0].endswith("aZ") and run.screen()[1].strip() == ""


# --- When the terminal follows the screen ------------------------------------


def test_text_shows_while_the_program_works_on(tmp_path):
    """A line written just before a long piece of work (here a wait on a
    FIFO, outside the console) is on the terminal while the work goes on."""
    fifo = tmp_path / "go"
    os.mkfifo(fifo)
    with probe("w:testing FILE.DAT", f"hold:{fifo}", "w:\\r\\ndone") as run:
        run.wait_for("testing FILE.DAT")
        with open(fifo, "wb") as go:
            go.write(b"x")
        run.wait_for("done")
        assert run.wait_exit() == 0


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_many_lines_reach_the_terminal_in_few_writes(tmp_path):
    """2,000 lines written by a call each all reach the terminal, in order
    and through the scrolling, with far fewer terminal writes than calls,
    and without waking the painter for each line."""
    trace = tmp_path / "trace"
    with ConsoleRun(shutil.which("strace"),
                    ["-f", "-e", "trace=write,futex", "-o", str(trace), PROBE,
                     "n:2000"]) as run:
        assert run.wait_exit() == 0
        rows = run.transcript()
    assert [r for r in rows if r] == [f"line {n}" for n in range(1, 2001)]
    calls = trace.read_text().splitlines()
    writes = [line for line in calls if "write(" in line]
    assert 0 < len(writes) < 200
    assert len([line for line in calls if "futex(" in line]) < 200


# --- Break, and the terminal put back on every way out ------------------------

def test_ctrl_c_at_a_key_read_breaks():
    with probe("w:ready", "k:1", "w:after") as run:
        run.wait_for("ready")
        assert not run.terminal_restored()  # raw while it runs
        run.key("ctrl-c")
        assert run.wait_exit() == 255
        assert run.screen()[0].startswith("ready^C")
        assert run.cursor() == (1, 2)
        assert "after" not in run.text()
        assert run.terminal_restored()


def test_ctrl_c_during_work_breaks_at_the_next_write():
    with probe("w:ready", "sleep:600", "w:after") as run:
        run.wait_for("ready")
        run.key("ctrl-c")
        assert run.wait_exit() == 255
        assert run.screen()[0].startswith("ready^C") and "after" not in run.text()
        assert run.terminal_restored()


def test_ctrl_c_in_a_line_breaks():
    with probe("l:80") as run:
        run.send("abc")
        run.wait_for("abc")
        run.key("ctrl-c")
        assert run.wait_exit() == 255
        assert run.screen()[0].startswith("abc^C")


def test_break_check_off_gives_key_code_3():
    with probe("b:0", "w:ready", "k:2", "w:done") as run:
        run.wait_for("ready")
        run.key("ctrl-c")
        run.proc.send_signal(signal.SIGINT)  # Ctrl-Break from outside
        run.wait_for("done")
        assert run.wait_exit() == 0
        assert run.output().decode().strip() == "keys 3 3"
        assert run.terminal_restored()


def test_sigint_with_the_check_on_breaks():
    with probe("w:ready", "k:1") as run:
        run.wait_for("ready")
        run.proc.send_signal(signal.SIGINT)
        assert run.wait_exit() == 255
        assert "^C" in run.text()


ENDINGS = [
    # operations, what is typed, exit code, standard output
    (["w:hi"], None, 0, b""),
    (["w:hi", "e:7"], None, 7, b""),
    (["w:hi", "r:2"], None, 2, b"Runtime error 002 at 0000:0000.\r\n"),
    (["w:hi", "k:1"], "ctrl-c", 255, b""),
]


@pytest.mark.parametrize("ops,typed,code,stdout", ENDINGS)
def test_terminal_is_put_back(ops, typed, code, stdout):
    with probe(*ops) as run:
        run.wait_for("hi")
        if typed:
            run.key(typed)
        assert run.wait_exit() == code
        assert run.output() == stdout
        assert run.terminal_restored()


def test_error_report_on_a_terminal_standard_output_stays_visible():
    """With standard output on the terminal the report comes on the line
    below the screen's text and the shell's prompt below it."""
    script = f"exec {PROBE} w:hi r:2 >/dev/tty"
    with ConsoleRun("/bin/sh", ["-c", script]) as run:
        assert run.wait_exit() == 2
        screen = run.screen()
        assert screen[0].rstrip() == "hi"
        assert screen[1].rstrip() == "Runtime error 002 at 0000:0000."
        assert run.cursor() == (1, 3)
        assert run.terminal_restored()


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP,
                                 signal.SIGQUIT])
def test_terminal_is_put_back_when_killed(sig):
    """A signal that ends the program ends it through the normal exit path
    at its key wait: no "^C", exit code 128 + the signal, the terminal as it
    was."""
    with probe("w:ready", "k:1") as run:
        run.wait_for("ready")
        run.proc.send_signal(sig)
        assert run.wait_exit() == 128 + sig
        assert run.terminal_restored()
        assert "^C" not in "".join(run.screen())


def test_speaker_without_a_console_beeps_once():
    with probe("w:ready", "s:440", "S", "w:done") as run:
        run.wait_for("done")
        assert run.wait_exit() == 0
        raw = run.raw()
        assert raw[raw.index(b"ready"):].count(b"\a") == 1


# --- No terminal at all ---------------------------------------------------------

NO_TERMINAL = [
    # operations, standard input, exit code, standard output
    (["w:hi\\r\\n", "k:2"], b"ab", 0, b"hi\r\nkeys 97 98\n"),
    (["k:2"], b"\x1b[A", 0, b"keys 0 72\n"),
    (["w:hi", "k:3"], b"ab", 255, b"hi^C\r\n"),
    (["l:80", "l:80"], b"one\r\ntwo\n", 0, b"one\r\nline [one]\ntwo\r\nline [two]\n"),
    (["kp"], b"", 255, b"^C\r\n"),
]


@pytest.mark.parametrize("ops,stdin,code,stdout", NO_TERMINAL)
def test_without_a_terminal(ops, stdin, code, stdout):
    # No input at all is an input that has ended from the start: a pipe
    # would stay open until this process got round to closing it.
    given = {"input": stdin} if stdin else {"stdin": subprocess.DEVNULL}
    r = subprocess.run([PROBE, *ops], **given, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, start_new_session=True, timeout=10)
    assert (r.returncode, r.stdout) == (code, stdout)
