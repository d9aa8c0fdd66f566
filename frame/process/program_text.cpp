// The program's text channel, the console or standard output (say and
// say_line of frame_start.h).
#include "console.h"
#include "dos_services.h"
#include "frame_start.h"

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
