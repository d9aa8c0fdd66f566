// The program table, the banner block and the program's text channel.
#pragma once

#include <string>

struct program_info {
  const char* name;        // "VARNOK"
  const char* file;        // "VRK10"
  const char* title_tail;  // follows "ENJOY this FREEWARE version of "
  int count;               // parameter count that selects the work; -1: none
  bool console;            // console channel, else standard output
  bool clear_before_banner;
};

// Starts the frame for the program whose file name is given ("VRK10"):
// the DOS layer, the command tail, break handling and the channel.
void frame_start(const char* program_file, int argc, char** argv);
const program_info& this_program();
const program_info* find_program(const std::string& program_file);

// Text on the program's channel (console or standard output), CR LF ends.
void say(const std::string& text);
void say_line(const std::string& text = "");

// The banner block on the program's channel; clears the screen first where
// the program table says so.
void write_banner_block();
// The three pieces of the banner block, for programs that lay them out
// with text of their own in between: the title line and the notice lines
// with the empty line after them; the thank-you line and the two offer
// lines with the empty line after them; the disclaimer heading and its five
// lines, with or without the empty line after them.
void write_banner_head();
void write_banner_offer();
void write_banner_disclaimer(bool empty_line_after);
// The title line ("ENJOY this FREEWARE version of " and the title tail).
std::string title_line();
