// The DOS code page: its tables, from iconv or built in (see code_page.h).
#include "code_page.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace dos_layer {

namespace {

// Code page 437, bytes 128 to 255.
constexpr char32_t cp437_high[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

// One byte through an open iconv descriptor: its code point, 0 when the
// code page does not define it (or makes more than one character of it),
// -1 when the byte starts a multi-byte character.
long convert_byte(iconv_t cd, std::uint8_t byte) {
  iconv(cd, nullptr, nullptr, nullptr, nullptr);  // initial state
  char in[1] = {static_cast<char>(byte)};
  unsigned char out[16];
  char* ip = in;
  char* op = reinterpret_cast<char*>(out);
  std::size_t il = 1, ol = sizeof out;
  const std::size_t r = iconv(cd, &ip, &il, &op, &ol);
  if (r == static_cast<std::size_t>(-1)) return errno == EINVAL ? -1 : 0;
  // Flush a stateful converter's pending output.
  iconv(cd, nullptr, nullptr, &op, &ol);
  const std::size_t produced = sizeof out - ol;
  if (produced != 4) return 0;
  return static_cast<long>(out[0] | out[1] << 8 | out[2] << 16 |
                           static_cast<unsigned long>(out[3]) << 24);
}

bool parse_number(const char* s, unsigned& n) {
  n = 0;
  if (*s == 0) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9' || n > 99999) return false;
    n = n * 10 + static_cast<unsigned>(*s - '0');
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// UTF-8

long decode_utf8(std::string_view s, std::size_t& at) {
  if (at >= s.size()) return -1;
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) {
    ++at;
    return b0;
  }
  std::size_t len;
  char32_t c, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (s.size() - at < len) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[at + k]);
    if ((b & 0xC0) != 0x80) return -1;
    c = c << 6 | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
  at += len;
  return static_cast<long>(c);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    if (decode_utf8(s, at) < 0) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ---------------------------------------------------------------------------
// Case

char32_t unicode_upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 0x20;
  if (c < 0xB5) return c;
  if (c == 0xB5) return 0x039C;  // micro sign: Greek capital mu
  if (c >= 0xE0 && c <= 0xFE) return c == 0xF7 ? c : c - 0x20;
  if (c == 0xFF) return 0x0178;
  if (c >= 0x0100 && c <= 0x017F) {
    if (c == 0x0131) return 'I';  // dotless i
    if (c == 0x017F) return 'S';  // long s
    if (c == 0x0130 || c == 0x0138 || c == 0x0149) return c;
    // Pairs capital/small, the capital on even code points, except in
    // 0139..0148 and 0179..017E, where it is on odd ones.
    const bool odd_capitals =
        (c >= 0x0139 && c <= 0x0148) || (c >= 0x0179 && c <= 0x017E);
    const bool small = odd_capitals ? (c % 2 == 0) : (c % 2 == 1);
    return small ? c - 1 : c;
  }
  if (c == 0x0192) return 0x0191;    // f with hook
  if (c >= 0x0390 && c <= 0x03CE) {  // Greek
    if (c == 0x03AC) return 0x0386;
    if (c >= 0x03AD && c <= 0x03AF) return c - 0x25;
    if (c == 0x03C2) return 0x03A3;  // final sigma
    if (c >= 0x03B1 && c <= 0x03CB) return c - 0x20;
    if (c == 0x03CC) return 0x038C;
    if (c >= 0x03CD) return c - 0x3F;
    return c;
  }
  if (c >= 0x0430 && c <= 0x044F) return c - 0x20;  // Cyrillic
  if (c >= 0x0450 && c <= 0x045F) return c - 0x50;
  if ((c >= 0x0460 && c <= 0x0481) || (c >= 0x048A && c <= 0x04BF) ||
      (c >= 0x04D0 && c <= 0x052F)) {
    return c % 2 == 1 ? c - 1 : c;
  }
  if (c >= 0x04C1 && c <= 0x04CE) return c % 2 == 0 ? c - 1 : c;
  if (c == 0x04CF) return 0x04C0;
  return c;
}

// ---------------------------------------------------------------------------
// The tables

code_page::code_page() {
  number_ = 437;
  for (int b = 0; b < 128; ++b) {
    unicode_[b] = static_cast<char32_t>(b);
    unicode_[b + 128] = cp437_high[b];
  }
  finish();
}

bool code_page::load(unsigned number) {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  for (const char* prefix : {"CP", "IBM"}) {
    const std::string name = prefix + std::to_string(number);
    cd = iconv_open("UTF-32LE", name.c_str());
    if (cd != reinterpret_cast<iconv_t>(-1)) break;
  }
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::array<char32_t, 256> table{};
  bool usable = true;
  for (int b = 0; b < 256 && usable; ++b) {
    const long c = convert_byte(cd, static_cast<std::uint8_t>(b));
    if (b >= 0x20 && b < 0x7F) {
      usable = c == b;  // printable ASCII must be ASCII
    } else if (b >= 0x80) {
      usable = c >= 0;  // no byte may start a longer character
      table[b] = c > 0 ? static_cast<char32_t>(c) : 0;
    }
  }
  iconv_close(cd);
  if (!usable) return false;
  for (int b = 0; b < 128; ++b) table[b] = static_cast<char32_t>(b);
  number_ = number;
  unicode_ = table;
  finish();
  return true;
}

bool code_page::load_setting(const char* setting, std::string& error) {
  unsigned n = default_code_page;
  if (setting != nullptr && *setting != 0 && !parse_number(setting, n)) {
    error = std::string("DOSCODEPAGE=") + setting + ": not a code page number";
    return false;
  }
  // 437 comes from the built-in table: no iconv module is loaded for it,
  // and a page that holds it already is not built again.
  if (n == default_code_page) {
    if (number_ != default_code_page) *this = code_page();
    return true;
  }
  if (!load(n)) {
    error = std::string("DOSCODEPAGE=") + setting +
            ": not a single-byte code page iconv knows";
    return false;
  }
  return true;
}

void code_page::finish() {
  reverse_.clear();
  for (int b = 0; b < 256; ++b) {
    utf8_[b].clear();
    if (b < 128) {
      utf8_[b] = std::string(1, static_cast<char>(b));
    } else if (unicode_[b] >= 0x80) {
      append_utf8(utf8_[b], unicode_[b]);
      reverse_.emplace_back(unicode_[b], static_cast<std::uint8_t>(b));
    } else {
      // A byte above 127 that iconv makes an ASCII control code (some IBM
      // tables do): it is not a character of its own.
      unicode_[b] = 0;
    }
  }
  // Sorted by code point; of two bytes for one character the lower wins.
  std::stable_sort(
      reverse_.begin(), reverse_.end(),
      [](const auto& x, const auto& y) { return x.first < y.first; });
  for (int b = 0; b < 256; ++b) {
    std::uint8_t u = static_cast<std::uint8_t>(b);
    if (b >= 'a' && b <= 'z') {
      u = static_cast<std::uint8_t>(b - 0x20);
    } else if (b >= 0x80 && unicode_[b] != 0) {
      const char32_t cap = unicode_upper(unicode_[b]);
      const int to = cap == unicode_[b] ? -1 : from_unicode(cap);
      if (to >= 0) u = static_cast<std::uint8_t>(to);
    }
    upper_[b] = u;
  }
}

char32_t code_page::to_unicode(std::uint8_t byte) const {
  return unicode_[byte];
}

int code_page::from_unicode(char32_t code_point) const {
  if (code_point < 0x80) return static_cast<int>(code_point);
  const auto it = std::lower_bound(
      reverse_.begin(), reverse_.end(), code_point,
      [](const auto& entry, char32_t c) { return entry.first < c; });
  if (it == reverse_.end() || it->first != code_point) return -1;
  return it->second;
}

std::string code_page::upper(std::string_view dos) const {
  std::string out(dos);
  for (char& c : out)
    c = static_cast<char>(upper_[static_cast<unsigned char>(c)]);
  return out;
}

// ---------------------------------------------------------------------------
// The process's code page

namespace {

struct code_page_state {
  code_page current;
};

// Never destroyed: names and the console's last paint still take the code
// page while the process ends, after the static destructors have begun.
code_page_state& pages = *new code_page_state;

}  // namespace

const code_page& dos_code_page() { return pages.current; }

// load_setting leaves the page as it was when it fails.
bool load_dos_code_page(const char* setting, std::string& error) {
  return pages.current.load_setting(setting, error);
}

// ---------------------------------------------------------------------------
// Conversions

bool code_page::host_to_dos(std::string_view host, std::string& dos) const {
  dos.clear();
  if (!is_valid_utf8(host)) {
    dos.assign(host);
    return true;
  }
  for (std::size_t at = 0; at < host.size();) {
    const int b = from_unicode(static_cast<char32_t>(decode_utf8(host, at)));
    if (b < 0) return false;
    dos += static_cast<char>(b);
  }
  return true;
}

std::string code_page::dos_to_host(std::string_view dos) const {
  std::string out;
  out.reserve(dos.size() * 2);
  for (char c : dos) {
    const auto b = static_cast<unsigned char>(c);
    if (utf8_[b].empty()) return std::string(dos);
    out += utf8_[b];
  }
  return out;
}

std::string code_page::argument_to_dos(std::string_view arg) const {
  if (!is_valid_utf8(arg)) return std::string(arg);
  std::string out;
  out.reserve(arg.size());
  for (std::size_t at = 0; at < arg.size();) {
    const int b = from_unicode(static_cast<char32_t>(decode_utf8(arg, at)));
    out += b >= 0 ? static_cast<char>(b) : unmappable_byte;
  }
  return out;
}

std::string code_page::dos_to_terminal(std::string_view dos) const {
  std::string out;
  out.reserve(dos.size() * 2);
  for (char c : dos) {
    const auto b = static_cast<unsigned char>(c);
    out +=
        utf8_[b].empty() ? std::string_view("?") : std::string_view(utf8_[b]);
  }
  return out;
}

}  // namespace dos_layer
