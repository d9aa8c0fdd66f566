// Choosing the puzzle line of a game.
//
// An offset is drawn over the loaded bytes and moved back to the start of
// its line, so a line is chosen with a chance in proportion to its length
// (its characters, its CR and the LF before it).  The text ends at a ^Z
// that starts a line, or at the last loaded byte when it has none; offsets
// that lead to that end, or lie beyond it, are drawn again.  A line ends at
// its CR, at a bare LF, or at the end of the text.  A text that holds no
// line at all (an empty file, a file of only ^Z) gives an empty phrase.
#include "puzzle_line.h"

#include "dos_services.h"

namespace {

constexpr std::uint8_t cr = 13;
constexpr std::uint8_t lf = 10;
constexpr std::uint8_t end_of_text = 26;

// Length of the text: up to the first ^Z at the start of a line.
std::uint32_t text_length(const puzzle_text& text) {
  for (std::uint32_t at = 0; at < text.loaded; ++at) {
    bool line_start = at == 0 || text.bytes[at - 1] == lf;
    if (line_start && text.bytes[at] == end_of_text) return at;
  }
  return text.loaded;
}

}  // namespace

std::string choose_puzzle_line(const puzzle_text& text) {
  std::uint32_t length = text_length(text);
  // Offset 0 always starts a line; when even that leads to the end there
  // is no line to draw.
  if (length == 0 || (length == 1 && text.bytes[0] == lf)) return "";

  std::uint32_t offset;
  for (;;) {
    offset = static_cast<std::uint32_t>(random_below(text.loaded));
    if (offset >= length) continue;
    while (offset > 0 && text.bytes[offset] != lf) --offset;
    if (text.bytes[offset] == lf) ++offset;
    if (offset < length) break;
  }

  std::string phrase;
  for (std::uint32_t at = offset; at < length && phrase.size() < phrase_width;
       ++at) {
    std::uint8_t c = text.bytes[at];
    if (c == cr || c == lf) break;
    phrase += static_cast<char>(c);
  }
  return phrase;
}
