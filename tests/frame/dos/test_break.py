"""Ctrl-C and SIGINT in a standard-output program, at a real terminal:
"^C", a line end and exit code 255, whether the terminal or a file gets
the program's standard output."""

import signal
import time

import pytest

from conharness import ConsoleRun

PROMPT = "press ENTER to continue..."


def wait_for_output(run, text, timeout=10):
    deadline = time.monotonic() + timeout
    while not run.output().endswith(text):
        assert time.monotonic() < deadline, run.output()[-200:]
        time.sleep(0.02)


@pytest.mark.parametrize("output_on_terminal", [True, False],
                         ids=["output-on-terminal", "output-redirected"])
@pytest.mark.parametrize("how", ["typed", "signal"])
def test_break_at_the_prompt(tmp_path, how, output_on_terminal):
    with ConsoleRun("torsel10", drives={"C": tmp_path}, cwd=tmp_path,
                    stdio_on_pty=output_on_terminal) as run:
        if output_on_terminal:
            run.wait_for(PROMPT)
        else:
            wait_for_output(run, PROMPT.encode())
        if how == "typed":
            run.send(b"\x03", now=True)
        else:
            run.proc.send_signal(signal.SIGINT)
        assert run.wait_exit() == 255
        if output_on_terminal:
            # Exactly one "^C", whoever wrote it, and the line ended.
            row = next(r for r in run.screen() if PROMPT in r)
            assert row.rstrip().endswith(PROMPT + "^C")
            assert run.cursor()[0] == 1
        else:
            assert run.output().endswith((PROMPT + "^C\r\n").encode())
