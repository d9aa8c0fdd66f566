// The random choice of a puzzle line.
#include "puzzle_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "dos_services.h"

namespace {

puzzle_text puzzle;

// Loads a text into the puzzle buffer; the bytes after it are filled with
// '#', which no phrase may ever show.
void load(const std::string& text) {
  std::memset(puzzle.bytes, '#', sizeof puzzle.bytes);
  std::memcpy(puzzle.bytes, text.data(), text.size());
  puzzle.loaded = static_cast<std::uint16_t>(text.size());
}

std::map<std::string, int> draw(int times) {
  std::map<std::string, int> counts;
  for (int i = 0; i < times; ++i) ++counts[choose_puzzle_line(puzzle)];
  return counts;
}

TEST(choose_puzzle_line, each_line_in_proportion_to_its_length) {
  // The first line owns its characters and its CR; every later line also
  // owns the LF before it; the offsets that lead to the ^Z are drawn again.
  load("AB\r\nCDEFG\r\n\r\nHIJ\r\n\x1a");
  const std::map<std::string, int> weight = {
      {"AB", 2 + 1}, {"CDEFG", 5 + 2}, {"", 0 + 2}, {"HIJ", 3 + 2}};
  const int total_weight = 17;
  const int draws = 170000;
  set_random_state(12345);
  std::map<std::string, int> counts = draw(draws);
  ASSERT_EQ(counts.size(), weight.size());
  for (const auto& [line, w] : weight) {
    double expected = double(draws) * w / total_weight;
    EXPECT_NEAR(counts[line], expected, expected * 0.03) << "line " << line;
  }
}

TEST(choose_puzzle_line, long_line_gives_its_first_90_characters) {
  std::string long_line;
  for (int i = 0; i < 120; ++i) long_line += char('A' + i % 26);
  load("SHORT\r\n" + long_line + "\r\n\x1a");
  set_random_state(7);
  std::map<std::string, int> counts = draw(500);
  EXPECT_EQ(counts.size(), 2u);
  EXPECT_GT(counts["SHORT"], 0);
  EXPECT_GT(counts[long_line.substr(0, 90)], 0);
}

TEST(choose_puzzle_line, uses_only_the_loaded_text) {
  // A file cut at the buffer's size: the last line is used as far as it was
  // loaded.
  std::string text = "A\r\n" + std::string(puzzle_buffer_size - 3, 'B');
  load(text);
  set_random_state(99);
  std::map<std::string, int> counts = draw(300);
  // "A" owns 2 of the 63654 offsets and may not come up at all.
  counts.erase("A");
  EXPECT_EQ(counts.size(), 1u);
  EXPECT_GT(counts[std::string(90, 'B')], 0);
}

struct unsafe_text {
  const char* what;
  std::string text;
  std::set<std::string> phrases;  // exactly the phrases that may come
};

void PrintTo(const unsafe_text& c, std::ostream* os) { *os << c.what; }

class choose_puzzle_line_unsafe : public testing::TestWithParam<unsafe_text> {};

TEST_P(choose_puzzle_line_unsafe, stays_inside_the_text_and_ends) {
  const unsafe_text& c = GetParam();
  load(c.text);
  set_random_state(2024);
  std::map<std::string, int> counts = draw(2000);
  std::set<std::string> seen;
  for (const auto& entry : counts) seen.insert(entry.first);
  EXPECT_EQ(seen, c.phrases);
}

INSTANTIATE_TEST_SUITE_P(
    texts, choose_puzzle_line_unsafe,
    testing::Values(
        unsafe_text{"no ^Z after the last line", "AB\r\nCD\r\n", {"AB", "CD"}},
        unsafe_text{"last line without CR", "AB\r\nCD", {"AB", "CD"}},
        unsafe_text{"bare LF line ends", "AB\nCD\n\x1a", {"AB", "CD"}},
        unsafe_text{"lines after the ^Z are no text",
                    "AB\r\n\x1aOLD\r\nLINES\r\n",
                    {"AB"}},
        unsafe_text{"^Z inside a line is a character",
                    std::string("A\x1a"
                                "B\r\n\x1a",
                                6),
                    {std::string("A\x1a"
                                 "B",
                                 3)}},
        unsafe_text{"empty file", "", {""}},
        unsafe_text{"only ^Z", "\x1a", {""}},
        unsafe_text{"only ^Z and more", "\x1a\x1a\r\n", {""}},
        unsafe_text{"a lone LF", "\n", {""}},
        unsafe_text{"a lone LF then ^Z", "\n\x1a", {""}}),
    [](const testing::TestParamInfo<unsafe_text>& info) {
      std::string name;
      for (const char* p = info.param.what; *p; ++p) {
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      }
      return name;
    });

}  // namespace
