// TORSEL10: lists every entry of a drive that passes the name pattern, the
// size range, the date range and the attribute letters, one line per entry,
// walking the whole drive depth first from its root.
#include <string>

#include "banner.h"
#include "criteria.h"
#include "dos_services.h"
#include "frame_start.h"

namespace {

// The exit code when the walk passed over a directory; the listing holds
// the rest of the drive.
constexpr int exit_passed_over = 1;
bool passed_over = false;

void show_usage() {
  write_banner_block();
  say("press ENTER to continue...");
  read_text_line(standard_input());
  io_result();  // whatever the line was, or that there was none
  say_line();
  write_usage();
  io_check();
  exit_program(0);
}

void echo_command_line() {
  std::string line = "torsel10 ";
  for (int n = 1; n <= 8; ++n) line += param_str(n) + " ";
  say_line(line);
  io_check();
}

void report_if_match(const std::string& dir_prefix, const dir_entry& entry) {
  if (!entry_matches(entry)) return;
  say_line(dir_prefix + entry.name);
  io_check();
}

// A directory left out of the walk is named on standard error, so that the
// listing on standard output stays as it is.
void pass_over(const std::string& path, const std::string& why) {
  write_error_line("directory " + path + ": " + why + ", passed over");
  passed_over = true;
}

// Walks the current directory and, depth first, every directory below it.
// Any failure of the search, not only "no more files", ends the directory.
// A subdirectory that cannot be entered (deeper than a DOS path reaches, or
// unreadable) is passed over after its own line, and so is the rest of a
// directory whose search fails.
void walk_directory() {
  const std::string dir_prefix = path_prefix(search_criteria.drive_number);
  dir_entry entry;
  int search = find_first("*.*", attr_any, entry);
  while (search == err_none) {
    if (entry.attribute & attr_directory) {
      if (!is_dot_entry(entry)) {
        report_if_match(dir_prefix, entry);
        if (walk_into(entry.name, walk_directory) != err_none) {
          pass_over(dir_prefix + entry.name, "cannot be entered");
        }
      }
    } else {
      report_if_match(dir_prefix, entry);
    }
    search = find_next(entry);
  }
  if (search_failed(search)) {
    pass_over(get_current_dir(search_criteria.drive_number), "cannot be read");
  }
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("TORSEL10", argc, argv);
  if (param_count() != 8) show_usage();
  echo_command_line();
  parse_criteria();
  change_dir(param_str(1) + ":\\");
  io_check();
  walk_directory();
  close_text(standard_output());  // the last lines that cannot be written fail
  io_check();
  exit_program(passed_over ? exit_passed_over : 0);
}
