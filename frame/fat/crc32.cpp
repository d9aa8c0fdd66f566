// The CRC-32 of GPT headers and entry arrays (see crc32.h).
#include "crc32.h"

#include <array>

namespace dos_layer {

namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    // The polynomial is bit-reversed to match the right shift. For n = 0x80, seven plain shifts
    // leave 1 and the eighth step gives EDB88320.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[n] = c;
  }
  return t;
}

constexpr std::array<std::uint32_t, 256> table = make_table();

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data,
                           std::size_t size) {
  // One lookup does the eight bit steps for a byte. The result is not inverted, so it can be
  // passed in again for the next piece; size 0 returns crc unchanged.
  for (std::size_t i = 0; i < size; ++i)
    crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
  return crc32_finish(crc32_update(crc32_start, data, size));
}

}  // namespace dos_layer
