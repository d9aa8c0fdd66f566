// The board of the game, its screen and the human player's turn.
#include "board.h"

#include "console.h"
#include "dos_services.h"
#include "puzzle_line.h"

const std::string letter_set =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string board_template = std::string(16, ' ') + std::string(13, '*') +
                                   "  " + std::string(13, '*') + "  " +
                                   std::string(13, '*') + "  " +
                                   std::string(13, '*') + std::string(16, ' ');
const std::string blank_line(79, ' ');
const int move_table[10] = {0, +14, +15, +16, -1, 0, +1, -16, -15, -14};

namespace {

// A guess may be as long as the longest phrase.
constexpr std::size_t guess_width = 90;

// Rows 21 to 25 below the board.  The phrase line starts on row 22; a
// phrase of 81 to 90 characters runs over into row 23.  The guess takes
// rows 24 and 25 (80 characters, then 10 more), the prompt the row above
// it, 23, or for a phrase on two rows row 21 above the phrase.  While the
// game goes on no line is ended on these rows and nothing is written into
// column 80 of row 25, so the screen never scrolls and the board stays
// where it was drawn.
constexpr int phrase_row = 22;
constexpr int screen_width = 80;
constexpr int guess_row = 24;
int phrase_rows(const game_state& g) {
  return g.masked_phrase.size() > static_cast<std::size_t>(screen_width) ? 2
                                                                         : 1;
}
int prompt_row(const game_state& g) {
  return phrase_rows(g) == 2 ? phrase_row - 1 : phrase_row + 1;
}

void clear_row(int row) {
  goto_xy(1, row);
  console_write(blank_line);
}

// The cell of character n (0-based) of the guess.
void goto_guess_cell(std::size_t n) {
  goto_xy(static_cast<int>(n % screen_width) + 1,
          guess_row + static_cast<int>(n / screen_width));
}

// Both guess rows: row 24 whole (its last column wraps the cursor to row
// 25, which never scrolls), row 25 but its last column.
void clear_guess_rows() {
  goto_xy(1, guess_row);
  console_write(blank_line + " ");
  clear_row(guess_row + 1);
}

const std::string frame_line = "+--+--+--+--+--+--+--+--+--+--+--+--+--+";
const std::string bar_line = "|  |  |  |  |  |  |  |  |  |  |  |  |  |";

// Screen position of a square: rows 8, 10, 12, 14; marker columns 22 to 58.
int marker_column(int square) { return 19 + 3 * ((square - 1) % 15); }
int screen_row(int square) { return 6 + 2 * ((square - 1) / 15); }

std::string player_name(const game_state& g) {
  return g.turn_flag ? " player 2" : " player 1";
}

// Key 5 on a square: the square is turned and its letter shown beside the
// marker, the console cursor back on the marker.
void turn_square(game_state& g, int square) {
  at_square(g.seen_board, square) = at_square(g.board_letters, square);
  console_write(std::string(1, g.cursor_marker) +
                at_square(g.board_letters, square) + "\b\b");
}

// Keys until one of "0" to "9"; returns the digit.
int read_digit() {
  int key;
  do {
    key = read_key();
  } while (key < '0' || key > '9');
  return key - '0';
}

void read_guess(game_state& g) {
  g.guess.clear();
  for (;;) {
    int key = read_key();
    if (key == 8) {
      if (!g.guess.empty()) {
        // Back over the wrap from row 25 to row 24 too.
        g.guess.pop_back();
        goto_guess_cell(g.guess.size());
        console_write(" ");
        goto_guess_cell(g.guess.size());
      }
    } else if (key == 13) {
      break;
    } else if (key == 10) {
      // A line feed would move the echo off the guess row; no phrase
      // holds one, so it can never be part of a right guess.
      continue;
    } else if (g.guess.size() < guess_width) {
      g.guess += static_cast<char>(key);
      console_write(std::string(1, static_cast<char>(key)));
    }
  }
}

void human_wins(game_state& g) {
  console_write("\a\b");
  show_phrase_line(g.puzzle_phrase);
  console_write("\r\nyou win");
  if (!g.computer_plays) console_write(player_name(g));
  console_write(".\r\n");
}

}  // namespace

char& at_square(std::string& board, int square) { return board[square - 1]; }
char at_square(const std::string& board, int square) {
  return board[square - 1];
}

bool is_letter(char c) { return letter_set.find(c) != std::string::npos; }

bool read_yes_no() {
  for (;;) {
    int key = read_key();
    if (key == 'Y' || key == 'y') return true;
    if (key == 'N' || key == 'n') return false;
  }
}

void deal_board(game_state& g) {
  g.letter_pool = letter_set;
  g.board_letters = std::string(16, ' ');
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 13; ++column) {
      int k = random_below(static_cast<int>(g.letter_pool.size())) + 1;
      g.board_letters += g.letter_pool[k - 1];
      g.letter_pool.erase(k - 1, 1);
    }
    g.board_letters += "  ";
  }
  g.board_letters += std::string(15, ' ');
  g.board_letters.resize(square_count);
}

void draw_screen(game_state& g) {
  clear_screen();
  goto_xy(21, 7);
  console_write(frame_line);
  for (int row = 8; row <= 15; ++row) {
    console_write("\r\n" + std::string(20, ' ') +
                  (row % 2 == 0 ? bar_line : frame_line));
  }
  console_write("\r\n");
  goto_xy(1, phrase_row);
  show_phrase_line(g.masked_phrase);
  draw_marker(g, g.cursor_marker);
}

void draw_marker(const game_state& g, char marker) {
  goto_xy(marker_column(g.cursor_square), screen_row(g.cursor_square));
  console_write(std::string(1, marker) + "\b");
}

void erase_marker() { console_write(" "); }

void write_at_square(int square, const std::string& text) {
  goto_xy(marker_column(square), screen_row(square));
  console_write(text);
}

void show_phrase_line(const std::string& phrase) {
  std::size_t length = phrase.size();
  std::size_t lead = length > 79 ? 0 : (79 - length) / 2;
  console_write(std::string(lead, ' ') + phrase);
}

void reveal_letter(game_state& g, char letter) {
  for (std::size_t at = 0; at < g.puzzle_phrase.size(); ++at) {
    if (g.puzzle_phrase[at] == letter) g.masked_phrase[at] = letter;
  }
}

void redraw_phrase_line(game_state& g, const std::string& phrase, bool beep) {
  for (int row = phrase_row; row < phrase_row + phrase_rows(g); ++row) {
    clear_row(row);
  }
  goto_xy(1, phrase_row);
  if (beep) console_write("\a\b");
  show_phrase_line(phrase);
}

bool phrase_complete(const game_state& g) {
  return g.masked_phrase == g.puzzle_phrase;
}

void take_pair(game_state& g, char letter) {
  erase_marker();
  for (int square : {g.first_square, g.second_square}) {
    write_at_square(square, " -");
    at_square(g.board_letters, square) = '-';
    at_square(g.seen_board, square) = '-';
  }
  reveal_letter(g, letter);
}

void hide_pair(game_state& g, int square_a, int square_b) {
  erase_marker();
  for (int square : {square_a, square_b}) {
    if (g.help_wanted) {
      char letter = at_square(g.board_letters, square);
      write_at_square(square,
                      std::string(" ") + static_cast<char>(letter + 32));
    } else {
      write_at_square(square, "  ");
    }
  }
}

bool human_turn(game_state& g) {
  if (!g.computer_plays) {
    g.cursor_marker = g.turn_flag ? '2' : '1';
    draw_marker(g, g.cursor_marker);
  }
  g.first_square = 0;
  g.second_square = 0;
  while (g.second_square == 0) {
    int key = read_digit();
    int target = g.cursor_square + move_table[key];
    if (at_square(g.board_letters, target) != ' ') {
      erase_marker();
      g.cursor_square = target;
      draw_marker(g, g.cursor_marker);
    }
    if (key != 5 || at_square(g.board_letters, g.cursor_square) == '-')
      continue;
    if (g.first_square == 0) {
      g.first_square = g.cursor_square;
      turn_square(g, g.first_square);
    } else if (g.cursor_square != g.first_square) {
      g.second_square = g.cursor_square;
      turn_square(g, g.second_square);
    }
  }

  char letter = at_square(g.board_letters, g.first_square);
  if (letter != at_square(g.board_letters, g.second_square)) {
    while (read_digit() != 5) {
    }
    hide_pair(g, g.first_square, g.second_square);
    if (g.computer_plays) draw_marker(g, g.cursor_marker);
    return false;
  }

  take_pair(g, letter);
  if (phrase_complete(g)) {
    goto_xy(1, phrase_row);
    human_wins(g);
    return true;
  }
  redraw_phrase_line(g, g.masked_phrase, true);
  clear_row(prompt_row(g));
  goto_xy(1, prompt_row(g));
  console_write("enter your guess");
  if (!g.computer_plays) console_write(player_name(g));
  clear_guess_rows();
  goto_xy(1, guess_row);
  read_guess(g);
  if (upper_case(g.guess) == g.puzzle_phrase) {
    // The game is over: the win lines follow below the guess.
    console_write("\r\n");
    human_wins(g);
    return true;
  }
  clear_row(prompt_row(g));
  clear_guess_rows();
  if (g.computer_plays) draw_marker(g, g.cursor_marker);
  return false;
}
