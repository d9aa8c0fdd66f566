// The break exit (see dos_break.h).
#include "dos_break.h"

#include <cstring>

#include "console.h"
#include "dos_stdio.h"
#include "dos_types.h"
#include "end_signals.h"
#include "program_end.h"
#include "run_error.h"

namespace dos_layer {

// Ends the program after writing the break mark: held output is flushed first, so the mark follows
// the text written before it.
void end_by_break() {
  if (is_console_program()) {
    console_echo_break();
  } else {
    // Stepping over two characters drops "^C" and keeps the line end.
    const char* text = break_echoed_by_terminal() ? break_echo + 2 : break_echo;
    flush_program_output();
    write_standard_output(text, std::strlen(text));
  }
  exit_program(break_exit_code);
}

}  // namespace dos_layer
