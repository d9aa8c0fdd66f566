// The banner block: the start screens of every program, on its channel.
#pragma once

#include <string>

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
// The program's usage lines (the program table's), on its channel.
void write_usage();
