"""Driving QUIBEL10 in a pseudo-terminal: the start-up dialogue, the board
as the screen shows it, and a player that chooses its moves from what it
has seen on the screen."""

from datetime import datetime

from conharness import ConsoleRun, faketime_env

PLAYING_SQUARES = [s for s in range(1, 91)
                   if 1 <= (s - 1) // 15 <= 4 and 1 <= (s - 1) % 15 <= 13]

# Keypad key for a step of (rows, columns).
KEY_FOR_STEP = {(-1, -1): "7", (-1, 0): "8", (-1, 1): "9", (0, -1): "4",
                (0, 1): "6", (1, -1): "1", (1, 0): "2", (1, 1): "3"}


def frozen_clock(moment="2026-01-01 12:00:00"):
    """Environment that stops the clock, so the seed and every draw after it
    repeat from run to run."""
    return {**faketime_env(moment), "FAKETIME_NO_CACHE": "1", "TZ": "UTC"}


def seed_at(moment):
    """The generator's seed at a frozen moment of the day (hundredths 0)."""
    t = datetime.strptime(moment, "%Y-%m-%d %H:%M:%S")
    return (t.hour * 256 + t.minute) | (t.second * 256) << 16


def chosen_line(text, moment):
    """The phrase of the first game of a run started at `moment` with the
    puzzle text `text` (bytes, ended by ^Z): the first draw of the run is
    an offset into the text, moved back to the start of its line and drawn
    again when it leads to the ^Z."""
    state = seed_at(moment)
    while True:
        state = (state * 134775813 + 1) % 2**32
        offset = (state >> 16) % len(text)
        while offset > 0 and text[offset] != 10:
            offset -= 1
        if text[offset] == 10:
            offset += 1
        if text[offset] != 26:
            break
    return text[offset:text.index(b"\r", offset)][:90].decode("latin-1")


def start(drive, moment="2026-01-01 12:00:00", **options):
    return ConsoleRun("quibel10", drives={"C": str(drive)}, cwd=str(drive),
                      env=frozen_clock(moment), **options)


class Rows(list):
    """The rows of the screen at one moment, with the cursor (column, row)
    of that moment."""

    def __init__(self, rows, cursor):
        super().__init__(rows)
        self.cursor = cursor


def screen_now(run):
    shot = run.snapshot()
    return Rows(shot.rows, shot.cursor)


def wait_until(run, test, what, timeout=60):
    """Waits until test(rows) holds for a snapshot of the screen; returns
    those rows."""
    shot = run.wait_until(lambda shot: test(Rows(shot.rows, shot.cursor)),
                          timeout, what)
    return Rows(shot.rows, shot.cursor)


def row_text(screen, row):
    """Row 1..25 without trailing blanks."""
    return screen[row - 1].rstrip()


def past_start_screens(run):
    run.wait_for("Press any key to continue...")
    run.send("x")
    run.wait_for("DISCLAIMER")
    run.send("x")
    run.wait_for("use editor? y/n?")


def open_puzzle(run, name):
    """From the editor question to the first game question."""
    run.send("n")
    run.wait_for("...now type in complete filename of puzzle file")
    run.send(name)
    run.key("enter")


def answer(run, question, yes):
    run.wait_for(question)
    run.send("y" if yes else "n")


def start_game(run, help_wanted, computer_plays, computer_first=False):
    answer(run, "do you need help to win the game? y/n?", help_wanted)
    answer(run, "may i play? y/n?", computer_plays)
    if computer_plays:
        answer(run, "may i go first? y/n?", computer_first)


# ---------------------------------------------------------------------------
# The board on the screen

def square_row(square):
    return 6 + 2 * ((square - 1) // 15)


def marker_column(square):
    return 19 + 3 * ((square - 1) % 15)


def marker_at(screen, square):
    return screen[square_row(square) - 1][marker_column(square) - 1]


def letter_at(screen, square):
    return screen[square_row(square) - 1][marker_column(square)]


def centred(phrase):
    return " " * ((79 - len(phrase)) // 2 if len(phrase) <= 79 else 0) + phrase


def masked(phrase, revealed):
    return "".join("*" if c.isalpha() and c.isascii() and c not in revealed
                   else c for c in phrase.upper())


def phrase_rows(phrase):
    """Rows 22 (and 23) as the phrase line shows `phrase`: centred when it
    fits in 79 columns, else from column 1, running over into row 23 past
    80 characters."""
    line = centred(phrase)
    if len(line) <= 80:
        return [line.rstrip()]
    return [line[:80], line[80:].rstrip()]


def prompt_row(phrase):
    """The guess prompt's row: 23 below a phrase line of one row, 21 above
    one of two rows; the guess takes rows 24 and 25."""
    return 23 if len(phrase_rows(phrase)) == 1 else 21


FRAME_LINE = "+--" * 13 + "+"
BAR_LINE = "|  " * 13 + "|"


def board_frame_drawn(screen):
    """Rows 7 to 15: frame lines from column 21, and between them the bars
    of the 13 squares with their two cells each."""
    for row in range(7, 16):
        line = screen[row - 1]
        if line[:20] != " " * 20:
            return False
        if row % 2 and line[20:60] != FRAME_LINE:
            return False
        if not row % 2 and line[20:61:3] != "|" * 14:
            return False
    return True


class Player:
    """Plays from what the screen shows: remembers every letter it has seen
    turned, takes a remembered pair when it knows one, otherwise turns the
    nearest unknown square and then its partner when it remembers it."""

    def __init__(self, run, phrase, marker=">", computer=True,
                 help_wanted=False):
        self.run = run
        self.help_wanted = help_wanted
        self.computer_misses = 0
        self.phrase = phrase.upper()
        self.marker = marker
        self.computer = computer
        self.cursor = 17
        self.known = {}        # square -> letter, seen and not matched
        self.matched = set()   # squares shown as "-"
        self.revealed = set()  # letters matched
        self.winner = None
        self.guesses = []      # the wrong guesses typed

    # -- reading the screen
    def marker_shown(self, screen, marker=None):
        marker = marker or self.marker
        col, row = marker_column(self.cursor), square_row(self.cursor)
        return (marker_at(screen, self.cursor) == marker
                and screen.cursor == (col, row))

    def phrase_row(self, screen):
        """The phrase line as shown, both rows of a long one joined."""
        rows = len(phrase_rows(self.phrase))
        return "".join(screen[21 + i] for i in range(rows)).rstrip()

    def expect_phrase_line(self, screen):
        expected = phrase_rows(masked(self.phrase, self.revealed))
        shown = [row_text(screen, 22 + i) for i in range(len(expected))]
        assert shown == expected, "\n".join(screen)

    @property
    def prompt_row(self):
        return prompt_row(self.phrase)

    # -- moving and turning
    def move_to(self, target):
        while self.cursor != target:
            r, c = divmod(self.cursor - 1, 15)
            tr, tc = divmod(target - 1, 15)
            step = ((tr > r) - (tr < r), (tc > c) - (tc < c))
            self.run.send(KEY_FOR_STEP[step])
            self.cursor += (step[0] * 15 + step[1])
            wait_until(self.run, self.marker_shown,
                       f"marker on square {self.cursor}")

    def turn(self, square, first=None):
        """Turns a square; as the second of a pair (`first` given) a match
        may already show as "-"."""
        self.move_to(square)
        self.run.send("5")
        screen = wait_until(
            self.run, lambda s: letter_at(s, square).isupper()
            and marker_at(s, square) == self.marker
            or first is not None and letter_at(s, square) == "-",
            f"letter on square {square}")
        letter = letter_at(screen, square)
        self.known[square] = self.known[first] if letter == "-" else letter

    def unknown_squares(self):
        return [s for s in PLAYING_SQUARES
                if s not in self.known and s not in self.matched]

    def nearest(self, squares):
        def distance(s):
            r, c = divmod(s - 1, 15)
            cr, cc = divmod(self.cursor - 1, 15)
            return max(abs(r - cr), abs(c - cc))
        return min(squares, key=distance)

    def known_pair(self):
        by_letter = {}
        for square, letter in sorted(self.known.items()):
            if letter in by_letter:
                return by_letter[letter], square
            by_letter[letter] = square
        return None

    def partner(self, square):
        for other, letter in self.known.items():
            if other != square and letter == self.known[square]:
                return other
        return None

    # -- a turn
    def human_turn(self, guess=""):
        """One turn from a screen at rest; returns True when the game
        ended.  A guess of None stops at the guess prompt."""
        pair = self.known_pair()
        if pair:
            first = pair[0]
            self.turn(first)
            second = pair[1]
        else:
            first = self.nearest(self.unknown_squares())
            self.turn(first)
            second = self.partner(first) or self.nearest(
                [s for s in self.unknown_squares() if s != first])
        self.turn(second, first)
        if self.known[first] != self.known[second]:
            self.run.send("5")
            # Against the computer its turn follows at once and is waited
            # for by computer_turn.
            if not self.computer:
                wait_until(self.run, lambda s: self.hidden(s, first, second),
                           "the pair covered")
            return False
        return self.human_match(first, second, guess)

    def hidden(self, screen, *squares):
        return all(letter_at(screen, s) == (self.known[s].lower()
                                            if self.help_wanted else " ")
                   for s in squares)

    def take_match(self, first, second):
        letter = self.known.pop(first)
        self.known.pop(second)
        self.matched |= {first, second}
        self.revealed.add(letter)

    def human_match(self, first, second, guess):
        self.take_match(first, second)
        screen = wait_until(
            self.run, lambda s: "you win" in self.run.text()
            or row_text(s, self.prompt_row).startswith("enter your guess"),
            "a win or the guess prompt")
        assert letter_at(screen, first) == letter_at(screen, second) == "-"
        if "you win" in self.run.text():
            self.winner = "human"
            return True
        self.expect_phrase_line(screen)
        if guess is None:
            return False
        self.run.send(guess)
        self.run.key("enter")
        if guess.upper() == self.phrase:
            wait_until(self.run, lambda s: "you win" in self.run.text(),
                       "the win after a right guess")
            self.winner = "human"
            return True
        row = self.prompt_row
        wait_until(
            self.run, lambda s: not row_text(s, row) and not row_text(s, 24)
            and not row_text(s, 25)
            or "i win." in self.run.text(), "the prompt and the guess blanked")
        self.guesses.append(guess)
        return False

    def computer_turn(self):
        """Waits for the computer's turn to end; returns True when it won."""
        dashes_before = len(self.matched)

        def done(screen):
            if "i win." in self.run.text():
                return True
            if self.marker_shown(screen, "!"):
                return True
            shown = {s for s in PLAYING_SQUARES if letter_at(screen, s) == "-"}
            return len(shown) == dashes_before + 2 and self.marker_shown(screen)

        screen = wait_until(self.run, done, "the computer's turn")
        if "i win." in self.run.text():
            # The win line scrolls the screen: the caller reads the phrase
            # above it.
            self.winner = "computer"
            return True
        shown = {s for s in PLAYING_SQUARES if letter_at(screen, s) == "-"}
        new = sorted(shown - self.matched)
        if new:
            assert len(new) == 2
            letter = self.known.get(new[0]) or self.known.get(new[1])
            for s in new:
                self.known.pop(s, None)
            self.matched |= set(new)
            if letter is None:
                # Neither square was known: the phrase line tells the letter.
                letter = self.letter_from_phrase_line(screen)
            self.revealed.add(letter)
            self.expect_phrase_line(screen)
            return False
        # A miss: the two turned squares show their letters under "!".
        turned = [s for s in PLAYING_SQUARES if letter_at(screen, s).isupper()]
        assert len(turned) == 2, "\n".join(screen)
        for s in turned:
            self.known[s] = letter_at(screen, s)
        self.computer_misses += 1
        self.run.send("5")

        def covered(screen):
            # With help the letters stay on the board in lower case.
            return self.marker_shown(screen) and all(
                letter_at(screen, s) == (self.known[s].lower()
                                         if self.help_wanted else " ")
                for s in turned)
        wait_until(self.run, covered, "the computer's pair covered")
        return False

    def letter_from_phrase_line(self, screen):
        line = self.phrase_row(screen)
        shown = centred(masked(self.phrase, self.revealed))
        for got, had in zip(line, shown):
            if had == "*" and got != "*":
                return got
        return "?"  # a letter that is not in the phrase
