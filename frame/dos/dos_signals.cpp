// Signals acted on between DOS operations (see dos_signals.h).
#include "dos_signals.h"

#include "dos_stdio.h"
#include "dos_types.h"
#include "end_signals.h"
#include "program_end.h"
#include "run_error.h"

namespace dos_layer {

namespace {

struct signals_state {
  bool output_mid_line = false;
};

signals_state signals;

}  // namespace

void note_standard_output_mid_line(bool mid_line) {
  signals.output_mid_line = mid_line;
}

void act_on_signals(bool waiting) {
  if (program_ending()) return;
  if (const int sig = end_signal_pending()) {
    exit_program(end_signal_exit_code(sig));
  }
  if (!break_noted()) return;  // noted only in standard-output programs
  if (!waiting && signals.output_mid_line) return;
  // The terminal's own echo has shown "^C" already: only the line end.
  const char* text = break_echoed_by_terminal() ? break_echo + 2 : break_echo;
  flush_program_output();
  std::size_t size = 0;
  while (text[size] != 0) ++size;
  write_standard_output(text, size);
  exit_program(break_exit_code);
}

}  // namespace dos_layer
