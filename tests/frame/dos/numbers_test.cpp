// Numbers from text, the random generator and the command tail.
#include <gtest/gtest.h>

#include "dos_services.h"

// The position is 0 for an accepted text, otherwise the place of the first character refused,
// counted from 1. A text that ends too soon gives the place after its end: 1 for "" and 2 for "-".
struct number_case {
  const char* text;
  std::int32_t value;
  int error_pos;
};

class numbers : public ::testing::TestWithParam<number_case> {};

TEST_P(numbers, value_and_error_position) {
  const number_case& c = GetParam();
  // Not a position any case expects, so a result that was never set shows up.
  int pos = -1;
  EXPECT_EQ(number_from_text(c.text, pos), c.value) << c.text;
  EXPECT_EQ(pos, c.error_pos) << c.text;
}

// 2147483648 fails at its tenth digit, the one that overflows. Hexadecimal takes all 32 bits, so
// $FFFFFFFF is -1, and a ninth significant digit is refused at position 10, counting the $.
// Leading zeros aren't significant: $000000010 is 16. A blank may lead but not follow.
INSTANTIATE_TEST_SUITE_P(
    table, numbers,
    ::testing::Values(number_case{"$10", 16, 0}, number_case{"+5", 5, 0},
                      number_case{"2147483647", 2147483647, 0},
                      number_case{"2147483648", 0, 10}, number_case{" 7", 7, 0},
                      number_case{"1e3", 0, 2}, number_case{"-", 0, 2},
                      number_case{"", 0, 1}, number_case{"-12", -12, 0},
                      number_case{"7 ", 0, 2}, number_case{"$FFFFFFFF", -1, 0},
                      number_case{"$123456789", 0, 10}, number_case{"$", 0, 2},
                      number_case{"$1g", 0, 3}, number_case{"0001", 1, 0},
                      number_case{"-$10", -16, 0},
                      number_case{"$000000010", 16, 0},
                      number_case{"$100000000", 0, 10}),
    [](const auto& info) { return std::to_string(info.index); });

// A refused text gives 0.0 and not the part read so far, as "1.5x" shows.
TEST(real_numbers, accepted_and_refused) {
  int pos = -1;
  EXPECT_DOUBLE_EQ(real_from_text("1e3", pos), 1000.0);
  EXPECT_EQ(pos, 0);
  EXPECT_DOUBLE_EQ(real_from_text("-2.5E-1", pos), -0.25);
  EXPECT_EQ(pos, 0);
  EXPECT_DOUBLE_EQ(real_from_text("1.5x", pos), 0.0);
  EXPECT_EQ(pos, 4);
  EXPECT_DOUBLE_EQ(real_from_text("e5", pos), 0.0);
  EXPECT_EQ(pos, 1);
}

// The state advances first and the draw is made from the new one, so from 0 the first draw already
// uses 1.
TEST(random, draws_after_a_known_state) {
  set_random_state(0);
  // state 1, then 1 * 134775813 + 1 = 134775814 (0x0808 8406).
  EXPECT_EQ(random_below(100), 0);  // high bits of 1 are 0
  EXPECT_EQ(random_state(), 1u);
  EXPECT_EQ(random_below(2), 0x0808 % 2);
  EXPECT_EQ(random_state(), 134775814u);
  // Unsigned arithmetic wraps at 2 to the 32nd, just as the generator does; dividing by that same
  // number keeps the result below 1.
  std::uint32_t next = 134775814u * 134775813u + 1u;
  EXPECT_DOUBLE_EQ(random_real(), next / 4294967296.0);
  // A limit of 0 has to be caught before the remainder is taken, as dividing by zero is undefined.
  EXPECT_EQ(random_below(0), 0);
}

TEST(random, two_coin_tosses_are_the_top_bits_of_two_states) {
  set_random_state(0x12345678);
  std::uint32_t s1 = 0x12345678u * 134775813u + 1u;
  std::uint32_t s2 = s1 * 134775813u + 1u;
  // The upper 16 bits modulo 2 come down to bit 16 of the state.
  EXPECT_EQ(random_below(2), static_cast<int>((s1 >> 16) % 2));
  EXPECT_EQ(random_below(2), static_cast<int>((s2 >> 16) % 2));
}

// Arguments are joined into one tail and split again, so "a  b" counts as two words and five
// arguments give six. The program name is no part of it, and an index outside 1 to 6 gives "".
TEST(command_tail, words_split_at_blanks_and_controls) {
  // "\001" (three octal digits) ends before the f, as "\x01" would not.
  const char* args[] = {"prog", "a  b", "c,d", "\te\001f", "\xe9g"};
  dos_init(5, const_cast<char**>(args));
  ASSERT_EQ(param_count(), 6);
  EXPECT_EQ(param_str(1), "a");
  EXPECT_EQ(param_str(2), "b");
  EXPECT_EQ(param_str(3), "c,d");
  EXPECT_EQ(param_str(4), "e");
  EXPECT_EQ(param_str(5), "f");
  EXPECT_EQ(param_str(6), "\xe9g");
  EXPECT_EQ(param_str(7), "");
  EXPECT_EQ(param_str(0), "");
}

// The limit holds for the joined tail, not for single arguments, and a word cut short still
// counts.
TEST(command_tail, cut_at_127_characters) {
  std::string first(120, 'x');
  const char* args[] = {"prog", first.c_str(), "abcdefghij"};
  dos_init(3, const_cast<char**>(args));
  ASSERT_EQ(param_count(), 2);
  EXPECT_EQ(param_str(2), "abcdef");  // 120 + blank + 6 = 127
}

// The braces must come through unchanged; they also end the \xe9 escape, which would otherwise
// swallow the A as another hex digit.
TEST(letters, a_to_z_and_the_code_pages_small_letters_change) {
  // In 437: e acute (82h) has its capital (90h); a grave (85h) has none,
  // and theta (E9h) is no small letter.
  EXPECT_EQ(upper_case("abz{\x82\x85\xe9}AZ09"), "ABZ{\x90\x85\xe9}AZ09");
  // Where plain char is signed this argument is negative, and it must still find its capital.
  EXPECT_EQ(upper_char('\x82'), '\x90');
  EXPECT_EQ(upper_char('q'), 'Q');
}
