// The DOS console calls (DOS 02h, 08h, 0Ah) on standard input and output,
// which are the console in a console program.
#include <cstring>
#include <string>

#include "console.h"
#include "dos_pending.h"
#include "dos_services.h"
#include "dos_stdio.h"
#include "dos_text_state.h"

using namespace dos_layer;

namespace {
[[noreturn]] void dos_break() {
  console_write_char('^');
  console_write_char('C');
  console_write_char('\r');
  console_write_char('\n');
  exit_program(255);
}

}  // namespace

int console_read_char() {
  flush_standard_output();
  int c = stdin_is_console() ? read_key() : read_stdin_byte();
  if (c < 0 || c == 3) dos_break();
  return c;
}

namespace {
// DOS buffered input at the keyboard: the typing is echoed, a character
// beyond the maximum is refused with a beep, Backspace takes back one,
// Esc the whole line, F1 (or Right) and F3 copy from the line typed
// before; Enter ends the line and echoes CR alone.
std::string dos_line_template;

void echo_typing(const std::string& text) {
  echo_standard_output(text.data(), text.size());
}

std::string read_keyboard_line(std::size_t most) {
  std::string line;
  auto take = [&](char c) {
    if (line.size() >= most) {
      echo_typing("\a");
      return false;
    }
    line += c;
    echo_typing(std::string(1, c));
    return true;
  };
  for (;;) {
    int key = read_key();
    if (key == 3) dos_break();
    if (key == 13 || key == 10) break;
    if (key == 8 || key == 127) {
      if (!line.empty()) {
        line.pop_back();
        echo_typing("\b \b");
      }
    } else if (key == 27) {
      echo_typing(std::string(line.size(), '\b') +
                  std::string(line.size(), ' ') +
                  std::string(line.size(), '\b'));
      line.clear();
    } else if (key == 0) {
      int scan = read_key();
      if (scan == 59 || scan == 77) {  // F1, Right: one character
        if (line.size() < dos_line_template.size())
          take(dos_line_template[line.size()]);
      } else if (scan == 61) {  // F3: the rest of the line
        while (line.size() < dos_line_template.size() &&
               take(dos_line_template[line.size()])) {
        }
      }
    } else if (key >= 32) {
      take(static_cast<char>(key));
    }
  }
  echo_typing("\r");
  dos_line_template = line;
  return line;
}
}  // namespace

void console_read_line(std::uint8_t* buffer) {
  flush_standard_output();
  std::size_t most = buffer[0] > 0 ? buffer[0] - 1u : 0u;
  std::string line;
  if (stdin_is_console()) {
    line = read_keyboard_line(most);
  } else {
    for (;;) {
      int c = read_stdin_byte();
      if (c < 0) {
        if (line.empty()) dos_break();
        break;
      }
      if (c == 3) dos_break();
      if (c == 13) break;
      if (c == 10) {
        if (line.empty()) continue;  // the LF of a CR LF pair
        break;
      }
      if (line.size() < most) line += static_cast<char>(c);
    }
    echo_typing(line + "\r");
  }
  if (line.size() > most) line.resize(most);
  buffer[1] = static_cast<std::uint8_t>(line.size());
  std::memcpy(buffer + 2, line.data(), line.size());
  buffer[2 + line.size()] = 13;
}

void console_write_char(char c) {
  if (stdout_is_console()) {
    flush_standard_output();
    console_write(std::string(1, c));
    return;
  }
  // A direct DOS call: it neither waits for nor takes the pending code.
  const int kept = pending_code();
  pending_code() = 0;
  write_text(standard_output(), std::string(1, c));
  pending_code() = kept;
}
