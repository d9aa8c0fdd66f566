// Numbers from text as DOS programs read them: decimal, "$" hexadecimal,
// and reals.
#include <climits>
#include <cstdlib>

#include "dos_services.h"

// Parses a whole text strictly: leading spaces are skipped, and any other character that does not
// fit fails. On success error_pos is 0; otherwise it is the place of the offending character
// counted from 1, and the result is 0. "12x" gives 3, and an empty text gives 1.
std::int32_t number_from_text(const std::string& text, int& error_pos) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  auto fail = [&](std::size_t at) {
    error_pos = static_cast<int>(at + 1);
    return 0;
  };
  if (i >= text.size()) return fail(i);
  if (text[i] == '$') {
    ++i;
    if (i >= text.size()) return fail(i);
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      int v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        return fail(i);
      // Tested before multiplying: 0x0FFFFFFF still has room for one more digit, giving at most
      // 0xFFFFFFFF.
      if (value > 0x0FFFFFFF) return fail(i);  // more than 32 bits
      value = value * 16 + static_cast<std::uint32_t>(v);
    }
    error_pos = 0;
    // Negation wraps in unsigned arithmetic, and the bits are then taken as signed: "$FFFFFFFF"
    // and "-$1" both give -1.
    std::uint32_t result = negative ? 0u - value : value;
    return static_cast<std::int32_t>(result);
  }
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail(i);
    value = value * 10 + (c - '0');
    // Checking after each digit keeps the 64-bit value from overflowing; "2147483648" fails at its
    // last digit, with error_pos 10.
    if (value > INT32_MAX) return fail(i);
  }
  error_pos = 0;
  return static_cast<std::int32_t>(negative ? -value : value);
}

// Checks the form by hand before converting, because strtod alone would also take "inf" or
// hexadecimal and would silently stop at trailing text.
double real_from_text(const std::string& text, int& error_pos) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::size_t begin = i;
  auto fail = [&](std::size_t at) {
    error_pos = static_cast<int>(at + 1);
    return 0.0;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  auto digits = [&]() {
    std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (digits() == 0) return fail(i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    // A point needs digits on both sides: ".5" fails at 1 and "5." at 3.
    if (digits() == 0) return fail(i);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return fail(i);
  }
  if (i != text.size()) return fail(i);
  error_pos = 0;
  return std::strtod(text.substr(begin).c_str(), nullptr);
}
