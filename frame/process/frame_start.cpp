// The start of every program, break handling of standard-output programs,
// and the program's text channel (see frame_start.h).
#include "frame_start.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "console.h"
#include "dos_services.h"
#include "program_name.h"

namespace {

// A standard-output program takes a SIGINT at once: "^C", a line end and
// exit code 255, from inside the handler (only async-signal-safe calls).
extern "C" void break_standard_output(int, siginfo_t* info, void*) {
  // Ctrl-C typed at a terminal that echoes it has shown "^C" there
  // already; standard output on that terminal only needs the line end.
  struct termios mode;
  const bool echoed = info && info->si_code == SI_KERNEL &&
                      ::tcgetattr(1, &mode) == 0 && (mode.c_lflag & ECHO) &&
                      (mode.c_lflag & ECHOCTL);
  const char* from = echoed ? break_echo + 2 : break_echo;
  const std::size_t size = sizeof break_echo - 1 - (from - break_echo);
  ssize_t ignored = ::write(1, from, size);
  (void)ignored;
  ::_exit(break_exit_code);
}

}  // namespace

void frame_start(const char* program_file, int argc, char** argv) {
  dos_layer::take_program_name(argc, argv);
  if (!set_running_program(program_file)) {
    std::fprintf(stderr, "%s: unknown program %s\n",
                 dos_layer::program_name(), program_file);
    ::_exit(70);
  }
  dos_init(argc, argv);
  dos_console_program(this_program().console);
  if (this_program().console) {
    console_start();
  } else {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = break_standard_output;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
  }
}

void say(const std::string& text) {
  if (this_program().console) {
    console_write(text);
    return;
  }
  if (io_pending()) return;
  write_text(standard_output(), text);
  if (io_pending()) run_error(io_result());
}

void say_line(const std::string& text) { say(text + "\r\n"); }
