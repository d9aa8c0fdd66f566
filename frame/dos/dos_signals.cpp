// Signals acted on between DOS operations (see dos_signals.h).
#include "dos_signals.h"

#include "dos_break.h"
#include "dos_types.h"
#include "end_signals.h"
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
  end_by_break();
}

}  // namespace dos_layer
