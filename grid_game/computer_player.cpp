// The computer player: a perfect memory of every square turned (seen_board),
// known vowel pairs first, then any known pair, otherwise a random square
// and, when it remembers one, that square's partner.
#include "computer_player.h"

#include "board.h"
#include "console.h"
#include "dos_services.h"

const std::string vowel_set = "AEIOUYW";

namespace {

bool in_set(const std::string& allowed, char c) {
  return allowed.find(c) != std::string::npos;
}

}  // namespace

bool choose_computer_squares() {
  if (pick_known_pair(vowel_set, first_square, second_square)) return true;
  if (pick_known_pair(letter_set, first_square, second_square)) return true;
  first_square = pick_unseen_square(0);
  if (first_square == 0) return false;
  second_square = 0;
  char wanted = at_square(board_letters, first_square);
  for (int j = 1; j <= square_count && second_square == 0; ++j) {
    char seen = at_square(seen_board, j);
    if (j != first_square && is_letter(seen) && seen == wanted) {
      second_square = j;
    }
  }
  if (second_square == 0) second_square = pick_unseen_square(first_square);
  return second_square != 0;
}

bool pick_known_pair(const std::string& allowed, int& square_a, int& square_b) {
  for (int i = 1; i <= square_count; ++i) {
    char letter = at_square(seen_board, i);
    if (!in_set(allowed, letter)) continue;
    for (int j = 1; j <= square_count; ++j) {
      if (j != i && at_square(seen_board, j) == letter) {
        square_a = i;
        square_b = j;
        return true;
      }
    }
  }
  return false;
}

int pick_unseen_square(int excluded) {
  bool any = false;
  for (int square = 1; square <= square_count && !any; ++square) {
    any = square != excluded && at_square(seen_board, square) == '*';
  }
  if (!any) return 0;
  for (;;) {
    int square = random_below(square_count) + 1;
    if (square != excluded && at_square(seen_board, square) == '*') {
      return square;
    }
  }
}

bool computer_turn() {
  if (!phrase_complete()) {
    draw_marker('?');
    if (choose_computer_squares()) {
      char letter = at_square(board_letters, first_square);
      if (letter != at_square(board_letters, second_square)) {
        erase_marker();
        for (int square : {first_square, second_square}) {
          at_square(seen_board, square) = at_square(board_letters, square);
          write_at_square(square,
                          std::string(" ") + at_square(board_letters, square));
        }
        draw_marker('!');
        while (read_key() != '5') {
        }
        hide_pair(first_square, second_square);
        draw_marker(cursor_marker);
        return false;
      }
      take_pair(letter);
    }
  }
  redraw_phrase_line(masked_phrase, false);
  console_write("\r\n");
  if (phrase_complete()) {
    console_write("i win.\r\n");
    return true;
  }
  draw_marker(cursor_marker);
  return false;
}
