// The search criteria of the finding programs (see criteria.h).
#include "criteria.h"

#include <cstddef>

// Turns command-line text into the values a directory entry is compared with, and makes that
// comparison. parse_criteria fills the shared search_criteria, which entry_matches reads, so
// parsing has to come first. Pattern and entry name are both brought to an upper-case form with
// the dot in ninth place, which lets name_test compare them position by position.
search_criteria_record search_criteria;

namespace {

// Parameters that pass through a text field keep at most 13 characters.
constexpr std::size_t text_field_width = 13;

std::string text_field(const std::string& text) {
  return text.substr(0, text_field_width);
}

// Upper-cased, every "*" one "?", filled with "?" to at least `width`.
std::string pattern_part(const std::string& text, std::size_t width) {
  std::string part = upper_case(text);
  for (char& c : part) {
    if (c == '*') c = '?';
  }
  if (part.size() < width) part.append(width - part.size(), '?');
  return part;
}

}  // namespace

std::uint8_t drive_number_from(const std::string& drive) {
  std::string field = text_field(drive);
  if (field.empty()) return 0;
  return static_cast<std::uint8_t>(upper_char(field[0]) - 64);
}

std::int32_t size_from(const std::string& size) {
  int error_pos = 0;
  std::int32_t value = number_from_text(size, error_pos);
  // Text that is not a number counts as 0; as the upper bound that rules out every entry with a
  // positive size.
  return error_pos == 0 ? value : 0;
}

double date_from(const std::string& date) {
  int error_pos = 0;
  // A full 11-digit date code plus ".0" is exactly 13 characters, so the outer cut leaves it
  // whole.
  double value = real_from_text(text_field(text_field(date) + ".0"), error_pos);
  return error_pos == 0 ? value : 0;
}

std::uint8_t attr_mask_from(const std::string& letters) {
  std::uint8_t mask = 0;
  for (char c : text_field(letters)) {
    switch (upper_char(c)) {
      case 'R':
        mask |= attr_read_only;
        break;
      case 'H':
        mask |= attr_hidden;
        break;
      case 'S':
        mask |= attr_system;
        break;
      case 'V':
        mask |= attr_volume;
        break;
      case 'D':
        mask |= attr_directory;
        break;
      case 'A':
        mask |= attr_archive;
        break;
      default:
        break;
    }
  }
  return mask;
}

std::string name_pattern_from(const std::string& name_part,
                              const std::string& ext_part) {
  return pattern_part(name_part, 8) + "." + pattern_part(ext_part, 3);
}

void parse_criteria() {
  search_criteria.drive_number = drive_number_from(param_str(1));
  search_criteria.low_size = size_from(param_str(4));
  search_criteria.high_size = size_from(param_str(5));
  search_criteria.low_date = date_from(param_str(6));
  search_criteria.high_date = date_from(param_str(7));
  search_criteria.attr_mask = attr_mask_from(param_str(8));
  search_criteria.name_pattern = text_field(
      name_pattern_from(text_field(param_str(2)), text_field(param_str(3))));
}

std::string name_form(const std::string& name) {
  std::size_t dot = name.find('.');
  std::string first = name.substr(0, dot).substr(0, 8);
  std::string second =
      dot == std::string::npos ? std::string() : name.substr(dot, 4);
  first = upper_case(first);
  first.append(8 - first.size(), '?');
  second.append(4 - second.size(), '?');
  second = upper_case(second);
  if (second[0] != '.') second = "." + second.substr(0, 3);
  return first + second;
}

bool name_test(const std::string& pattern, const std::string& form) {
  for (std::size_t i = 0; i < 12; ++i) {
    // A pattern or form too short to have the position fails it.
    if (i >= pattern.size() || i >= form.size()) return false;
    // Only the pattern's "?" is a wildcard; in the form it is padding, so pattern README1 does not
    // match the file README.
    if (pattern[i] != '?' && pattern[i] != form[i]) return false;
  }
  return true;
}

// 15 March 1994, 14:30 gives 19403151430, too large for 32 bits but exact in a double. Seconds are
// dropped, so 14:30:58 still meets an upper bound of 14:30.
double date_code(dos_time time) {
  unsigned date_word = time >> 16;
  unsigned time_word = time & 0xFFFF;
  unsigned year = 1980 + (date_word >> 9);
  double code = year <= 1999 ? 1 : 2;
  code = code * 100 + year % 100;
  code = code * 100 + ((date_word >> 5) & 0x0F);
  code = code * 100 + (date_word & 0x1F);
  code = code * 100 + (time_word >> 11);
  code = code * 100 + ((time_word >> 5) & 0x3F);
  return code;
}

bool entry_matches(const dir_entry& entry) {
  const search_criteria_record& c = search_criteria;
  double code = date_code(entry.time);
  // One shared attribute is enough. An entry with none passes under any mask, since the bit test
  // alone could never accept it.
  bool attributes_pass =
      (entry.attribute & c.attr_mask) != 0 || entry.attribute == 0;
  return name_test(c.name_pattern, name_form(entry.name)) &&
         c.low_date <= code && code <= c.high_date && attributes_pass &&
         c.low_size <= entry.size && entry.size <= c.high_size;
}
