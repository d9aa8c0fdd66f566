// The directories a drive keeps open (see host_held_dirs.h).
#include "host_held_dirs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

namespace dos_layer::host {

// Keeps a bounded table of open directories by DOS path and opens further ones below a root.
// longest_prefix finds the deepest held directory on the way to a key and marks it used; hold
// replaces the entry used longest ago once the table is full. Both hold and drop change entries in
// place, so a pointer got earlier may then name another directory.
held_dirs::held* held_dirs::longest_prefix(std::string_view key,
                                           std::size_t& parts) {
  held* best = nullptr;
  for (held& h : table_) {
    if (h.key.size() > key.size() || (best && h.key.size() <= best->key.size()))
      continue;
    if (key.compare(0, h.key.size(), h.key) != 0) continue;
    // The match must end at a separator: held "A\B" serves "A\B\C" but not "A\BC".
    if (h.key.size() < key.size() && key[h.key.size()] != '\\') continue;
    best = &h;
  }
  parts = 0;
  if (!best) return nullptr;
  best->used = ++clock_;
  // Parts are separators plus one, so "A\B" gives 2.
  parts = 1;
  for (char c : best->key)
    if (c == '\\') ++parts;
  return best;
}

held_dirs::held* held_dirs::exact(std::string_view key) {
  for (held& h : table_)
    if (h.key == key) return &h;
  return nullptr;
}

void held_dirs::hold(std::string key, std::string rel, unique_fd fd, dev_t dev,
                     ino_t ino) {
  held* slot = exact(key);
  if (!slot && table_.size() < most) slot = &table_.emplace_back();
  if (!slot) {
    slot = &table_[0];
    for (held& h : table_)
      if (h.used < slot->used) slot = &h;
  }
  slot->key = std::move(key);
  slot->rel = std::move(rel);
  slot->fd = std::move(fd);
  slot->dev = dev;
  slot->ino = ino;
  slot->used = ++clock_;
}

void held_dirs::drop(held* h) {
  std::size_t i = static_cast<std::size_t>(h - table_.data());
  if (i >= table_.size()) return;
  // The last entry fills the gap, so table order means nothing; it must not be moved onto itself.
  if (i + 1 != table_.size()) table_[i] = std::move(table_.back());
  table_.pop_back();
}

namespace {
// Set once the kernel said ENOSYS; read by the read-ahead's threads too.
std::atomic<bool> openat2_missing{false};
}  // namespace

// Gives a descriptor or a negated errno, so callers test the sign.
int open_dir_beneath(int root_fd, const std::string& rel, int flags) {
  if (openat2_missing.load(std::memory_order_relaxed)) return -ENOSYS;
  // PATH_MAX counts the closing NUL, hence >=.
  if (rel.size() >= PATH_MAX) return -ENAMETOOLONG;
  struct open_how how = {};
  how.flags = static_cast<unsigned>(flags | O_DIRECTORY | O_CLOEXEC);
  // A path leading out of the root fails with EXDEV, and one through a symlink with ELOOP.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0; attempt < 3; ++attempt) {
    long fd = syscall(SYS_openat2, root_fd, rel.empty() ? "." : rel.c_str(),
                      &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int e = errno;
    if (e == EAGAIN || e == EINTR) continue;  // a rename raced the lookup
    if (e == ENOSYS) openat2_missing.store(true, std::memory_order_relaxed);
    return -e;
  }
  return -EAGAIN;
}

}  // namespace dos_layer::host
