// DRAVIN10: writes the names of the current directory's entries into a new
// list file, one name per line, for editing into an @file.
#include "banner.h"
#include "dos_services.h"
#include "frame_start.h"

namespace {

text_file list_file;

[[noreturn]] void show_usage() {
  write_banner_block();
  write_usage();
  exit_program(0);
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("DRAVIN10", argc, argv);
  if (param_count() != 1) show_usage();

  // The list file must not exist yet: only "not found" lets us go on.
  dir_entry entry;
  int found = find_first(param_str(1), attr_any, entry);
  if (found != err_file_not_found && found != err_no_more_files) show_usage();

  create_text(list_file, param_str(1));
  io_check();

  found = find_first("*.*", attr_any, entry);
  while (found == 0) {
    write_text_line(list_file, entry.name);
    io_check();
    found = find_next(entry);
  }

  close_text(list_file);
  io_check();
  exit_program(0);
}
