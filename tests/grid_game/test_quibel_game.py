"""QUIBEL10 as a user sees it: start screens, the puzzle file, whole games
against the computer and between two players, and breaks."""

import os

import pytest

from conharness import after_the_end, in_shell
from quibel_screen import (PLAYING_SQUARES, Player, board_frame_drawn, centred,
                           chosen_line, frozen_clock, letter_at, marker_at,
                           marker_column, masked, open_puzzle,
                           past_start_screens, phrase_rows, row_text, Rows,
                           screen_now, square_row, start, start_game,
                           wait_until)

COMMAND_SUMMARY = [
    'BUILT-IN EDITOR[edit true DOS textfiles ONLY!] CMDS: {CTRL-letter '
    '"keypresses"}',
    "^R - show previous line               ^N - show next line",
    "^I - insert CR/LF under current line  ^D - delete current line",
    "^E - enter line of text {press carriage return as first character to "
    "abort}",
    "^A - save textfile and continue editing  ^L - quit editor and play game",
    "",
    "GAME COMMANDS: {use numeric keypad with num lock on}",
    "1,2,3,4,6,7,8,9 - move cursor  5 - select square(s)[and go on]",
    "Cursor legend: ? - computer thinking  ! - press 5 to go on  > - "
    "player's turn",
    "               1 - player 1's turn    2 - player 2's turn",
    "Press ^C or ^Break to abort QUIBEL 1.0 and return to DOS or calling "
    "program",
    "",
]
PROMPT = "Press any key to continue..."


def puzzle(drive, *lines, name="PUZZLE.TXT"):
    text = b"".join(line.encode("latin-1") + b"\r\n" for line in lines)
    (drive / name).write_bytes(text + b"\x1a")
    return name


def still_waiting(run, absent):
    """The program waits for a key, and absent is not on the screen."""
    run.wait_idle()
    assert absent not in run.text()


def test_start_screens_line_by_line_with_their_waits(tmp_path):
    with start(tmp_path) as run:
        screen = wait_until(
            run, lambda s: row_text(s, 23) == PROMPT and
            s.cursor == (len(PROMPT) + 1, 23), "the first prompt")
        screen = Rows([line.rstrip() for line in screen], screen.cursor)
        assert screen[0] == ("ENJOY this FREEWARE version of QUIBEL 1.0 - "
                             "The CONCENTRATION/HANGMAN game")
        notices = screen[1:5]
        assert all(notices) and notices[1] == notices[3]
        assert screen[5] == ""
        assert screen[6:18] == COMMAND_SUMMARY
        assert all(screen[18:21]) and screen[21] == ""
        assert screen[22] == PROMPT and screen.cursor == (len(PROMPT) + 1, 23)
        still_waiting(run, "DISCLAIMER")

        # An extended key is one keystroke: its second code does not answer
        # the next prompt.
        run.key("up")
        run.wait_for("DISCLAIMER")
        still_waiting(run, "use editor")
        screen = [line.rstrip() for line in run.screen()]
        assert screen[16] == PROMPT and screen[17] == ""
        assert screen[18] == " " * 35 + "DISCLAIMER"
        assert all(screen[19:24])
        assert screen[24] == PROMPT

        run.send("q")
        run.wait_for("use editor? y/n?")
        screen = [line.rstrip() for line in run.screen()]
        assert screen[22:25] == [PROMPT, "", "use editor? y/n?"]
        # Only y and n answer.
        run.send("x5\r")
        still_waiting(run, "...now type")
        run.send("N")
        wait_until(run, lambda s: row_text(s, 1) == (
            "...now type in complete filename of puzzle file") and
            s.cursor == (1, 2), "the file name prompt, the cursor under it")
        run.key("ctrl-c")
        assert run.wait_exit() == 255


def make_read_only(drive):
    name = puzzle(drive, "FINE PHRASE", name="LOCKED.TXT")
    os.chmod(drive / name, 0o444)
    return "locked.txt"


@pytest.mark.parametrize("make_name", [
    pytest.param(lambda drive: "nofile.txt", id="missing"),
    pytest.param(make_read_only, id="read-only"),
    pytest.param(lambda drive: "nodir\\puzzle.txt", id="missing-directory"),
])
def test_puzzle_file_that_cannot_be_opened(tmp_path, make_name):
    name = make_name(tmp_path)
    with start(tmp_path) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        run.wait_for("an error occured involving")
        assert run.wait_exit() == 1
        screen = [line.rstrip() for line in run.screen()]
        at = screen.index("an error occured involving")
        assert screen[at + 1] == name
        assert screen[at - 1] == name  # the name as it was typed


def play_to_the_end(player, computer_first=False, first_guess=""):
    if computer_first and player.computer_turn():
        return
    while True:
        if player.human_turn("" if player.guesses else first_guess):
            return
        if player.computer_turn():
            return


# At these two moments the computer ends one game and the human the other.
@pytest.mark.parametrize("help_wanted, moment", [
    (True, "2026-01-01 12:00:00"), (False, "2026-03-04 08:15:42")],
    ids=["help", "no-help"])
def test_whole_game_against_the_computer(tmp_path, help_wanted, moment):
    phrase = "Zap it, Bo!"
    name = puzzle(tmp_path, phrase)
    with start(tmp_path, moment) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        start_game(run, help_wanted, computer_plays=True, computer_first=False)
        screen = wait_until(run, board_frame_drawn, "the board")
        player = Player(run, phrase, marker=">", help_wanted=help_wanted)
        # The marker is drawn after the phrase line: this screen has both.
        screen = wait_until(run, player.marker_shown, "the marker on square 17")
        player.expect_phrase_line(screen)
        assert all(letter_at(screen, s) == " " for s in PLAYING_SQUARES)

        # A wrong guess at the first match blanks the prompt and the guess.
        play_to_the_end(player, first_guess="zap it bo")
        assert player.winner is not None
        assert player.guesses[:1] == ["zap it bo"]
        assert player.computer_misses > 0
        run.wait_for("play again? y/n?")
        screen = [line.rstrip() for line in run.screen()]
        full = centred(phrase.upper()).rstrip()
        win = "you win." if player.winner == "human" else "i win."
        assert win in screen
        assert screen[screen.index(win) - 1] == full
        for s in player.matched:
            assert letter_at(run.screen(), s) == "-"
        run.send("n")
        assert run.wait_exit() == 0


def test_whole_two_player_game(tmp_path):
    phrase = "Hi, Jo"
    name = puzzle(tmp_path, phrase)
    with start(tmp_path) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        start_game(run, help_wanted=False, computer_plays=False)
        wait_until(run, board_frame_drawn, "the board")
        player = Player(run, phrase, marker="1", computer=False,
                        help_wanted=False)
        turn = 0
        guesses = 0
        while True:
            player.marker = "12"[turn % 2]
            wait_until(run, player.marker_shown,
                       f"marker {player.marker} at the turn's start")
            # The first guess has a space too many; the next one differs only
            # in letter case and wins.
            guess = ["hi,  jo", "hI, jO"][min(guesses, 1)]
            matches_before = len(player.matched)
            if player.human_turn(guess):
                break
            if len(player.matched) > matches_before:
                guesses += 1
            turn += 1
        run.wait_for("play again? y/n?")
        screen = [line.rstrip() for line in run.screen()]
        win = f"you win player {turn % 2 + 1}."
        assert win in screen
        assert screen[screen.index(win) - 1] == centred(phrase.upper())
        assert player.guesses and player.guesses[0] == "hi,  jo"
        run.wait_for("play again? y/n?")
        run.send("n")
        assert run.wait_exit() == 0


NO_LETTERS = "1992-2001 ... 42!"
LONG_NO_LETTERS = "1234567890" * 8 + "12345"
# A "*" of the phrase itself is shown from the start like any other sign.
STARS = "2 * 2 = 4*"


@pytest.mark.parametrize("phrase", [NO_LETTERS, LONG_NO_LETTERS, "", STARS],
                         ids=["digits", "85-characters", "empty-line", "stars"])
def test_phrase_without_letters_the_computer_wins_at_once(tmp_path, phrase):
    name = puzzle(tmp_path, phrase)
    with start(tmp_path) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        start_game(run, help_wanted=False, computer_plays=True,
                   computer_first=True)
        run.wait_for("i win.")
        run.wait_for("play again? y/n?")
        screen = [line.rstrip() for line in run.screen()]
        at = screen.index("i win.")
        if len(phrase) > 80:
            assert screen[at - 2:at] == [phrase[:80], phrase[80:]]
            phrase_row = at - 1
        else:
            assert screen[at - 1] == centred(phrase).rstrip()
            phrase_row = at
        # No "?" was drawn: the marker of the new board is still there, on
        # the screen scrolled up by the lines after the phrase line 22.
        scrolled = 22 - phrase_row
        assert screen[8 - 1 - scrolled][22 - 1] == ">"
        run.send("n")
        assert run.wait_exit() == 0


def first_letters(drive, moment):
    """The letters of squares 17 and 18 in a game started at `moment`."""
    name = puzzle(drive, "SOME WORDS")
    with start(drive, moment) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        start_game(run, help_wanted=False, computer_plays=False)
        wait_until(run, board_frame_drawn, "the board")
        player = Player(run, "SOME WORDS", marker="1", computer=False)
        wait_until(run, player.marker_shown, "marker 1 on square 17")
        player.turn(17)
        player.turn(18, first=17)
        run.key("ctrl-c")
        assert run.wait_exit() == 255
        return player.known[17], player.known[18]


def test_the_deal_follows_the_clock(tmp_path):
    runs = [first_letters(tmp_path, moment) for moment in (
        "2026-01-01 12:00:00", "2026-01-01 12:00:00", "2026-01-01 12:00:01",
        "2026-06-30 23:59:59")]
    assert runs[0] == runs[1]
    assert len(set(runs[1:])) > 1


@pytest.mark.parametrize("phrase", [NO_LETTERS, STARS], ids=["digits", "stars"])
def test_phrase_without_letters_first_match_wins_two_players(tmp_path, phrase):
    name = puzzle(tmp_path, phrase)
    with start(tmp_path) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        start_game(run, help_wanted=False, computer_plays=False)
        wait_until(run, board_frame_drawn, "the board")
        player = Player(run, phrase, marker="1", computer=False)
        turn = 0
        while True:
            player.marker = "12"[turn % 2]
            wait_until(run, player.marker_shown, "the turn's marker")
            if player.human_turn():
                break
            assert not player.matched  # no guess after a match: it wins
            turn += 1
        assert "enter your guess" not in run.text()
        run.wait_for(f"you win player {turn % 2 + 1}.")


def test_play_again_chooses_from_the_text_loaded_at_start(tmp_path):
    lines = ["111", "2 2 2", "3-3-3-3"]
    name = puzzle(tmp_path, *lines)
    with start(tmp_path) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        for game in range(3):
            start_game(run, help_wanted=False, computer_plays=True,
                       computer_first=True)
            run.wait_for("i win.")
            screen = [line.rstrip() for line in run.screen()]
            shown = screen[screen.index("i win.") - 1].strip()
            assert shown in lines
            (tmp_path / name).unlink(missing_ok=True)  # never read again
            run.wait_for("play again? y/n?")
            run.send("y")
            run.wait_for("do you need help to win the game? y/n?")
            assert row_text(run.screen(), 1) == (
                "do you need help to win the game? y/n?")
        run.key("ctrl-c")
        assert run.wait_exit() == 255


def test_cursor_moves_over_the_board_never_onto_the_border(tmp_path):
    name = puzzle(tmp_path, "QUIET ZONE")
    with start(tmp_path) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        start_game(run, help_wanted=False, computer_plays=False)
        wait_until(run, board_frame_drawn, "the board")
        player = Player(run, "QUIET ZONE", marker="1", computer=False)
        wait_until(run, player.marker_shown, "marker 1 on square 17")
        # From the top left corner every move off the board does nothing.
        for key in "7894":
            run.send(key)
        run.send("1")  # down-left is off the board as well
        run.send("3")  # but down-right is square 33
        player.cursor = 33
        wait_until(run, player.marker_shown, "marker on square 33")
        assert marker_at(run.screen(), 17) == " "
        player.move_to(74)  # the bottom right corner
        for key in "3261":
            run.send(key)
        run.send("0")
        run.wait_idle()
        assert player.marker_shown(screen_now(run))
        run.key("ctrl-c")
        assert run.wait_exit() == 255


@pytest.mark.parametrize("where", ["start screen", "game"])
def test_ctrl_c_ends_with_caret_c_and_255(tmp_path, where):
    # Run from a shell, as a user does: "^C" comes where the game's text
    # goes (the cursor, on the board: the marker of square 17), and what
    # the shell writes next has a line of its own below the phrase line.
    name = puzzle(tmp_path, "AB")
    with in_shell("quibel10", drives={"C": str(tmp_path)}, cwd=str(tmp_path),
                  env=frozen_clock()) as run:
        run.wait_for(PROMPT)
        if where == "game":
            past_start_screens(run)
            open_puzzle(run, name)
            start_game(run, help_wanted=False, computer_plays=False)
            wait_until(run, board_frame_drawn, "the board")
        run.key("ctrl-c")
        code, above = after_the_end(run)
        assert code == 255
        assert "^C" in "".join(above)
        if where == "game":
            assert len(above) == 22 and row_text(above, 22) == centred("**")
            row = square_row(17)
            assert above[row - 1][marker_column(17) - 1:][:2] == "^C"
            assert board_frame_drawn(above)
        assert run.wait_exit() == 0
        assert run.terminal_restored()


# Lines of the same length without letters: each shows as it is, and each
# is chosen about as often as the others.
REDIRECTED_LINES = ["1-1-1-1-1", "2.2.2.2.2", "3 3 3 3 3", "4/4/4/4/4",
                    "5,5,5,5,5", "6+6+6+6+6"]
REDIRECT_MOMENTS = ["2026-01-01 12:00:00", "2026-03-04 08:15:42",
                    "2026-01-01 12:00:01"]


def first_phrase(drive, moment, name, stdin=None):
    """The phrase line of the first game of a run at `moment`, the puzzle
    named `name` at its prompt (an empty name: standard input)."""
    with start(drive, moment, stdin=stdin) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        start_game(run, help_wanted=False, computer_plays=False)
        # The phrase line comes after the board: wait for both.
        screen = wait_until(
            run, lambda s: board_frame_drawn(s) and row_text(s, 22).strip(),
            "the board and its phrase line")
        run.key("ctrl-c")
        assert run.wait_exit() == 255
        return row_text(screen, 22).strip()


def test_redirected_puzzle_is_the_whole_text_as_from_a_named_file(tmp_path):
    name = puzzle(tmp_path, *REDIRECTED_LINES)
    text = (tmp_path / name).read_bytes()
    expected = [chosen_line(text, moment) for moment in REDIRECT_MOMENTS]
    # Lines past the first are chosen, and not the same one each time.
    assert expected[0] != REDIRECTED_LINES[0] and len(set(expected)) == 3
    for moment, line in zip(REDIRECT_MOMENTS, expected):
        assert first_phrase(tmp_path, moment, name) == line
        assert first_phrase(tmp_path, moment, "",
                            stdin=tmp_path / name) == line


# 85 characters, among them all the letters.
LONG_PHRASE = ("Pack my box with five dozen liquor jugs; then the quick brown "
               "fox vexes the lazy dog.")


def below_the_board_at_rest(player, screen):
    """Between turns: the board where it was drawn with every square in
    its place, row 21 empty, the phrase line with the masked phrase only,
    no prompt and no guess left."""
    lines = "\n".join(screen)
    assert board_frame_drawn(screen), lines
    assert all(not row_text(screen, row) for row in
               [*range(1, 7), *range(16, 22)]), lines
    for square in player.matched:
        assert letter_at(screen, square) == "-", lines
    player.expect_phrase_line(screen)
    assert all(not row_text(screen, row)
               for row in [player.prompt_row, 24, 25]), lines


# 90 characters, the longest phrase a puzzle line gives.
LONGEST_PHRASE = ("Sphinx of black quartz, judge my vow; the five boxing "
                  "wizards jump quickly, so we all do!!")


def test_a_guess_as_long_as_the_longest_phrase_wins(tmp_path):
    assert len(LONGEST_PHRASE) == 90
    name = puzzle(tmp_path, LONGEST_PHRASE)
    with start(tmp_path) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        start_game(run, help_wanted=False, computer_plays=False)
        wait_until(run, board_frame_drawn, "the board")
        player = Player(run, LONGEST_PHRASE, marker="1", computer=False)
        turn = 0
        while True:
            player.marker = "12"[turn % 2]
            wait_until(run, player.marker_shown, "the turn's marker")
            matches = len(player.matched)
            assert not player.human_turn(guess=None)
            if len(player.matched) > matches:
                break
            turn += 1
        # All 90 characters typed in lower case, one taken back across the
        # wrap and typed again: rows 24 and 25 hold the guess, the board
        # and the phrase line stay where they were.
        run.send(LONGEST_PHRASE.lower()[:81] + "\b")
        wait_until(run, lambda s: s.cursor == (1, 25)
                   and row_text(s, 24) == LONGEST_PHRASE.lower()[:80]
                   and not row_text(s, 25), "the guess back on row 24's end")
        run.send(LONGEST_PHRASE.lower()[80:])
        screen = wait_until(
            run, lambda s: row_text(s, 25) == LONGEST_PHRASE.lower()[80:]
            and s.cursor == (11, 25), "the whole guess")
        assert board_frame_drawn(screen)
        assert row_text(screen, 21).startswith("enter your guess player")
        assert [row_text(screen, 22), row_text(screen, 23)] == phrase_rows(
            masked(LONGEST_PHRASE, player.revealed))
        run.key("enter")
        wait_until(run, lambda s: "you win player" in "\n".join(s), "the win")
        assert LONGEST_PHRASE.upper()[80:] in run.text()


@pytest.mark.parametrize("computer_plays", [False, True],
                         ids=["two-players", "against-the-computer"])
def test_long_phrase_and_a_wrong_guess_keep_the_board_in_place(
        tmp_path, computer_plays):
    assert len(LONG_PHRASE) == 85
    name = puzzle(tmp_path, LONG_PHRASE)
    with start(tmp_path) as run:
        past_start_screens(run)
        open_puzzle(run, name)
        start_game(run, help_wanted=False, computer_plays=computer_plays)
        screen = wait_until(run, board_frame_drawn, "the board")
        player = Player(run, LONG_PHRASE, marker=">" if computer_plays
                        else "1", computer=computer_plays)
        screen = wait_until(run, player.marker_shown, "the marker on square 17")
        assert [row_text(screen, 22), row_text(screen, 23)] == phrase_rows(
            masked(LONG_PHRASE, set()))
        below_the_board_at_rest(player, screen)

        # Turns until the first match stops at the guess prompt.
        turn = 0
        while True:
            if not computer_plays:
                player.marker = "12"[turn % 2]
                wait_until(run, player.marker_shown, "the turn's marker")
            matches = len(player.matched)
            assert not player.human_turn(guess=None)
            if len(player.matched) > matches:
                break
            turn += 1
            if computer_plays:
                assert not player.computer_turn()
        screen = run.screen()
        # Above the phrase line's two rows: the guess has rows 24 and 25.
        assert row_text(screen, 21).startswith("enter your guess")

        # The phrase with a letter wrong, a Ctrl-J among it: the guess runs
        # from row 24 into row 25; the line feed moves nothing.
        wrong = LONG_PHRASE[:-2] + "X."
        run.send(wrong[:40] + "\n" + wrong[40:])
        screen = wait_until(run, lambda s: row_text(s, 24) == wrong[:80]
                            and row_text(s, 25) == wrong[80:]
                            and s.cursor == (6, 25), "the guess")
        assert board_frame_drawn(screen)
        run.key("enter")
        screen = wait_until(run, lambda s: not row_text(s, 21)
                            and not row_text(s, 24)
                            and not row_text(s, 25), "the guess blanked")
        player.guesses.append(wrong)

        # Every later turn draws its squares on the square rows (the player
        # waits for each letter there); the frame and the rows below the
        # board stay as they were.  Every letter is in the phrase, so the
        # game goes on while pairs are left: it stops short of the last two.
        while len(player.matched) < 46:
            turn += 1
            if computer_plays:
                assert not player.computer_turn()
            else:
                player.marker = "12"[turn % 2]
                wait_until(run, player.marker_shown, "the turn's marker")
            below_the_board_at_rest(player, run.screen())
            if len(player.matched) >= 46:
                break
            assert not player.human_turn(guess="")
            if not computer_plays:
                below_the_board_at_rest(player, run.screen())
        assert len(player.guesses) > 1
        run.key("ctrl-c")
        assert run.wait_exit() == 255
