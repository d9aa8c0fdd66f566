// LUSKET10: writes a given number of copies of one file, one after the
// other, into a new output file.  Works silently; its only text is the
// usage screen.
#include <cstdint>

#include "banner.h"
#include "dos_services.h"
#include "frame_start.h"

namespace {

constexpr std::uint32_t repeat_buffer_size = 64578;

std::int16_t copy_count = 0;
unsigned char repeat_buffer[repeat_buffer_size];
dos_file input_file;
dos_file output_file;
std::uint16_t bytes_read = 0;

[[noreturn]] void show_usage() {
  write_banner_block();  // on a cleared screen
  write_usage();
  exit_program(0);
}

// One block write of the whole block: a disk that takes less (full) is a
// failed write, error 101, not a silent loss of data.
void write_block() {
  block_write_exact(output_file, repeat_buffer, bytes_read);
  io_check();
}

void multi_copy() {
  if (param_count() != 3) show_usage();

  // The low 16 bits of the number, read as signed: 65537 is one copy,
  // 32768 and 65536 are no count at all.
  int error_pos = 0;
  std::int32_t qty = number_from_text(param_str(1), error_pos);
  copy_count = static_cast<std::int16_t>(static_cast<std::uint16_t>(qty));
  if (error_pos != 0 || copy_count < 1) show_usage();

  // Creating the output would empty the input before it is read when both
  // names lead to one file.
  if (same_file(param_str(2), param_str(3))) show_usage();

  open_file(input_file,
            param_str(2));  // first: a missing input makes no output
  io_check();
  create_file(output_file, param_str(3));
  io_check();

  std::int32_t input_size = file_size(input_file);
  io_check();
  if (input_size <= static_cast<std::int32_t>(repeat_buffer_size)) {
    // A small input is read once and written copy_count times.
    bytes_read = static_cast<std::uint16_t>(
        block_read(input_file, repeat_buffer, repeat_buffer_size));
    io_check();
    for (int copy = 0; copy < copy_count; ++copy) write_block();
  } else {
    // A large one is read again for every copy.
    for (int copy = 0; copy < copy_count; ++copy) {
      do {
        bytes_read = static_cast<std::uint16_t>(
            block_read(input_file, repeat_buffer, repeat_buffer_size));
        io_check();
        write_block();
      } while (bytes_read != 0);
      seek_file(input_file, 0);
      io_check();
    }
  }

  close_file(input_file);
  io_check();
  close_file(output_file);
  io_check();
  exit_program(0);
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("LUSKET10", argc, argv);
  multi_copy();
}
