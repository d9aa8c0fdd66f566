// The end of a program: the run-time error report ("Runtime error NNN at
// 0000:0000." on standard output, then the error number as exit code) and
// the normal exit.
#pragma once

#include <string>

[[noreturn]] void run_error(int code);
std::string run_error_text(int code);

// Flushes and closes standard text input and output, restores the console,
// ends the program.
[[noreturn]] void exit_program(int code);

// Registers a routine that exit_program (and the run-time error report) run
// before the process ends, such as restoring the terminal.
void at_program_exit(void (*routine)());

// True once the program has begun to end: what runs then (closing files,
// the exit routines) is not interrupted by a signal again.
bool program_ending();
