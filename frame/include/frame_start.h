// The start of every program and its text channel.
#pragma once

#include <string>

#include "program_table.h"

// Starts the frame for the program whose file name is given ("VRK10"):
// the DOS layer, the command tail, break handling and the channel.
void frame_start(const char* program_file, int argc, char** argv);

// Text on the program's channel (console or standard output), CR LF ends.
void say(const std::string& text);
void say_line(const std::string& text = "");
