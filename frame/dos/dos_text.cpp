// Text files: buffered lines in and out, standard input and output among
// them.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dos_file_state.h"
#include "dos_pending.h"
#include "dos_services.h"
#include "dos_signals.h"
#include "dos_stdin.h"
#include "dos_stdio.h"
#include "dos_text_state.h"
#include "posix_io.h"
#include "text_scan.h"

using namespace dos_layer;

struct text_state {
  bool input = false;
  bool open = false;
  bool standard = false;  // handle 0 or 1 instead of a file
  std::shared_ptr<file_state> file;
  std::vector<char> buffer;
  std::size_t buffer_size = 4096;
  std::size_t start = 0;   // input: next character; output: unused
  std::size_t end = 0;     // input: end of valid data; output: fill
  bool exhausted = false;  // input: the source gave its last byte
  int terminal = -1;       // standard input: from a terminal (unknown: -1)
  bool mid_line = false;   // output: the text written so far ends inside a line
};

namespace {

// Standard input and output as text files.
struct standard_files {
  text_file out;
  text_file in;
};

standard_files standard;

// What the line scan asked of the processor: whether it runs AVX2 code (-1
// until a scan first asks).
struct text_scan_state {
  int avx2 = -1;
};

text_scan_state scans;

bool wide_scan() {
  if (scans.avx2 < 0) scans.avx2 = processor_runs_avx2() ? 1 : 0;
  return scans.avx2 == 1;
}

// Writes what an output buffer holds.  What cannot be written stays in the
// buffer, so that a later flush (at the latest the one of exit_program)
// tries it again and nothing is lost without an error code.
int flush_text(text_state& t) {
  if (t.input || t.end == 0) return 0;
  int code = 0;
  std::size_t written = 0;
  if (t.standard) {
    code = echo_standard_output(t.buffer.data(), t.end, &written);
  } else {
    std::uint32_t done = 0;
    code = write_state(*t.file, t.buffer.data(),
                       static_cast<std::uint32_t>(t.end), done);
    written = done;
    if (code == 0 && done < t.end) code = err_short_write;
  }
  written = std::min(written, t.end);
  std::memmove(t.buffer.data(), t.buffer.data() + written, t.end - written);
  t.end -= written;
  return code;
}

// Reads the next piece of the source into the input buffer, from its start.
bool refill_text(text_state& t) {
  if (t.exhausted) return false;
  if (t.standard) {
    // What the user is asked is shown before the answer is read.
    if (int code = flush_text(*standard.out.state)) {
      set_pending(code);
      return false;
    }
  }
  t.start = t.end = 0;
  if (t.buffer.size() < t.buffer_size + scan_slack) {
    t.buffer.resize(t.buffer_size + scan_slack);
  }
  if (t.standard) {
    ssize_t n = read_standard_input(t.buffer.data(), t.buffer_size);
    if (n <= 0) {
      t.exhausted = true;
      return false;
    }
    t.end = static_cast<std::size_t>(n);
    t.buffer[t.end] = 13;
    return true;
  }
  std::uint32_t done = 0;
  int code = read_state(*t.file, t.buffer.data(),
                        static_cast<std::uint32_t>(t.buffer_size), done);
  if (code != 0) {
    set_pending(code);
    t.exhausted = true;
    return false;
  }
  if (done == 0) {
    t.exhausted = true;
    return false;
  }
  t.end = done;
  t.buffer[t.end] = 13;
  return true;
}

// Fills the input buffer when it is used up; false at the end of the source
// (or on an error, which becomes pending).
inline bool fill_text(text_state& t) {
  return t.start < t.end || refill_text(t);
}

int peek_text(text_state& t) {
  if (!fill_text(t)) return -1;
  return static_cast<unsigned char>(t.buffer[t.start]);
}

// The open text file, nullptr when it is not open; with `input`, only
// when it is open in that direction.
text_state* live_text(text_file& file) {
  return file.state && file.state->open ? file.state.get() : nullptr;
}

text_state* live_text(text_file& file, bool input) {
  text_state* t = live_text(file);
  return t && t->input == input ? t : nullptr;
}

// Lines from a terminal also end at LF (Enter).
bool from_terminal(text_state& t) {
  if (!t.standard) return false;
  if (t.terminal < 0) t.terminal = ::isatty(0) == 1 ? 1 : 0;
  return t.terminal == 1;
}

// After the CR that ended a line: an LF right behind it belongs to that
// line end, also when it comes with the next piece of the source.
void pass_line_feed(text_state& t) {
  if (peek_text(t) == 10) ++t.start;
}

}  // namespace

void dos_layer::init_standard_files() {
  if (!standard.out.state) {
    standard.out.state = std::make_shared<text_state>();
    standard.out.state->open = true;
    standard.out.state->standard = true;
    standard.out.state->buffer_size = 4096;
    standard.out.state->buffer.resize(4096);
  }
  if (!standard.in.state) {
    standard.in.state = std::make_shared<text_state>();
    standard.in.state->open = true;
    standard.in.state->standard = true;
    standard.in.state->input = true;
    standard.in.state->buffer_size = 4096;
  }
}

int dos_layer::flush_standard_output() {
  return standard.out.state ? flush_text(*standard.out.state) : 0;
}

namespace {
// Opens a text file for reading (input) or creates it for writing; the
// buffer size given before stays.  An empty name is standard input or
// output.
void open_text(text_file& file, const std::string& name, bool input) {
  if (pending()) return;
  if (name.empty()) {
    file = input ? standard.in : standard.out;
    return;
  }
  std::size_t size =
      file.state && !file.state->standard ? file.state->buffer_size : 4096;
  // A text file still open here is closed first, as DOS does, and what its
  // buffer holds is written.
  if (file.state && file.state->open && !file.state->standard) {
    text_state& old = *file.state;
    int code = flush_text(old);
    old.open = false;
    int close_code = close_state(*old.file);
    if (code != 0 || close_code != 0) {
      set_pending(code != 0 ? code : close_code);
      return;
    }
  }
  std::shared_ptr<file_state> state;
  int code = open_state(name, !input, !input, state);
  if (code != 0) {
    set_pending(code);
    file.state.reset();
    return;
  }
  file.state = std::make_shared<text_state>();
  file.state->input = input;
  file.state->open = true;
  file.state->file = state;
  file.state->buffer_size = size;
  if (!input) file.state->buffer.resize(size);
}
}  // namespace

void open_text_input(text_file& file, const std::string& name) {
  open_text(file, name, true);
}

void create_text(text_file& file, const std::string& name) {
  open_text(file, name, false);
}

void set_text_buffer(text_file& file, std::size_t size) {
  if (size == 0) size = 1;
  if (!file.state) file.state = std::make_shared<text_state>();
  text_state& t = *file.state;
  if (t.standard) return;
  if (t.open && !t.input) {
    if (int code = flush_text(t)) {
      set_pending(code);
      return;
    }
  }
  t.buffer_size = size;
  if (t.buffer.size() < size && (t.start >= t.end)) t.buffer.resize(size);
}

std::string read_text_line(text_file& file, std::size_t width) {
  std::string line;
  read_text_line(file, line, width);
  return line;
}

void read_text_line(text_file& file, std::string& line, std::size_t width) {
  line.clear();
  text_state* t = operable(live_text(file, true));
  if (!t) return;
  const bool terminal = from_terminal(*t);
  while (fill_text(*t)) {
    const char* from = t->buffer.data() + t->start;
    const std::size_t count = t->end - t->start;
    const std::size_t n = line_span(from, count, terminal);
    if (line.size() < width) {
      line.append(from, std::min(n, width - line.size()));
    }
    t->start += n;
    if (n == count) continue;  // the line goes on in the next buffer
    const char c = from[n];
    if (c == 26) return;  // ends the text and stays there
    ++t->start;
    if (c == 13) pass_line_feed(*t);
    return;
  }
}

std::int64_t skip_plain_lines(text_file& file, char mark) {
  text_state* t = operable(live_text(file, true));
  if (!t) return 0;
  if (from_terminal(*t)) return 0;
  std::int64_t skipped = 0;
  const bool wide = wide_scan();
  // Every CR before the first mark or Ctrl-Z ends a line that holds
  // neither; the LF behind a CR is part of its line end, and a lone LF
  // is a character of its line.
  while (fill_text(*t)) {
    const char* from = t->buffer.data() + t->start;
    std::size_t count = t->end - t->start;
    const std::size_t ends = plain_line_ends(from, count, mark, wide);
    if (ends == 0) break;
    // Up to the last of those CRs: the line after it (one that goes on in
    // the next piece, or the one that holds the stop) is the caller's.
    const void* last = ::memrchr(from, 13, count);
    const auto through =
        static_cast<std::size_t>(static_cast<const char*>(last) - from) + 1;
    skipped += static_cast<std::int64_t>(ends);
    t->start += through;
    pass_line_feed(*t);
  }
  return skipped;
}

bool text_end_reached(text_file& file) {
  text_state* t = operable(live_text(file, true));
  if (!t) return true;
  int c = peek_text(*t);
  return c < 0 || c == 26;
}

void write_text(text_file& file, const std::string& text) {
  text_state* t = operable(live_text(file, false));
  if (!t) return;
  std::size_t at = 0;
  while (at < text.size()) {
    if (t->buffer.size() < t->buffer_size) t->buffer.resize(t->buffer_size);
    std::size_t room = t->buffer_size - t->end;
    std::size_t n = std::min(room, text.size() - at);
    std::memcpy(t->buffer.data() + t->end, text.data() + at, n);
    t->end += n;
    at += n;
    if (t->end == t->buffer_size) {
      int code = flush_text(*t);
      if (code != 0) {
        set_pending(code);
        return;
      }
    }
  }
  if (!text.empty()) {
    t->mid_line = text.back() != '\n';
    if (t->standard) note_standard_output_mid_line(t->mid_line);
  }
  // A user at the terminal sees the text at once.
  if (t->standard && stdout_is_terminal()) set_pending(flush_text(*t));
  // A break is taken at the end of a line of standard output.
  if (t->standard && !t->mid_line) act_on_signals();
}

void write_text_line(text_file& file, const std::string& text) {
  write_text(file, text + "\r\n");
}

void close_text(text_file& file) {
  text_state* open = operable(live_text(file));
  if (!open) return;
  text_state& t = *open;
  int code = flush_text(t);
  if (t.standard) {
    set_pending(code);
    return;
  }
  t.open = false;
  int close_code = close_state(*t.file);
  set_pending(code != 0 ? code : close_code);
}

text_file& standard_output() {
  init_standard_files();
  return standard.out;
}

text_file& standard_input() {
  init_standard_files();
  return standard.in;
}
