// Inside the DOS layer: an open file as the untyped files, the text files
// and the handle calls share it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dos_services.h"
#include "drive_backend.h"

struct file_state {
  std::unique_ptr<dos_layer::open_file_impl> impl;
  bool open = false;
  bool null_device = false;
  std::int64_t position = 0;
  // A file that nothing refers to any more is closed by its backend; it
  // leaves the files that close_open_files closes.
  ~file_state();
};

namespace dos_layer {

// Closes every file that is open (at the program's end, as DOS does).
void close_open_files();

// Opens (create = false) or creates a file for a dos_file, a text file or a
// handle.  0 or a DOS error code.
int open_state(const std::string& name, bool create, bool for_write,
               std::shared_ptr<file_state>& state);
int close_state(file_state& state);
int read_state(file_state& state, void* buffer, std::uint32_t count,
               std::uint32_t& done);
int write_state(file_state& state, const void* buffer, std::uint32_t count,
                std::uint32_t& done);
// The size in bytes (0 for the null device).
std::int64_t raw_size(file_state& state, int& code);

}  // namespace dos_layer
