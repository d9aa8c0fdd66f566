// SELKAR10: makes a silent copy of a program file.
//
// The input is copied byte for byte, except that every pair E6 61 (OUT 61h,
// AL: the speaker port) becomes 90 90 (two NOPs).  Pairs are found left to
// right and never overlap; a pair split between two blocks is found by
// holding a trailing E6 back until the next block has been read.
#include <cstdint>
#include <cstring>
#include <string>

#include "banner.h"
#include "dos_services.h"
#include "frame_start.h"

namespace {

constexpr std::uint32_t patch_buffer_size = 64602;
constexpr std::uint32_t block_size = 64600;
constexpr unsigned char out_al = 0xE6;
constexpr unsigned char speaker_port = 0x61;
constexpr unsigned char nop = 0x90;

// Position p is patch_buffer[p-1].  The byte right after the data is always
// 0, so the pair test at the last data byte never matches.
unsigned char patch_buffer[patch_buffer_size];
std::uint16_t fill_start = 1;
std::uint16_t bytes_read = 0;
dos_file input_file;
dos_file output_file;

[[noreturn]] void show_usage() {
  write_banner_block();
  write_usage();
  exit_program(0);
}

// Whether a pair starts at one of the `count` positions from `at` on (the
// test reads one byte past them).  Written as one plain pass so that the
// compiler tests many positions at once.
template <std::uint32_t count>
[[gnu::always_inline]] inline bool pair_among(const unsigned char* at) {
  unsigned char found = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    found |= (at[i] == out_al) & (at[i + 1] == speaker_port);
  }
  return found != 0;
}

// The two runs the scan uses; on x86-64 a wider form of each is chosen at
// run time where the processor has it (plain functions: compilers clone no
// templates).
#if defined(__x86_64__)
#define SELKAR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define SELKAR_CLONES
#endif
constexpr std::uint32_t wide_run = 256;
constexpr std::uint32_t narrow_run = 32;

SELKAR_CLONES bool pair_in_wide_run(const unsigned char* at) {
  return pair_among<wide_run>(at);
}

SELKAR_CLONES bool pair_in_narrow_run(const unsigned char* at) {
  return pair_among<narrow_run>(at);
}

// The scan of positions j to stop, one position at a time; returns the
// position after it (stop + 1, or stop + 2 after a pair at stop).
std::uint32_t patch_span(std::uint32_t j, std::uint32_t stop) {
  unsigned char* data = patch_buffer;
  while (j <= stop) {
    if (data[j - 1] == out_al && data[j] == speaker_port) {
      data[j - 1] = nop;
      data[j] = nop;
      j += 2;
    } else {
      j += 1;
    }
  }
  return j;
}

// Replaces the pairs in positions 1 to last, left to right.  Where no pair
// starts among a run of positions, the scan would only step over them one
// at a time, so such a run is passed over whole: first runs of 256
// positions, then, inside one that holds a pair, runs of 32.
void patch_pairs(std::uint32_t last) {
  std::uint32_t j = 1;
  while (j + wide_run - 1 <= last) {
    const std::uint32_t wide_end = j + wide_run - 1;
    if (!pair_in_wide_run(patch_buffer + (j - 1))) {
      j = wide_end + 1;
      continue;
    }
    while (j + narrow_run - 1 <= wide_end) {
      if (pair_in_narrow_run(patch_buffer + (j - 1))) {
        j = patch_span(j, j + narrow_run - 1);
      } else {
        j += narrow_run;
      }
    }
    j = patch_span(j, wide_end);
  }
  patch_span(j, last);
}

[[noreturn]] void silence_copy() {
  // Creating the output would empty the input before it is read.
  if (same_file(param_str(1), param_str(2))) show_usage();

  open_file(input_file, param_str(1));
  io_check();
  create_file(output_file, param_str(2));
  io_check();

  fill_start = 1;
  std::memset(patch_buffer, 0, patch_buffer_size);
  while (!at_end_of_file(input_file)) {
    io_check();
    bytes_read = static_cast<std::uint16_t>(
        block_read(input_file, patch_buffer + (fill_start - 1), block_size));
    io_check();
    if (bytes_read == 0) break;  // the file shrank under us
    const std::uint32_t last = fill_start - 1u + bytes_read;
    patch_buffer[last] = 0;  // what follows the data

    patch_pairs(last);

    if (patch_buffer[last - 1] == out_al) {
      // Its partner may be the first byte of the next block.
      block_write_exact(output_file, patch_buffer, last - 1);
      io_check();
      patch_buffer[0] = out_al;
      patch_buffer[1] = 0;
      fill_start = 2;
    } else {
      block_write_exact(output_file, patch_buffer, last);
      io_check();
      patch_buffer[0] = 0;
      fill_start = 1;
    }
  }
  io_check();
  if (fill_start == 2) {
    block_write_exact(output_file, patch_buffer, 1);
    io_check();
  }

  close_file(input_file);
  io_check();
  close_file(output_file);
  io_check();
  exit_program(0);
}

}  // namespace

int main(int argc, char** argv) {
  frame_start("SELKAR10", argc, argv);
  if (param_count() != 2) show_usage();
  silence_copy();
}
