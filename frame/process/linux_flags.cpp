// --help and --version (see linux_flags.h).
#include "linux_flags.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "banner.h"
#include "program_table.h"

void answer_linux_flag(int argc, char** argv) {
  // The program name counts, so one argument makes argc 2.
  if (argc != 2) return;
  const bool help = std::strcmp(argv[1], "--help") == 0;
  const bool version = std::strcmp(argv[1], "--version") == 0;
  if (!help && !version) return;
  std::string text = title_line() + "\n";
  if (help) text += std::string("\n") + this_program().usage;
  // The flush belongs to the test: _exit does not flush stdio buffers, and a write error may show
  // only here.
  const bool written =
      std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
      std::fflush(stdout) == 0;
  ::_exit(written ? 0 : 1);
}
