// The directories a drive walked to last, kept open: a DOS path that starts
// with one of them is walked from there, not from the root, so that an
// operation in a deep directory costs what one near the root does.  A held
// directory is used only after its host path has been looked up again from
// the root, beneath it and through no symlink, and found to lead to the
// same directory: a folder renamed, removed or replaced above it, or moved
// out of the drive, is noticed there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "posix_io.h"

namespace dos_layer::host {

class held_dirs {
 public:
  struct held {
    std::string key;  // the DOS components joined by '\'
    std::string rel;  // the host path from the root
    unique_fd fd;
    dev_t dev = 0;
    ino_t ino = 0;
    std::uint64_t used = 0;
  };

  // The DOS form of a directory's first `parts` components: the key.
  template <typename Path>
  static std::string key_of(const Path& dir, std::size_t parts) {
    std::string key;
    for (std::size_t i = 0; i < parts; ++i) {
      if (i) key += '\\';
      key += dir[i];
    }
    return key;
  }

  // The held directory with the longest key that `key` starts with, as a
  // whole number of components; `parts` gets its count of components.
  held* longest_prefix(std::string_view key, std::size_t& parts);

  // The held directory of exactly that key, or null.
  held* exact(std::string_view key);

  // Holds the directory `fd` (taken over) under `key`, in place of the one
  // used longest ago when the table is full.
  void hold(std::string key, std::string rel, unique_fd fd, dev_t dev,
            ino_t ino);

  void drop(held* h);
  void clear() { table_.clear(); }

 private:
  static constexpr std::size_t most = 32;
  std::vector<held> table_;
  std::uint64_t clock_ = 0;
};

// Opens `rel` beneath root_fd through no symlink at all (O_DIRECTORY is
// added to `flags`): a descriptor, or -errno; -ENOSYS where the kernel
// cannot resolve a path beneath a descriptor in one call.
int open_dir_beneath(int root_fd, const std::string& rel, int flags);

}  // namespace dos_layer::host
