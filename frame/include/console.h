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
// "^C" and a line end at the cursor of the screen model, as the break key
// shows it, and the break taken: for the break exit of the layer above.
void console_echo_break();
void speaker_on(int hertz);
void speaker_off();

// What the console asks of the layer above it, which sets them at start-up
// before the console starts: ending the program (with an exit code; it does
// not return), ending it after a break (the layer's one break exit, which
// writes "^C" and ends with 255; it does not return), whether output is
// held back (a pending
// error code), registering the console's restore routine for the end of
// the program, and what must be done before the program waits for a key
// (the disks brought up to date, so that the user may take one out).
// Without them the console ends the process itself and never holds output
// back.
struct console_hooks {
  void (*end_program)(int code) = nullptr;
  void (*end_by_break)() = nullptr;
  bool (*output_held)() = nullptr;
  void (*at_end)(void (*routine)()) = nullptr;
  void (*before_wait)() = nullptr;
  // Before every poll for a key (key_pressed): what must not wait for the
  // key either.
  void (*before_poll)() = nullptr;
};
void set_console_hooks(const console_hooks& hooks);

// Called by the frame at the start of a console program: takes the
// terminal, installs break handling.
void console_start();

// True when the console is a terminal; false when it falls back to
// standard output and standard input.
bool console_has_terminal();

// Brings the terminal up to date with everything written to the console
// (it follows within a few tens of milliseconds by itself); for writes that
// go to the same terminal by another way.
void console_flush();

// The end of the screen: the last text painted and the terminal's cursor on
// a line of its own below the last used row, for whatever the terminal
// shows next (a run-time error report, the shell's prompt).  Once only;
// console_restore does it too.
void console_leave();
// Puts the terminal back as it was, the cursor below the screen
// (console_leave); safe to call more than once.
void console_restore();
