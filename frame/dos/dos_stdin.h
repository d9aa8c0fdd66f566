// Inside the DOS layer: raw standard input (handle 0), read while signals
// are looked at.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace dos_layer {

// Reads standard input as read(2) does, acting on signal notes while it
// waits (a break there is taken at once).
ssize_t read_standard_input(void* buffer, std::size_t size);
// One byte of standard input, -1 at its end.
int read_stdin_byte();

}  // namespace dos_layer
