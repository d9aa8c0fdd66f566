// Inside the DOS layer: the steps of a program's end that belong to other
// modules (standard output's text, the open files).  The start of the DOS
// layer gives them, so that the end calls up to nobody by name.
#pragma once

namespace dos_layer {

struct end_steps {
  // Writes what standard output holds: 0 or the DOS error code.
  int (*flush_output)() = nullptr;
  // Before the run-time error report: the console's screen is left, so
  // that a report on the same terminal comes below it (console_leave).
  void (*before_report)() = nullptr;
  // Closes every file that is still open, as DOS does.
  void (*close_files)() = nullptr;
  // The last words on standard error, after the exit routines (the
  // terminal is restored by then).
  void (*last_notes)() = nullptr;
};

void set_end_steps(const end_steps& steps);

// The flush step on its own, for text that must follow what the program
// wrote (a break's "^C"): 0 or the DOS error code.
int flush_program_output();

}  // namespace dos_layer
