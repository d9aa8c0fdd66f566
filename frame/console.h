// The PC console: an 80 x 25 text screen and the keyboard, shown on and
// read from the controlling terminal (never standard output).
#pragma once

#include <cstddef>
#include <string>

// Writes through the screen model at the cursor (BEL, BS, CR, LF, wrap after
// column 80, scroll at row 25).  Acts on a pending break first.
void console_write(const std::string& text);
void console_write_line(const std::string& text = "");
void clear_screen();
void goto_xy(int column, int row);  // 1..80, 1..25
int where_x();
int where_y();

bool key_pressed();  // true while a key code waits; never spins a core
int read_key();      // one code, no echo; extended keys as 0 then scan code
// Edited line input with echo; at most 126 characters, cut to width.
std::string read_line(std::size_t width = 255);

void set_break_check(bool on);  // on by default
void speaker_on(int hertz);
void speaker_off();

// Called by the frame at the start of a console program: takes the
// terminal, installs break handling.
void console_start();

// True when the console is a terminal; false when it falls back to
// standard output and standard input.
bool console_has_terminal();

// Puts the terminal back as it was; safe to call more than once.
void console_restore();
