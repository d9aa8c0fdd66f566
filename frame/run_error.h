// The run-time error report: "Runtime error NNN at 0000:0000." on standard
// output, then the error number as exit code.
#pragma once

#include <string>

[[noreturn]] void run_error(int code);
std::string run_error_text(int code);
