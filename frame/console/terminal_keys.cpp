// Key decoding for xterm-style terminals.
#include "terminal_keys.h"

#include <cstring>
#include <string>

#include "screen_glyphs.h"

namespace dos_layer {
namespace {

// --- PC scan codes -----------------------------------------------------------

enum key_id {
  k_up,
  k_down,
  k_left,
  k_right,
  k_home,
  k_end,
  k_pgup,
  k_pgdn,
  k_ins,
  k_del,
  k_f1,
  k_f2,
  k_f3,
  k_f4,
  k_f5,
  k_f6,
  k_f7,
  k_f8,
  k_f9,
  k_f10,
  k_f11,
  k_f12,
  key_id_count
};

// Scan codes plain, with Shift, with Ctrl and with Alt, as the PC BIOS
// gives them.
const int scan_codes[key_id_count][4] = {
    {72, 72, 141, 152},   {80, 80, 145, 160}, {75, 75, 115, 155},
    {77, 77, 116, 157},   {71, 71, 119, 151}, {79, 79, 117, 159},
    {73, 73, 132, 153},   {81, 81, 118, 161}, {82, 82, 146, 162},
    {83, 83, 147, 163},   {59, 84, 94, 104},  {60, 85, 95, 105},
    {61, 86, 96, 106},    {62, 87, 97, 107},  {63, 88, 98, 108},
    {64, 89, 99, 109},    {65, 90, 100, 110}, {66, 91, 101, 111},
    {67, 92, 102, 112},   {68, 93, 103, 113}, {133, 135, 137, 139},
    {134, 136, 138, 140},
};

constexpr int mod_shift = 1, mod_alt = 2, mod_ctrl = 4, mod_meta = 8;

// An xterm modifier parameter (1 + bits) to the BIOS's choice: Alt before
// Ctrl before Shift.
int modifier_column(int param) {
  int bits = param > 1 ? param - 1 : 0;
  if (bits & (mod_alt | mod_meta)) return 3;
  if (bits & mod_ctrl) return 2;
  if (bits & mod_shift) return 1;
  return 0;
}

void extended(std::vector<int>& codes, int scan) {
  codes.push_back(0);
  codes.push_back(scan);
}

void key(std::vector<int>& codes, key_id id, int modifier_param) {
  extended(codes, scan_codes[id][modifier_column(modifier_param)]);
}

// Alt with a character key: the scan code of the key's position.
int alt_scan(int c) {
  static const char* const rows[] = {"qwertyuiop[]", "asdfghjkl;'`",
                                     "\\zxcvbnm,./"};
  static const int first[] = {16, 30, 43};
  if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  for (int r = 0; r < 3; ++r) {
    const char* p = std::strchr(rows[r], c);
    if (c != 0 && p != nullptr) return first[r] + static_cast<int>(p - rows[r]);
  }
  if (c >= '1' && c <= '9') return 120 + (c - '1');
  if (c == '0') return 129;
  if (c == '-') return 130;
  if (c == '=') return 131;
  return -1;
}

// The key of a "CSI n ~" sequence (also rxvt's ^ $ @ finals).
int tilde_key(int n) {
  switch (n) {
    case 1:
    case 7:
      return k_home;
    case 2:
      return k_ins;
    case 3:
      return k_del;
    case 4:
    case 8:
      return k_end;
    case 5:
      return k_pgup;
    case 6:
      return k_pgdn;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return k_f1 + (n - 11);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return k_f6 + (n - 17);
    case 23:
      return k_f11;
    case 24:
      return k_f12;
    default:
      return -1;
  }
}

// The key of a letter final: cursor keys, Home, End and F1 to F4.
int letter_key(int final_byte) {
  switch (final_byte) {
    case 'A':
      return k_up;
    case 'B':
      return k_down;
    case 'C':
      return k_right;
    case 'D':
      return k_left;
    case 'H':
      return k_home;
    case 'F':
      return k_end;
    case 'P':
      return k_f1;
    case 'Q':
      return k_f2;
    case 'R':
      return k_f3;
    case 'S':
      return k_f4;
    default:
      return -1;
  }
}

struct sequence {
  std::vector<int> params;      // empty entries are -1
  bool private_marker = false;  // "<", "=", ">" or "?" before the numbers
  bool has_intermediate = false;
  int final_byte = byte_none;
};

int param(const sequence& s, std::size_t i, int fallback) {
  return i < s.params.size() && s.params[i] >= 0 ? s.params[i] : fallback;
}

// Reads parameters, intermediates and the final byte of a control
// sequence.  An overlong sequence is read to its end but not kept; a
// sequence cut short (no final byte in time, or a byte that cannot belong
// to it) has no final byte, and a foreign byte comes back in left_over.
sequence read_sequence(const byte_reader& next, int& left_over) {
  sequence s;
  std::string number;
  bool any = false;
  std::size_t length = 0;
  for (;;) {
    int b = next(sequence_wait_ms);
    if (b < 0) return s;
    ++length;
    if (b >= 0x30 && b <= 0x3F && !s.has_intermediate) {
      if (b >= '0' && b <= '9') {
        if (number.size() < 6) number += static_cast<char>(b);
        any = true;
      } else if (b == ';' || b == ':') {
        s.params.push_back(number.empty() ? -1 : std::stoi(number));
        number.clear();
        any = true;
      } else {
        s.private_marker = true;
      }
    } else if (b >= 0x20 && b <= 0x2F) {
      s.has_intermediate = true;
    } else if (b >= 0x40 && b <= 0x7E) {
      if (any) s.params.push_back(number.empty() ? -1 : std::stoi(number));
      if (length > 64) return sequence{};
      s.final_byte = b;
      return s;
    } else {
      left_over = b;
      return sequence{};
    }
  }
}

void decode_csi(const byte_reader& next, std::vector<int>& codes,
                int& left_over) {
  int b = next(sequence_wait_ms);
  if (b < 0) return;
  if (b == '[') {  // Linux console: ESC [ [ A .. E for F1 to F5
    int c = next(sequence_wait_ms);
    if (c >= 'A' && c <= 'E') key(codes, key_id(k_f1 + (c - 'A')), 1);
    return;
  }
  if (b == 'M') {  // a mouse report: three more bytes
    for (int i = 0; i < 3; ++i) next(sequence_wait_ms);
    return;
  }
  // Put b back in front of the rest of the sequence.
  bool pending = true;
  byte_reader rest = [&](int timeout) {
    if (pending) {
      pending = false;
      return b;
    }
    return next(timeout);
  };
  sequence s = read_sequence(rest, left_over);
  if (s.final_byte < 0 || s.private_marker || s.has_intermediate) return;
  int first = param(s, 0, 1);
  int modifiers = param(s, 1, 1);
  switch (s.final_byte) {
    case '~':
    case '^':
    case '$':
    case '@': {
      int id = tilde_key(first);
      if (id < 0) return;
      if (s.final_byte == '^') modifiers = 1 + mod_ctrl;
      if (s.final_byte == '$') modifiers = 1 + mod_shift;
      if (s.final_byte == '@') modifiers = 1 + mod_ctrl + mod_shift;
      key(codes, key_id(id), modifiers);
      return;
    }
    case 'Z':
      if (s.params.empty()) extended(codes, 15);  // Shift-Tab
      return;
    case 'a':
    case 'b':
    case 'c':
    case 'd':  // rxvt: Shift with an arrow
      if (s.params.empty())
        key(codes, key_id(letter_key(s.final_byte - 'a' + 'A')), 1 + mod_shift);
      return;
    default: {
      int id = letter_key(s.final_byte);
      // "CSI 1 ; m X" carries modifiers; any other first number is no key
      // (a late cursor position report, for one).
      if (id < 0 || first != 1 || s.params.size() > 2) return;
      key(codes, key_id(id), modifiers);
      return;
    }
  }
}

void decode_ss3(const byte_reader& next, std::vector<int>& codes,
                int& left_over) {
  int b = next(sequence_wait_ms);
  if (b == byte_none || b == byte_end) {  // Esc and O typed: Alt-O
    extended(codes, alt_scan('o'));
    return;
  }
  int modifiers = 1;
  if (b >= '0' && b <= '9') {  // older xterms: ESC O 5 P
    modifiers = b - '0';
    b = next(sequence_wait_ms);
    if (b < 0) return;
  }
  int id = letter_key(b);
  if (id >= 0) {
    key(codes, key_id(id), modifiers);
    return;
  }
  if (b >= 'a' && b <= 'd') {  // rxvt: Ctrl with an arrow
    key(codes, key_id(letter_key(b - 'a' + 'A')), 1 + mod_ctrl);
    return;
  }
  // The numeric keypad in application mode gives its characters.
  static const char keypad_finals[] = "pqrstuvwxyMjklmnoXI ";
  static const char keypad_chars[] = "0123456789\r*+,-./=\t ";
  const char* p = b > 0 ? std::strchr(keypad_finals, b) : nullptr;
  if (p != nullptr) {
    codes.push_back(
        static_cast<unsigned char>(keypad_chars[p - keypad_finals]));
    return;
  }
  if (b < 0x20 || b == 0x7F) left_over = b;
}

void decode_escape(const byte_reader& next, std::vector<int>& codes,
                   int& left_over) {
  int b = next(esc_wait_ms);
  if (b == byte_none || b == byte_end) {
    codes.push_back(27);  // a lone Esc
    return;
  }
  switch (b) {
    case '[':
      decode_csi(next, codes, left_over);
      return;
    case 'O':
      decode_ss3(next, codes, left_over);
      return;
    case '\r':
      extended(codes, 28);  // Alt-Enter
      return;
    case 8:
    case 0x7F:
      extended(codes, 14);  // Alt-Backspace
      return;
    case '\t':
      extended(codes, 165);  // Alt-Tab
      return;
    default:
      break;
  }
  if (b < 0x20) {  // Esc, then a control key of its own (a second Esc)
    codes.push_back(27);
    left_over = b;
    return;
  }
  int scan = alt_scan(b);
  if (scan > 0) extended(codes, scan);
  // Any other Esc pair means no PC key and is dropped whole.
}

void decode_utf8(int first, const byte_reader& next, std::vector<int>& codes,
                 int& left_over) {
  int more = first >= 0xF0 ? 3 : first >= 0xE0 ? 2 : 1;
  std::uint32_t cp =
      static_cast<std::uint32_t>(first & (first >= 0xF0   ? 0x07
                                          : first >= 0xE0 ? 0x0F
                                                          : 0x1F));
  for (int i = 0; i < more; ++i) {
    int b = next(sequence_wait_ms);
    if (b < 0) return;
    if ((b & 0xC0) != 0x80) {
      left_over = b;
      return;
    }
    cp = (cp << 6) | static_cast<std::uint32_t>(b & 0x3F);
  }
  int c = screen_char_of_unicode(cp);
  if (c >= 0) codes.push_back(c);
}

}  // namespace

void decode_key(int first, const byte_reader& next, bool utf8,
                std::vector<int>& codes, int& left_over) {
  left_over = -1;
  if (first == 27) {
    decode_escape(next, codes, left_over);
  } else if (first == 0) {
    extended(codes, 3);  // Ctrl-@ on the PC
  } else if (first == 0x7F) {
    codes.push_back(8);  // the terminal's Backspace
  } else if (utf8 && first >= 0xC2 && first <= 0xF4) {
    decode_utf8(first, next, codes, left_over);
  } else if (utf8 && first >= 0x80) {
    // A stray continuation or invalid byte: no key.
  } else {
    codes.push_back(first);
  }
}

}  // namespace dos_layer
