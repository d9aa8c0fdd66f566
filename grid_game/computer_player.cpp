// The computer player: a perfect memory of every square turned (seen_board),
// known vowel pairs first, then any known pair, otherwise a random square
// and, when it remembers one, that square's partner.
#include "computer_player.h"

#include "board.h"
#include "console.h"
#include "dos_services.h"

const std::string vowel_set = "AEIOUYW";

namespace {

// False for "*", blank and "-" with both letter sets, so unseen, border and matched squares never
// form a pair in pick_known_pair.
bool in_set(const std::string& allowed, char c) {
  return allowed.find(c) != std::string::npos;
}

}  // namespace

bool choose_computer_squares(game_state& g) {
  // With R seen on squares 18 and 33 and E on 40 and 52, this call takes 40 and 52, although the R
  // squares come earlier.
  if (pick_known_pair(g, vowel_set, g.first_square, g.second_square))
    return true;
  if (pick_known_pair(g, letter_set, g.first_square, g.second_square))
    return true;
  g.first_square = pick_unseen_square(g, 0);
  if (g.first_square == 0) return false;
  g.second_square = 0;
  char wanted = at_square(g.board_letters, g.first_square);
  for (int j = 1; j <= square_count && g.second_square == 0; ++j) {
    char seen = at_square(g.seen_board, j);
    if (j != g.first_square && is_letter(seen) && seen == wanted) {
      g.second_square = j;
    }
  }
  // The first square is still "*" in seen_board, so without the exclusion it could be picked
  // twice.
  if (g.second_square == 0)
    g.second_square = pick_unseen_square(g, g.first_square);
  return g.second_square != 0;
}

bool pick_known_pair(const game_state& g, const std::string& allowed,
                     int& square_a, int& square_b) {
  for (int i = 1; i <= square_count; ++i) {
    char letter = at_square(g.seen_board, i);
    if (!in_set(allowed, letter)) continue;
    for (int j = 1; j <= square_count; ++j) {
      if (j != i && at_square(g.seen_board, j) == letter) {
        square_a = i;
        square_b = j;
        return true;
      }
    }
  }
  return false;
}

int pick_unseen_square(const game_state& g, int excluded) {
  // The scan proves that a square is left; without it the random loop below would never end once
  // all are turned.
  bool any = false;
  for (int square = 1; square <= square_count && !any; ++square) {
    any = square != excluded && at_square(g.seen_board, square) == '*';
  }
  if (!any) return 0;
  for (;;) {
    int square = random_below(square_count) + 1;
    if (square != excluded && at_square(g.seen_board, square) == '*') {
      return square;
    }
  }
}

bool computer_turn(game_state& g) {
  // With the phrase already complete no square is turned, and the turn goes straight to the win
  // message.
  if (!phrase_complete(g)) {
    draw_marker(g, '?');
    if (choose_computer_squares(g)) {
      char letter = at_square(g.board_letters, g.first_square);
      if (letter != at_square(g.board_letters, g.second_square)) {
        // Has to come before write_at_square moves the console cursor, because erase_marker blanks
        // the cell under it, here the "?".
        erase_marker();
        for (int square : {g.first_square, g.second_square}) {
          // This is the memory that later turns search; turn_square fills it for the human's
          // squares too.
          at_square(g.seen_board, square) = at_square(g.board_letters, square);
          write_at_square(
              square, std::string(" ") + at_square(g.board_letters, square));
        }
        // Drawn last so that the cursor rests on the "!", which hide_pair then blanks.
        draw_marker(g, '!');
        while (read_key() != '5') {
        }
        hide_pair(g, g.first_square, g.second_square);
        draw_marker(g, g.cursor_marker);
        return false;
      }
      take_pair(g, letter);
    }
  }
  redraw_phrase_line(g, g.masked_phrase, false);
  console_write("\r\n");
  if (phrase_complete(g)) {
    console_write("i win.\r\n");
    return true;
  }
  draw_marker(g, g.cursor_marker);
  return false;
}
