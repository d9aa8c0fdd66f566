// The DOS code page: how the bytes 128 to 255 of DOS names, command tails
// and output map to Unicode, and how DOS upper-cases them.
//
// Code page 437 has a table of its own; the others are built once from
// glibc's iconv ("CP<n>", else "IBM<n>"); after that no conversion calls
// iconv.  Bytes 0 to 127 are ASCII in every
// code page accepted here: a code page whose printable ASCII bytes are not
// ASCII, or that has multi-byte characters, is refused.
//
// Texts that are not valid UTF-8 (overlong forms, surrogates and code
// points past U+10FFFF are not valid) are taken as they are, byte for byte,
// as the layer took every host name before it knew code pages: a host name
// in some legacy encoding shows in DOS as its raw bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dos_layer {

constexpr unsigned default_code_page = 437;

// What a typed character the code page lacks becomes (DEL): a byte no DOS
// name holds, so that a name with it names no file (dos_names.h).
constexpr char unmappable_byte = 0x7F;

class code_page {
 public:
  // Code page 437 built from a table of its own, without iconv.
  code_page();

  // Builds the tables of code page `number` (for instance 437, 850, 852,
  // 866).  Returns false, leaving the object as it was, when iconv does not
  // know the code page or it is not a single-byte ASCII-based one.
  bool load(unsigned number);

  // Builds the code page named by `setting` (the value of DOSCODEPAGE:
  // decimal digits; null or empty means 437, which takes the built-in
  // table; a page that is 437 already stays as it is).  On failure returns
  // false, leaving the object as it was, and sets `error` to one line without
  // the program's name, for instance "DOSCODEPAGE=999: not a code page iconv
  // knows"; the caller writes "prog: " and it to standard error and exits with
  // code 2.
  bool load_setting(const char* setting, std::string& error);

  unsigned number() const { return number_; }

  // The Unicode code point of a byte (itself below 128), or 0 for a byte
  // the code page does not define.
  char32_t to_unicode(std::uint8_t byte) const;
  // The byte of a code point (itself below 128), or -1 when the code page
  // lacks it.
  int from_unicode(char32_t code_point) const;
  // The capital of a byte, where the code page has one: a to z become A to
  // Z, and a small letter above 127 becomes its capital by Unicode's simple
  // case mapping when that is in the code page (in 437: 82h e acute to 90h,
  // but 85h a grave stays, 437 lacking A grave).  Anything else stays.
  std::uint8_t upper(std::uint8_t byte) const { return upper_[byte]; }
  // upper() applied to every byte.
  std::string upper(std::string_view dos) const;

  // A host name to DOS bytes.  Valid UTF-8 is converted character by
  // character; returns false when a character is not in the code page (the
  // name then needs a short alias), with `dos` undefined.  A name that is
  // not valid UTF-8 is copied unchanged (returns true).  No upper-casing.
  bool host_to_dos(std::string_view host, std::string& dos) const;

  // DOS bytes to a host name: bytes below 128 unchanged, the others as
  // UTF-8.  A name holding a byte the code page does not define is copied
  // unchanged, so that it round-trips through host_to_dos as raw bytes.
  std::string dos_to_host(std::string_view dos) const;

  // A command-line argument (UTF-8 from the shell) to DOS bytes.  Text that
  // is not valid UTF-8 passes unchanged; a character the code page lacks
  // becomes unmappable_byte, never a wildcard, a separator or another
  // character.
  std::string argument_to_dos(std::string_view arg) const;

  // DOS bytes to UTF-8 for a terminal: bytes below 128 unchanged (control
  // codes included), the others as their characters, '?' for an undefined
  // byte.
  std::string dos_to_terminal(std::string_view dos) const;

  // The UTF-8 form of a byte above 127 ("" when undefined; the byte itself
  // below 128).
  const std::string& utf8_of(std::uint8_t byte) const { return utf8_[byte]; }

 private:
  void finish();  // derives the reverse map, UTF-8 forms and upper table

  unsigned number_ = 0;
  std::array<char32_t, 256> unicode_{};
  std::array<std::string, 256> utf8_;
  std::array<std::uint8_t, 256> upper_{};
  // (code point, byte) for the bytes 128 to 255, sorted by code point.
  std::vector<std::pair<char32_t, std::uint8_t>> reverse_;
};

// The code page of the DOS side, one for the whole process: 437 until
// load_dos_code_page takes DOSCODEPAGE at start-up.  Names, the command tail
// and standard output on a terminal all go through it.
const code_page& dos_code_page();
// code_page::load_setting for the process's code page; on failure the code
// page stays as it was.
bool load_dos_code_page(const char* setting, std::string& error);

// Unicode's simple uppercase mapping for the letters of the DOS code pages
// (Latin, Greek, Cyrillic); any other code point maps to itself.
char32_t unicode_upper(char32_t c);

// Decodes one UTF-8 character of `s` at `at`: the code point, advancing
// `at`, or -1 (with `at` unchanged) at an invalid sequence.
long decode_utf8(std::string_view s, std::size_t& at);
// True when all of `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);

}  // namespace dos_layer
