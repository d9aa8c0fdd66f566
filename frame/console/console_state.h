// Inside the console: its state, one record for the whole program, and the
// routines its parts share (the screen model, the terminal, the keyboard).
#pragma once

#include <signal.h>
#include <termios.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "console.h"

namespace dos_layer::console {

constexpr int columns = 80;
constexpr int rows = 25;
constexpr int unknown = -1;  // a terminal cell showing what was there before
constexpr int max_line = 126;

static_assert(std::atomic<int>::is_always_lock_free,
              "the break counter is changed in a signal handler");

struct console_state {
  bool started = false;
  int tty = -1;  // the controlling terminal; -1: standard output and input
  bool utf8 = true;
  termios saved_mode{};
  termios raw_mode{};
  volatile sig_atomic_t raw_taken = 0;
  volatile sig_atomic_t break_check = 1;
  volatile sig_atomic_t break_flag = 0;
  // Interrupts with the check off, counted by the signal handler while the
  // program takes them: one atomic counter, so that none is lost.
  std::atomic<int> break_keys{0};
  std::atomic<int> resized{0};  // set by the SIGWINCH handler
  volatile sig_atomic_t tone_on = 0;
  int wake_pipe[2] = {-1, -1};
  console_hooks hooks;

  // The screen model.
  unsigned char cell[rows][columns];
  int cursor_x = 1;
  int cursor_y = 1;

  // The terminal and the window that shows the model.
  int term_cols = columns;
  int term_rows = rows;
  int view_cols = columns;
  int view_rows = rows;
  int view_top = 1;          // terminal row that shows model row view_first + 1
  int view_first = 0;        // model rows above the window (short terminals)
  int shown[rows][columns];  // what the terminal shows for each model cell
  bool dirty[rows][columns];  // written since the terminal was last updated
  int pending_scrolls = 0;
  bool left = false;  // the terminal's cursor is below the screen for good
  int pending_beeps = 0;
  std::string out;

  // Keyboard.
  std::deque<int> codes;  // decoded key codes
  std::deque<int> bytes;  // read but not yet decoded
  bool input_ended = false;
  bool skip_line_feed = false;  // standard input: LF after a CR-ended line
  // The terminal was asked for its cursor and had not answered in time: its
  // answer, when it comes, is no key.
  bool report_pending = false;
  std::string previous_line;
};

extern console_state con;

// The screen model and its window on the terminal (console_screen.cpp).
void measure();
void set_shown(int value);
void set_dirty(bool value);
void clear_terminal();
void update_terminal();
void put(unsigned char c);  // one character at the cursor, as the PC does

// Text shown on the console (console_output.cpp).
void show_text(const std::string& text);
void erase_echoed(std::size_t count);  // characters echoed by read_line

// The painter (console_painter.cpp).  Every console call holds the lock
// while it uses the model; after a change it asks for a paint soon, before
// a wait for the user it paints what is behind.
std::recursive_mutex& console_lock();
using console_guard = std::lock_guard<std::recursive_mutex>;
void paint_soon();
void paint_now();
void paint_if_behind();
// The end paint: what is behind, and from now on every change at once.
void paint_at_once_from_now();

// The terminal (console_terminal.cpp).
void ensure_started();
void read_available(int fd);
// Takes a cursor position report out of the bytes read; keys stay.
bool take_position_report(int& row, int& column);
[[noreturn]] void end_as_break();
void act_on_break();
bool output_held();
// Runs the layer's routine for before a wait for a key (see console_hooks).
void before_key_wait();

}  // namespace dos_layer::console
