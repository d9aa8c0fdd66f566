// The end of a program: the run-time error report and the exit (see
// run_error.h).
#include "run_error.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "dos_stdio.h"
#include "program_end.h"

namespace dos_layer {

namespace {

struct end_state {
  bool ending = false;
  end_steps steps;
  std::vector<void (*)()> exit_routines;
};

end_state end;

int flush_output() {
  return end.steps.flush_output ? end.steps.flush_output() : 0;
}

void close_everything() {
  flush_output();
  if (end.steps.close_files) end.steps.close_files();
  std::vector<void (*)()> routines;
  routines.swap(end.exit_routines);
  for (auto it = routines.rbegin(); it != routines.rend(); ++it) (*it)();
  if (end.steps.last_notes) end.steps.last_notes();
}

void write_report(int code) {
  if (end.steps.before_report) end.steps.before_report();
  std::string text = run_error_text(code);
  write_standard_output(text.data(), text.size());
}

}  // namespace

void set_end_steps(const end_steps& steps) { end.steps = steps; }

int flush_program_output() { return flush_output(); }

}  // namespace dos_layer

using namespace dos_layer;

std::string run_error_text(int code) {
  char text[48];
  std::snprintf(text, sizeof text, "Runtime error %03d at 0000:0000.\r\n",
                code % 1000);
  return text;
}

void at_program_exit(void (*routine)()) {
  end.exit_routines.push_back(routine);
}

bool program_ending() { return end.ending; }

void exit_program(int code) {
  end.ending = true;
  // Text still held for standard output is written now; when that fails,
  // a normal end becomes the run-time error report, as any failed write.
  int flushed = flush_output();
  if (flushed != 0 && code == 0) {
    write_report(flushed);
    code = flushed;
  }
  close_everything();
  std::fflush(stdout);
  ::_exit(code & 0xFF);
}

void run_error(int code) {
  end.ending = true;
  flush_output();
  write_report(code);
  exit_program(code);
}
