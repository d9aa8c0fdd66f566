// The name a line on standard error starts with (see program_name.h).
#include "program_name.h"

#include <cstring>

namespace dos_layer {

namespace {

// The name points into argv[0], which lasts as long as the process: the
// lines written while static objects are destroyed still have it.
struct program_name_state {
  const char* name = "dos";
};

program_name_state program;

}  // namespace

void take_program_name(int argc, char** argv) {
  if (argc < 1 || !argv[0]) return;
  const char* slash = std::strrchr(argv[0], '/');
  const char* last = slash ? slash + 1 : argv[0];
  if (*last) program.name = last;
}

const char* program_name() { return program.name; }

}  // namespace dos_layer
