// Raw standard output (see dos_stdio.h).
#include "dos_stdio.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "code_page.h"
#include "console.h"
#include "dos_types.h"
#include "posix_io.h"

namespace dos_layer {

namespace {

struct stdio_state {
  bool console_program = false;
  // Whether handles 1 and 0 are terminals: -1 until first asked.
  int stdout_terminal = -1;
  int stdin_terminal = -1;
};

stdio_state stdio;

bool is_terminal(int fd, int& answer) {
  if (answer < 0) answer = ::isatty(fd) == 1;
  return answer == 1;
}

// DOS bytes shown on a terminal: the code page's characters in UTF-8.
// `written` counts the DOS bytes whose characters went out whole.
int write_to_terminal(const void* data, std::size_t size,
                      std::size_t* written) {
  const std::string_view dos(static_cast<const char*>(data), size);
  const std::string shown = dos_code_page().dos_to_terminal(dos);
  std::size_t out = 0;
  const int e = write_all(1, shown.data(), shown.size(), &out);
  if (written) {
    if (e == 0) {
      *written = size;
    } else {
      const code_page& cp = dos_code_page();
      std::size_t n = 0, at = 0;
      for (; n < size; ++n) {
        const std::string& u = cp.utf8_of(static_cast<std::uint8_t>(dos[n]));
        at += u.empty() ? 1 : u.size();
        if (at > out) break;
      }
      *written = n;
    }
  }
  return e;
}

}  // namespace

int write_standard_output(const void* data, std::size_t size,
                          std::size_t* written) {
  const bool terminal = stdout_is_terminal();
  // The console's text shows first when both go to the same terminal.
  if (terminal) console_flush();
  const int e = terminal ? write_to_terminal(data, size, written)
                         : write_all(1, data, size, written);
  if (e == 0) return 0;
  return e == EIO ? err_write_fault : err_short_write;
}

int echo_standard_output(const void* data, std::size_t size,
                         std::size_t* written) {
  if (!stdout_is_console()) return write_standard_output(data, size, written);
  console_write(std::string(static_cast<const char*>(data), size));
  if (written) *written = size;
  return 0;
}

void set_console_program(bool yes) { stdio.console_program = yes; }

bool is_console_program() { return stdio.console_program; }

bool stdout_is_terminal() { return is_terminal(1, stdio.stdout_terminal); }

bool stdout_is_console() {
  return stdio.console_program && stdout_is_terminal();
}

bool stdin_is_console() {
  return stdio.console_program &&
         (is_terminal(0, stdio.stdin_terminal) || !console_has_terminal());
}

}  // namespace dos_layer
