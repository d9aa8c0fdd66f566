// FRIMBO10: replaces, inside one file, every occurrence of a string by
// another of the same length and writes the file back.
//
// The whole file is held in edit_buffer, so it may be 1 to 64166 bytes
// long.  Bytes are compared exactly.  The scan moves one position at a time
// over the buffer while it changes, so overlapping occurrences, and ones
// that a replacement creates, are each tested on the bytes as they stand.
//
// The file is replaced wholly or not at all: the changed bytes go into a
// copy beside it, which then takes its place with its attributes.  A write
// that fails part-way (a full disk) leaves the file as it was.
#include <cstdint>
#include <cstring>
#include <string>

#include "banner.h"
#include "dos_services.h"
#include "frame_start.h"

namespace {

constexpr std::uint16_t edit_buffer_size = 64166;
constexpr std::size_t string_width = 255;

unsigned char edit_buffer[edit_buffer_size];  // position p is edit_buffer[p-1]
std::string find_text;
std::string replace_text;
std::uint16_t match_length = 0;
std::uint16_t scan_pos = 0;
std::uint16_t bytes_read = 0;
dos_file target;
dos_file patched;  // the copy that takes the file's place

// DOS error "file exists" (what a create that must not overwrite gives).
constexpr int err_file_exists = 80;
const std::string patched_name = "FRIMBO10.$$$";

[[noreturn]] void show_usage() {
  write_banner_block();
  write_usage();
  exit_program(0);
}

// The copy's name, in the directory of the file named by `file`.
std::string patched_copy_of(const std::string& file) {
  const std::size_t end = file.find_last_of("\\/:");
  return (end == std::string::npos ? "" : file.substr(0, end + 1)) +
         patched_name;
}

// A failure while the copy is made or put in place: the copy goes, the file
// stays as it was, and the failure is reported.
[[noreturn]] void abandon_copy(const std::string& copy) {
  const int code = io_result();
  close_file(patched);
  io_result();
  erase_file(copy);
  io_result();
  run_error(code);
}

// Puts the first bytes_read bytes of edit_buffer in place of the file.
void write_back(const std::string& file) {
  const std::string copy = patched_copy_of(file);
  dir_entry entry;
  if (find_first(copy, attr_any, entry) == 0) run_error(err_file_exists);
  create_file(patched, copy);
  if (io_pending()) abandon_copy(copy);
  block_write_exact(patched, edit_buffer, bytes_read);
  if (io_pending()) abandon_copy(copy);
  close_file(patched);
  if (io_pending()) abandon_copy(copy);
  replace_file(copy, file);
  if (io_pending()) abandon_copy(copy);
}

[[noreturn]] void replace_in_file() {
  if (param_count() != 3) show_usage();

  dir_entry entry;
  if (find_first(param_str(1), attr_any, entry) != 0) show_usage();

  find_text = param_str(2).substr(0, string_width);
  replace_text = param_str(3).substr(0, string_width);
  if (find_text.size() != replace_text.size()) show_usage();

  open_file(target, param_str(1));
  io_check();
  const std::int32_t size = file_size(target);
  io_check();
  if (size < 1 || size > edit_buffer_size) {
    close_file(target);
    io_check();
    show_usage();
  }

  bytes_read = static_cast<std::uint16_t>(
      block_read(target, edit_buffer, edit_buffer_size));
  io_check();

  match_length = static_cast<std::uint16_t>(find_text.size());
  scan_pos = 1;
  while (scan_pos + match_length - 1 <= bytes_read) {
    unsigned char* here = edit_buffer + (scan_pos - 1);
    if (std::memcmp(here, find_text.data(), match_length) == 0)
      std::memcpy(here, replace_text.data(), match_length);
    ++scan_pos;
  }

  close_file(target);
  io_check();
  write_back(param_str(1));
  exit_program(0);
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("FRIMBO10", argc, argv);
  replace_in_file();
}
