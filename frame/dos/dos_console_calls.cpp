// The DOS console calls (DOS 02h, 08h, 0Ah) on standard input and output,
// which are the console in a console program.
#include <cstring>
#include <string>

#include "console.h"
#include "dos_break.h"
#include "dos_pending.h"
#include "dos_services.h"
#include "dos_stdin.h"
#include "dos_stdio.h"
#include "dos_text_state.h"
#include "line_editor.h"

using namespace dos_layer;

namespace {
[[noreturn]] void dos_break() { end_by_break(); }

}  // namespace

// The console calls write what standard output holds before they read; what
// cannot be written stays held, for exit_program to report.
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
struct keyboard_line_state {
  std::string template_line;
};

keyboard_line_state keyboard_line;

void echo_typing(const std::string& text) {
  echo_standard_output(text.data(), text.size());
}

void erase_typing(std::size_t count) {
  if (count == 1) {
    echo_typing("\b \b");
  } else {
    echo_typing(std::string(count, '\b') + std::string(count, ' ') +
                std::string(count, '\b'));
  }
}

void refuse_typing() { echo_typing("\a"); }

std::string read_keyboard_line(std::size_t most) {
  const line_editor editor{&dos_line_keys,
                           read_key,
                           echo_typing,
                           erase_typing,
                           refuse_typing,
                           most,
                           &keyboard_line.template_line};
  const edited_line line = edit_line(editor);
  if (line.end_key == 0) dos_break();
  echo_typing("\r");
  return line.text;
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

bool standard_input_is_console() { return stdin_is_console(); }

void console_write_char(char c) {
  if (stdout_is_console()) {
    flush_standard_output();
    console_write(std::string(1, c));
    return;
  }
  // A direct DOS call: it neither waits for nor takes the pending code.
  const int kept = pending();
  set_pending(0);
  write_text(standard_output(), std::string(1, c));
  set_pending(kept);
}
