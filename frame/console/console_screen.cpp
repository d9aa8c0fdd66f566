// The PC console's screen on a Linux terminal.
//
// An 80 x 25 screen model keeps the characters and the cursor with the PC's
// teletype rules; soon after every operation (console_painter.cpp) the
// terminal is brought in line with it by cursor positioning and plain text. The
// model sits in a window of the terminal: on a taller terminal 25 rows starting
// at the row where the program found the cursor, sliding down (and then
// scrolling the whole terminal) as the model scrolls; on a shorter one the rows
// around the cursor; on a narrower one the left columns.  Cells the program
// never wrote keep what the terminal showed before, as a PC screen keeps the
// old text.
//
// Without a terminal text goes to standard output.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "console.h"
#include "console_state.h"
#include "posix_io.h"
#include "screen_glyphs.h"

namespace dos_layer::console {

console_state con;

namespace {

void move_to(int row, int column) {
  con.out += "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

void glyph(unsigned char c) {
  if (con.utf8) {
    con.out += dos_layer::screen_glyph(c);
  } else if (c >= 32 && c < 127) {
    con.out += static_cast<char>(c);
  } else {
    con.out += c == 0 ? ' ' : '?';
  }
}

// --- The window on the terminal -------------------------------------------

}  // namespace

void measure() {
  winsize ws{};
  if (con.tty >= 0 && ::ioctl(con.tty, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 &&
      ws.ws_row > 0) {
    con.term_cols = ws.ws_col;
    con.term_rows = ws.ws_row;
  } else {
    con.term_cols = columns;
    con.term_rows = rows;
  }
  con.view_cols = std::min(columns, con.term_cols);
  con.view_rows = std::min(rows, con.term_rows);
}

void set_shown(int value) {
  for (auto& row : con.shown)
    for (int& c : row) c = value;
}

void set_dirty(bool value) {
  for (auto& row : con.dirty)
    for (bool& c : row) c = value;
}

// Clears the whole terminal; the model's first row is its first row.
void clear_terminal() {
  con.out += "\x1b[H\x1b[2J";
  con.view_top = 1;
  con.view_first = 0;
  set_shown(' ');
}

// The terminal follows one scroll of the model: the window slides down
// over the free rows below it, or the whole terminal scrolls up.
void scroll_window() {
  int last = con.view_first + con.view_rows - 1;
  int bottom = con.view_top + con.view_rows - 1;
  for (int r = con.view_first; r < last; ++r)
    std::memcpy(con.shown[r], con.shown[r + 1], sizeof con.shown[r]);
  if (bottom < con.term_rows) {
    ++con.view_top;
    move_to(bottom + 1, 1);
    con.out += "\x1b[2K";
  } else {
    move_to(con.term_rows, 1);
    con.out += "\033D";  // index: scrolls at the bottom row
  }
  for (int& c : con.shown[last]) c = ' ';
}

void paint() {
  for (int i = 0; i < con.view_rows; ++i) {
    int r = con.view_first + i;
    int c = 0;
    auto differs = [&](int k) {
      return con.dirty[r][k] && con.shown[r][k] != con.cell[r][k];
    };
    while (c < con.view_cols) {
      if (!differs(c)) {
        ++c;
        continue;
      }
      // One run: differing cells and, between them, cells known to show
      // the right character already.  Old text is never overwritten.
      int start = c;
      int end = c;
      for (++c; c < con.view_cols; ++c) {
        if (differs(c)) {
          end = c;
        } else if (con.shown[r][c] != con.cell[r][c] || c - end > 8) {
          break;
        }
      }
      move_to(con.view_top + i, start + 1);
      for (int k = start; k <= end; ++k) {
        glyph(con.cell[r][k]);
        con.shown[r][k] = con.cell[r][k];
      }
      c = end + 1;
    }
  }
  set_dirty(false);
}

// Brings the terminal's cells in line with the model (into `out`).
void sync_cells() {
  if (con.resized.exchange(0) != 0) {
    measure();
    clear_terminal();
    con.pending_scrolls = 0;
    set_dirty(true);
  }
  int scrolls = std::min(con.pending_scrolls, con.view_rows);
  con.pending_scrolls = 0;
  for (int i = 0; i < scrolls; ++i) scroll_window();
  int first = con.view_first;
  if (con.cursor_y - first > con.view_rows)
    first = con.cursor_y - con.view_rows;
  if (con.cursor_y - first < 1) first = con.cursor_y - 1;
  if (first != con.view_first) {  // a short terminal follows the cursor
    con.view_first = first;
    set_shown(unknown);
    set_dirty(true);
  }
  paint();
}

// Brings the terminal in line with the model and puts its cursor there.
void update_terminal() {
  if (con.tty < 0) {
    con.pending_beeps = 0;
    return;
  }
  sync_cells();
  for (; con.pending_beeps > 0; --con.pending_beeps) con.out += '\a';
  move_to(con.view_top + con.cursor_y - 1 - con.view_first,
          std::min(con.cursor_x, con.view_cols));
  write_all(con.tty, con.out.data(), con.out.size());
  con.out.clear();
}

// --- The screen model ------------------------------------------------------

void scroll_model() {
  // Text about to leave the screen is drawn first, so that the rows that
  // scroll past on the terminal show it.
  if (con.tty >= 0 &&
      std::find(std::begin(con.dirty[0]), std::end(con.dirty[0]), true) !=
          std::end(con.dirty[0])) {
    sync_cells();
  }
  std::memmove(con.cell[0], con.cell[1], sizeof con.cell - sizeof con.cell[0]);
  std::memset(con.cell[rows - 1], ' ', sizeof con.cell[0]);
  std::memmove(con.dirty[0], con.dirty[1],
               sizeof con.dirty - sizeof con.dirty[0]);
  for (bool& d : con.dirty[rows - 1]) d = true;
  ++con.pending_scrolls;
}

void line_feed() {
  if (con.cursor_y < rows) {
    ++con.cursor_y;
  } else {
    scroll_model();
  }
}

void put(unsigned char c) {
  switch (c) {
    case 7:
      ++con.pending_beeps;
      break;
    case 8:
      if (con.cursor_x > 1) --con.cursor_x;
      break;
    case 13:
      con.cursor_x = 1;
      break;
    case 10:
      line_feed();
      break;
    default:
      con.cell[con.cursor_y - 1][con.cursor_x - 1] = c;
      con.dirty[con.cursor_y - 1][con.cursor_x - 1] = true;
      if (++con.cursor_x > columns) {  // the PC wraps at once, scrolling at 25
        con.cursor_x = 1;
        line_feed();
      }
      break;
  }
}

}  // namespace dos_layer::console
