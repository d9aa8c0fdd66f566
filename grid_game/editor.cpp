// The built-in line editor: shows one line at a time on standard output and
// takes single keys and typed lines through the DOS console calls.
//
// Texts that are not true DOS text files stay within bounds: the end of
// the text counts as the ^Z that ends it (a text without ^Z, an empty
// file), and a text that starts with ^Z shows one empty line before it; a
// line without its line end (the last one of a text without ^Z) is shown
// with one, can be replaced but not deleted, and ^I under it first ends it
// with CR LF; a bare LF ends a line like CR LF.
#include "editor.h"

#include <cstdint>
#include <cstring>

#include "dos_services.h"

namespace {

constexpr std::int32_t largest_file = 64118;
constexpr std::int32_t insert_limit = 62965;   // ^I only below this length
constexpr std::int32_t replace_limit = 62967;  // ^E never grows past this
constexpr int input_maximum = 79;              // 78 typed and the CR
constexpr std::uint8_t cr = 13;
constexpr std::uint8_t lf = 10;
constexpr std::uint8_t end_of_text = 26;
constexpr int standard_output_handle = 1;

enum : int {
  key_enter_line = 5,  // ^E
  key_delete = 4,      // ^D
  key_insert = 9,      // ^I
  key_save = 1,        // ^A
  key_quit = 12,       // ^L
  key_next = 14,       // ^N
  key_previous = 18,   // ^R
};

int edit_file = -1;
std::uint8_t edit_text[largest_file];
std::int32_t text_end = -1;
std::int32_t line_start = 0;
std::int32_t next_line_start = 0;
std::uint8_t edit_input[2 + input_maximum];

std::int32_t text_length() { return text_end + 1; }

// The end of the text: a ^Z, or no byte at all.
bool ends_text(std::int32_t at) {
  return at >= text_length() || edit_text[at] == end_of_text;
}

// Where the line from `start` ends: just past its LF, or at the end of the
// text; a line at the end of the text (at its ^Z) is empty.
std::int32_t end_of_line(std::int32_t start) {
  if (ends_text(start)) return start;
  for (std::int32_t at = start; at < text_length(); ++at) {
    if (edit_text[at] == lf) return at + 1;
  }
  return text_length();
}

bool line_has_end() {
  return next_line_start > line_start && edit_text[next_line_start - 1] == lf;
}

// Moves the bytes from `from` to the end of the text by `by` places.
void shift_rest(std::int32_t from, std::int32_t by) {
  std::memmove(edit_text + from + by, edit_text + from,
               static_cast<std::size_t>(text_length() - from));
  text_end += by;
}

void write_out(const void* bytes, std::uint32_t count) {
  std::uint32_t done;
  if (count > 0) file_write(standard_output_handle, bytes, count, done);
}

void display_line() {
  std::int32_t length = next_line_start - line_start;
  if (line_has_end() && length >= 2 && edit_text[next_line_start - 2] == cr) {
    write_out(edit_text + line_start, static_cast<std::uint32_t>(length));
    return;
  }
  if (line_has_end()) --length;  // a bare LF
  write_out(edit_text + line_start, static_cast<std::uint32_t>(length));
  write_out("\r\n", 2);
}

// After a failed file operation: the file is let go and the editor ends.
bool fail() {
  if (edit_file >= 0) file_close(edit_file);
  edit_file = -1;
  return false;
}

// Opens the file, creating it as CR LF ^Z when it cannot be opened, and
// loads it.
bool open_and_load(const std::string& name) {
  if (file_open(name, edit_file) != 0) {
    edit_file = -1;
    int created;
    if (file_create(name, created) != 0) return false;
    static const std::uint8_t empty_text[3] = {cr, lf, end_of_text};
    std::uint32_t done = 0;
    int code = file_write(created, empty_text, 3, done);
    if (file_close(created) != 0 || code != 0 || done != 3) return false;
    if (file_open(name, edit_file) != 0) {
      edit_file = -1;
      return false;
    }
  }
  std::int32_t size;
  if (file_seek(edit_file, 0, seek_from_end, size) != 0) return false;
  if (size > largest_file) return false;
  std::int32_t start;
  if (file_seek(edit_file, 0, seek_from_start, start) != 0) return false;
  std::uint32_t done = 0;
  if (size > 0 && (file_read(edit_file, edit_text,
                             static_cast<std::uint32_t>(size), done) != 0 ||
                   done != static_cast<std::uint32_t>(size))) {
    return false;
  }
  text_end = size - 1;
  return true;
}

void previous_line() {
  if (line_start == 0) return;
  std::int32_t at = line_start - 2;
  while (at > 0 && edit_text[at] != lf) --at;
  next_line_start = line_start;
  line_start = at >= 0 && edit_text[at] == lf ? at + 1 : 0;
  display_line();
}

void next_line() {
  if (ends_text(next_line_start)) return;
  line_start = next_line_start;
  next_line_start = end_of_line(line_start);
  display_line();
}

void insert_line() {
  if (text_length() > insert_limit) return;
  bool had_end = line_has_end();
  shift_rest(next_line_start, 2);
  edit_text[next_line_start] = cr;
  edit_text[next_line_start + 1] = lf;
  // Without a line end of its own the current line is ended by the CR LF,
  // and the new empty line is the end of the text after it.
  line_start = had_end ? next_line_start : next_line_start + 2;
  next_line_start = had_end ? line_start + 2 : line_start;
  display_line();
}

void delete_line() {
  if (ends_text(next_line_start)) return;
  std::int32_t length = next_line_start - line_start;
  std::memmove(edit_text + line_start, edit_text + next_line_start,
               static_cast<std::size_t>(text_length() - next_line_start));
  text_end -= length;
  next_line_start = end_of_line(line_start);
  display_line();
}

void enter_line() {
  edit_input[0] = input_maximum;
  edit_input[1] = 0;
  console_read_line(edit_input);
  std::int32_t count = edit_input[1];
  if (count == 0) return;
  std::int32_t new_length = count + 2;
  std::int32_t old_length = next_line_start - line_start;
  std::int32_t growth = new_length - old_length;
  if (growth <= 0 || text_length() + growth <= replace_limit) {
    if (growth != 0) shift_rest(next_line_start, growth);
    std::memcpy(edit_text + line_start, edit_input + 2,
                static_cast<std::size_t>(count));
    edit_text[line_start + count] = cr;
    edit_text[line_start + count + 1] = lf;
  }
  console_write_char('\r');
  for (int i = 0; i < 79; ++i) console_write_char(' ');
  console_write_char('\r');
  next_line_start = end_of_line(line_start);
  display_line();
}

// Writes the whole text over the file and cuts it there; false on failure.
bool save_text() {
  std::int32_t position;
  if (file_seek(edit_file, 0, seek_from_start, position) != 0) return false;
  std::uint32_t length = static_cast<std::uint32_t>(text_length());
  std::uint32_t done = 0;
  if (length > 0 &&
      (file_write(edit_file, edit_text, length, done) != 0 || done != length)) {
    return false;
  }
  if (file_write(edit_file, edit_text, 0, done) != 0) return false;
  return file_commit(edit_file) == 0;
}

}  // namespace

bool run_editor(const std::string& file_name) {
  edit_file = -1;
  if (!open_and_load(file_name)) return fail();
  line_start = 0;
  next_line_start = end_of_line(0);
  display_line();

  for (;;) {
    switch (console_read_char()) {
      case key_previous:
        previous_line();
        break;
      case key_next:
        next_line();
        break;
      case key_insert:
        insert_line();
        break;
      case key_delete:
        delete_line();
        break;
      case key_enter_line:
        enter_line();
        break;
      case key_save:
        if (!save_text()) return fail();
        break;
      case key_quit: {
        int code = file_close(edit_file);
        edit_file = -1;
        return code == 0;
      }
      default:
        break;
    }
  }
}
