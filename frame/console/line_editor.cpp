// The one line editor (see line_editor.h).
#include "line_editor.h"

namespace dos_layer {

namespace {

// Edits one line of input from keys, with the previous line as a template. edit_line asks the
// caller's key map what each key does, applies that to the text, and reports each change through
// the echo and erase callbacks so that the display keeps step. The two maps differ only in their
// key tables.
line_edit dos_key(int code) {
  switch (code) {
    case 3:
      return line_edit::stop;
    case 13:
    case 10:
      return line_edit::end;
    case 8:
    case 127:
      return line_edit::erase_one;
    case 27:
      return line_edit::erase_all;
    default:
      return code >= 32 ? line_edit::type : line_edit::none;
  }
}

line_edit dos_extended(int scan) {
  switch (scan) {
    case 59:  // F1
    case 77:  // Right
      return line_edit::copy_one;
    case 61:  // F3
      return line_edit::copy_rest;
    default:
      return line_edit::none;
  }
}

line_edit console_key(int code) {
  switch (code) {
    case 13:
    case 10:
      return line_edit::end;
    case 8:
    case 19:  // Ctrl-S
      return line_edit::erase_one;
    case 27:
    case 1:  // Ctrl-A
      return line_edit::erase_all;
    case 4:  // Ctrl-D
      return line_edit::copy_one;
    case 6:  // Ctrl-F
      return line_edit::copy_rest;
    default:
      return code >= 32 ? line_edit::type : line_edit::none;
  }
}

line_edit no_extended(int) { return line_edit::none; }

}  // namespace

const line_key_map dos_line_keys = {dos_key, dos_extended};
const line_key_map console_line_keys = {console_key, no_extended};

edited_line edit_line(const line_editor& ed) {
  edited_line result;
  std::string& line = result.text;
  // A reference, not a copy: it reads the old line until Enter overwrites the template.
  const std::string& before = *ed.template_line;
  // Returns false when the line is full, which also ends the copy_rest loop.
  auto take = [&](char c) {
    if (line.size() >= ed.most) {
      if (ed.refuse) ed.refuse();
      return false;
    }
    line += c;
    ed.echo(std::string(1, c));
    return true;
  };
  for (;;) {
    const int key = ed.read_key();
    line_edit what = ed.keys->key(key);
    if (key == 0) what = ed.keys->extended(ed.read_key());
    switch (what) {
      case line_edit::stop:
        // Returns the text so far with end_key still 0, and the template stays unchanged.
        return result;
      case line_edit::end:
        result.end_key = key;
        *ed.template_line = line;
        return result;
      case line_edit::type:
        take(static_cast<char>(key));
        break;
      case line_edit::erase_one:
        if (!line.empty()) {
          line.pop_back();
          ed.erase(1);
        }
        break;
      case line_edit::erase_all:
        // Must come before clear(), which would make the count 0.
        ed.erase(line.size());
        line.clear();
        break;
      case line_edit::copy_one:
        // The line's length is the position in the template: with template COPY and XO typed, the
        // next character copied is P.
        if (line.size() < before.size()) take(before[line.size()]);
        break;
      case line_edit::copy_rest:
        while (line.size() < before.size() && take(before[line.size()])) {
        }
        break;
      case line_edit::none:
        break;
    }
  }
}

}  // namespace dos_layer
