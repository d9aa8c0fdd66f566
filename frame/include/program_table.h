// The program table: the fourteen programs of the suite, and the one that
// is running.
#pragma once

#include <string>

struct program_info {
  const char* name;        // "VARNOK"
  const char* file;        // "VRK10"
  const char* title_tail;  // follows "ENJOY this FREEWARE version of "
  int count;               // parameter count that selects the work; -1: none
  bool console;            // console channel, else standard output
  bool clear_before_banner;
  // The usage lines the program shows after its banner, one '\n' after
  // each; for a program without a usage screen, what it is and does.
  const char* usage;
  // The banner's line on passing the program on, for a program with a line
  // of its own; nullptr: the usual one (only whole and unchanged).
  const char* pass_on = nullptr;
};

const program_info* find_program(const std::string& program_file);
// The running program (set by frame_start); the first of the table before.
const program_info& this_program();
// Makes the program of that file the running one; false when there is none.
bool set_running_program(const std::string& program_file);
