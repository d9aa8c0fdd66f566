// The PC keyboard on a Linux terminal: keys are read raw and decoded into
// PC codes (terminal_keys.h).  Without a terminal keys come from the bytes
// of standard input; their end acts as a break.
#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "console.h"
#include "console_state.h"
#include "line_editor.h"
#include "terminal_keys.h"

namespace dos_layer::console {

namespace {

constexpr int key_poll_ms = 5;

int input_fd() { return con.tty >= 0 ? con.tty : 0; }

// Waits for input or a signal; true when input can be read.
bool wait_input(int timeout_ms) {
  pollfd p[2] = {{input_fd(), POLLIN, 0}, {con.wake_pipe[0], POLLIN, 0}};
  int n = ::poll(p, con.wake_pipe[0] >= 0 ? 2 : 1, timeout_ms);
  if (n <= 0) return false;
  if (con.wake_pipe[0] >= 0 && (p[1].revents & POLLIN)) {
    char drain[64];
    while (::read(con.wake_pipe[0], drain, sizeof drain) > 0) {
    }
  }
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int next_byte(int timeout_ms) {
  if (con.bytes.empty() && !con.input_ended && wait_input(timeout_ms))
    read_available(input_fd());
  if (!con.bytes.empty()) {
    int b = con.bytes.front();
    con.bytes.pop_front();
    return b;
  }
  return con.input_ended ? byte_end : byte_none;
}

// A cursor position report that came after its wait had ended is dropped
// (it would read as Esc and letters, or as a function key).
void drop_late_report() {
  int row = 0;
  int column = 0;
  if (con.report_pending && take_position_report(row, column))
    con.report_pending = false;
}

// Decodes what has arrived, waiting at most wait_ms for a first byte; the
// terminal shows everything written before the wait.
void decode_input(int wait_ms) {
  const dos_layer::byte_reader reader = next_byte;
  std::vector<int> decoded;
  paint_if_behind();
  if (con.bytes.empty() && !con.input_ended && wait_input(wait_ms))
    read_available(input_fd());
  drop_late_report();
  int b = next_byte(0);
  while (b >= 0) {
    if (b == 3 && con.break_check) {
      con.break_flag = 1;
    } else {
      int left_over = -1;
      decoded.clear();
      dos_layer::decode_key(b, reader, con.utf8, decoded, left_over);
      con.codes.insert(con.codes.end(), decoded.begin(), decoded.end());
      if (left_over >= 0) con.bytes.push_front(left_over);
    }
    if (con.bytes.empty()) break;
    b = next_byte(0);
  }
}

void take_signals() {
  const int keys = con.break_keys.exchange(0);
  con.codes.insert(con.codes.end(), keys, 3);
}

// The keys of read_line: standard input's LF after a line ended by CR is
// no key of its own.
int line_key() {
  for (;;) {
    const int key = read_key();
    const bool skip = key == 10 && con.skip_line_feed;
    con.skip_line_feed = false;
    if (!skip) return key;
  }
}

}  // namespace

}  // namespace dos_layer::console

using namespace dos_layer;
using namespace dos_layer::console;

bool key_pressed() {
  ensure_started();
  act_on_break();
  const console_guard hold(console_lock());
  take_signals();
  if (con.resized) paint_now();
  if (con.codes.empty()) {
    // The programs poll only while they wait for a key.
    if (con.hooks.before_poll) con.hooks.before_poll();
    decode_input(key_poll_ms);
    take_signals();
    act_on_break();
  }
  if (con.codes.empty() && con.input_ended) end_as_break();
  return !con.codes.empty();
}

int read_key() {
  ensure_started();
  const console_guard hold(console_lock());
  for (;;) {
    act_on_break();
    take_signals();
    if (!con.codes.empty()) {
      // A key that came before the program asked for it answers the prompt
      // as one waited for does: the user may have changed the disk before
      // typing it, so the drives are settled before the program goes on.
      before_key_wait();
      int code = con.codes.front();
      con.codes.pop_front();
      return code;
    }
    if (con.input_ended) end_as_break();
    if (con.resized) paint_now();
    before_key_wait();
    decode_input(-1);
  }
}

std::string read_line(std::size_t width) {
  ensure_started();
  act_on_break();
  if (output_held()) return {};
  const console_guard hold(console_lock());
  before_key_wait();
  const line_editor editor{&console_line_keys, line_key, show_text,
                           erase_echoed,       nullptr,  max_line,
                           &con.previous_line};
  const edited_line line = edit_line(editor);
  con.skip_line_feed = line.end_key == 13 && con.tty < 0;
  show_text("\r\n");
  return line.text.substr(0, width);
}
