// Start-up of the DOS layer and the command line (DOS's command tail).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "code_page.h"
#include "console.h"
#include "dos_break.h"
#include "dos_drives.h"
#include "dos_file_state.h"
#include "dos_pending.h"
#include "dos_services.h"
#include "dos_stdio.h"
#include "dos_text_state.h"
#include "end_signals.h"
#include "host_drive.h"
#include "program_end.h"
#include "program_name.h"

using namespace dos_layer;

namespace {

struct command_line_state {
  std::string tail;
  std::vector<std::string> params;
};

command_line_state command_line;

bool is_separator(unsigned char c) { return c <= 32; }

// DOS splits the tail again at every run of characters 0 to 32.
void split_tail(command_line_state& c) {
  const std::string& tail = c.tail;
  c.params.clear();
  std::size_t i = 0;
  while (i < tail.size()) {
    while (i < tail.size() &&
           is_separator(static_cast<unsigned char>(tail[i]))) {
      ++i;
    }
    std::size_t start = i;
    while (i < tail.size() &&
           !is_separator(static_cast<unsigned char>(tail[i]))) {
      ++i;
    }
    if (i > start) c.params.push_back(tail.substr(start, i - start));
  }
}

void end_program(int code) { exit_program(code); }

// DOSCODEPAGE, before anything takes a name; one that cannot be used is
// refused as a malformed drive table is.
void start_code_page() {
  std::string error;
  if (load_dos_code_page(std::getenv("DOSCODEPAGE"), error)) return;
  std::fprintf(stderr, "%s: %s\n", program_name(), error.c_str());
  std::fflush(stderr);
  ::_exit(2);
}

// Before a wait for a key and at the end: what host files hold goes to the
// disk, the FAT disks this program changed are brought up to date and left to
// other processes (see settle_fat_drives); a device that failed to take the
// data is 160 at the wait that met it.
void settle_before_wait() {
  flush_held_writes();
  if (int e = settle_drives()) {
    if (!io_pending()) set_io_error(e);
  }
}

// Before each look for a key: held host writes go out, and no helper reads
// a walk ahead while the program waits (a loop of looks is a wait).
void before_key_look() {
  flush_held_writes();
  pause_host_read_ahead();
}

}  // namespace

void dos_console_program(bool yes) { set_console_program(yes); }

void dos_init(int argc, char** argv) {
  // The console below ends the program and holds its output through us.
  console_hooks hooks;
  hooks.end_program = end_program;
  hooks.end_by_break = end_by_break;
  hooks.output_held = io_pending;
  hooks.at_end = at_program_exit;
  hooks.before_wait = settle_before_wait;
  hooks.before_poll = before_key_look;
  set_console_hooks(hooks);
  at_program_exit(settle_before_wait);
  start_code_page();
  install_end_signals();
  start_drives();
  command_line_state& c = command_line;
  c.tail.clear();
  // The shell's arguments are UTF-8: the tail holds their code page bytes.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) c.tail += ' ';
    c.tail += dos_code_page().argument_to_dos(argv[i]);
  }
  if (c.tail.size() > 127) c.tail.resize(127);
  split_tail(c);
  init_standard_files();
  end_steps steps;
  steps.flush_output = flush_standard_output;
  steps.close_files = close_open_files;
  steps.before_report = console_leave;
  steps.last_notes = name_missing_drives;
  set_end_steps(steps);
  set_pending(0);
  dos_error = 0;
}

int param_count() { return static_cast<int>(command_line.params.size()); }

std::string param_str(int n) {
  if (n < 1 || n > param_count()) return {};
  return command_line.params[static_cast<std::size_t>(n - 1)];
}
