// The console's output calls (console.h): each starts the console, takes a
// pending break, and changes the screen model under the console's lock.
#include <cstring>
#include <string>

#include "console.h"
#include "console_state.h"

using namespace dos_layer;
using namespace dos_layer::console;

void console_write(const std::string& text) {
  ensure_started();
  act_on_break();
  if (output_held()) return;
  const console_guard hold(console_lock());
  show_text(text);
}

void console_write_line(const std::string& text) {
  console_write(text + "\r\n");
}

void clear_screen() {
  ensure_started();
  act_on_break();
  const console_guard hold(console_lock());
  // What was written before shows before it is wiped, as on the PC.
  paint_if_behind();
  std::memset(con.cell, ' ', sizeof con.cell);
  set_dirty(false);
  con.pending_scrolls = 0;
  con.cursor_x = 1;
  con.cursor_y = 1;
  if (con.tty >= 0) {
    clear_terminal();
    paint_soon();
  }
}

void goto_xy(int column, int row) {
  ensure_started();
  // Outside the screen the call is ignored, as the PC's screen driver does.
  if (column < 1 || column > columns || row < 1 || row > rows) return;
  const console_guard hold(console_lock());
  con.cursor_x = column;
  con.cursor_y = row;
  paint_soon();
}

int where_x() { return con.cursor_x; }
int where_y() { return con.cursor_y; }
