// MERLUX10: brings a flat backup set up to date.  It lists every file of the
// source drive, reads the names in the roots of the backup disks the user
// inserts, strikes every listed file whose name is on one of them, and
// copies the rest onto update disks.
#include <cstring>
#include <new>
#include <string>

#include "banner.h"
#include "console.h"
#include "copy_to_floppy.h"
#include "dos_services.h"
#include "frame_start.h"
#include "keys.h"

namespace {

constexpr std::uint8_t every_entry_but_label = 0x37;
constexpr std::uint8_t plain_files = 0x27;
constexpr std::size_t path_width = 79;

// One file of the source drive, or one name read from a backup disk.  An
// empty path marks a file whose name was found on a backup disk.
struct file_entry {
  std::uint8_t path_length;
  char path[path_width];
  std::int32_t size;
  dos_time time;
  file_entry* next;
};

file_entry* source_list = nullptr;   // the file the walk found last first
file_entry* backup_names = nullptr;  // path holds the bare name on the disk
dir_entry backup_entry;              // the search of a backup disk's root

[[noreturn]] void show_usage() {
  write_banner_block();
  write_usage();
  exit_program(0);
}

std::string path_of(const file_entry& entry) {
  return std::string(entry.path, entry.path_length);
}

// A new record from the pool (run-time error 203 when it is exhausted),
// put at the front of a list.
void push_front(file_entry*& list, const std::string& path, std::int32_t size,
                dos_time time) {
  auto* entry = new (allocate_record(sizeof(file_entry))) file_entry{};
  std::string kept = path.substr(0, path_width);
  entry->path_length = static_cast<std::uint8_t>(kept.size());
  std::memcpy(entry->path, kept.data(), kept.size());
  entry->size = size;
  entry->time = time;
  entry->next = list;
  list = entry;
}

// The characters after the last "\" of a path.
std::string name_of_path(const std::string& path) {
  std::size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Lists every file of the current directory and, depth first, of every
// directory below it at the front of source_list.  Each level searches
// through its own entry; any failure of the search ends this directory.  A
// subdirectory that cannot be entered (deeper than a DOS path reaches, or
// unreadable) is passed over, and so is the rest of a directory whose
// search fails.
void walk_directory() {
  const std::string dir_prefix = path_prefix(0).substr(0, path_width);
  dir_entry entry;
  int found = find_first("*.*", every_entry_but_label, entry);
  while (found == err_none) {
    if (entry.attribute & attr_directory) {
      if (!is_dot_entry(entry) &&
          walk_into(entry.name, walk_directory) != err_none) {
        pass_over_directory(path_prefix(0) + entry.name, "cannot be entered");
      }
    } else {
      push_front(source_list, dir_prefix + entry.name, entry.size, entry.time);
    }
    found = find_next(entry);
  }
  if (search_failed(found)) {
    pass_over_directory(get_current_dir(0), "cannot be read");
  }
}

// The dialogue in which the user inserts the backup disks: the disk in the
// drive is read before each prompt, until the answer is Q.  Any failure of
// the search ends the reading of that disk.
void collect_backup_names() {
  int key = 0;
  do {
    int found = find_first(dest_root + "*.*", plain_files, backup_entry);
    while (found == err_none) {
      push_front(backup_names, backup_entry.name, 0, 0);
      found = find_next(backup_entry);
    }
    say("Change backup disks and press C to continue or Q to quit");
    do {
      key = read_key();
    } while (key != 'C' && key != 'c' && key != 'Q' && key != 'q');
    say_line();
  } while (key != 'Q' && key != 'q');
}

// Empties the path of every listed file whose name was read from a backup
// disk; one dot per name.
void mark_backed_up() {
  for (file_entry* b = backup_names; b != nullptr; b = b->next) {
    for (file_entry* e = source_list; e != nullptr; e = e->next) {
      if (e->path_length == 0) continue;
      std::string name = name_of_path(path_of(*e));
      if (name.size() == b->path_length &&
          std::memcmp(name.data(), b->path, name.size()) == 0) {
        e->path_length = 0;
      }
    }
    say(".");
  }
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("MERLUX10", argc, argv);
  if (!check_drive_pair()) show_usage();
  source_list = nullptr;
  backup_names = nullptr;

  change_dir(param_str(1));  // the source drive, at its root
  io_check();
  walk_directory();

  say("\a\r\nInsert first backup disk in " + param_str(2) +
      " now and press a key to continue");
  wait_and_drain();
  say("\r\n");
  say_line();
  collect_backup_names();

  say("\r\nWorking");
  mark_backed_up();
  say("\r\n");
  say_line();

  say("Ready to update backups.  Insert an update disk in " + param_str(2) +
      " and press a key.");
  speaker_on(440);
  wait_and_drain();
  speaker_off();
  say("\r\n");
  say_line();

  for (file_entry* e = source_list; e != nullptr; e = e->next) {
    if (e->path_length == 0) continue;
    std::string path = path_of(*e);
    copy_to_floppy(path, name_of_path(path), e->size, e->time);
  }
  exit_program(backup_exit_code());
}
