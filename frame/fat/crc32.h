// The CRC-32 of GPT headers and entry arrays (and of zip, PNG and
// Ethernet): polynomial 04C11DB7, bits taken least significant first, the
// register started at FFFFFFFF and inverted at the end.  crc32 of
// "123456789" is CBF43926.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dos_layer {

// A CRC computed over several pieces: start from crc32_start, feed each
// piece in order through crc32_update, and crc32_finish gives the value.
constexpr std::uint32_t crc32_start = 0xFFFFFFFFu;
std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* data,
                           std::size_t size);
constexpr std::uint32_t crc32_finish(std::uint32_t crc) { return ~crc; }

// The CRC of one piece.
std::uint32_t crc32(const std::uint8_t* data, std::size_t size);

}  // namespace dos_layer
