// Small POSIX helpers for the layers that talk to Linux: an owned file
// descriptor, writing all of a buffer, reading across interruptions.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace dos_layer {

// A file descriptor that is closed with its owner.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Writes all `size` bytes, going on after an interruption and waiting for
// room on a non-blocking descriptor.  0, or the errno value that stopped it
// (ENOSPC for a write that took nothing); `written` gets how many bytes
// went out.
int write_all(int fd, const void* data, std::size_t size,
              std::size_t* written = nullptr);

// One read(2) that is repeated when a signal interrupts it.
ssize_t read_retrying(int fd, void* buffer, std::size_t size);

// Reads exactly `size` bytes at `offset` (pread(2), going on after an
// interruption or a short read); false on an error or the end of the file.
bool pread_all(int fd, void* buffer, std::size_t size, std::uint64_t offset);

}  // namespace dos_layer
