// The characters of the PC screen and keyboard: the PC's glyphs for the
// codes below 128 (control codes shown as the PC shows them) and the DOS code
// page above (437 unless DOSCODEPAGE chooses another).
#pragma once

#include <cstdint>

namespace dos_layer {

// The screen's glyph for a character, as UTF-8.
const char* screen_glyph(unsigned char c);
// The character of a Unicode code point 128 and up, or -1.
int screen_char_of_unicode(std::uint32_t code_point);

}  // namespace dos_layer
