// HOLMIR10: lists the files of a directory (and, on request, of every
// directory below it) whose names match a filespec, each with its
// full path, size, date, time and attributes, then their count and total.
#include <cstdint>
#include <string>

#include "banner.h"
#include "criteria.h"
#include "dos_services.h"
#include "frame_start.h"

namespace {

bool recurse_subdirs = false;
std::string name_pattern;
std::int32_t file_count = 0;
// Kept in 64 bits so that a total past 2 GiB is still the true sum.
std::int64_t total_size = 0;
// The exit code when the walk passed over a directory; the listing holds
// the rest of the tree.
constexpr int exit_passed_over = 1;
bool passed_over = false;

// Month m starts at position 3 * m (1-based).
const std::string month_table = "  JANFEBMARAPRMAYJUNJULAUGSEPOCTNOVDEC";

void show_usage() {
  write_banner_block();
  write_usage();
  io_check();
  exit_program(0);
}

// README -> README and *, ABC. -> ABC and *, .TXT -> * and TXT.
void split_filespec(const std::string& filespec, std::string& name_part,
                    std::string& ext_part) {
  std::size_t dot = filespec.find('.');
  name_part = filespec.substr(0, dot);
  ext_part = dot == std::string::npos ? "*" : filespec.substr(dot + 1, 3);
  if (name_part.empty()) name_part = "*";
  if (ext_part.empty()) ext_part = "*";
}

// 1234567 -> "1 234 567".
std::string group_digits(std::int64_t number) {
  std::string text = std::to_string(number);
  if (text.size() > 3) {
    text.insert(text.size() - 3, " ");
    std::size_t first_space = text.find(' ');
    while (first_space + 1 > 4) {
      text.insert(first_space - 3, " ");
      first_space -= 3;
    }
  }
  return text;
}

std::string right_aligned(const std::string& text, std::size_t width) {
  if (text.size() >= width) return text;
  return std::string(width - text.size(), ' ') + text;
}

std::string two_digits(unsigned value) {
  return (value < 10 ? "0" : "") + std::to_string(value);
}

std::string date_field(dos_time time) {
  unsigned date_word = time >> 16;
  unsigned year = 1980 + (date_word >> 9);
  unsigned month = (date_word >> 5) & 0x0F;
  unsigned day = date_word & 0x1F;
  std::string month_name;
  if (month <= 12) {
    std::size_t position = month == 0 ? 1 : 3 * month;
    month_name = month_table.substr(position - 1, 3);
  }
  return right_aligned(
      std::to_string(day) + "-" + month_name + "-" + std::to_string(year), 11);
}

std::string time_field(dos_time time) {
  unsigned time_word = time & 0xFFFF;
  unsigned hour = time_word >> 11;
  unsigned minute = (time_word >> 5) & 0x3F;
  unsigned second = (time_word & 0x1F) * 2;
  return (hour < 10 ? " " : "") + std::to_string(hour) + "." +
         two_digits(minute) + "." + two_digits(second);
}

std::string attribute_letters(std::uint8_t attribute) {
  std::string letters;
  if (attribute & attr_read_only) letters += 'R';
  if (attribute & attr_hidden) letters += 'H';
  if (attribute & attr_system) letters += 'S';
  if (attribute & attr_archive) letters += 'A';
  return letters;
}

void list_entry(const std::string& dir_prefix, const dir_entry& entry) {
  file_count = file_count + 1;
  total_size = total_size + entry.size;
  say_line((dir_prefix + entry.name).substr(0, 79));
  say_line(right_aligned(group_digits(entry.size), 13) + "  " +
           date_field(entry.time) + "  " + time_field(entry.time) + "  " +
           attribute_letters(entry.attribute));
  say_line();
  io_check();
}

// A directory left out of the walk is named on standard error, so that the
// listing on standard output stays as it is.
void pass_over(const std::string& path, const std::string& why) {
  write_error_line("directory " + path + ": " + why + ", passed over");
  passed_over = true;
}

// Lists the matching files of the current directory and, when recursing,
// of every directory below it, each at the place of its directory's entry.
// Any failure of the search, not only "no more files", ends the directory.
// A subdirectory that cannot be entered (deeper than a DOS path reaches, or
// unreadable) is passed over, and so is the rest of a directory whose
// search fails.
void walk_directory() {
  const std::string dir_prefix = path_prefix(0);
  dir_entry entry;
  int search = find_first("*.*", 0x37, entry);
  while (search == err_none) {
    bool is_directory = (entry.attribute & attr_directory) != 0;
    if (recurse_subdirs && is_directory && !is_dot_entry(entry) &&
        walk_into(entry.name, walk_directory) != err_none) {
      pass_over(dir_prefix + entry.name, "cannot be entered");
    }
    if (!is_directory && name_test(name_pattern, name_form(entry.name))) {
      list_entry(dir_prefix, entry);
    }
    search = find_next(entry);
  }
  if (search_failed(search)) pass_over(get_current_dir(0), "cannot be read");
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("HOLMIR10", argc, argv);
  if (param_count() != 3) show_usage();
  recurse_subdirs = param_str(3) == "Y" || param_str(3) == "y";
  std::string name_part;
  std::string ext_part;
  split_filespec(param_str(2), name_part, ext_part);
  name_pattern = name_pattern_from(name_part, ext_part);
  change_dir(param_str(1));
  io_check();
  file_count = 0;
  total_size = 0;
  say_line("holmir10 " + param_str(1) + " " + param_str(2) + " " +
           param_str(3) + " ");
  say_line();
  io_check();
  walk_directory();
  say_line(group_digits(file_count) +
           " matching file(s) with a total size of " +
           group_digits(total_size) + " bytes.");
  close_text(standard_output());  // the last lines that cannot be written fail
  io_check();
  exit_program(passed_over ? exit_passed_over : 0);
}
