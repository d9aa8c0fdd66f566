// The screen's character set: the PC's glyphs below 128, the DOS code page
// above (see screen_glyphs.h).
#include "screen_glyphs.h"

#include "code_page.h"

namespace dos_layer {
namespace {

// Below 128: the PC's glyphs for the control codes, ASCII, and the house.
const char* const glyphs[] = {
    " ", "☺", "☻",  "♥", "♦",  "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫",
    "☼", "►", "◄",  "↕", "‼",  "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔",
    "▲", "▼", " ",  "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",",
    "-", ".", "/",  "0", "1",  "2", "3", "4", "5", "6", "7", "8", "9", ":", ";",
    "<", "=", ">",  "?", "@",  "A", "B", "C", "D", "E", "F", "G", "H", "I", "J",
    "K", "L", "M",  "N", "O",  "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y",
    "Z", "[", "\\", "]", "^",  "_", "`", "a", "b", "c", "d", "e", "f", "g", "h",
    "i", "j", "k",  "l", "m",  "n", "o", "p", "q", "r", "s", "t", "u", "v", "w",
    "x", "y", "z",  "{", "|",  "}", "~", "⌂",
};
static_assert(sizeof(glyphs) / sizeof(glyphs[0]) == 128);

}  // namespace

const char* screen_glyph(unsigned char c) {
  if (c < 128) return glyphs[c];
  const std::string& glyph = dos_code_page().utf8_of(c);
  return glyph.empty() ? "?" : glyph.c_str();
}

int screen_char_of_unicode(std::uint32_t code_point) {
  if (code_point < 0x80) return -1;
  return dos_code_page().from_unicode(static_cast<char32_t>(code_point));
}

}  // namespace dos_layer
