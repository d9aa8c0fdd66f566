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

// Every letter twice: a character is a letter when it occurs here.
extern const std::string letter_set;
// The initial seen_board: "*" on every playing square, blanks around.
extern const std::string board_template;
extern const std::string blank_line;  // 79 spaces
// Square offset of each key of the numeric keypad, "0" to "9".
extern const int move_table[10];

// Game state.
extern std::string puzzle_phrase;  // upper-cased for the game
extern std::string masked_phrase;  // its letters shown as "*" until matched
extern std::string board_letters;  // hidden letters, "-" once matched
extern std::string seen_board;     // "*" unseen, the letter once turned
extern std::string letter_pool;    // letters not yet dealt
extern int cursor_square;
extern char cursor_marker;  // ">" one player, "1" / "2" two players
extern int first_square;
extern int second_square;
extern bool help_wanted;
extern bool computer_plays;
extern bool turn_flag;  // false: player 1 (or the human) moves
extern std::string guess;

// The character of a board string at a square (1 to 90).
char& at_square(std::string& board, int square);
bool is_letter(char c);

// Reads keys until Y, y, N or n; true on Y or y.
bool read_yes_no();

// Deals the 26 pairs into board_letters at random places.
void deal_board();

void draw_marker(char marker);  // at cursor_square, cursor left on it
void erase_marker();            // a space where the console cursor is
void show_phrase_line(const std::string& phrase);
// The phrase line written anew at row 22, the rows it takes blanked first
// (BEL before it when beep); the console cursor is left behind the phrase.
void redraw_phrase_line(const std::string& phrase, bool beep);
void reveal_letter(char letter);
// True when every letter of the phrase is uncovered.  A "*" that the
// phrase itself holds is no hidden letter.
bool phrase_complete();
void hide_pair(int square_a, int square_b);
// The pair at first_square and second_square matched: both squares become
// "-" on the screen and the boards, and the letter shows in the phrase.
void take_pair(char letter);
// Writes text at a square's marker column.
void write_at_square(int square, const std::string& text);

// One game, from its questions to a win.
void play_game();
// One human turn; true when it ended the game.
bool human_turn();
