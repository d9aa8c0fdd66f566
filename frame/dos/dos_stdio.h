// Inside the DOS layer: raw standard input and output (handles 0 and 1),
// and whether they are the console.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace dos_layer {

// Writes all of it to standard output: 0, 160 on EIO, else 101; `written`
// gets how much went out.
int write_standard_output(const void* data, std::size_t size,
                          std::size_t* written = nullptr);
// The same through the console when standard output is the console.
int echo_standard_output(const void* data, std::size_t size,
                         std::size_t* written = nullptr);
// Reads standard input as read(2) does, acting on signal notes while it
// waits (a break there is taken at once).
ssize_t read_standard_input(void* buffer, std::size_t size);
// One byte of standard input, -1 at its end.
int read_stdin_byte();

// Set by dos_console_program.
void set_console_program(bool yes);
bool stdout_is_terminal();
// In a console program, standard output is the console device when it is
// the terminal, as on a PC where both are the screen.
bool stdout_is_console();
// Keys of a console program come from the console when standard input is
// the terminal, and also when there is no terminal at all (the console then
// reads standard input itself).
bool stdin_is_console();

}  // namespace dos_layer
