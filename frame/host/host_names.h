// Short 8.3 names for host folder entries.
//
// A host name that, in the DOS code page (code_page.h: UTF-8 converted,
// other bytes as they are) and upper-cased by its rule, is a valid 8.3 name
// and not a device name keeps that name, when no earlier host name in byte
// order claims it.  A UTF-8 name with a character the code page lacks
// needs a numeric tail, the character made "_".  Every other name gets a
// numeric tail, LONGFI~1.TXT: the first six usable characters of the part
// before the last dot, "~" and a number, and the first three of the part after
// it.  The number grows until the name is free; past ~9 the base gets shorter
// to make room (LONGF~10.TXT).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dos_layer {

// A DOS name of at most 12 characters, held without allocation.
struct short_name {
  char text[12] = {};
  std::uint8_t size = 0;

  short_name() = default;
  explicit short_name(std::string_view s) { assign(s); }
  void assign(std::string_view s) {
    size = static_cast<std::uint8_t>(s.size() < 12 ? s.size() : 12);
    for (std::size_t i = 0; i < size; ++i) text[i] = s[i];
  }
  bool empty() const { return size == 0; }
  std::string_view view() const { return std::string_view(text, size); }
  bool operator==(const short_name& o) const { return view() == o.view(); }
};

// Gives every host name of one directory its DOS name.  `hosts` must be in
// byte order.  `kept(i)` gives the name handed out to hosts[i] earlier in
// this run ("" for none); those stay as they are, so that a name never
// changes under a program while it runs.  out[i] is the DOS name of
// hosts[i], or empty when no name is left for it (then it is not shown).
void assign_short_names(
    const std::vector<std::string_view>& hosts,
    const std::function<std::string_view(std::size_t)>& kept,
    std::vector<short_name>& out);

}  // namespace dos_layer
