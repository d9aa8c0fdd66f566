// The board of the game, its screen and the human player's turn.
#include "board.h"

#include "computer_player.h"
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

std::string puzzle_phrase;
std::string masked_phrase;
std::string board_letters;
std::string seen_board;
std::string letter_pool;
int cursor_square = 17;
char cursor_marker = '>';
int first_square = 0;
int second_square = 0;
bool help_wanted = false;
bool computer_plays = false;
bool turn_flag = false;
std::string guess;

namespace {

constexpr int first_playing_square = 17;
// A guess of 79 characters ends in column 79 of its row: the cursor never
// reaches the last column, whose character would wrap the line (and on row
// 25 scroll the screen).
constexpr int guess_width = 79;

// Rows 21 to 25 below the board.  Row 21 stays empty.  The phrase line
// starts on row 22; a phrase of 81 to 90 characters runs over into row 23.
// The guess prompt and the guess take the two rows after the phrase: 23 and
// 24, or 24 and 25.  While the game goes on no line is ended on these rows
// and nothing is written into column 80 of row 25, so the screen never
// scrolls and the board stays where it was drawn.
constexpr int phrase_row = 22;
constexpr int screen_width = 80;
int phrase_rows() {
  return masked_phrase.size() > static_cast<std::size_t>(screen_width) ? 2 : 1;
}
int prompt_row() { return phrase_row + phrase_rows(); }
int guess_row() { return prompt_row() + 1; }

void clear_row(int row) {
  goto_xy(1, row);
  console_write(blank_line);
}

const std::string frame_line = "+--+--+--+--+--+--+--+--+--+--+--+--+--+";
const std::string bar_line = "|  |  |  |  |  |  |  |  |  |  |  |  |  |";

// Screen position of a square: rows 8, 10, 12, 14; marker columns 22 to 58.
int marker_column(int square) { return 19 + 3 * ((square - 1) % 15); }
int screen_row(int square) { return 6 + 2 * ((square - 1) / 15); }

std::string player_name() { return turn_flag ? " player 2" : " player 1"; }

void draw_screen() {
  clear_screen();
  goto_xy(21, 7);
  console_write(frame_line);
  for (int row = 8; row <= 15; ++row) {
    console_write("\r\n" + std::string(20, ' ') +
                  (row % 2 == 0 ? bar_line : frame_line));
  }
  console_write("\r\n");
  goto_xy(1, phrase_row);
  show_phrase_line(masked_phrase);
  draw_marker(cursor_marker);
}

// Key 5 on a square: the square is turned and its letter shown beside the
// marker, the console cursor back on the marker.
void turn_square(int square) {
  at_square(seen_board, square) = at_square(board_letters, square);
  console_write(std::string(1, cursor_marker) +
                at_square(board_letters, square) + "\b\b");
}

// Keys until one of "0" to "9"; returns the digit.
int read_digit() {
  int key;
  do {
    key = read_key();
  } while (key < '0' || key > '9');
  return key - '0';
}

void read_guess() {
  guess.clear();
  for (;;) {
    int key = read_key();
    if (key == 8) {
      if (!guess.empty()) {
        guess.pop_back();
        console_write("\b \b");
      }
    } else if (key == 13) {
      break;
    } else if (key == 10) {
      // A line feed would move the echo off the guess row; no phrase
      // holds one, so it can never be part of a right guess.
      continue;
    } else if (guess.size() < guess_width) {
      guess += static_cast<char>(key);
      console_write(std::string(1, static_cast<char>(key)));
    }
  }
}

void human_wins() {
  console_write("\a\b");
  show_phrase_line(puzzle_phrase);
  console_write("\r\nyou win");
  if (!computer_plays) console_write(player_name());
  console_write(".\r\n");
}

}  // namespace

char& at_square(std::string& board, int square) { return board[square - 1]; }

bool is_letter(char c) { return letter_set.find(c) != std::string::npos; }

bool read_yes_no() {
  for (;;) {
    int key = read_key();
    if (key == 'Y' || key == 'y') return true;
    if (key == 'N' || key == 'n') return false;
  }
}

void deal_board() {
  letter_pool = letter_set;
  board_letters = std::string(16, ' ');
  for (int row = 0; row < 4; ++row) {
    for (int column = 0; column < 13; ++column) {
      int k = random_below(static_cast<int>(letter_pool.size())) + 1;
      board_letters += letter_pool[k - 1];
      letter_pool.erase(k - 1, 1);
    }
    board_letters += "  ";
  }
  board_letters += std::string(15, ' ');
  board_letters.resize(square_count);
}

void draw_marker(char marker) {
  goto_xy(marker_column(cursor_square), screen_row(cursor_square));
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

void reveal_letter(char letter) {
  for (std::size_t at = 0; at < puzzle_phrase.size(); ++at) {
    if (puzzle_phrase[at] == letter) masked_phrase[at] = letter;
  }
}

void redraw_phrase_line(const std::string& phrase, bool beep) {
  for (int row = phrase_row; row < phrase_row + phrase_rows(); ++row) {
    clear_row(row);
  }
  goto_xy(1, phrase_row);
  if (beep) console_write("\a\b");
  show_phrase_line(phrase);
}

bool phrase_complete() { return masked_phrase == puzzle_phrase; }

void take_pair(char letter) {
  erase_marker();
  for (int square : {first_square, second_square}) {
    write_at_square(square, " -");
    at_square(board_letters, square) = '-';
    at_square(seen_board, square) = '-';
  }
  reveal_letter(letter);
}

void hide_pair(int square_a, int square_b) {
  erase_marker();
  for (int square : {square_a, square_b}) {
    if (help_wanted) {
      char letter = at_square(board_letters, square);
      write_at_square(square,
                      std::string(" ") + static_cast<char>(letter + 32));
    } else {
      write_at_square(square, "  ");
    }
  }
}

void play_game() {
  puzzle_phrase = choose_puzzle_line();
  cursor_marker = '>';
  console_write("do you need help to win the game? y/n?");
  help_wanted = read_yes_no();
  turn_flag = false;
  console_write("\r\nmay i play? y/n?");
  computer_plays = read_yes_no();
  if (!computer_plays) cursor_marker = '1';
  if (computer_plays) {
    console_write("\r\nmay i go first? y/n?");
    turn_flag = read_yes_no();
  }
  puzzle_phrase = upper_case(puzzle_phrase);
  masked_phrase = puzzle_phrase;
  for (char& c : masked_phrase) {
    if (is_letter(c)) c = '*';
  }
  seen_board = board_template;
  deal_board();
  cursor_square = first_playing_square;
  draw_screen();

  for (;;) {
    bool ended = computer_plays && turn_flag ? computer_turn() : human_turn();
    if (ended) return;
    turn_flag = !turn_flag;
  }
}

bool human_turn() {
  if (!computer_plays) {
    cursor_marker = turn_flag ? '2' : '1';
    draw_marker(cursor_marker);
  }
  first_square = 0;
  second_square = 0;
  while (second_square == 0) {
    int key = read_digit();
    int target = cursor_square + move_table[key];
    if (at_square(board_letters, target) != ' ') {
      erase_marker();
      cursor_square = target;
      draw_marker(cursor_marker);
    }
    if (key != 5 || at_square(board_letters, cursor_square) == '-') continue;
    if (first_square == 0) {
      first_square = cursor_square;
      turn_square(first_square);
    } else if (cursor_square != first_square) {
      second_square = cursor_square;
      turn_square(second_square);
    }
  }

  char letter = at_square(board_letters, first_square);
  if (letter != at_square(board_letters, second_square)) {
    while (read_digit() != 5) {
    }
    hide_pair(first_square, second_square);
    if (computer_plays) draw_marker(cursor_marker);
    return false;
  }

  take_pair(letter);
  if (phrase_complete()) {
    goto_xy(1, phrase_row);
    human_wins();
    return true;
  }
  redraw_phrase_line(masked_phrase, true);
  clear_row(prompt_row());
  goto_xy(1, prompt_row());
  console_write("enter your guess");
  if (!computer_plays) console_write(player_name());
  clear_row(guess_row());
  goto_xy(1, guess_row());
  read_guess();
  if (upper_case(guess) == puzzle_phrase) {
    // The game is over: the win lines follow below the guess.
    console_write("\r\n");
    human_wins();
    return true;
  }
  clear_row(prompt_row());
  clear_row(guess_row());
  if (computer_plays) draw_marker(cursor_marker);
  return false;
}
