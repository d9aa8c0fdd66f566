// The end of a program and the pending error code (see run_error.h).
#include "run_error.h"

#include <unistd.h>

#include <cstdio>
#include <vector>

#include "dos_file_state.h"
#include "dos_pending.h"
#include "dos_stdio.h"
#include "dos_text_state.h"

int dos_error = 0;

namespace dos_layer {

namespace {

struct run_state {
  int pending = 0;
  bool ending = false;
  std::vector<void (*)()> exit_routines;
};

run_state& state() {
  static run_state s;
  return s;
}

void close_everything() {
  flush_standard_output();
  std::vector<file_state*> still_open(open_files().begin(), open_files().end());
  for (file_state* file : still_open) close_state(*file);
  std::vector<void (*)()> routines;
  routines.swap(state().exit_routines);
  for (auto it = routines.rbegin(); it != routines.rend(); ++it) (*it)();
}

void write_report(int code) {
  std::string text = run_error_text(code);
  write_standard_output(text.data(), text.size());
}

}  // namespace

int& pending_code() { return state().pending; }

}  // namespace dos_layer

using namespace dos_layer;

std::string run_error_text(int code) {
  char text[48];
  std::snprintf(text, sizeof text, "Runtime error %03d at 0000:0000.\r\n",
                code % 1000);
  return text;
}

void at_program_exit(void (*routine)()) {
  state().exit_routines.push_back(routine);
}

bool program_ending() { return state().ending; }

void exit_program(int code) {
  state().ending = true;
  // Text still held for standard output is written now; when that fails,
  // a normal end becomes the run-time error report, as any failed write.
  int flushed = flush_standard_output();
  if (flushed != 0 && code == 0) {
    write_report(flushed);
    code = flushed;
  }
  close_everything();
  std::fflush(stdout);
  ::_exit(code & 0xFF);
}

void run_error(int code) {
  state().ending = true;
  flush_standard_output();
  write_report(code);
  exit_program(code);
}

int io_result() {
  int code = pending_code();
  pending_code() = 0;
  return code;
}

void io_check() {
  if (pending_code() != 0) run_error(io_result());
}

bool io_pending() { return pending_code() != 0; }

void set_io_error(int code) { pending_code() = code; }
