// Placeholder console over standard output and standard input; replaced by
// the terminal backend.
#include "console.h"

#include <cstdio>

void console_start() {}
void console_write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}
void console_write_line(const std::string& text) {
  console_write(text + "\r\n");
}
void clear_screen() {}
void goto_xy(int, int) {}
int where_x() { return 1; }
int where_y() { return 1; }
bool key_pressed() { return false; }
int read_key() {
  int c = std::getchar();
  return c == EOF ? 3 : c;
}
std::string read_line(std::size_t) { return {}; }
void set_break_check(bool) {}
void speaker_on(int) {}
void speaker_off() {}
void console_restore() {}
