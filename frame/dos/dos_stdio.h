// Inside the DOS layer: raw standard output (handle 1), and whether
// standard input and output are the console.
#pragma once

#include <cstddef>

namespace dos_layer {

// Writes all of it to standard output: 0, 160 on EIO, else 101; `written`
// gets how much went out.
int write_standard_output(const void* data, std::size_t size,
                          std::size_t* written = nullptr);
// The same through the console when standard output is the console.
int echo_standard_output(const void* data, std::size_t size,
                         std::size_t* written = nullptr);

// Set by dos_console_program: the program's text goes to the console.
void set_console_program(bool yes);
bool is_console_program();
bool stdout_is_terminal();
// In a console program, standard output is the console device when it is
// the terminal, as on a PC where both are the screen.
bool stdout_is_console();
// Keys of a console program come from the console when standard input is
// the terminal, and also when there is no terminal at all (the console then
// reads standard input itself).
bool stdin_is_console();

}  // namespace dos_layer
