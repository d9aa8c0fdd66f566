// Inside the DOS layer: the one way a break ends a program.
#pragma once

namespace dos_layer {

// Writes "^C" and a line end where the program's text goes (at the cursor
// of the screen model in a console program, else on standard output, where
// a terminal that echoed the interrupt key has shown "^C" already and gets
// only the line end), then ends the program through the normal exit path
// with exit code 255.  The console's break key, a SIGINT in a
// standard-output program and the DOS console calls' Ctrl-C all end here.
[[noreturn]] void end_by_break();

}  // namespace dos_layer
