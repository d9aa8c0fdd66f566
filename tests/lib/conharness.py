"""Running console programs in a pseudo-terminal, as a user at a terminal
would, and reading the screen back through an independent terminal
emulator (pyte).

    with ConsoleRun("oskavi10", drives={"C": tmp}) as run:
        run.wait_for("the answer is: ")
        run.key("up")
        assert run.wait_exit() == 0
        assert run.terminal_restored()

The program's standard output is a file of its own (not the terminal), so
`.output()` holds exactly what it wrote there.  Its controlling terminal is
the pseudo-terminal, which `.screen()` shows as pyte draws it.  With
`stdio_on_pty=True` standard output is the terminal as well, as for a user
who does not redirect it (`.output()` is then empty).  With `stdin=path`
standard input is that file (`prog < path`); the keyboard is still the
pseudo-terminal.
"""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import threading
import time
from typing import NamedTuple

import pyte

from dostest import BIN, drives_value

# What an xterm sends for each key.
KEYS = {
    "enter": b"\r",
    "esc": b"\x1b",
    "tab": b"\t",
    "shift-tab": b"\x1b[Z",
    "backspace": b"\x7f",
    "up": b"\x1b[A",
    "down": b"\x1b[B",
    "right": b"\x1b[C",
    "left": b"\x1b[D",
    "home": b"\x1b[H",
    "end": b"\x1b[F",
    "pgup": b"\x1b[5~",
    "pgdn": b"\x1b[6~",
    "ins": b"\x1b[2~",
    "del": b"\x1b[3~",
    "f1": b"\x1bOP",
    "f2": b"\x1bOQ",
    "f3": b"\x1bOR",
    "f4": b"\x1bOS",
    "f5": b"\x1b[15~",
    "f6": b"\x1b[17~",
    "f7": b"\x1b[18~",
    "f8": b"\x1b[19~",
    "f9": b"\x1b[20~",
    "f10": b"\x1b[21~",
    "f11": b"\x1b[23~",
    "f12": b"\x1b[24~",
}
KEYS.update({f"ctrl-{c}": bytes([ord(c) - 96]) for c in "abcdefghijklmnopqrstuvwxyz"})

# A lone Esc is told from the start of a key sequence by the pause after
# the program has read it; the programs wait well under this long.
ESC_PAUSE = 0.25
# Waits that only catch a hang: how long the first key waits for the
# program to take the terminal, and a key for the program to read it.
READY_WAIT = 30


def _find_faketime_lib():
    """The libfaketime library of this machine, wherever its multiarch
    folder is (FAKETIME_LIB in the environment overrides the search)."""
    given = os.environ.get("FAKETIME_LIB")
    if given:
        return given
    import glob
    for pattern in ("/usr/lib/*/faketime/libfaketime.so.1",
                    "/usr/lib/faketime/libfaketime.so.1",
                    "/usr/lib*/libfaketime.so.1",
                    "/usr/local/lib/faketime/libfaketime.so.1"):
        found = sorted(glob.glob(pattern))
        if found:
            return found[0]
    return None


FAKETIME_LIB = _find_faketime_lib()


def faketime_env(when):
    """Environment that stops the program's clock at `when`
    ("2024-05-01 10:20:30"), for random choices that repeat."""
    # A sanitizer build must accept a library preloaded before its own.
    if FAKETIME_LIB is None:
        raise RuntimeError("libfaketime is not installed (package faketime)")
    asan = os.environ.get("ASAN_OPTIONS", "")
    asan = (asan + ":" if asan else "") + "verify_asan_link_order=0"
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": when,
            "FAKETIME_DONT_FAKE_MONOTONIC": "1", "ASAN_OPTIONS": asan}


class ScreenTimeout(AssertionError):
    """What was waited for did not come; the message shows the screen."""


class Shot(NamedTuple):
    """The screen as it was at one moment: its rows (each exactly cols
    characters) and the cursor (column, row), 1-based, read together."""
    rows: list
    cursor: tuple

    def text(self):
        return "\n".join(self.rows)


# A control sequence (kept as a piece by the split) or what lies between.
_PIECES = re.compile(rb"(\x1b\[[0-9;?]*[ -/]*[@-~]|\x1b[^\[])")


class _Screen(pyte.Screen):
    """A pyte screen that answers the program's cursor position requests."""

    def __init__(self, columns, lines, answer):
        super().__init__(columns, lines)
        self._answer = answer

    def write_process_input(self, data):
        self._answer(data.encode())


def _program_path(prog):
    return prog if os.sep in prog else str(BIN / prog)


class ConsoleRun:
    """One run of a program in a pseudo-terminal of cols x rows."""

    def __init__(self, prog, args=[], drives=None, cwd=None, env=None,
                 cols=80, rows=25, stdio_on_pty=False, stdin=None,
                 typed_ahead=b""):
        """stdin: a file to take standard input from (the pty stays the
        keyboard); typed_ahead: keys typed at the terminal before the
        program starts."""
        self.cols, self.rows = cols, rows
        self._master, self._slave = pty.openpty()
        fcntl.ioctl(self._slave, termios.TIOCSWINSZ,
                    struct.pack("HHHH", rows, cols, 0, 0))
        self._before = termios.tcgetattr(self._slave)
        if typed_ahead:
            os.write(self._master, typed_ahead.encode()
                     if isinstance(typed_ahead, str) else typed_ahead)
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()

        full_env = dict(os.environ)
        for name in ("DOSDRIVES", "LC_ALL", "LC_CTYPE"):
            full_env.pop(name, None)
        full_env["LANG"] = "C.UTF-8"
        full_env["TERM"] = "xterm"
        if drives is not None:
            full_env["DOSDRIVES"] = drives_value(drives)
        if env:
            full_env.update(env)

        self._lock = threading.Condition()
        self._screen = _Screen(cols, rows, self._answer)
        self._stream = pyte.ByteStream(self._screen)
        self._raw = bytearray()
        self._watchers = []
        self._idle_ticks = 0
        self._stop = False
        self._taken = False

        command = [_program_path(prog), *[str(a) for a in args]]
        setsid = shutil.which("setsid")
        slave = self._slave
        self._stdin = open(stdin, "rb") if stdin is not None else None
        if self._stdin is not None:
            # The pty becomes the controlling terminal through its own
            # descriptor, standard input being the file.
            def preexec():
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        elif setsid:
            # A new session whose controlling terminal is the pty.
            command = [setsid, "--ctty", *command]
            preexec = None
        else:
            def preexec():
                os.setsid()
                fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        self.proc = subprocess.Popen(
            command, stdin=self._stdin or self._slave,
            stdout=self._slave if stdio_on_pty else self._out, stderr=self._err,
            cwd=cwd, env=full_env, close_fds=True,
            pass_fds=(slave,) if self._stdin is not None else (),
            preexec_fn=preexec)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    # --- the terminal side ------------------------------------------------

    def _answer(self, data):
        try:
            os.write(self._master, data)
        except OSError:
            pass

    def _read(self):
        while True:
            ready, _, _ = select.select([self._master], [], [], 0.02)
            data = b""
            if ready:
                try:
                    data = os.read(self._master, 65536)
                except OSError:
                    data = b""
            with self._lock:
                if data and self._watchers:
                    self._raw += data
                    # Piece by piece, each control sequence and each run of
                    # text on its own, so that a watcher sees every state
                    # the program went through however the reads and the
                    # program's own painting cut its output.
                    for piece in _PIECES.split(data):
                        if piece:
                            self._stream.feed(piece)
                            shot = self._shot()
                            for watcher in self._watchers:
                                watcher(shot)
                elif data:
                    self._raw += data
                    self._stream.feed(data)
                else:
                    self._idle_ticks += 1
                    if self._stop:
                        self._lock.notify_all()
                        return
                self._lock.notify_all()

    def _settle(self):
        """Waits until everything the program wrote has been drawn."""
        with self._lock:
            start = self._idle_ticks
            self._lock.wait_for(lambda: self._idle_ticks >= start + 2, 5)

    def _describe(self):
        lines = self._screen.display
        return "\n".join(f"{i + 1:2}|{line.rstrip()}" for i, line in enumerate(lines))

    # --- input ------------------------------------------------------------

    def _wait_until_taken(self):
        """Waits (at most READY_WAIT seconds) until the program has put the
        terminal into its own modes: typed earlier, Ctrl-S, Ctrl-D or
        Ctrl-C would go to the terminal's line editing instead."""
        if self._taken:
            return
        deadline = time.monotonic() + READY_WAIT
        while time.monotonic() < deadline and self.proc.poll() is None:
            if termios.tcgetattr(self._slave) != self._before:
                break
            time.sleep(0.005)
        self._taken = True

    def unread_input(self):
        """How many typed bytes the program has not read yet."""
        data = fcntl.ioctl(self._slave, termios.FIONREAD, b"\0\0\0\0")
        return struct.unpack("i", data)[0]

    def wait_read(self, timeout=READY_WAIT):
        """Waits until the program has read everything typed so far (or
        has ended)."""
        deadline = time.monotonic() + timeout
        while self.unread_input() and self.proc.poll() is None:
            if time.monotonic() > deadline:
                raise ScreenTimeout(
                    f"the program did not read its keys in {timeout} s; "
                    f"the screen:\n{self.snapshot_text()}")
            time.sleep(0.002)

    def send(self, data, now=False):
        """Types bytes (or text, sent as UTF-8) at the terminal; with
        now=True at once, even before the program has taken the terminal
        (keys typed ahead)."""
        if isinstance(data, str):
            data = data.encode()
        if not now:
            self._wait_until_taken()
        os.write(self._master, data)

    def key(self, name, now=False):
        """Types one named key: 'enter', 'esc', 'up', 'f1', 'ctrl-c', ..."""
        self.send(KEYS[name], now)
        if name == "esc":
            self.pause_after_sequence()

    def _waits_for_input(self):
        """Whether the program sleeps in poll or select with every typed
        byte read."""
        try:
            with open(f"/proc/{self.proc.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
            with open(f"/proc/{self.proc.pid}/syscall") as f:
                call = f.read().split()[0]
        except (OSError, IndexError):
            return False
        # poll, select, pselect6, ppoll
        return (state == "S" and call in ("7", "23", "270", "271")
                and self.unread_input() == 0)

    def wait_idle(self, timeout=READY_WAIT):
        """Waits until the program has read what was typed, acted on it
        and waits for more (seen asleep in poll several times running,
        longer than it waits for the rest of a key sequence), and until
        all it wrote is drawn.  What is not on the screen then is not
        coming without another key."""
        deadline = time.monotonic() + timeout
        seen = 0
        while seen < 4:
            if self.proc.poll() is not None:
                break
            if time.monotonic() > deadline:
                raise ScreenTimeout(
                    f"the program did not settle to wait for keys in "
                    f"{timeout} s; the screen:\n{self.snapshot_text()}")
            seen = seen + 1 if self._waits_for_input() else 0
            time.sleep(0.02)
        self._settle()

    def pause_after_sequence(self):
        """Lets the program see the end of what was typed as the end of a
        key sequence (a lone Esc, a cut-off sequence): what comes next must
        not look like its rest.  The pause counts from the moment the
        program read it."""
        self.wait_read()
        time.sleep(ESC_PAUSE)

    def resize(self, cols, rows):
        """Gives the terminal a new size; the program hears of it as a
        window size change."""
        with self._lock:
            self._screen.resize(rows, cols)
            self.cols, self.rows = cols, rows
        fcntl.ioctl(self._slave, termios.TIOCSWINSZ,
                    struct.pack("HHHH", rows, cols, 0, 0))

    # --- the screen -------------------------------------------------------

    def screen(self):
        """The rows of the terminal, each exactly cols characters."""
        with self._lock:
            return self._rows()

    def text(self):
        return "\n".join(self.screen())

    def cursor(self):
        """The terminal's cursor as (column, row), 1-based.  To compare it
        with the screen, take both in one snapshot()."""
        with self._lock:
            return self._cursor()

    def snapshot(self):
        """The rows and the cursor as they were at one moment."""
        with self._lock:
            return self._shot()

    def snapshot_text(self):
        with self._lock:
            return self._describe()

    def raw(self):
        """Every byte the program wrote to the terminal."""
        with self._lock:
            return bytes(self._raw)

    # How a console program ends: its cursor to column 1 of a terminal row
    # (the last used row of its screen), then a line end that takes it
    # below that row; without any text only the move.
    _LEAVING = re.compile(rb"\x1b\[(\d+);1H(\r+\n)?\Z")

    def left_below(self):
        """The terminal row (1-based) the program's end named as its last
        used row, below which it left the cursor; asserts that what it
        wrote ends with that move and the line end after it."""
        found = self._LEAVING.search(self.raw())
        assert found and found.group(2), \
            f"no move below the screen at the end: {self.raw()[-40:]!r}"
        return int(found.group(1))

    def shot_before_leaving(self):
        """The screen and cursor as the program's last text left them,
        before its end moved the cursor below the screen."""
        raw = self.raw()
        found = self._LEAVING.search(raw)
        assert found, f"no move below the screen at the end: {raw[-40:]!r}"
        screen = pyte.Screen(self.cols, self.rows)
        pyte.ByteStream(screen).feed(raw[:found.start()])
        rows = [line.ljust(self.cols)[: self.cols] for line in screen.display]
        return Shot(rows, (screen.cursor.x + 1, screen.cursor.y + 1))

    def transcript(self):
        """Every line the run showed, those scrolled off the top included:
        what it wrote to the terminal, drawn again by a pyte screen that
        keeps its history."""
        screen = pyte.HistoryScreen(self.cols, self.rows, history=100000)
        pyte.ByteStream(screen).feed(self.raw())
        scrolled = ["".join(line[x].data for x in range(self.cols)).rstrip()
                    for line in screen.history.top]
        return scrolled + [row.rstrip() for row in screen.display]

    def watch(self, watcher):
        """Calls watcher(shot) after every part of the program's output
        has been drawn (with the harness's lock held: it must not wait)."""
        with self._lock:
            self._watchers.append(watcher)
            watcher(self._shot())

    def wait_state(self, ready, timeout=30, what="the state waited for"):
        """Waits until ready() (called with the lock held, after each part
        of the output) is true, and returns its value.  Fails with the
        screen when the program ended and its output was drawn without
        ready() coming true, or after timeout seconds (a hang)."""
        deadline = time.monotonic() + timeout
        ended_ticks = None
        with self._lock:
            while True:
                value = ready()
                if value:
                    return value
                if ended_ticks is None and self.proc.poll() is not None:
                    ended_ticks = self._idle_ticks
                if ended_ticks is not None and self._idle_ticks >= ended_ticks + 2:
                    raise ScreenTimeout(
                        f"{what} never came: the program ended with code "
                        f"{self.proc.returncode}; the screen:\n{self._describe()}")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise ScreenTimeout(
                        f"{what} did not come in {timeout} s; "
                        f"the screen:\n{self._describe()}")
                self._lock.wait(min(remaining, 0.1))

    def wait_until(self, predicate, timeout=30, what=None):
        """Waits until predicate(shot) holds for a snapshot of the screen;
        returns that snapshot."""
        def ready():
            shot = self._shot()
            return shot if predicate(shot) else None
        return self.wait_state(ready, timeout, what or "the screen waited for")

    def wait_for(self, text, timeout=30):
        """Waits until text is on the screen; returns the screen rows."""
        return self.wait_until(lambda shot: text in shot.text(), timeout,
                               repr(text)).rows

    def wait_cursor(self, text, cursor, timeout=30):
        """Waits until text is on the screen and the cursor at (column,
        row); returns the snapshot."""
        return self.wait_until(
            lambda shot: text in shot.text() and shot.cursor == cursor,
            timeout, f"{text!r} with the cursor at {cursor}")

    def _rows(self):
        return [line.ljust(self.cols)[: self.cols] for line in self._screen.display]

    def _cursor(self):
        return (min(self._screen.cursor.x, self.cols - 1) + 1,
                self._screen.cursor.y + 1)

    def _shot(self):
        return Shot(self._rows(), self._cursor())

    # --- the end ----------------------------------------------------------

    def wait_exit(self, timeout=60):
        """Waits for the program to end; returns its exit code (negative:
        the signal that ended it)."""
        try:
            code = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            with self._lock:
                screen = self._describe()
            raise ScreenTimeout(
                f"the program still runs after {timeout} s; the screen:\n{screen}"
            ) from None
        self._settle()
        return code

    def output(self):
        """What the program wrote to its standard output."""
        self._out.flush()
        self._out.seek(0)
        return self._out.read()

    def errors(self):
        """What the program wrote to its standard error."""
        self._err.seek(0)
        return self._err.read()

    def terminal_restored(self):
        """Whether the terminal's modes are those it had before the start."""
        return termios.tcgetattr(self._slave) == self._before

    def close(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(2)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        with self._lock:
            self._stop = True
        self._reader.join(5)
        for fd in (self._master, self._slave):
            try:
                os.close(fd)
            except OSError:
                pass
        self._out.close()
        self._err.close()
        if self._stdin is not None:
            self._stdin.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False


# --- What the shell shows after a program ----------------------------------

AFTER_END = "after the end:"


def in_shell(command, **options):
    """A ConsoleRun of `command` started by a shell that writes
    "after the end: CODE" when it ends, as a prompt would come; standard
    output is the terminal.  The programs are found on PATH."""
    env = dict(options.pop("env", None) or {})
    env.setdefault("PATH", f"{BIN}:/usr/bin:/bin")
    # The shell outlives the interrupt key, as an interactive one does.
    script = f'trap : INT; {command}; echo "{AFTER_END} $?"'
    return ConsoleRun("/bin/sh", ["-c", script], env=env, stdio_on_pty=True,
                      **options)


def program_pid(shell_run):
    """The process id of the program the in_shell run's shell started."""
    pid = shell_run.proc.pid
    with open(f"/proc/{pid}/task/{pid}/children") as f:
        return int(f.read().split()[0])


def after_the_end(shell_run):
    """Waits for the shell's line after the program; checks that it starts
    at column 1 of the row just below the last row with text above it (a
    line of its own, covering nothing), and returns the program's exit
    code and the rows above that line."""
    rows = shell_run.wait_for(AFTER_END)
    at = next(i for i, row in enumerate(rows) if AFTER_END in row)
    assert rows[at].startswith(AFTER_END), rows[at]
    above = rows[:at]
    used = [i for i, row in enumerate(above) if row.strip()]
    assert used and used[-1] == at - 1, "\n".join(rows)
    # Below the screen's text, not inside it: nothing of it further down.
    assert not any(row.strip() for row in rows[at + 1:]), "\n".join(rows)
    return int(rows[at][len(AFTER_END):].split()[0]), above
