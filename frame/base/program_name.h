// The name a line on standard error starts with, as Linux tools do: the last
// part of the name the program was started by.
#pragma once

namespace dos_layer {

// Takes the name from argv[0]; without one the name stays "dos".
void take_program_name(int argc, char** argv);
const char* program_name();

}  // namespace dos_layer
