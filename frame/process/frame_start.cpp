// The start of every program and break handling of standard-output
// programs (see frame_start.h).
#include "frame_start.h"

#include <unistd.h>

#include <cstdio>

#include "console.h"
#include "dos_services.h"
#include "end_signals.h"
#include "linux_flags.h"
#include "program_name.h"

void frame_start(const char* program_file, int argc, char** argv) {
  dos_layer::take_program_name(argc, argv);
  if (!set_running_program(program_file)) {
    std::fprintf(stderr, "%s: unknown program %s\n", dos_layer::program_name(),
                 program_file);
    ::_exit(70);
  }
  answer_linux_flag(argc, argv);
  dos_init(argc, argv);
  dos_console_program(this_program().console);
  if (this_program().console) {
    console_start();
  } else {
    // A SIGINT is a break, taken at the next DOS call (dos_signals.h).
    dos_layer::install_break_note();
  }
}
