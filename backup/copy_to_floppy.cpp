// The drive check and the copy of one file onto the floppy, shared by the
// full backup and the backup update.
#include "copy_to_floppy.h"

#include <string>

#include "frame_start.h"
#include "keys.h"

std::string dest_root;
int dest_drive = 0;

namespace {

constexpr std::uint32_t copy_buffer_size = 64000;
// The largest floppy: a 2.88M disk, 45 x 65,536 bytes.
constexpr std::int32_t largest_floppy = 2949120;
constexpr char letters[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

constexpr std::uint8_t every_entry_but_label = 0x37;
constexpr int exit_passed_over = 1;

std::uint8_t copy_buffer[copy_buffer_size];
dos_file source_file;
dos_file dest_file;
bool room_found = false;
bool passed_over = false;  // a directory or a file was left out

// A drive root as the tools take it: a letter, ":" and "\".
bool is_drive_root(const std::string& root) {
  return root.size() == 3 && root.find(":\\") == 1 &&
         std::string(letters).find(root[0]) != std::string::npos;
}

// Closes a file whose close may fail; the outcome is not wanted.
void close_quietly(dos_file& file) {
  close_file(file);
  io_result();
}

// A read or a write failed during the copy: both files are closed and the
// partial copy is removed, so that a truncated file never stands on the
// floppy as if it were the backup of its source.
void abandon_copy(const std::string& dest_path) {
  close_quietly(source_file);
  close_quietly(dest_file);
  erase_file(dest_path);
  io_result();
  bad_file_prompt();
}

// No disk in the drive can take a file of `size`: it is larger than the
// whole data area of the disk there, or than the free space of that disk
// while it holds nothing.  Without a readable disk nothing is known yet.
bool fits_no_disk(std::int32_t size) {
  std::int32_t whole = disk_size(dest_drive);
  if (whole < 0) return false;
  if (size > whole) return true;
  dir_entry anything;  // a search of its own, as for the duplicate test
  int search = find_first(dest_root + "*.*", every_entry_but_label, anything);
  bool empty = search == err_no_more_files || search == err_file_not_found;
  return empty && disk_free(dest_drive) < size;
}

}  // namespace

bool check_drive_pair() {
  if (param_count() != 2) return false;
  std::string source = param_str(1).substr(0, 255);
  std::string dest = param_str(2).substr(0, 255);
  if (!is_drive_root(source)) return false;
  if (!is_drive_root(dest)) return false;
  if (upper_char(source[0]) == upper_char(dest[0])) return false;
  dest_root = dest;
  dest_drive = upper_char(dest[0]) - 64;
  // -1, an unreadable or empty drive, passes too.
  return disk_size(dest_drive) <= largest_floppy;
}

void copy_to_floppy(const std::string& open_path, const std::string& name,
                    std::int32_t size, dos_time time) {
  say_line("backing up " + name + " size " + std::to_string(size) + " bytes");

  std::string dest_path;
  room_found = false;
  while (!room_found) {
    while (disk_free(dest_drive) < size) {
      if (fits_no_disk(size)) {
        say_line("\a" + name + " is larger than an empty disk--passed over");
        say_line();
        passed_over = true;
        return;
      }
      say("\achange disk--it's too full--and press a key");
      wait_and_drain();
      say_line();
    }
    dest_path = dest_root + name;
    dir_entry already_there;  // a search of its own: the caller's walk
                              // keeps its place
    if (find_first(dest_path, attr_any, already_there) == err_none) {
      say("\achange disk--potential file duplication--and press a key");
      wait_and_drain();
      say_line();
    } else {
      room_found = true;
    }
  }

  open_file(source_file, open_path);
  if (io_result() != err_none) {
    close_quietly(source_file);
    bad_file_prompt();
    return;
  }
  create_file(dest_file, dest_path);
  if (io_result() != err_none) {
    close_quietly(source_file);
    close_quietly(dest_file);
    bad_file_prompt();
    return;
  }

  // A block shorter than asked is the end of the file: no further read
  // is made to find nothing.
  std::uint32_t n = 0;
  do {
    n = block_read(source_file, copy_buffer, copy_buffer_size);
    if (io_result() != err_none) {
      abandon_copy(dest_path);
      return;
    }
    if (n > 0) {
      std::uint32_t written = block_write(dest_file, copy_buffer, n);
      // Fewer bytes than asked is a failed write as much as an error is.
      if (io_result() != err_none || written != n) {
        abandon_copy(dest_path);
        return;
      }
    }
  } while (n == copy_buffer_size);

  close_file(source_file);
  if (io_result() != err_none) {
    close_quietly(source_file);
    close_quietly(dest_file);
    bad_file_prompt();
    return;
  }
  set_file_time(dest_file, time);
  if (dos_error != err_none) {
    close_quietly(dest_file);
    bad_file_prompt();
    return;
  }
  close_file(dest_file);
  if (io_result() != err_none) {
    close_quietly(dest_file);
    bad_file_prompt();
    return;
  }

  say_line("backed up " + name +
           " disk left: " + std::to_string(disk_free(dest_drive)) + " bytes");
  say_line();
}

void bad_file_prompt() {
  say("\aBad file on source and/or destination drive.  "
      "Press a key to continue.");
  wait_and_drain();
  say("\r\n");
  say_line();
}

void pass_over_directory(const std::string& path, const std::string& why) {
  say_line("\aDirectory " + path + ": " + why + "--passed over");
  say_line();
  passed_over = true;
}

int backup_exit_code() { return passed_over ? exit_passed_over : 0; }
