// PAVLEN10: backs up a whole drive onto floppies.  Every file of every
// directory, in the order of a depth-first walk, goes into the root
// directory of the floppy in the destination drive.
#include "banner.h"
#include "copy_to_floppy.h"
#include "dos_services.h"
#include "frame_start.h"

namespace {

constexpr std::uint8_t every_entry_but_label = 0x37;

[[noreturn]] void show_usage() {
  write_banner_block();
  write_usage();
  exit_program(0);
}

// Copies every file of the current directory and, depth first, of every
// directory below it.  Each level searches through its own entry; any
// failure of the search ends this directory.  A subdirectory that cannot be
// entered (deeper than a DOS path reaches, or unreadable) is passed over,
// and so is the rest of a directory whose search fails.
void walk_directory() {
  dir_entry entry;
  int found = find_first("*.*", every_entry_but_label, entry);
  while (found == err_none) {
    if (entry.attribute & attr_directory) {
      if (!is_dot_entry(entry) &&
          walk_into(entry.name, walk_directory) != err_none) {
        pass_over_directory(path_prefix(0) + entry.name, "cannot be entered");
      }
    } else {
      copy_to_floppy(entry.name, entry.name, entry.size, entry.time);
    }
    found = find_next(entry);
  }
  if (search_failed(found)) {
    pass_over_directory(get_current_dir(0), "cannot be read");
  }
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("PAVLEN10", argc, argv);
  if (!check_drive_pair()) show_usage();

  change_dir(param_str(1));  // the source drive, at its root
  io_check();
  walk_directory();
  exit_program(backup_exit_code());
}
