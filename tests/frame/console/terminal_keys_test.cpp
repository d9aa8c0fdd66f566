// What a terminal sends for a key, turned into PC key codes; and the PC
// character set the screen draws.
#include "terminal_keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "code_page.h"
#include "screen_glyphs.h"

namespace {

using dos_layer::byte_end;
using dos_layer::byte_none;

constexpr int pause = -100;  // in a byte list: the sender stops a while

// Decodes a whole stream of bytes, as the console does, into key codes.
std::vector<int> decode_all(const std::vector<int>& input, bool at_end) {
  std::size_t pos = 0;
  dos_layer::byte_reader next = [&](int) {
    if (pos < input.size()) {
      int b = input[pos++];
      return b == pause ? byte_none : b;
    }
    return at_end ? byte_end : byte_none;
  };
  std::vector<int> codes;
  int carried = -1;
  for (;;) {
    int b = carried >= 0 ? carried : next(0);
    carried = -1;
    if (b == byte_none && pos < input.size()) continue;
    if (b < 0) break;
    dos_layer::decode_key(b, next, true, codes, carried);
  }
  return codes;
}

std::vector<int> bytes_of(const std::string& s) {
  std::vector<int> v;
  for (unsigned char c : s) v.push_back(c);
  return v;
}

struct key_case {
  const char* what;
  std::vector<int> input;
  std::vector<int> codes;
};

std::vector<int> seq(std::initializer_list<std::string> parts) {
  std::vector<int> v;
  for (const auto& p : parts) {
    if (p == "|") {
      v.push_back(pause);
    } else {
      auto b = bytes_of(p);
      v.insert(v.end(), b.begin(), b.end());
    }
  }
  return v;
}

class key_decoding : public testing::TestWithParam<key_case> {};

TEST_P(key_decoding, gives_pc_codes) {
  const key_case& c = GetParam();
  EXPECT_EQ(decode_all(c.input, false), c.codes) << c.what;
}

const key_case key_cases[] = {
    // Ordinary keys are their codes; the terminal's Backspace is the PC's.
    {"letters", seq({"aZ5 "}), {'a', 'Z', '5', ' '}},
    {"enter", seq({"\r"}), {13}},
    {"backspace DEL", seq({"\x7f"}), {8}},
    {"backspace ^H", seq({"\x08"}), {8}},
    {"ctrl-c with the check off", seq({"\x03"}), {3}},
    {"ctrl-@", bytes_of(std::string(1, '\0')), {0, 3}},
    // Esc alone, after a pause or at the end of what was typed.
    {"lone esc then a key", seq({"\x1b", "|", "y"}), {27, 'y'}},
    {"lone esc last", seq({"\x1b"}), {27}},
    {"two escs", seq({"\x1b\x1b", "|"}), {27, 27}},
    {"esc then ctrl-a", seq({"\x1b\x01"}), {27, 1}},
    // Cursor and editing keys, normal and application mode.
    {"up", seq({"\x1b[A"}), {0, 72}},
    {"down", seq({"\x1b[B"}), {0, 80}},
    {"right", seq({"\x1b[C"}), {0, 77}},
    {"left", seq({"\x1b[D"}), {0, 75}},
    {"home", seq({"\x1b[H"}), {0, 71}},
    {"end", seq({"\x1b[F"}), {0, 79}},
    {"app up", seq({"\x1bOA"}), {0, 72}},
    {"app end", seq({"\x1bOF"}), {0, 79}},
    {"vt home", seq({"\x1b[1~"}), {0, 71}},
    {"vt end", seq({"\x1b[4~"}), {0, 79}},
    {"rxvt home", seq({"\x1b[7~"}), {0, 71}},
    {"rxvt end", seq({"\x1b[8~"}), {0, 79}},
    {"ins", seq({"\x1b[2~"}), {0, 82}},
    {"del", seq({"\x1b[3~"}), {0, 83}},
    {"pgup", seq({"\x1b[5~"}), {0, 73}},
    {"pgdn", seq({"\x1b[6~"}), {0, 81}},
    // Function keys of xterm, the VT220, rxvt and the Linux console.
    {"f1", seq({"\x1bOP"}), {0, 59}},
    {"f4", seq({"\x1bOS"}), {0, 62}},
    {"f1 vt", seq({"\x1b[11~"}), {0, 59}},
    {"f5", seq({"\x1b[15~"}), {0, 63}},
    {"f6", seq({"\x1b[17~"}), {0, 64}},
    {"f10", seq({"\x1b[21~"}), {0, 68}},
    {"f11", seq({"\x1b[23~"}), {0, 133}},
    {"f12", seq({"\x1b[24~"}), {0, 134}},
    {"f1 linux", seq({"\x1b[[A"}), {0, 59}},
    {"f5 linux", seq({"\x1b[[E"}), {0, 63}},
    // With modifiers: the BIOS's codes for Shift, Ctrl and Alt.
    {"shift-up is up", seq({"\x1b[1;2A"}), {0, 72}},
    {"ctrl-left", seq({"\x1b[1;5D"}), {0, 115}},
    {"ctrl-right", seq({"\x1b[1;5C"}), {0, 116}},
    {"ctrl-home", seq({"\x1b[1;5H"}), {0, 119}},
    {"ctrl-end", seq({"\x1b[1;5F"}), {0, 117}},
    {"ctrl-pgup", seq({"\x1b[5;5~"}), {0, 132}},
    {"ctrl-pgdn", seq({"\x1b[6;5~"}), {0, 118}},
    {"ctrl-del", seq({"\x1b[3;5~"}), {0, 147}},
    {"ctrl-shift-left", seq({"\x1b[1;6D"}), {0, 115}},
    {"alt-up", seq({"\x1b[1;3A"}), {0, 152}},
    {"ctrl-alt-up is alt", seq({"\x1b[1;7A"}), {0, 152}},
    {"shift-f1", seq({"\x1b[1;2P"}), {0, 84}},
    {"shift-f5", seq({"\x1b[15;2~"}), {0, 88}},
    {"ctrl-f1", seq({"\x1b[1;5P"}), {0, 94}},
    {"alt-f10", seq({"\x1b[21;3~"}), {0, 113}},
    {"shift-f12", seq({"\x1b[24;2~"}), {0, 136}},
    {"ctrl-f12", seq({"\x1b[24;5~"}), {0, 138}},
    {"alt-f11", seq({"\x1b[23;3~"}), {0, 139}},
    {"old xterm ctrl-f1", seq({"\x1bO5P"}), {0, 94}},
    {"rxvt ctrl-pgup", seq({"\x1b[5^"}), {0, 132}},
    {"rxvt shift-up", seq({"\x1b[a"}), {0, 72}},
    {"rxvt ctrl-left", seq({"\x1bOd"}), {0, 115}},
    {"shift-tab", seq({"\x1b[Z"}), {0, 15}},
    // Alt with a character key, as xterm sends it (Esc first).
    {"alt-x", seq({"\x1bx"}), {0, 45}},
    {"alt-Q", seq({"\x1bQ"}), {0, 16}},
    {"alt-1",
     seq({"\x1b"
          "1"}),
     {0, 120}},
    {"alt-0",
     seq({"\x1b"
          "0"}),
     {0, 129}},
    {"alt-enter", seq({"\x1b\r"}), {0, 28}},
    // The numeric keypad in application mode gives its characters.
    {"keypad 0", seq({"\x1bOp"}), {'0'}},
    {"keypad 9", seq({"\x1bOy"}), {'9'}},
    {"keypad enter", seq({"\x1bOM"}), {13}},
    {"keypad plus", seq({"\x1bOk"}), {'+'}},
    // Sequences that are no PC key are dropped whole, letters and all.
    {"unknown tilde", seq({"\x1b[99~yes"}), {'y', 'e', 's'}},
    {"unknown final", seq({"\x1b[1;5Xn"}), {'n'}},
    {"device reply", seq({"\x1b[?1;2cy"}), {'y'}},
    {"late cursor report", seq({"\x1b[12;40Ry"}), {'y'}},
    {"paste marker", seq({"\x1b[200~ab\x1b[201~"}), {'a', 'b'}},
    {"mouse report", seq({"\x1b[M !!n"}), {'n'}},
    {"alt with no pc key", seq({"\x1b:n"}), {'n'}},
    {"cut short", seq({"\x1b[1;", "|", "y"}), {'y'}},
    {"overlong", seq({"\x1b[" + std::string(100, '1') + "~a"}), {'a'}},
    {"esc inside a sequence", seq({"\x1b[1\x1b[A"}), {0, 72}},
    // UTF-8 from the terminal becomes the PC character.
    {"e acute", seq({"\xc3\xa9"}), {130}},
    {"u umlaut", seq({"\xc3\xbc"}), {129}},
    {"light shade", seq({"\xe2\x96\x91"}), {176}},
    {"not in the PC set", seq({"\xe2\x82\xacz"}), {'z'}},
    {"stray continuation", seq({"\x80z"}), {'z'}},
};

INSTANTIATE_TEST_SUITE_P(table, key_decoding, testing::ValuesIn(key_cases));

TEST(key_decoding, esc_at_the_end_of_input_is_esc) {
  EXPECT_EQ(decode_all(seq({"\x1b"}), true), std::vector<int>{27});
  EXPECT_EQ(decode_all(seq({"\x1b["}), true), std::vector<int>{});
}

TEST(key_decoding, without_utf8_bytes_are_codes) {
  std::vector<int> in = {0xC3, 0xA9};
  std::size_t pos = 0;
  dos_layer::byte_reader next = [&](int) {
    return pos < in.size() ? in[pos++] : byte_none;
  };
  std::vector<int> codes;
  int left = -1;
  dos_layer::decode_key(next(0), next, false, codes, left);
  dos_layer::decode_key(next(0), next, false, codes, left);
  EXPECT_EQ(codes, (std::vector<int>{0xC3, 0xA9}));
}

// Code point of the first UTF-8 character of s.
std::uint32_t code_point(const std::string& s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (b(0) < 0x80) return b(0);
  if (b(0) < 0xE0) return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
  return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
}

TEST(code_page_437, known_glyphs_sit_at_their_codes) {
  const std::pair<int, std::uint32_t> known[] = {
      {0x01, 0x263A}, {0x1F, 0x25BC}, {0x41, 'A'},    {0x7F, 0x2302},
      {0x80, 0x00C7}, {0x9F, 0x0192}, {0xA0, 0x00E1}, {0xB0, 0x2591},
      {0xC4, 0x2500}, {0xCD, 0x2550}, {0xDB, 0x2588}, {0xDF, 0x2580},
      {0xE0, 0x03B1}, {0xE1, 0x00DF}, {0xF8, 0x00B0}, {0xFE, 0x25A0},
      {0xFF, 0x00A0},
  };
  for (auto [c, cp] : known)
    EXPECT_EQ(
        code_point(dos_layer::screen_glyph(static_cast<unsigned char>(c))), cp)
        << "character " << c;
}

TEST(code_page_437, every_upper_character_comes_back_from_its_glyph) {
  for (int c = 0x80; c < 0x100; ++c) {
    std::uint32_t cp =
        code_point(dos_layer::screen_glyph(static_cast<unsigned char>(c)));
    EXPECT_EQ(dos_layer::screen_char_of_unicode(cp), c) << "character " << c;
  }
  EXPECT_EQ(dos_layer::screen_char_of_unicode(0x20AC), -1);  // the euro sign
}

// The screen and the keyboard follow the DOS code page above 127; the PC's
// glyphs for the control codes stay.
TEST(code_page_437, screen_follows_the_chosen_code_page) {
  std::string error;
  ASSERT_TRUE(dos_layer::load_dos_code_page("850", error)) << error;
  EXPECT_EQ(code_point(dos_layer::screen_glyph(0xD5)), 0x0131u);  // dotless i
  EXPECT_EQ(code_point(dos_layer::screen_glyph(0x9B)), 0x00F8u);  // o slash
  EXPECT_EQ(dos_layer::screen_char_of_unicode(0x00F8), 0x9B);
  EXPECT_EQ(code_point(dos_layer::screen_glyph(0x01)), 0x263Au);
  ASSERT_TRUE(dos_layer::load_dos_code_page("437", error)) << error;
  EXPECT_EQ(code_point(dos_layer::screen_glyph(0x9B)), 0x00A2u);  // cent
}

}  // namespace
