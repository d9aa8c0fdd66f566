// QUIBEL10: a concentration and hangman game on a grid of letters, with a
// built-in line editor for its puzzle files.
//
// Start screens with the command summary, the editor when the user wants
// it, the puzzle file loaded once, then games until the user declines
// another one; each game asks its questions, deals the board and gives the
// turns to the players (board.h: the human's, computer_player.h: the
// computer's).
#include <cstdint>
#include <string>

#include "banner.h"
#include "board.h"
#include "computer_player.h"
#include "console.h"
#include "dos_services.h"
#include "editor.h"
#include "frame_start.h"
#include "keys.h"
#include "puzzle_line.h"

constexpr std::size_t file_name_width = 80;

std::string file_name;
dos_file puzzle_file;
puzzle_text puzzle;

void write_command_summary() {
  console_write_line(
      "BUILT-IN EDITOR[edit true DOS textfiles ONLY!] CMDS: {CTRL-letter "
      "\"keypresses\"}");
  console_write_line(
      "^R - show previous line               ^N - show next line");
  console_write_line(
      "^I - insert CR/LF under current line  ^D - delete current line");
  console_write_line(
      "^E - enter line of text {press carriage return as first character to "
      "abort}");
  console_write_line(
      "^A - save textfile and continue editing  ^L - quit editor and play "
      "game");
  console_write_line();
  console_write_line("GAME COMMANDS: {use numeric keypad with num lock on}");
  console_write_line(
      "1,2,3,4,6,7,8,9 - move cursor  5 - select square(s)[and go on]");
  console_write_line(
      "Cursor legend: ? - computer thinking  ! - press 5 to go on  > - "
      "player's turn");
  console_write_line(
      "               1 - player 1's turn    2 - player 2's turn");
  console_write_line(
      "Press ^C or ^Break to abort QUIBEL 1.0 and return to DOS or calling "
      "program");
  console_write_line();
}

void report_file_error() {
  console_write("an error occured involving\r\n");
  console_write_line(file_name);
}

// After each operation on the puzzle file: a failure is reported and ends
// the program.
void check_puzzle_io() {
  if (io_result() == 0) return;
  report_file_error();
  close_file(puzzle_file);
  io_result();
  exit_program(1);
}

// An empty name reads the puzzle text from standard input.  At the
// keyboard this is one typed line, as a block read from the keyboard gives
// it.
void read_puzzle_from_keyboard() {
  std::uint8_t line[2 + 256];
  line[0] = 255;
  console_read_line(line);
  console_write_char('\n');  // a line read through the handle ends with LF
  std::uint16_t count = line[1];
  for (std::uint16_t i = 0; i < count; ++i) puzzle.bytes[i] = line[2 + i];
  puzzle.bytes[count] = 13;
  puzzle.bytes[count + 1] = 10;
  puzzle.loaded = count + 2;
}

// Redirected, the block read takes the whole text up to the buffer's size,
// as from a named file; a pipe may hand it over in pieces, so the reads go
// on until the buffer is full or the input has ended.
void read_puzzle_from_redirection() {
  std::uint32_t total = 0;
  while (total < puzzle_buffer_size) {
    std::uint32_t done = 0;
    int code =
        file_read(0, puzzle.bytes + total, puzzle_buffer_size - total, done);
    if (code != 0) {
      set_io_error(code);
      check_puzzle_io();
    }
    if (done == 0) break;
    total += done;
  }
  puzzle.loaded = static_cast<std::uint16_t>(total);
}

void load_puzzle_file() {
  if (file_name.empty()) {
    if (standard_input_is_console()) {
      read_puzzle_from_keyboard();
    } else {
      read_puzzle_from_redirection();
    }
    return;
  }
  open_file(puzzle_file, file_name);
  check_puzzle_io();
  puzzle.loaded = static_cast<std::uint16_t>(
      block_read(puzzle_file, puzzle.bytes, puzzle_buffer_size));
  check_puzzle_io();
  close_file(puzzle_file);
  check_puzzle_io();
}

// One game: its questions, the deal, then turns until one ends the game.
void play_game(game_state& g) {
  g.puzzle_phrase = choose_puzzle_line(puzzle);
  g.cursor_marker = '>';
  console_write("do you need help to win the game? y/n?");
  g.help_wanted = read_yes_no();
  g.turn_flag = false;
  console_write("\r\nmay i play? y/n?");
  g.computer_plays = read_yes_no();
  if (!g.computer_plays) g.cursor_marker = '1';
  if (g.computer_plays) {
    console_write("\r\nmay i go first? y/n?");
    g.turn_flag = read_yes_no();
  }
  g.puzzle_phrase = upper_case(g.puzzle_phrase);
  g.masked_phrase = g.puzzle_phrase;
  for (char& c : g.masked_phrase) {
    if (is_letter(c)) c = '*';
  }
  g.seen_board = board_template;
  deal_board(g);
  g.cursor_square = first_playing_square;
  draw_screen(g);

  for (;;) {
    const bool ended =
        g.computer_plays && g.turn_flag ? computer_turn(g) : human_turn(g);
    if (ended) return;
    g.turn_flag = !g.turn_flag;
  }
}

int main(int argc, char** argv) {
  frame_start("QUIBEL10", argc, argv);

  // The start screens: banner, command summary and disclaimer, each page
  // waiting for a keystroke.
  clear_screen();
  write_banner_head();
  write_command_summary();
  write_banner_offer();
  console_write("Press any key to continue...");
  wait_keystroke();
  console_write("\r\n\r\n");
  write_banner_disclaimer(false);
  console_write("Press any key to continue...");
  wait_keystroke();

  randomize();

  // The editor, when the user wants it.
  console_write("\r\n\r\nuse editor? y/n?");
  bool editor_wanted = read_yes_no();
  bool editor_failed = false;
  if (editor_wanted) {
    console_write_line("...now type in complete filename to edit");
    file_name = read_line(file_name_width);
    clear_screen();
    editor_failed = !run_editor(file_name);
    if (editor_failed) report_file_error();
  }

  // The puzzle file, loaded once.  The error message of a failed editor
  // stays on the screen above this prompt.
  if (!editor_failed) clear_screen();
  console_write_line("...now type in complete filename of puzzle file");
  file_name = read_line(file_name_width);
  load_puzzle_file();

  // Games until the user declines another one.
  for (;;) {
    game_state game;
    play_game(game);
    console_write("\r\n\r\nplay again? y/n?");
    if (!read_yes_no()) exit_program(0);
    clear_screen();
  }
}
