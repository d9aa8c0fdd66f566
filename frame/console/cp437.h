// The PC character set (code page 437) for the screen and the keyboard.
#pragma once

#include <cstdint>

namespace dos_layer {

// The screen's glyph for a code page 437 character, as UTF-8.
const char* cp437_glyph(unsigned char c);
// The code page 437 character of a Unicode code point 128 and up, or -1.
int cp437_from_unicode(std::uint32_t code_point);

}  // namespace dos_layer
