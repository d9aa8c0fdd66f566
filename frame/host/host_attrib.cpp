// DOS attributes and times of host files (see host_attrib.h).
#include "host_attrib.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "byte_order.h"

namespace dos_layer {

namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// getxattrat (Linux 6.13) reads an attribute relative to a directory
// descriptor in one call.
#if defined(__x86_64__) || defined(__aarch64__) || defined(__i386__) || \
    (defined(__riscv) && __riscv_xlen == 64)
constexpr long nr_getxattrat = 464;
#else
constexpr long nr_getxattrat = -1;
#endif

struct xattr_args {
  std::uint64_t value;
  std::uint32_t size;
  std::uint32_t flags;
};

// Set once the kernel has said ENOSYS; read from several threads.
std::atomic<bool> getxattrat_missing{nr_getxattrat < 0};

// Value of user.DOSATTRIB read into buf; -1 when there is none.
long get_value(int dir_fd, const char* name, unsigned char* buf,
               std::size_t size) {
  // An O_PATH descriptor of its own is read through /proc below: the
  // kernel refuses the xattr calls on it (EBADF).
  if (!getxattrat_missing && *name) {
    xattr_args args = {reinterpret_cast<std::uintptr_t>(buf),
                       static_cast<std::uint32_t>(size), 0};
    long n = syscall(nr_getxattrat, dir_fd, name, AT_SYMLINK_NOFOLLOW,
                     dos_attrib_xattr, &args, sizeof args);
    if (n >= 0 || errno != ENOSYS) return n;
    getxattrat_missing = true;
  }
  // Through the descriptor's entry in /proc, which names exactly the
  // directory (or file) the descriptor holds.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", dir_fd);
  if (!*name) return getxattr(path, dos_attrib_xattr, buf, size);
  std::string full = std::string(path) + "/" + name;
  return lgetxattr(full.c_str(), dos_attrib_xattr, buf, size);
}

}  // namespace

int parse_dos_attrib(const void* value, std::size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(value);
  std::size_t text_len = 0;
  while (text_len < size && p[text_len] != 0) ++text_len;
  if (text_len > 0) {
    // The text form, alone or in front of a binary part.
    if (text_len < 3 || p[0] != '0' || (p[1] != 'x' && p[1] != 'X')) return -1;
    unsigned bits = 0;
    std::size_t i = 2;
    for (; i < text_len && i < 10; ++i) {
      int d = hex_digit(p[i]);
      if (d < 0) return -1;
      bits = bits * 16 + static_cast<unsigned>(d);
    }
    if (i < text_len) return -1;
    return static_cast<int>(bits & 0xFF);
  }
  // Binary form with an empty text part: the text's NUL padded to two
  // bytes, a 16-bit version, the union level (padded to four bytes), then
  // the version's record.  Version 1 starts with the attributes; 2 to 5
  // start with valid-flags (bit 0: attributes valid) and then the
  // attributes.
  const std::size_t version_at = 2, record_at = 8;
  if (size < version_at + 2) return -1;
  std::uint32_t version = le16(p + version_at);
  if (version == 1) {
    if (size < record_at + 4) return -1;
    return static_cast<int>(le32(p + record_at) & 0xFF);
  }
  if (version >= 2 && version <= 5) {
    if (size < record_at + 8) return -1;
    if ((le32(p + record_at) & 1) == 0) return -1;
    return static_cast<int>(le32(p + record_at + 4) & 0xFF);
  }
  return -1;
}

int read_dos_attrib(int dir_fd, const char* name) {
  unsigned char buf[256];
  long n = get_value(dir_fd, name, buf, sizeof buf);
  if (n < 0) return -1;
  return parse_dos_attrib(buf, static_cast<std::size_t>(n));
}

bool write_dos_attrib(int fd, unsigned bits) {
  char text[16];
  int n = std::snprintf(text, sizeof text, "0x%x", bits & 0xFFu);
  return n > 0 && fsetxattr(fd, dos_attrib_xattr, text, std::size_t(n), 0) == 0;
}

void remove_dos_attrib(int fd) { (void)fremovexattr(fd, dos_attrib_xattr); }

}  // namespace dos_layer
