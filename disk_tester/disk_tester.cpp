// WENDRO10: tests a drive without changing it.  Walks every directory from
// the root, reads every file to its end and reports each file that cannot
// be opened or read, waiting for a keystroke at each report.
#include <cstdint>
#include <string>

#include "banner.h"
#include "dos_services.h"
#include "frame_start.h"
#include "keys.h"

namespace {

// Every file is read into this buffer; its contents are never looked at.
std::uint8_t read_buffer[64000];
dos_file file_under_test;

bool check_drive_param() {
  if (param_count() != 1) return false;
  std::string root = param_str(1).substr(0, 255);
  const std::string letters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  return root.size() == 3 && root.find(":\\") == 1 &&
         letters.find(root[0]) != std::string::npos;
}

void show_usage() {
  write_banner_block();
  write_usage();
  exit_program(0);
}

void report_bad(const std::string& what) {
  say("\a: " + what + " is bad.  Press a key to continue.");
  wait_and_drain();
}

void test_file(const dir_entry& entry) {
  say("Testing " + entry.name);
  open_file(file_under_test, entry.name);
  // A failed open stays pending, so the first read reports it.
  for (;;) {
    std::uint32_t n =
        block_read(file_under_test, read_buffer, sizeof read_buffer);
    if (io_result() != err_none) {
      report_bad("file");
      break;
    }
    if (n == 0) break;
  }
  say_line();
  close_file(file_under_test);
  io_result();
}

// A directory that cannot be entered or read to its end is reported like a
// bad file, with its full path; what lies in it is not tested, and the run
// ends with exit code 1.
constexpr int exit_passed_over = 1;
bool passed_over = false;

void report_bad_directory(const std::string& path) {
  say("Directory " + path);
  report_bad("directory");
  say_line();
  passed_over = true;
}

// Tests every file of the current directory and, depth first, of every
// directory below it.  Any failure of the search ends the directory.  A
// subdirectory that cannot be entered (its clusters cannot be read, or it
// lies deeper than a DOS path reaches) is reported and its subtree passed
// over; the walk goes on after it.
void walk_directory() {
  dir_entry entry;
  int search = find_first("*.*", 0x37, entry);
  while (search == err_none) {
    if (entry.attribute & attr_directory) {
      if (!is_dot_entry(entry) &&
          walk_into(entry.name, walk_directory) != err_none) {
        report_bad_directory(path_prefix(0) + entry.name);
      }
    } else {
      test_file(entry);
    }
    search = find_next(entry);
  }
  if (search_failed(search)) report_bad_directory(get_current_dir(0));
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("WENDRO10", argc, argv);
  if (!check_drive_param()) show_usage();
  change_dir(param_str(1));
  io_check();
  walk_directory();
  exit_program(passed_over ? exit_passed_over : 0);
}
