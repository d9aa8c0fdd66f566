// The name a line on standard error starts with (see program_name.h).
#include "program_name.h"

#include <string>

namespace dos_layer {

namespace {
std::string& name() {
  static std::string value = "dos";
  return value;
}
}  // namespace

void take_program_name(int argc, char** argv) {
  if (argc < 1 || !argv[0] || !*argv[0]) return;
  std::string text = argv[0];
  std::size_t slash = text.rfind('/');
  if (slash != std::string::npos) text.erase(0, slash + 1);
  if (!text.empty()) name() = text;
}

const char* program_name() { return name().c_str(); }

}  // namespace dos_layer
