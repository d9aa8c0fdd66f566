// Small POSIX helpers (see posix_io.h).
#include "posix_io.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace dos_layer {

// Thin wrappers around descriptor calls that repeat reads and writes cut short by a signal; they
// share no state, and only unique_fd owns its descriptor, closing the old one when it takes
// another.
void unique_fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int write_all(int fd, const void* data, std::size_t size,
              std::size_t* written) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  int error = 0;
  while (done < size) {
    ssize_t n = ::write(fd, p + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      // A timeout after 100 ms is no error: the loop tries the write again.
      pollfd wait{fd, POLLOUT, 0};
      if (::poll(&wait, 1, 100) < 0 && errno != EINTR) {
        error = errno;
        break;
      }
    } else {
      error = n == 0 ? ENOSPC : errno;
      break;
    }
  }
  // Filled in on failure too: if 4096 of 10000 bytes went out before an error, the caller gets
  // 4096.
  if (written) *written = done;
  return error;
}

ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool pread_all(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // The buffer may be partly filled when this fails.
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace dos_layer
