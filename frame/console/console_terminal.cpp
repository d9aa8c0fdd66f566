// The PC console's hold on the Linux terminal: taking it in raw mode and
// giving it back, the signals (the break key, a resize, a stop), the
// speaker, and how the console starts.
//
// Ctrl-C is the break key: with the break check on the terminal turns it
// into SIGINT (its byte 3 counts as well), with the check off it is key
// code 3.
#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "console_state.h"
#include "dos_types.h"
#include "end_signals.h"
#include "posix_io.h"

namespace dos_layer::console {

namespace {

// How long the terminal may take to report its cursor.  A local terminal
// answers within a few milliseconds, one at the far end of a slow link or
// on a busy machine only after a round trip; the wait ends as soon as the
// answer is in, so only a terminal that never answers costs all of it.
constexpr int locate_wait_ms = 500;

long long now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool locale_is_utf8() {
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == 0) continue;
    std::string v(value);
    std::transform(v.begin(), v.end(), v.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return v.find("utf-8") != std::string::npos ||
           v.find("utf8") != std::string::npos;
  }
  return true;
}

// --- Signals
// ------------------------------------------------------------------

void wake() {
  if (con.wake_pipe[1] < 0) return;
  int saved = errno;
  char c = 0;
  if (::write(con.wake_pipe[1], &c, 1) < 0) {
    // The pipe is full: a wake-up is already waiting.
  }
  errno = saved;
}

// Puts the terminal back from inside a signal handler.
void restore_in_handler() {
  if (con.tty < 0) return;
  if (con.tone_on) ::ioctl(con.tty, KIOCSOUND, 0);
  if (con.raw_taken) ::tcsetattr(con.tty, TCSANOW, &con.saved_mode);
}

void on_interrupt(int) {
  if (con.break_check) {
    con.break_flag = 1;
  } else {
    con.break_keys.fetch_add(1);
  }
  wake();
}

void on_resize(int) {
  con.resized = 1;
  wake();
}

void on_continue(int);

void on_stop(int) {
  restore_in_handler();
  ::signal(SIGTSTP, SIG_DFL);
  ::raise(SIGTSTP);  // stops as soon as the handler returns
}

void on_continue(int) {
  if (con.tty >= 0 && con.raw_taken)
    ::tcsetattr(con.tty, TCSANOW, &con.raw_mode);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTSTP, &sa, nullptr);
  con.resized = 1;  // the screen may have changed meanwhile: draw it afresh
  wake();
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked key wait sees the signal
  ::sigaction(sig, &sa, nullptr);
}

}  // namespace

// The terminal's answer to a cursor position request (ESC [ row ; column R):
// taken out of the bytes read, keys typed ahead stay.
bool take_position_report(int& row, int& column) {
  for (std::size_t i = 0; i + 6 <= con.bytes.size(); ++i) {
    if (con.bytes[i] != 27 || i + 1 >= con.bytes.size() ||
        con.bytes[i + 1] != '[')
      continue;
    std::size_t j = i + 2;
    int values[2] = {0, 0};
    bool ok = true;
    for (int v = 0; v < 2 && ok; ++v) {
      std::size_t digits = 0;
      while (j < con.bytes.size() && con.bytes[j] >= '0' &&
             con.bytes[j] <= '9' && digits < 5) {
        values[v] = values[v] * 10 + (con.bytes[j] - '0');
        ++j;
        ++digits;
      }
      char want = v == 0 ? ';' : 'R';
      ok = digits > 0 && j < con.bytes.size() && con.bytes[j] == want;
      ++j;
    }
    if (!ok) continue;
    con.bytes.erase(con.bytes.begin() + static_cast<long>(i),
                    con.bytes.begin() + static_cast<long>(j));
    row = values[0];
    column = values[1];
    return true;
  }
  return false;
}

void ensure_started() {
  if (!con.started) console_start();
}

void read_available(int fd) {
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    for (ssize_t i = 0; i < n; ++i)
      con.bytes.push_back(static_cast<unsigned char>(buffer[i]));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    con.input_ended = true;
  }
}

// Places the model's window where the terminal's cursor stands, so that
// the program's text follows what is on the terminal already.
void locate_window() {
  int row = 0;
  int column = 0;
  bool found = false;
  const char request[] = "\x1b[6n";
  const bool asked_terminal =
      ::isatty(con.tty) == 1 &&
      write_all(con.tty, request, sizeof request - 1) == 0;
  if (asked_terminal) {
    const long long asked = now_ms();
    for (;;) {
      const long long left = asked + locate_wait_ms - now_ms();
      if (found || con.input_ended || left <= 0) break;
      pollfd p{con.tty, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) > 0) read_available(con.tty);
      found = take_position_report(row, column);
    }
  }
  set_dirty(false);
  con.report_pending = !found && asked_terminal;
  if (!found) {  // no answer: start on a clear terminal
    clear_terminal();
    con.cursor_x = 1;
    con.cursor_y = 1;
    return;
  }
  row = std::clamp(row, 1, con.term_rows);
  set_shown(unknown);
  con.view_first = 0;
  con.view_top =
      con.term_rows >= rows ? std::min(row, con.term_rows - rows + 1) : 1;
  con.cursor_y = row - con.view_top + 1;
  con.cursor_x = std::clamp(column, 1, con.view_cols);
}

void take_terminal() {
  con.raw_mode = con.saved_mode;
  con.raw_mode.c_iflag &= ~static_cast<tcflag_t>(
      IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  con.raw_mode.c_lflag &=
      ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  con.raw_mode.c_lflag |= NOFLSH;  // output before a break stays on the screen
  if (con.break_check) {
    con.raw_mode.c_lflag |= ISIG;
  } else {
    con.raw_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  }
  con.raw_mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  con.raw_mode.c_cflag |= CS8;
  con.raw_mode.c_cc[VMIN] = 1;
  con.raw_mode.c_cc[VTIME] = 0;
  con.raw_mode.c_cc[VQUIT] = _POSIX_VDISABLE;  // only the break key signals
  con.raw_mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  if (::tcsetattr(con.tty, TCSANOW, &con.raw_mode) == 0) con.raw_taken = 1;
}

// The break key: the layer above ends the program; without it the console
// takes the same steps itself.
[[noreturn]] void end_as_break() {
  if (con.hooks.end_by_break) con.hooks.end_by_break();
  console_echo_break();
  console_restore();
  ::_exit(break_exit_code);
}

// A program asked to end by a signal: no "^C" (no key was pressed), the
// normal exit path, 128 + the signal's number as exit code.
[[noreturn]] void end_by_signal(int sig) {
  const int code = end_signal_exit_code(sig);
  if (con.hooks.end_program) con.hooks.end_program(code);
  console_restore();
  ::_exit(code);
}

void act_on_break() {
  if (const int sig = end_signal_pending()) end_by_signal(sig);
  if (con.break_flag) end_as_break();
}

namespace {

bool row_is_blank(int row) {
  for (unsigned char c : con.cell[row - 1]) {
    if (c != ' ' && c != 0) return false;
  }
  return true;
}

// The lowest model row that holds text, or the cursor's row when the
// cursor stands after text on it; 0 when the program wrote nothing.
int last_used_row() {
  for (int r = rows; r >= 1; --r) {
    if (!row_is_blank(r) || (r == con.cursor_y && con.cursor_x > 1)) return r;
  }
  return 0;
}

// The terminal's cursor goes to column 1 of the line below the last used
// row of the screen (the terminal scrolls when that row is its last), or to
// the cursor's row when nothing was written: what the shell writes next
// starts on a line of its own and covers none of the program's text.
void leave_screen() {
  const int used = last_used_row();
  const int row = used == 0 ? con.cursor_y : used;
  const int top = con.view_top;
  const int terminal_row =
      std::clamp(top + row - 1 - con.view_first, top, top + con.view_rows - 1);
  std::string out = "\x1b[" + std::to_string(terminal_row) + ";1H";
  if (used != 0) out += "\r\n";
  write_all(con.tty, out.data(), out.size());
}

}  // namespace

bool output_held() { return con.hooks.output_held && con.hooks.output_held(); }

void before_key_wait() {
  if (con.hooks.before_wait) con.hooks.before_wait();
}

}  // namespace dos_layer::console

using namespace dos_layer;
using namespace dos_layer::console;

void set_console_hooks(const console_hooks& hooks) { con.hooks = hooks; }

void console_echo_break() {
  ensure_started();
  const console_guard hold(console_lock());
  con.break_flag = 0;
  show_text(break_echo);
}

void console_start() {
  if (con.started) return;
  con.started = true;
  con.utf8 = locale_is_utf8();
  std::memset(con.cell, ' ', sizeof con.cell);
  set_shown(unknown);
  if (::pipe2(con.wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    con.wake_pipe[0] = con.wake_pipe[1] = -1;
  }
  con.tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (con.tty >= 0 && ::tcgetattr(con.tty, &con.saved_mode) != 0) {
    ::close(con.tty);
    con.tty = -1;
  }
  install(SIGINT, on_interrupt);
  // SIGTERM, SIGHUP and SIGQUIT end the program at its next console or DOS
  // call, through the normal exit path that restores the terminal.
  install_end_signals(wake);
  if (con.hooks.at_end) con.hooks.at_end(console_restore);
  std::atexit(console_restore);
  if (con.tty < 0) return;
  install(SIGWINCH, on_resize);
  install(SIGTSTP, on_stop);
  install(SIGCONT, on_continue);
  take_terminal();
  measure();
  locate_window();
  update_terminal();
}

void console_leave() {
  if (con.tty < 0 || !con.started || con.left) return;
  const console_guard hold(console_lock());
  paint_at_once_from_now();  // the last text, before the cursor leaves it
  leave_screen();
  con.left = true;
}

void console_restore() {
  if (con.tty < 0 || !con.started) return;
  const console_guard hold(console_lock());
  console_leave();
  speaker_off();
  if (con.raw_taken) {
    // The terminal already shows the model, and its cursor stands below it
    // (behind a run-time error report written to a terminal standard
    // output, which came after console_leave).
    ::tcsetattr(con.tty, TCSANOW, &con.saved_mode);
    con.raw_taken = 0;
  }
}

void set_break_check(bool on) {
  // Before the console starts this only decides how it takes the terminal:
  // a program that wants the check off from its first moment (the cursor
  // question of the start included) says so before it starts the frame.
  con.break_check = on ? 1 : 0;
  if (con.tty < 0 || !con.raw_taken) return;
  if (on) {
    con.raw_mode.c_lflag |= ISIG;
  } else {
    con.raw_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  }
  ::tcsetattr(con.tty, TCSANOW, &con.raw_mode);
}

void speaker_on(int hertz) {
  ensure_started();
  if (con.tty >= 0 && hertz > 0) {
    long count = std::clamp(1193180L / hertz, 1L, 65535L);
    if (::ioctl(con.tty, KIOCSOUND, count) == 0) {
      con.tone_on = 1;
      return;
    }
  }
  // No speaker to drive: one beep instead, after the text written so far.
  if (con.tty >= 0) {
    const console_guard hold(console_lock());
    paint_if_behind();
    write_all(con.tty, "\a", 1);
  } else {
    write_all(1, "\a", 1);
  }
}

void speaker_off() {
  if (con.tone_on && con.tty >= 0) ::ioctl(con.tty, KIOCSOUND, 0);
  con.tone_on = 0;
}

bool console_has_terminal() {
  console_start();
  return con.tty >= 0;
}
