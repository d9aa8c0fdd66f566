// The one line editor of the frame: typed characters are echoed and
// edited until Enter, with the previous line as a template to copy from.
// Its keys come from a key map: the console's read_line and DOS buffered
// input (DOS 0Ah) each have their own.
#pragma once

#include <cstddef>
#include <string>

namespace dos_layer {

enum class line_edit {
  none,       // the key does nothing
  type,       // the key's character goes into the line
  end,        // Enter
  erase_one,  // takes back the last character
  erase_all,  // takes back the whole line
  copy_one,   // the template's next character
  copy_rest,  // the rest of the template
  stop,       // the break key: editing ends at once
};

struct line_key_map {
  // What a key code does; 0 comes before the scan code of an extended key,
  // which `extended` maps.
  line_edit (*key)(int code);
  line_edit (*extended)(int scan);
};

// DOS buffered input: Backspace, Esc, F1 or Right, F3, Ctrl-C stops.
extern const line_key_map dos_line_keys;
// The console's read_line: Backspace or Ctrl-S, Esc or Ctrl-A, Ctrl-D,
// Ctrl-F; extended keys do nothing.
extern const line_key_map console_line_keys;

struct line_editor {
  const line_key_map* keys;
  int (*read_key)();
  void (*echo)(const std::string& text);
  void (*erase)(std::size_t count);  // takes back that many echoed characters
  void (*refuse)();                  // a character beyond `most`; may be null
  std::size_t most;                  // characters the line can hold
  std::string* template_line;        // the line before; becomes this one
};

struct edited_line {
  std::string text;
  int end_key = 0;  // the key that ended it (13 or 10), or 0 after a stop
};

edited_line edit_line(const line_editor& editor);

}  // namespace dos_layer
