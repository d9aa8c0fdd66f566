// The board of the game, its screen and the human player's turn.
//
// The board is a grid of 6 rows by 15 columns, squares numbered 1 to 90
// row by row; the playing squares are rows 1 to 4, columns 1 to 13, and
// the cells around them are a border that keeps every single cursor move
// inside the numbering.  Board state lives in 90-character strings indexed
// by square number.
#pragma once

#include <string>

constexpr int square_count = 90;
constexpr int first_playing_square = 17;

// Every letter twice: a character is a letter when it occurs here.
extern const std::string letter_set;
// The initial seen_board: "*" on every playing square, blanks around.
extern const std::string board_template;
extern const std::string blank_line;  // 79 spaces
// Square offset of each key of the numeric keypad, "0" to "9".
extern const int move_table[10];

// The state of one game, which the play loop owns and the turns change.
struct game_state {
  std::string puzzle_phrase;  // upper-cased for the game
  std::string masked_phrase;  // its letters shown as "*" until matched
  std::string board_letters;  // hidden letters, "-" once matched
  std::string seen_board;     // "*" unseen, the letter once turned
  std::string letter_pool;    // letters not yet dealt
  int cursor_square = first_playing_square;
  char cursor_marker = '>';  // ">" one player, "1" / "2" two players
  int first_square = 0;
  int second_square = 0;
  bool help_wanted = false;
  bool computer_plays = false;
  bool turn_flag = false;  // false: player 1 (or the human) moves
  std::string guess;
};

// The character of a board string at a square (1 to 90).
char& at_square(std::string& board, int square);
char at_square(const std::string& board, int square);
bool is_letter(char c);

// Reads keys until Y, y, N or n; true on Y or y.
bool read_yes_no();

// Deals the 26 pairs into board_letters at random places.
void deal_board(game_state& g);

void draw_marker(const game_state& g,
                 char marker);  // at cursor_square, cursor left on it
void erase_marker();            // a space where the console cursor is
void show_phrase_line(const std::string& phrase);
// The phrase line written anew at row 22, the rows it takes blanked first
// (BEL before it when beep); the console cursor is left behind the phrase.
void redraw_phrase_line(game_state& g, const std::string& phrase, bool beep);
void reveal_letter(game_state& g, char letter);
// True when every letter of the phrase is uncovered.  A "*" that the
// phrase itself holds is no hidden letter.
bool phrase_complete(const game_state& g);
void hide_pair(game_state& g, int square_a, int square_b);
// The pair at first_square and second_square matched: both squares become
// "-" on the screen and the boards, and the letter shows in the phrase.
void take_pair(game_state& g, char letter);
// Writes text at a square's marker column.
void write_at_square(int square, const std::string& text);

// The board, the phrase line and the cursor marker on a cleared screen.
void draw_screen(game_state& g);
// One human turn; true when it ended the game.
bool human_turn(game_state& g);
