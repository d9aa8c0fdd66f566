// A program's notice line on standard error (handle 2), apart from its
// output: only the programs that write one link it.
#include <unistd.h>

#include <string>

#include "code_page.h"
#include "console.h"
#include "dos_services.h"
#include "posix_io.h"
#include "program_name.h"

void write_error_line(const std::string& text) {
  using namespace dos_layer;
  static const bool terminal = ::isatty(2) == 1;
  // The console's text shows first when both go to the same terminal (the
  // lines of standard output go out as they are written there).
  if (terminal) console_flush();
  std::string line = program_name();
  line += ": ";
  line += terminal ? dos_code_page().dos_to_terminal(text) : text;
  line += '\n';
  write_all(2, line.data(), line.size());
}
