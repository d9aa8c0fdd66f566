// A program's notice line on standard error (handle 2), apart from its
// output: only the programs that write one link it.
#include <unistd.h>

#include <string>

#include "code_page.h"
#include "console.h"
#include "dos_services.h"
#include "posix_io.h"
#include "program_name.h"

namespace {

struct error_output_state {
  int terminal = -1;  // whether handle 2 is a terminal: -1 until first asked
};

error_output_state error_output;

}  // namespace

void write_error_line(const std::string& text) {
  using namespace dos_layer;
  if (error_output.terminal < 0) error_output.terminal = ::isatty(2) == 1;
  const bool terminal = error_output.terminal == 1;
  // The console's text shows first when both go to the same terminal (the
  // lines of standard output go out as they are written there).
  if (terminal) console_flush();
  std::string line = program_name();
  line += ": ";
  line += terminal ? dos_code_page().dos_to_terminal(text) : text;
  line += '\n';
  write_all(2, line.data(), line.size());
}
