// Inside the console: turning what a terminal sends for a key into PC key
// codes.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace dos_layer {

// What a byte reader gives besides a byte 0..255.
constexpr int byte_none = -1;  // nothing arrived in time
constexpr int byte_end = -2;   // the input is exhausted

// Returns the next input byte that arrives within timeout_ms milliseconds.
using byte_reader = std::function<int(int timeout_ms)>;

// How long a lone Esc waits for the rest of a sequence, and how long a
// started sequence waits for each further byte.
constexpr int esc_wait_ms = 50;
constexpr int sequence_wait_ms = 100;

// Decodes the key that starts with the byte `first`, reading further bytes
// of an escape sequence or a UTF-8 character through `next`.  Appends the
// key's PC codes to `codes`: its character code, or 0 and its scan code
// for an extended key; nothing for a sequence that stands for no PC key
// (an unknown sequence is taken whole and gives nothing).  A byte that was
// read but belongs to the next key comes back in `left_over` (else -1).
void decode_key(int first, const byte_reader& next, bool utf8,
                std::vector<int>& codes, int& left_over);

}  // namespace dos_layer
