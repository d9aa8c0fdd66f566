// Text shown on the console: into the screen model, which the painter then
// brings to the terminal; without a terminal also to standard output.
#include <string>

#include "console_state.h"
#include "posix_io.h"

namespace dos_layer::console {

void show_text(const std::string& text) {
  for (char c : text) put(static_cast<unsigned char>(c));
  if (con.tty < 0) {
    write_all(1, text.data(), text.size());
  } else {
    paint_soon();
  }
}

// Erases the last character echoed by read_line.
// Erases the last character echoed, going back over a line end.
void erase_last_echoed() {
  if (con.cursor_x > 1) {
    --con.cursor_x;
  } else if (con.cursor_y > 1) {
    con.cursor_x = columns;
    --con.cursor_y;
  } else {
    return;
  }
  con.cell[con.cursor_y - 1][con.cursor_x - 1] = ' ';
  con.dirty[con.cursor_y - 1][con.cursor_x - 1] = true;
  if (con.tty < 0) {
    write_all(1, "\b \b", 3);
  } else {
    paint_soon();
  }
}

void erase_echoed(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) erase_last_echoed();
}

}  // namespace dos_layer::console
