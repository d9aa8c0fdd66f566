// The deal, the cursor moves and the computer's choice of squares.
#include "board.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "computer_player.h"
#include "dos_services.h"

namespace {

// Squares count from 1, row by row with 15 to a row, so 1 comes off before dividing. Square 17
// gives row 1, column 1 and square 74 gives row 4, column 13, the two ends of the 4 by 13 playing
// area.
bool playing(int square) {
  int row = (square - 1) / 15, column = (square - 1) % 15;
  return row >= 1 && row <= 4 && column >= 1 && column <= 13;
}

TEST(deal, every_letter_on_two_playing_squares_borders_blank) {
  std::set<std::string> deals;
  // The last seed is above 2147483647, so a state with its top bit set is dealt from as well.
  for (std::uint32_t seed : {1u, 2u, 77u, 4000000000u}) {
    set_random_state(seed);
    game_state g;
    deal_board(g);
    // Ends the test on a wrong length, because the loop below asks for all 90 squares.
    ASSERT_EQ(g.board_letters.size(), 90u);
    std::map<char, int> count;
    for (int square = 1; square <= 90; ++square) {
      char c = at_square(g.board_letters, square);
      if (playing(square)) {
        EXPECT_TRUE(c >= 'A' && c <= 'Z') << "square " << square;
        ++count[c];
      } else {
        EXPECT_EQ(c, ' ') << "square " << square;
      }
    }
    // 26 letters twice each make 52, which is exactly the 4 rows of 13 playing squares.
    EXPECT_EQ(count.size(), 26u);
    for (const auto& [letter, n] : count) EXPECT_EQ(n, 2) << letter;
    deals.insert(g.board_letters);
  }
  EXPECT_EQ(deals.size(), 4u);  // the deal follows the random generator
}

TEST(board, template_covers_exactly_the_playing_squares) {
  ASSERT_EQ(board_template.size(), 90u);
  for (int square = 1; square <= 90; ++square) {
    // The template is indexed from 0 while squares count from 1.
    EXPECT_EQ(board_template[square - 1], playing(square) ? '*' : ' ')
        << "square " << square;
  }
}

TEST(move_table, keys_move_as_on_the_keypad_and_stay_on_the_grid) {
  // Row and column steps of the keypad keys: 7 8 9 above, 4 5 6 beside,
  // 1 2 3 below; 0 stays.
  const int row_step[10] = {0, 1, 1, 1, 0, 0, 0, -1, -1, -1};
  const int column_step[10] = {0, -1, 0, 1, -1, 0, 1, -1, 0, 1};
  for (int square = 1; square <= 90; ++square) {
    // Only playing squares are starting points. The blank border leaves room for one step each
    // way: key 7 from square 17 lands on 1, and key 3 from square 74 lands on 90.
    if (!playing(square)) continue;
    for (int key = 0; key <= 9; ++key) {
      int target = square + move_table[key];
      ASSERT_GE(target, 1);
      ASSERT_LE(target, 90);
      // Row and column are compared separately, since a wrong step could wrap into the next row
      // and still lie within 1 to 90.
      EXPECT_EQ((target - 1) / 15, (square - 1) / 15 + row_step[key]);
      EXPECT_EQ((target - 1) % 15, (square - 1) % 15 + column_step[key]);
    }
  }
}

// A seen_board with the given letters on the given squares, every other
// playing square in the state `rest` ("*" unseen or "-" matched).
std::string seen_with(const std::map<int, char>& letters, char rest) {
  // Starting from the template keeps the border blank. The letters go in last, so they override
  // `rest`; a caller may also pass '*' there to leave single squares unseen.
  std::string seen = board_template;
  for (char& c : seen) {
    if (c == '*') c = rest;
  }
  for (const auto& [square, letter] : letters) seen[square - 1] = letter;
  return seen;
}

struct pair_case {
  // Also becomes the test's name suffix, so it must be unique in the list and hold only letters,
  // digits and underscores.
  const char* what;
  std::map<int, char> letters;
  bool vowels_only;
  int first, second;  // 0, 0: none
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name.
void PrintTo(const pair_case& c, std::ostream* os) { *os << c.what; }

class known_pairs : public testing::TestWithParam<pair_case> {};

TEST_P(known_pairs, finds_the_remembered_pair) {
  const pair_case& c = GetParam();
  game_state g;
  // All squares without a letter hold the same '*', which must not be taken for a pair.
  g.seen_board = seen_with(c.letters, '*');
  int a = 0, b = 0;
  bool found = pick_known_pair(g, c.vowels_only ? vowel_set : letter_set, a, b);
  // The squares are compared only when a pair is found; what a and b hold otherwise is left open.
  EXPECT_EQ(found, c.first != 0);
  if (found) {
    EXPECT_EQ(a, c.first);
    EXPECT_EQ(b, c.second);
  }
}

// In the second case the E pair (33, 35) is complete before the B pair (17, 40) when scanning
// upwards, yet 17 and 40 are expected: the lowest first square decides, not the lowest second one.
INSTANTIATE_TEST_SUITE_P(
    boards, known_pairs,
    testing::Values(pair_case{"vowels_pass_over_a_lower_consonant_pair",
                              {{17, 'B'}, {18, 'B'}, {62, 'E'}, {70, 'E'}},
                              true,
                              62,
                              70},
                    pair_case{"any_letter_gives_the_lowest_pair",
                              {{17, 'B'}, {40, 'B'}, {33, 'E'}, {35, 'E'}},
                              false,
                              17,
                              40},
                    pair_case{"y_and_w_count_as_vowels",
                              {{20, 'W'}, {50, 'W'}, {21, 'K'}, {22, 'K'}},
                              true,
                              20,
                              50},
                    pair_case{"single_letters_are_no_pair",
                              {{17, 'A'}, {18, 'B'}, {19, 'C'}},
                              false,
                              0,
                              0},
                    pair_case{"no_vowel_pair_among_consonants",
                              {{17, 'B'}, {18, 'B'}},
                              true,
                              0,
                              0}),
    [](const testing::TestParamInfo<pair_case>& info) {
      return std::string(info.param.what);
    });

TEST(known_pairs, matched_squares_never_qualify) {
  game_state g;
  // The other 51 playing squares all hold '-', so equal characters alone must not make a pair; the
  // character has to be in the letter set.
  g.seen_board = seen_with({{17, 'A'}}, '-');
  int a = 0, b = 0;
  EXPECT_FALSE(pick_known_pair(g, letter_set, a, b));
}

TEST(pick_unseen_square, every_unseen_square_alike_never_the_excluded) {
  game_state g;
  // 17 and 74 are the first and last playing squares, so a search range one too short at either
  // end shows up here.
  g.seen_board = seen_with({{17, '*'}, {29, '*'}, {44, '*'}, {74, '*'}}, '-');
  set_random_state(5);
  std::map<int, int> count;
  const int draws = 8000;
  for (int i = 0; i < draws; ++i) ++count[pick_unseen_square(g, 29)];
  // A draw of 29 or 0 would add a fourth key.
  ASSERT_EQ(count.size(), 3u);
  for (int square : {17, 44, 74}) {
    // About 2667 draws are expected for each square, give or take 213, which is roughly five
    // standard deviations.
    EXPECT_NEAR(count[square], draws / 3.0, draws / 3.0 * 0.08) << square;
  }
  g.seen_board = seen_with({{29, '*'}}, '-');
  // With the only unseen square excluded the answer is 0. Excluding 0 excludes nothing, since
  // squares start at 1, so the next call gives 29.
  EXPECT_EQ(pick_unseen_square(g, 29), 0);
  EXPECT_EQ(pick_unseen_square(g, 0), 29);
}

TEST(computer_choice, takes_the_remembered_partner_of_a_random_square) {
  game_state g;
  // B and C each seen once, their partners unseen, everything else matched:
  // whichever unseen square comes up, its partner is the other square.
  g.board_letters =
      seen_with({{20, 'B'}, {35, 'C'}, {50, 'B'}, {65, 'C'}}, '-');
  std::set<std::pair<int, int>> choices;
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    // Each seed starts from the same view. If 50 is drawn, board_letters shows a B there and the B
    // remembered on 20 completes the pair, giving {50, 20}; drawing 65 gives {65, 35}. The drawn
    // square comes first.
    g.seen_board = seen_with({{20, 'B'}, {35, 'C'}, {50, '*'}, {65, '*'}}, '-');
    set_random_state(seed);
    ASSERT_TRUE(choose_computer_squares(g));
    choices.insert({g.first_square, g.second_square});
  }
  EXPECT_EQ(choices, (std::set<std::pair<int, int>>{{50, 20}, {65, 35}}));
}

TEST(computer_choice, two_random_squares_when_nothing_is_remembered) {
  game_state g;
  g.board_letters = seen_with({{20, 'Q'}, {35, 'Q'}}, '-');
  g.seen_board = seen_with({{20, '*'}, {35, '*'}}, '-');
  set_random_state(3);
  ASSERT_TRUE(choose_computer_squares(g));
  // Compared as sets because either square may be drawn first. Choosing one square twice would
  // leave a single element and fail.
  EXPECT_EQ(std::set<int>({g.first_square, g.second_square}),
            std::set<int>({20, 35}));
}

TEST(computer_choice, vowel_pair_before_any_other) {
  game_state g;
  // No letters lie on this board, so the expected squares can come only from what seen_board
  // remembers.
  g.board_letters = seen_with({}, '-');
  // The B pair has the lower squares, but the O pair must win because vowels are tried first.
  g.seen_board = seen_with({{17, 'B'}, {18, 'B'}, {70, 'O'}, {74, 'O'}}, '*');
  ASSERT_TRUE(choose_computer_squares(g));
  EXPECT_EQ(g.first_square, 70);
  EXPECT_EQ(g.second_square, 74);
}

}  // namespace
