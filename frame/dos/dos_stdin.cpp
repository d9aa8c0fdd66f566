// Raw standard input (see dos_stdin.h).
#include "dos_stdin.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "dos_signals.h"

namespace dos_layer {

namespace {
constexpr int signal_look_ms = 200;
}  // namespace

ssize_t read_standard_input(void* buffer, std::size_t size) {
  for (;;) {
    act_on_signals(true);
    // A signal that comes just before the read would not end it: the wait
    // looks at the notes again now and then.
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, signal_look_ms) <= 0) continue;
    ssize_t n = ::read(0, buffer, size);
    if (n >= 0 || (errno != EINTR && errno != EAGAIN)) return n;
  }
}

int read_stdin_byte() {
  unsigned char c;
  return read_standard_input(&c, 1) == 1 ? c : -1;
}

}  // namespace dos_layer
