// The PC console on a Linux terminal.
//
// An 80 x 25 screen model keeps the characters and the cursor with the PC's
// teletype rules; after every operation the terminal is brought in line
// with it by cursor positioning and plain text.  The model sits in a window
// of the terminal: on a taller terminal 25 rows starting at the row where
// the program found the cursor, sliding down (and then scrolling the whole
// terminal) as the model scrolls; on a shorter one the rows around the
// cursor; on a narrower one the left columns.  Cells the program never wrote
// keep what the terminal showed before, as a PC screen keeps the old text.
//
// Keys are read raw from the terminal and decoded into PC codes.  Ctrl-C
// is the break key: with the break check on the terminal turns it into
// SIGINT (its byte 3 counts as well), with the check off it is key code 3.
//
// Without a terminal text goes to standard output and keys come from the
// bytes of standard input; their end acts as a break.
#include "console.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dos_services.h"
#include "terminal_keys.h"

namespace {

using dos_layer::byte_end;
using dos_layer::byte_none;

constexpr int columns = 80;
constexpr int rows = 25;
constexpr int unknown = -1;  // a terminal cell showing what was there before
constexpr int key_poll_ms = 5;
constexpr int locate_polls = 20;  // tries of 25 ms for the cursor report
constexpr int max_line = 126;

// --- State ------------------------------------------------------------------

bool started = false;
int tty = -1;  // the controlling terminal; -1: standard output and input
bool utf8 = true;
termios saved_mode{};
termios raw_mode{};
volatile sig_atomic_t raw_taken = 0;
volatile sig_atomic_t break_check = 1;
volatile sig_atomic_t break_flag = 0;
volatile sig_atomic_t break_keys = 0;  // interrupts with the check off
volatile sig_atomic_t resized = 0;
volatile sig_atomic_t tone_on = 0;
int wake_pipe[2] = {-1, -1};

// The screen model.
unsigned char cell[rows][columns];
int cursor_x = 1;
int cursor_y = 1;

// The terminal and the window that shows the model.
int term_cols = columns;
int term_rows = rows;
int view_cols = columns;
int view_rows = rows;
int view_top = 1;           // terminal row that shows model row view_first + 1
int view_first = 0;         // model rows above the window (short terminals)
int shown[rows][columns];   // what the terminal shows for each model cell
bool dirty[rows][columns];  // written since the terminal was last updated
int pending_scrolls = 0;
int pending_beeps = 0;
std::string out;

// Keyboard.
std::deque<int> codes;  // decoded key codes
std::deque<int> bytes;  // read but not yet decoded
bool input_ended = false;
bool skip_line_feed = false;  // standard input: LF after a CR-ended line
std::string previous_line;

// --- Low-level output -----------------------------------------------------

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    } else {
      return;  // the terminal went away
    }
  }
}

void move_to(int row, int column) {
  out += "\x1b[" + std::to_string(row) + ";" + std::to_string(column) + "H";
}

void glyph(unsigned char c) {
  if (utf8) {
    out += dos_layer::cp437_glyph(c);
  } else if (c >= 32 && c < 127) {
    out += static_cast<char>(c);
  } else {
    out += c == 0 ? ' ' : '?';
  }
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
  if (wake_pipe[1] < 0) return;
  int saved = errno;
  char c = 0;
  if (::write(wake_pipe[1], &c, 1) < 0) {
    // The pipe is full: a wake-up is already waiting.
  }
  errno = saved;
}

// Puts the terminal back from inside a signal handler.
void restore_in_handler() {
  if (tty < 0) return;
  if (tone_on) ::ioctl(tty, KIOCSOUND, 0);
  if (raw_taken) ::tcsetattr(tty, TCSANOW, &saved_mode);
}

void on_interrupt(int) {
  if (break_check) {
    break_flag = 1;
  } else {
    break_keys = break_keys + 1;
  }
  wake();
}

void on_resize(int) {
  resized = 1;
  wake();
}

void on_fatal(int sig) {
  restore_in_handler();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void on_continue(int);

void on_stop(int) {
  restore_in_handler();
  ::signal(SIGTSTP, SIG_DFL);
  ::raise(SIGTSTP);  // stops as soon as the handler returns
}

void on_continue(int) {
  if (tty >= 0 && raw_taken) ::tcsetattr(tty, TCSANOW, &raw_mode);
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTSTP, &sa, nullptr);
  resized = 1;  // the screen may have changed meanwhile: draw it afresh
  wake();
}

void install(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart: a blocked key wait sees the signal
  ::sigaction(sig, &sa, nullptr);
}

// --- The window on the terminal -------------------------------------------

void measure() {
  winsize ws{};
  if (tty >= 0 && ::ioctl(tty, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 &&
      ws.ws_row > 0) {
    term_cols = ws.ws_col;
    term_rows = ws.ws_row;
  } else {
    term_cols = columns;
    term_rows = rows;
  }
  view_cols = std::min(columns, term_cols);
  view_rows = std::min(rows, term_rows);
}

void set_shown(int value) {
  for (auto& row : shown)
    for (int& c : row) c = value;
}

void set_dirty(bool value) {
  for (auto& row : dirty)
    for (bool& c : row) c = value;
}

// Clears the whole terminal; the model's first row is its first row.
void clear_terminal() {
  out += "\x1b[H\x1b[2J";
  view_top = 1;
  view_first = 0;
  set_shown(' ');
}

// The terminal follows one scroll of the model: the window slides down
// over the free rows below it, or the whole terminal scrolls up.
void scroll_window() {
  int last = view_first + view_rows - 1;
  int bottom = view_top + view_rows - 1;
  for (int r = view_first; r < last; ++r)
    std::memcpy(shown[r], shown[r + 1], sizeof shown[r]);
  if (bottom < term_rows) {
    ++view_top;
    move_to(bottom + 1, 1);
    out += "\x1b[2K";
  } else {
    move_to(term_rows, 1);
    out += "\033D";  // index: scrolls at the bottom row
  }
  for (int& c : shown[last]) c = ' ';
}

void paint() {
  for (int i = 0; i < view_rows; ++i) {
    int r = view_first + i;
    int c = 0;
    auto differs = [&](int k) {
      return dirty[r][k] && shown[r][k] != cell[r][k];
    };
    while (c < view_cols) {
      if (!differs(c)) {
        ++c;
        continue;
      }
      // One run: differing cells and, between them, cells known to show
      // the right character already.  Old text is never overwritten.
      int start = c;
      int end = c;
      for (++c; c < view_cols; ++c) {
        if (differs(c)) {
          end = c;
        } else if (shown[r][c] != cell[r][c] || c - end > 8) {
          break;
        }
      }
      move_to(view_top + i, start + 1);
      for (int k = start; k <= end; ++k) {
        glyph(cell[r][k]);
        shown[r][k] = cell[r][k];
      }
      c = end + 1;
    }
  }
  set_dirty(false);
}

// Brings the terminal's cells in line with the model (into `out`).
void sync_cells() {
  if (resized) {
    resized = 0;
    measure();
    clear_terminal();
    pending_scrolls = 0;
    set_dirty(true);
  }
  int scrolls = std::min(pending_scrolls, view_rows);
  pending_scrolls = 0;
  for (int i = 0; i < scrolls; ++i) scroll_window();
  int first = view_first;
  if (cursor_y - first > view_rows) first = cursor_y - view_rows;
  if (cursor_y - first < 1) first = cursor_y - 1;
  if (first != view_first) {  // a short terminal follows the cursor
    view_first = first;
    set_shown(unknown);
    set_dirty(true);
  }
  paint();
}

// Brings the terminal in line with the model and puts its cursor there.
void update_terminal() {
  if (tty < 0) {
    pending_beeps = 0;
    return;
  }
  sync_cells();
  for (; pending_beeps > 0; --pending_beeps) out += '\a';
  move_to(view_top + cursor_y - 1 - view_first, std::min(cursor_x, view_cols));
  write_all(tty, out.data(), out.size());
  out.clear();
}

// --- The screen model ------------------------------------------------------

void scroll_model() {
  // Text about to leave the screen is drawn first, so that the rows that
  // scroll past on the terminal show it.
  if (tty >= 0 && std::find(std::begin(dirty[0]), std::end(dirty[0]), true) !=
                      std::end(dirty[0])) {
    sync_cells();
  }
  std::memmove(cell[0], cell[1], sizeof cell - sizeof cell[0]);
  std::memset(cell[rows - 1], ' ', sizeof cell[0]);
  std::memmove(dirty[0], dirty[1], sizeof dirty - sizeof dirty[0]);
  for (bool& d : dirty[rows - 1]) d = true;
  ++pending_scrolls;
}

void line_feed() {
  if (cursor_y < rows) {
    ++cursor_y;
  } else {
    scroll_model();
  }
}

void put(unsigned char c) {
  switch (c) {
    case 7:
      ++pending_beeps;
      break;
    case 8:
      if (cursor_x > 1) --cursor_x;
      break;
    case 13:
      cursor_x = 1;
      break;
    case 10:
      line_feed();
      break;
    default:
      cell[cursor_y - 1][cursor_x - 1] = c;
      dirty[cursor_y - 1][cursor_x - 1] = true;
      if (++cursor_x > columns) {  // the PC wraps at once, scrolling at 25
        cursor_x = 1;
        line_feed();
      }
      break;
  }
}

void show_text(const std::string& text) {
  for (char c : text) put(static_cast<unsigned char>(c));
  if (tty < 0) {
    write_all(1, text.data(), text.size());
  } else {
    update_terminal();
  }
}

// --- Start and end -----------------------------------------------------------

void ensure_started() {
  if (!started) console_start();
}

void read_available(int fd) {
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    for (ssize_t i = 0; i < n; ++i)
      bytes.push_back(static_cast<unsigned char>(buffer[i]));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    input_ended = true;
  }
}

// Takes the terminal's answer to a cursor position request out of the
// bytes read; keys typed ahead stay.
bool take_position_report(int& row, int& column) {
  for (std::size_t i = 0; i + 6 <= bytes.size(); ++i) {
    if (bytes[i] != 27 || i + 1 >= bytes.size() || bytes[i + 1] != '[')
      continue;
    std::size_t j = i + 2;
    int values[2] = {0, 0};
    bool ok = true;
    for (int v = 0; v < 2 && ok; ++v) {
      std::size_t digits = 0;
      while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9' &&
             digits < 5) {
        values[v] = values[v] * 10 + (bytes[j] - '0');
        ++j;
        ++digits;
      }
      char want = v == 0 ? ';' : 'R';
      ok = digits > 0 && j < bytes.size() && bytes[j] == want;
      ++j;
    }
    if (!ok) continue;
    bytes.erase(bytes.begin() + static_cast<long>(i),
                bytes.begin() + static_cast<long>(j));
    row = values[0];
    column = values[1];
    return true;
  }
  return false;
}

// Places the model's window where the terminal's cursor stands, so that
// the program's text follows what is on the terminal already.
void locate_window() {
  const char request[] = "\x1b[6n";
  write_all(tty, request, sizeof request - 1);
  int row = 0;
  int column = 0;
  bool found = false;
  for (int i = 0; i < locate_polls && !found && !input_ended; ++i) {
    pollfd p{tty, POLLIN, 0};
    if (::poll(&p, 1, 25) > 0) read_available(tty);
    found = take_position_report(row, column);
  }
  set_dirty(false);
  if (!found) {  // no answer: start on a clear terminal
    clear_terminal();
    cursor_x = 1;
    cursor_y = 1;
    return;
  }
  row = std::clamp(row, 1, term_rows);
  set_shown(unknown);
  view_first = 0;
  view_top = term_rows >= rows ? std::min(row, term_rows - rows + 1) : 1;
  cursor_y = row - view_top + 1;
  cursor_x = std::clamp(column, 1, view_cols);
}

void take_terminal() {
  raw_mode = saved_mode;
  raw_mode.c_iflag &= ~static_cast<tcflag_t>(
      IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF);
  raw_mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | IEXTEN);
  raw_mode.c_lflag |= NOFLSH;  // output before a break stays on the screen
  if (break_check) {
    raw_mode.c_lflag |= ISIG;
  } else {
    raw_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  }
  raw_mode.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw_mode.c_cflag |= CS8;
  raw_mode.c_cc[VMIN] = 1;
  raw_mode.c_cc[VTIME] = 0;
  raw_mode.c_cc[VQUIT] = _POSIX_VDISABLE;  // only the break key signals
  raw_mode.c_cc[VSUSP] = _POSIX_VDISABLE;
  if (::tcsetattr(tty, TCSADRAIN, &raw_mode) == 0) raw_taken = 1;
}

[[noreturn]] void end_as_break() {
  break_flag = 0;
  show_text("^C\r\n");
  exit_program(255);
}

void act_on_break() {
  if (break_flag) end_as_break();
}

// --- Keyboard
// ------------------------------------------------------------------

int input_fd() { return tty >= 0 ? tty : 0; }

// Waits for input or a signal; true when input can be read.
bool wait_input(int timeout_ms) {
  pollfd p[2] = {{input_fd(), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
  int n = ::poll(p, wake_pipe[0] >= 0 ? 2 : 1, timeout_ms);
  if (n <= 0) return false;
  if (wake_pipe[0] >= 0 && (p[1].revents & POLLIN)) {
    char drain[64];
    while (::read(wake_pipe[0], drain, sizeof drain) > 0) {
    }
  }
  return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int next_byte(int timeout_ms) {
  if (bytes.empty() && !input_ended && wait_input(timeout_ms))
    read_available(input_fd());
  if (!bytes.empty()) {
    int b = bytes.front();
    bytes.pop_front();
    return b;
  }
  return input_ended ? byte_end : byte_none;
}

// Decodes what has arrived, waiting at most wait_ms for a first byte.
void decode_input(int wait_ms) {
  const dos_layer::byte_reader reader = next_byte;
  std::vector<int> decoded;
  int b = next_byte(wait_ms);
  while (b >= 0) {
    if (b == 3 && break_check) {
      break_flag = 1;
    } else {
      int left_over = -1;
      decoded.clear();
      dos_layer::decode_key(b, reader, utf8, decoded, left_over);
      codes.insert(codes.end(), decoded.begin(), decoded.end());
      if (left_over >= 0) bytes.push_front(left_over);
    }
    if (bytes.empty()) break;
    b = next_byte(0);
  }
}

void take_signals() {
  while (break_keys > 0) {
    break_keys = break_keys - 1;
    codes.push_back(3);
  }
}

// Erases the last character echoed by read_line.
void erase_echoed() {
  if (cursor_x > 1) {
    --cursor_x;
  } else if (cursor_y > 1) {
    cursor_x = columns;
    --cursor_y;
  } else {
    return;
  }
  cell[cursor_y - 1][cursor_x - 1] = ' ';
  dirty[cursor_y - 1][cursor_x - 1] = true;
  if (tty < 0) {
    write_all(1, "\b \b", 3);
  } else {
    update_terminal();
  }
}

}  // namespace

// --- The console's operations ------------------------------------------------

void console_start() {
  if (started) return;
  started = true;
  utf8 = locale_is_utf8();
  std::memset(cell, ' ', sizeof cell);
  set_shown(unknown);
  if (::pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    wake_pipe[0] = wake_pipe[1] = -1;
  }
  tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (tty >= 0 && ::tcgetattr(tty, &saved_mode) != 0) {
    ::close(tty);
    tty = -1;
  }
  install(SIGINT, on_interrupt);
  install(SIGTERM, on_fatal);
  install(SIGHUP, on_fatal);
  install(SIGQUIT, on_fatal);
  at_program_exit(console_restore);
  std::atexit(console_restore);
  if (tty < 0) return;
  install(SIGWINCH, on_resize);
  install(SIGTSTP, on_stop);
  install(SIGCONT, on_continue);
  take_terminal();
  measure();
  locate_window();
  update_terminal();
}

void console_restore() {
  if (tty < 0 || !started) return;
  speaker_off();
  if (raw_taken) {
    // The terminal already shows the model; its cursor stays where it is,
    // behind a run-time error report written to a terminal standard output.
    ::tcsetattr(tty, TCSADRAIN, &saved_mode);
    raw_taken = 0;
  }
}

void console_write(const std::string& text) {
  ensure_started();
  act_on_break();
  if (io_pending()) return;
  show_text(text);
}

void console_write_line(const std::string& text) {
  console_write(text + "\r\n");
}

void clear_screen() {
  ensure_started();
  act_on_break();
  std::memset(cell, ' ', sizeof cell);
  set_dirty(false);
  pending_scrolls = 0;
  cursor_x = 1;
  cursor_y = 1;
  if (tty >= 0) {
    clear_terminal();
    update_terminal();
  }
}

void goto_xy(int column, int row) {
  ensure_started();
  // Outside the screen the call is ignored, as the PC's screen driver does.
  if (column < 1 || column > columns || row < 1 || row > rows) return;
  cursor_x = column;
  cursor_y = row;
  update_terminal();
}

int where_x() { return cursor_x; }
int where_y() { return cursor_y; }

bool key_pressed() {
  ensure_started();
  act_on_break();
  take_signals();
  if (resized) update_terminal();
  if (codes.empty()) {
    decode_input(key_poll_ms);
    take_signals();
    act_on_break();
  }
  if (codes.empty() && input_ended) end_as_break();
  return !codes.empty();
}

int read_key() {
  ensure_started();
  for (;;) {
    act_on_break();
    take_signals();
    if (!codes.empty()) {
      int code = codes.front();
      codes.pop_front();
      return code;
    }
    if (input_ended) end_as_break();
    if (resized) update_terminal();
    decode_input(-1);
  }
}

std::string read_line(std::size_t width) {
  ensure_started();
  act_on_break();
  if (io_pending()) return {};
  std::string line;
  auto echo = [&](char c) {
    line += c;
    show_text(std::string(1, c));
  };
  for (;;) {
    int key = read_key();
    if (key == 10 && skip_line_feed) {
      skip_line_feed = false;
      continue;
    }
    skip_line_feed = false;
    switch (key) {
      case 0:
        read_key();  // an extended key: no character
        break;
      case 13:
      case 10:
        skip_line_feed = key == 13 && tty < 0;
        show_text("\r\n");
        previous_line = line;
        return line.substr(0, width);
      case 8:
      case 19:  // Ctrl-S
        if (!line.empty()) {
          line.pop_back();
          erase_echoed();
        }
        break;
      case 27:
      case 1:  // Ctrl-A
        while (!line.empty()) {
          line.pop_back();
          erase_echoed();
        }
        break;
      case 4:  // Ctrl-D: one character of the previous line
        if (line.size() < previous_line.size() && line.size() < max_line)
          echo(previous_line[line.size()]);
        break;
      case 6:  // Ctrl-F: the rest of the previous line
        while (line.size() < previous_line.size() && line.size() < max_line)
          echo(previous_line[line.size()]);
        break;
      default:
        if (key >= 32 && line.size() < max_line) echo(static_cast<char>(key));
        break;
    }
  }
}

void set_break_check(bool on) {
  ensure_started();
  break_check = on ? 1 : 0;
  if (tty < 0 || !raw_taken) return;
  if (on) {
    raw_mode.c_lflag |= ISIG;
  } else {
    raw_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  }
  ::tcsetattr(tty, TCSADRAIN, &raw_mode);
}

void speaker_on(int hertz) {
  ensure_started();
  if (tty >= 0 && hertz > 0) {
    long count = std::clamp(1193180L / hertz, 1L, 65535L);
    if (::ioctl(tty, KIOCSOUND, count) == 0) {
      tone_on = 1;
      return;
    }
  }
  // No speaker to drive: one beep instead.
  if (tty >= 0) {
    write_all(tty, "\a", 1);
  } else {
    write_all(1, "\a", 1);
  }
}

void speaker_off() {
  if (tone_on && tty >= 0) ::ioctl(tty, KIOCSOUND, 0);
  tone_on = 0;
}

bool console_has_terminal() {
  console_start();
  return tty >= 0;
}
