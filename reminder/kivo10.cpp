// KIVO10: a one-line memo of 79 characters kept inside the program's own
// executable.
//
// With words on the command line it stores them as the new memo in the
// kivo10.exe of the current directory and ends silently; without words it
// shows its start screen, its usage lines and the memo that its own
// executable holds.
#include <cstdint>
#include <cstring>
#include <string>

#include "banner.h"
#include "dos_services.h"
#include "frame_start.h"
#include "run_error.h"

namespace {

constexpr std::size_t memo_length = 79;
// File offset of the memo's first character in kivo10.exe; the length byte
// stands just before it.  The build places memo_field there (memo_field.ld)
// and checks the built file (check_memo_field.cmake).
constexpr std::int64_t memo_offset = 1402;
constexpr std::size_t copy_buffer_size = 64000;

struct memo_record {
  unsigned char length;
  char text[memo_length];
} __attribute__((packed));

constexpr memo_record initial_memo(const char* text) {
  memo_record field{};
  field.length = memo_length;
  std::size_t i = 0;
  for (; i < memo_length && text[i] != 0; ++i) field.text[i] = text[i];
  for (; i < memo_length; ++i) field.text[i] = ' ';
  return field;
}

// The memo field as the executable holds it.  It is read through a volatile
// view, so the memo shown is always the bytes of the program file as
// loaded, never a copy the compiler made of the initial text.
__attribute__((section(".memo_field"), used,
               aligned(1))) constinit const memo_record memo_field =
    initial_memo("memo: This is a useful little program.");

const std::string program_file = "kivo10.exe";
const std::string patched_copy = "kivo10.$$$";

std::string memo;
dos_file program_exe;
dos_file new_exe;
unsigned char copy_buffer[copy_buffer_size];

std::string stored_memo() {
  const volatile memo_record& field = memo_field;
  std::size_t length = field.length;
  if (length > memo_length) length = memo_length;
  std::string text;
  for (std::size_t i = 0; i < length; ++i) text += field.text[i];
  return text;
}

[[noreturn]] void show_memo_screen() {
  write_banner_block();
  write_usage();
  say_line();
  say_line(stored_memo());
  exit_program(0);
}

void build_memo() {
  memo.clear();
  for (int n = 1; n <= param_count(); ++n) {
    memo += param_str(n) + " ";
    if (memo.size() > 255) memo.resize(255);
  }
  if (memo.size() < memo_length) memo.resize(memo_length, ' ');
  memo.resize(memo_length);
}

// kivo10.exe must be a plain file without the read-only attribute, and
// nothing may stand under the name of the patched copy: a file of that name
// is not ours to empty.
bool program_file_may_change() {
  dir_entry entry;
  const std::uint8_t plain_files =
      attr_read_only | attr_hidden | attr_system | attr_archive;
  if (find_first(program_file, plain_files, entry) != 0) return false;
  if ((entry.attribute & attr_read_only) != 0) return false;
  return find_first(patched_copy, attr_any, entry) != 0;
}

// A failure while the copy is made: the copy goes, the original stays as it
// was, and the failure is reported.
[[noreturn]] void abandon_copy() {
  const int code = io_result();
  close_file(new_exe);
  io_result();
  close_file(program_exe);
  io_result();
  erase_file(patched_copy);
  io_result();
  run_error(code);
}

void check_copy() {
  if (io_pending()) abandon_copy();
}

// A running program file cannot be opened for writing, and writing it in
// place could leave it half written: the new memo goes into a patched copy
// beside it, which then takes its place (keeping its attributes).
[[noreturn]] void store_memo() {
  if (!program_file_may_change()) show_memo_screen();
  open_file_read_only(program_exe, program_file);
  if (io_result() != 0) {
    close_file(program_exe);
    io_result();
    show_memo_screen();
  }

  create_file(new_exe, patched_copy);
  check_copy();
  std::int64_t copied = 0;
  for (;;) {
    const std::uint32_t got =
        block_read(program_exe, copy_buffer, copy_buffer_size);
    check_copy();
    if (got == 0) break;
    block_write_exact(new_exe, copy_buffer, got);
    check_copy();
    copied += got;
  }
  // A shorter file is extended with zeros up to the memo.
  std::memset(copy_buffer, 0, copy_buffer_size);
  while (copied < memo_offset) {
    const auto gap = static_cast<std::uint32_t>(memo_offset - copied);
    block_write_exact(new_exe, copy_buffer, gap);
    check_copy();
    copied += gap;
  }
  close_file(program_exe);
  check_copy();

  seek_file(new_exe, memo_offset);
  check_copy();
  block_write_exact(new_exe, memo.data(), memo_length);
  check_copy();
  close_file(new_exe);
  check_copy();

  replace_file(patched_copy, program_file);
  if (io_result() != 0) {
    erase_file(patched_copy);
    io_result();
    show_memo_screen();
  }
  exit_program(0);
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("KIVO10", argc, argv);
  if (param_count() == 0) show_memo_screen();
  build_memo();
  store_memo();
}
