"""oskavi10: the coin toss, answering yes or no at the press of a key."""

import os
import subprocess
import threading

import pytest

from conharness import ConsoleRun, faketime_env
from dostest import processor_seconds, program

TITLE = 'ENJOY this FREEWARE version of OSKAVI 1.0 - The "coin-toss" program'
PROMPT = "Press a key to decide... the answer is: "


def expected_answer(hours, minutes, seconds, hundredths=0):
    """The answer after one draw from the generator seeded with that time
    of day: "yes" when the top bit of the next state is clear."""
    seed = (hours * 256 + minutes) | (seconds * 256 + hundredths) << 16
    state = (seed * 134775813 + 1) % 2**32
    return "yes" if state < 2**31 else "no"


def prompt_row(screen):
    return next(i for i, row in enumerate(screen) if row.startswith(PROMPT))


def assert_banner(screen, first_row):
    assert screen[first_row] == TITLE.ljust(80)
    assert screen[first_row + 10].strip() == "DISCLAIMER"
    row = prompt_row(screen)
    assert row == first_row + 17 and screen[row - 1].strip() == ""


@pytest.mark.parametrize("key", ["x", "enter", "up", "f1", "esc", "del", "é"])
def test_any_key_answers_behind_the_prompt(tmp_path, key):
    # The banner comes without clearing the screen: what the shell showed
    # stays above it.
    script = 'printf "old text\\r\\n" >/dev/tty; exec "$0"'
    with ConsoleRun("/bin/sh", ["-c", script, program("oskavi10")],
                    drives={"C": tmp_path}) as run:
        # The prompt and the cursor behind it (drawn in one write, which
        # the terminal may read in two).
        shot = run.wait_until(
            lambda s: PROMPT in s.text() and
            s.cursor == (len(PROMPT) + 1, prompt_row(s.rows) + 1))
        assert shot.rows[0].startswith("old text")
        assert_banner(shot.rows, 1)
        run.key(key) if len(key) > 1 and key != "é" else run.send(key)
        assert run.wait_exit() == 0
        row = prompt_row(run.screen())
        answer = run.screen()[row][len(PROMPT):].rstrip()
        assert answer in ("yes", "no")
        assert run.cursor() == (1, row + 2)  # a line end after the answer
        assert run.output() == b""           # nothing to standard output
        assert run.terminal_restored()


def test_ignores_parameters(tmp_path):
    with ConsoleRun("oskavi10", ["a", "b", "c"], drives={"C": tmp_path}) as run:
        run.wait_for(PROMPT)
        run.send("q")
        assert run.wait_exit() == 0
        assert run.screen()[prompt_row(run.screen())].rstrip() in (PROMPT + "yes", PROMPT + "no")


def test_ctrl_c_while_waiting_breaks(tmp_path):
    with ConsoleRun("oskavi10", drives={"C": tmp_path}) as run:
        run.wait_for(PROMPT)
        run.key("ctrl-c")
        assert run.wait_exit() == 255
        row = prompt_row(run.screen())
        assert run.screen()[row].rstrip() == PROMPT + "^C"
        assert run.cursor() == (1, row + 2)
        assert run.terminal_restored()


class SlowTerminal(ConsoleRun):
    """A terminal that answers the cursor position request only after the
    program has stopped waiting for the answer (a slow remote link)."""

    answered = None

    def _answer(self, data):
        if self.answered is None:
            self.answered = threading.Event()
        late = super()._answer

        def answer():
            late(data)
            self.answered.set()
        threading.Timer(0.5, answer).start()


def test_a_late_cursor_report_is_no_key(tmp_path):
    with SlowTerminal("oskavi10", drives={"C": tmp_path}) as run:
        run.wait_for(PROMPT)
        assert run.answered is not None and run.answered.wait(30)
        run.wait_idle()
        assert run.proc.poll() is None, "the late report answered the prompt"
        run.send("k")
        assert run.wait_exit() == 0
        row = prompt_row(run.screen())
        assert run.screen()[row][len(PROMPT):].rstrip() in ("yes", "no")


def test_waiting_does_not_spin(tmp_path):
    with ConsoleRun("oskavi10", drives={"C": tmp_path}) as run:
        run.wait_for(PROMPT)
        used = processor_seconds(run.proc.pid)
        run.send("k")
        assert run.wait_exit() == 0
        assert used < 0.3, f"{used:.2f} s of processor time in one second of waiting"


# With the clock stopped and a key typed ahead there is exactly one draw,
# so the answer follows from the time of day alone.
# The times give both answers: yes, yes, no, no.
TIMES = [(0, 0, 0), (7, 5, 3), (10, 20, 30), (23, 59, 58)]


@pytest.mark.parametrize("hms", TIMES, ids=lambda t: "%02d:%02d:%02d" % t)
def test_typed_ahead_key_answers_by_the_time_of_day(tmp_path, hms):
    when = "2024-05-01 %02d:%02d:%02d" % hms
    answers = []
    for _ in range(2):
        with ConsoleRun("oskavi10", drives={"C": tmp_path},
                        env=faketime_env(when), typed_ahead="k") as run:
            assert run.wait_exit() == 0
            row = prompt_row(run.screen())
            answers.append(run.screen()[row][len(PROMPT):].rstrip())
    assert answers == [expected_answer(*hms)] * 2


def test_without_a_terminal_writes_to_standard_output(tmp_path):
    """No terminal: the text goes to standard output and the key comes from
    standard input; with no key there at all it ends as after a break."""
    env = {**os.environ, **faketime_env("2024-05-01 12:34:56"), "DOSDRIVES": f"C={tmp_path}"}
    # The key is in a file, there before the program looks: one draw.
    key = tmp_path / "key.txt"
    key.write_bytes(b"k")
    with open(key, "rb") as typed:
        r = subprocess.run([program("oskavi10")], stdin=typed, stdout=subprocess.PIPE,
                           env=env, start_new_session=True, timeout=10)
    assert r.returncode == 0
    lines = r.stdout.split(b"\r\n")
    assert lines[0] == TITLE.encode()
    assert lines[17] == (PROMPT + expected_answer(12, 34, 56)).encode()
    assert lines[18] == b""
    r = subprocess.run([program("oskavi10")], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       env=env, start_new_session=True, timeout=10)
    assert r.returncode == 255 and r.stdout.endswith((PROMPT + "^C\r\n").encode())
