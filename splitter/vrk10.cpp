// VRK10 (VARNOK): breaks a large file, the target file, into numbered
// breakfiles of a fixed size, if need be across several disks, and joins
// such breakfiles back into one file.
//
//   VRK10 OP MD TF BD EX FS PS
//
// Every file operation is tested here and reported in the program's own
// words; every failure ends the run with exit code 1.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "banner.h"
#include "console.h"
#include "dos_services.h"
#include "frame_start.h"
#include "keys.h"

namespace {

// ---------------------------------------------------------------------------
// Program-wide settings, filled once by check_parameters

enum operation_kind { break_operation, join_operation };
enum transfer_kind { ascii_mode, binary_mode };

operation_kind operation = break_operation;
transfer_kind transfer_mode = binary_mode;
std::string target_file;    // at most 80 characters, upper case
std::string breakfile_dir;  // at most 80 characters, upper case, ends in "\"
std::string breakfile_ext;  // "." and 1 to 3 characters, upper case
std::int32_t breakfile_size = 0;  // 1 to 999999999
bool pause_for_disks = false;

// ---------------------------------------------------------------------------
// The work of a break or a join

constexpr std::size_t text_width = 80;  // width of the names held here
constexpr std::uint32_t transfer_buffer_size = 64100;
constexpr std::uint8_t end_of_text = 26;  // Ctrl-Z

std::uint8_t work_drive = 0;         // the drive written to, 1 = A
std::int32_t breakfile_number = -1;  // number of the current breakfile
std::uint8_t transfer_buffer[transfer_buffer_size];  // the only data buffer
dos_file input_file;   // target file (break) or current breakfile (join)
dos_file output_file;  // current breakfile (break) or target file (join)
std::uint16_t bytes_read = 0;  // count of the last block read or written
std::int32_t bytes_done = 0;   // data bytes in the current breakfile

// ---------------------------------------------------------------------------
// Small helpers

// Stores text into a variable of the given width: the first characters.
std::string cut(const std::string& text, std::size_t width) {
  return text.size() > width ? text.substr(0, width) : text;
}

void upper_case_in_place(std::string& text) {
  for (char& c : text) c = upper_char(c);
}

bool is_drive_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_extension_char(char c) {
  static const std::string marks = "!#$%&'()-@_`{}";
  return is_drive_letter(c) || (c >= '0' && c <= '9') ||
         marks.find(c) != std::string::npos;
}

// -1 for an empty text, more than 9 characters or anything but digits.
std::int32_t parse_breakfile_size(const std::string& text) {
  if (text.empty() || text.size() > 9) return -1;
  std::int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A path of the form X:\... where X is a drive letter.
bool has_drive_root(const std::string& path, std::size_t min_length) {
  return path.size() >= min_length && is_drive_letter(path[0]) &&
         path[1] == ':' && path[2] == '\\';
}

int drive_number(const std::string& path) { return upper_char(path[0]) - 64; }

bool on_different_drives() {
  return upper_char(target_file[0]) != upper_char(breakfile_dir[0]);
}

char work_drive_letter() { return static_cast<char>('A' + work_drive - 1); }

bool entry_exists(const std::string& name) {
  dir_entry entry;
  return find_first(name, attr_any, entry) == err_none;
}

// ---------------------------------------------------------------------------
// Start screens

void write_title() {
  say_line();
  say_line(
      "VARNOK 1.0 - freeware from the makers of this suite: copy it, "
      "never sell it");
}

void show_usage() {
  clear_screen();
  write_banner_block();
  say("Press a key to continue...");
  wait_key();
  clear_screen();
  write_usage();
}

// ---------------------------------------------------------------------------
// Parameter checks, in order; the first that fails ends them

bool check_operation() {
  std::string op = cut(param_str(1), text_width);
  if (op == "B" || op == "b") {
    operation = break_operation;
  } else if (op == "J" || op == "j") {
    operation = join_operation;
  } else {
    return false;
  }
  return true;
}

bool check_transfer_mode() {
  std::string md = cut(param_str(2), text_width);
  if (md == "A" || md == "a") {
    transfer_mode = ascii_mode;
  } else if (md == "B" || md == "b") {
    transfer_mode = binary_mode;
  } else {
    return false;
  }
  return true;
}

// A break needs an existing target file; a join needs one that does not
// exist in a directory that does.
bool check_target_file() {
  std::string tf = cut(param_str(3), text_width);
  if (!has_drive_root(tf, 4)) return false;
  dir_entry entry;
  int search = find_first(tf, attr_any, entry);
  int wanted = operation == break_operation ? err_none : err_no_more_files;
  if (search != wanted) return false;
  upper_case_in_place(tf);
  target_file = tf;
  return true;
}

// The directory must exist; it may be empty.
bool check_breakfile_dir() {
  std::string bd = cut(param_str(4), text_width);
  if (!has_drive_root(bd, 3)) return false;
  bool ends_in_backslash = bd.back() == '\\';
  std::string pattern = bd + (ends_in_backslash ? "*.*" : "\\*.*");
  dir_entry entry;
  int search = find_first(pattern, attr_any, entry);
  if (search != err_none && search != err_file_not_found &&
      search != err_no_more_files) {
    return false;
  }
  if (!ends_in_backslash) bd += "\\";
  upper_case_in_place(bd);
  breakfile_dir = cut(bd, text_width);
  return true;
}

bool check_breakfile_ext() {
  std::string ex = cut(param_str(5), text_width);
  if (ex.empty() || ex.size() > 3) return false;
  for (char c : ex) {
    if (!is_extension_char(c)) return false;
  }
  upper_case_in_place(ex);
  breakfile_ext = "." + ex;
  return true;
}

bool check_breakfile_size() {
  breakfile_size = parse_breakfile_size(cut(param_str(6), text_width));
  return breakfile_size > 0;
}

// Pausing for disk changes needs the breakfiles in the root of a drive
// other than the target file's.
bool check_pause_for_disks() {
  std::string ps = cut(param_str(7), text_width);
  if (ps == "N" || ps == "n") {
    pause_for_disks = false;
    return true;
  }
  if (ps != "Y" && ps != "y") return false;
  pause_for_disks = true;
  return on_different_drives() && breakfile_dir.size() == 3;
}

bool check_parameters() {
  return check_operation() && check_transfer_mode() && check_target_file() &&
         check_breakfile_dir() && check_breakfile_ext() &&
         check_breakfile_size() && check_pause_for_disks();
}

// ---------------------------------------------------------------------------
// Breakfile names, messages, the operator prompt and the way out

// The next breakfile: its number as eight hexadecimal digits, least
// significant first (1 gives 10000000, 16 gives 01000000).
std::string breakfile_name() {
  breakfile_number = static_cast<std::int32_t>(
      static_cast<std::uint32_t>(breakfile_number) + 1);
  std::uint32_t number = static_cast<std::uint32_t>(breakfile_number);
  std::string digits;
  for (int i = 0; i < 8; ++i)
    digits += "0123456789ABCDEF"[(number >> (4 * i)) & 15];
  return cut(breakfile_dir + digits + breakfile_ext, text_width);
}

// Every message begins with an empty line.
void write_message(std::initializer_list<std::string> lines) {
  say_line();
  for (const std::string& line : lines) say_line(line);
}

[[noreturn]] void close_all_and_exit(int code) {
  close_file(input_file);
  io_result();
  close_file(output_file);
  io_result();
  exit_program(code);
}

// An error message: "VRK - error: " before its first line; exit code 1.
[[noreturn]] void report_error(const std::string& first,
                               const std::string& name = "",
                               const std::string& last = "") {
  say_line();
  say_line("VRK - error: " + first);
  if (!name.empty()) say_line(name);
  if (!last.empty()) say_line(last);
  close_all_and_exit(1);
}

std::string insufficient_space() {
  return std::string("insufficient space on disk in drive ") +
         work_drive_letter() + " or drive not ready";
}

[[noreturn]] void report_insufficient_space() {
  report_error(insufficient_space());
}

// Returns only when the operator chose to continue.
void operator_prompt() {
  say_line("Press C to continue VRK");
  say_line("Press A to abort VRK on error");
  say_line("Press T to terminate VRK on no error");
  for (;;) {
    switch (wait_key()) {
      case 'C':
      case 'c':
        return;
      case 'A':
      case 'a':
        write_message({"VRK - operation aborted"});
        close_all_and_exit(1);
      case 'T':
      case 't':
        write_message({"VRK - operation successful"});
        close_all_and_exit(0);
      default:
        break;  // every other key code is ignored
    }
  }
}

void pause_for_disk_change() {
  write_message({"VRK - continue: change disks..."});
  operator_prompt();
}

// The room on the work drive for more bytes of output_file: the free
// clusters and what is left of the file's last cluster, which the free
// space does not count.  -1 when the drive cannot be read.
std::int64_t room_for_output() {
  const std::int32_t free_bytes = disk_free(work_drive);
  if (free_bytes < 0) return -1;
  const std::int32_t cluster = cluster_bytes(work_drive);
  const std::int64_t written = file_position(output_file);
  if (io_result() != err_none || cluster <= 0 || written <= 0) {
    return free_bytes;
  }
  const std::int64_t used_of_last = written % cluster;
  const std::int64_t left_in_last = used_of_last ? cluster - used_of_last : 0;
  return std::int64_t{free_bytes} + left_in_last;
}

// Writes the first bytes_read bytes of the transfer buffer to output_file
// when the work drive has room for them.  A write that the disk takes only
// in part is a failed write: a short file must never pass for a whole one.
void write_transfer_buffer(const std::string& file_written) {
  if (room_for_output() < bytes_read) report_insufficient_space();
  std::uint32_t written = block_write(output_file, transfer_buffer, bytes_read);
  if (io_result() != err_none || written != bytes_read) {
    report_error("error writing", file_written, "or drive not ready");
  }
}

// ---------------------------------------------------------------------------
// Break

// Makes sure the work drive has room for a whole breakfile; on another
// drive than the target file's the operator may change the disk.
void wait_for_room(std::int32_t needed) {
  if (on_different_drives()) {
    while (disk_free(work_drive) < needed) {
      write_message({"VRK - continue?: " + insufficient_space()});
      operator_prompt();
    }
  } else if (disk_free(work_drive) < needed) {
    report_insufficient_space();
  }
}

[[noreturn]] void break_file() {
  work_drive = static_cast<std::uint8_t>(drive_number(breakfile_dir));
  breakfile_number = -1;
  open_file(input_file, target_file);
  if (io_result() != err_none) {
    report_error("can't open", target_file, "for input or drive not ready");
  }
  bool target_exhausted = false;
  while (!target_exhausted) {
    wait_for_room(breakfile_size + (transfer_mode == ascii_mode ? 1 : 0));
    std::string name = breakfile_name();
    if (entry_exists(name)) {
      report_error("won't overwrite", name, "or drive not ready");
    }
    create_file(output_file, name);
    if (io_result() != err_none) {
      report_error("can't open", name, "for output or drive not ready");
    }
    bytes_done = 0;
    for (;;) {
      std::int32_t rest = breakfile_size - bytes_done;
      std::uint32_t ask =
          rest <= static_cast<std::int32_t>(transfer_buffer_size)
              ? static_cast<std::uint32_t>(rest)
              : transfer_buffer_size;
      bytes_read = static_cast<std::uint16_t>(
          block_read(input_file, transfer_buffer, ask));
      if (io_result() != err_none) {
        report_error("error reading", target_file, "or drive not ready");
      }
      target_exhausted = bytes_read == 0;
      if (bytes_read > 0) {
        write_transfer_buffer(name);
        bytes_done += bytes_read;
      }
      if (target_exhausted || bytes_done == breakfile_size) {
        if (transfer_mode == ascii_mode) {
          transfer_buffer[0] = end_of_text;
          bytes_read = 1;
          write_transfer_buffer(name);
        }
        close_file(output_file);
        if (io_result() != err_none) {
          report_error("error closing", name, "or drive not ready");
        }
        write_message({"VRK - closed", name});
        if (pause_for_disks) pause_for_disk_change();
        break;
      }
    }
  }
  write_message({"VRK - operation successful"});
  close_all_and_exit(0);
}

// ---------------------------------------------------------------------------
// Join

// Whether the last block read from `input_file` was its last.
bool breakfile_read_to_its_end() {
  bool at_end = at_end_of_file(input_file);
  return io_result() == err_none && at_end;
}

[[noreturn]] void join_files() {
  work_drive = static_cast<std::uint8_t>(drive_number(target_file));
  breakfile_number = -1;
  create_file(output_file, target_file);
  if (io_result() != err_none) {
    report_error("can't open", target_file, "for output or drive not ready");
  }
  for (;;) {
    std::string name = breakfile_name();
    bool found = entry_exists(name);
    if (on_different_drives()) {
      while (!found) {
        found = entry_exists(name);
        if (!found) {
          write_message({"VRK - terminate?: can't find", name,
                         "on this disk or drive not ready"});
          operator_prompt();
        }
      }
    } else if (!found) {
      say_line();
      say("VRK - operation successful");
      close_all_and_exit(0);
    }
    // The target file, under the name of a breakfile however it is
    // spelled, is no breakfile: reading it while it grows would never end.
    if (same_file(name, target_file)) {
      report_error("can't open", name, "for input or drive not ready");
    }
    open_file(input_file, name);
    if (io_result() != err_none) {
      report_error("can't open", name, "for input or drive not ready");
    }
    for (;;) {
      bytes_read = static_cast<std::uint16_t>(
          block_read(input_file, transfer_buffer, transfer_buffer_size));
      if (io_result() != err_none) {
        report_error("VRK - error reading", name, "or drive not ready");
      }
      // Only the end-of-text byte that the break put after the data is
      // dropped: a byte 26 that merely ends a block inside the breakfile is
      // data of the file.
      if (bytes_read > 0 && transfer_mode == ascii_mode &&
          transfer_buffer[bytes_read - 1] == end_of_text &&
          breakfile_read_to_its_end()) {
        --bytes_read;
      }
      if (bytes_read > 0) write_transfer_buffer(target_file);
      if (bytes_read == 0) {
        close_file(input_file);
        if (io_result() != err_none) {
          report_error("can't close", name, "or drive not ready");
        }
        write_message({"VRK - read and closed", name});
        if (pause_for_disks) pause_for_disk_change();
        break;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The break check is off from the first moment, before the console takes
  // the terminal and asks it where its cursor stands.
  set_break_check(false);
  frame_start("VRK10", argc, argv);
  if (param_count() != 7) {
    show_usage();
    exit_program(0);
  }
  write_title();
  if (!check_parameters()) {
    show_usage();
    exit_program(1);
  }
  if (operation == break_operation) {
    break_file();
  } else {
    join_files();
  }
}
