// One FAT disk: loading, the chains of the allocation table and the data
// area (see fat_volume.h).
#include "fat_volume.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "image_lock.h"
#include "posix_io.h"

namespace dos_layer::fat {

// ---------------------------------------------------------------------------
// Loading

namespace {

struct volume_state {
  // The volumes whose image lock this process holds; begin_change keeps it
  // to one at a time, so that two writers of two images never wait for
  // each other.
  std::vector<volume*> lock_holders;
};

// Never destroyed: volumes held by other static objects (a drive table)
// still leave the list at the end of the process.
volume_state& volumes = *new volume_state;

}  // namespace

volume::~volume() {
  std::erase(volumes.lock_holders, this);
  if (fd_ >= 0) ::close(fd_);  // the lock ends with the descriptor
}

int volume::settle_all() {
  int result = 0;
  // settle takes each volume off the list.
  while (!volumes.lock_holders.empty()) {
    if (int e = volumes.lock_holders.back()->settle())
      result = result ? result : e;
  }
  return result;
}

int volume::load(int fd, bool read_only, const image_stamp& stamp,
                 const partition_extent& window, std::shared_ptr<volume>& out) {
  std::shared_ptr<volume> v(new volume());
  v->fd_ = fd;
  v->read_only_ = read_only;
  v->known_ = stamp;
  v->window_ = window;

  const std::uint64_t end = window.length;
  std::uint8_t boot[512];
  if (end < sizeof boot) return err_unknown_media;
  if (int e = v->read_at(0, boot, sizeof boot)) return e;
  if (int e = parse_boot_sector(boot, end, v->g_)) return e;
  std::copy(boot, boot + identity_bytes, v->identity_);

  if (int e = v->read_table()) return e;
  out = std::move(v);
  return 0;
}

int volume::read_table() {
  // The table is read as it is used, through a window of its own; FAT32's
  // information sector gives the free count and where to look for a free
  // cluster.
  table_.setup(g_, *this);
  info_ = fsinfo{};
  hints_cleared_ = false;
  if (g_.fsinfo_sector != 0) {
    std::vector<std::uint8_t> sector(g_.bytes_per_sector);
    const std::uint64_t at =
        std::uint64_t{g_.fsinfo_sector} * g_.bytes_per_sector;
    if (int e = read_at(at, sector.data(), sector.size())) return e;
    info_ = parse_fsinfo(sector.data(), g_);
    table_.hint(info_.free_known, info_.free_count, info_.next_known,
                info_.next_free);
    hints_cleared_ = info_.present && info_.stored_free == fsinfo_unknown;
  }
  return 0;
}

int volume::reload(bool& changed) {
  changed = false;
  std::uint8_t boot[512];
  if (int e = read_at(0, boot, sizeof boot)) return e;
  if (!std::equal(identity_, identity_ + identity_bytes, boot)) {
    changed = true;
    return 0;
  }
  // Open files keep their nodes (place, size, first cluster); the
  // directories are read again when next used.
  dirs_.clear();
  return read_table();
}

int volume::catch_up(const image_stamp& now, bool& changed) {
  changed = false;
  if (locked_) {
    const bool ours = stamp_behind_;
    stamp_behind_ = false;
    if (ours || now == known_ || table_.dirty()) {
      if (ours) known_ = now;
      return 0;
    }
  } else if (now == known_ && !known_.device) {
    return 0;
  }
  known_ = now;
  return reload(changed);
}

int volume::begin_change() {
  if (read_only_ || locked_) return 0;
  // The lock of another image is given up first (its changes written), so
  // that this process never waits while holding one.
  if (int e = settle_all()) return e;
  bool unlocked = false;
  if (int e = lock_image(fd_, unlocked)) return e;
  locked_ = true;
  volumes.lock_holders.push_back(this);
  // Another writer may have gone before us: the stamp tells on a regular
  // file; a block device is read again.
  struct stat st;
  if (::fstat(fd_, &st) != 0) return err_general_failure;
  const image_stamp now = stamp_of_image(st);
  if (!(now == known_) || known_.device) {
    known_ = now;
    bool changed = false;
    if (int e = reload(changed)) return e;
    // The medium was swapped under the descriptor: nothing of this disk
    // may be written onto it.
    if (changed) return err_not_ready;
  }
  // Copies left unequal are made equal by this change's first flush.
  table_.will_change();
  // FAT32's free count says "unknown" until the changes are settled, so
  // that a kill in between never leaves it wrong.
  return clear_hints();
}

int volume::clear_hints() {
  if (!info_.present || hints_cleared_) return 0;
  if (int e = write_hints(fsinfo_unknown)) return e;
  hints_cleared_ = true;
  return 0;
}

int volume::settle() {
  if (!locked_) return 0;
  int result = flush();
  // FAT32's hints, marked unknown by begin_change, are current again.
  if (result == 0 && hints_cleared_ && table_.free_known()) {
    result = write_hints(table_.free_clusters());
    if (result == 0) hints_cleared_ = false;
  }
  if (int e = sync_medium()) result = result ? result : e;
  struct stat st;
  if (::fstat(fd_, &st) == 0) known_ = stamp_of_image(st);
  stamp_behind_ = false;
  unlock_image(fd_);
  locked_ = false;
  std::erase(volumes.lock_holders, this);
  return result;
}

int volume::sync_medium() {
  if (!known_.device || !unsynced_) return 0;
  unsynced_ = false;
  if (::fdatasync(fd_) == 0) return 0;
  return err_write_fault;
}

image_stamp stamp_of_image(const struct stat& st) {
  image_stamp id;
  id.dev = st.st_dev;
  id.ino = st.st_ino;
  id.rdev = st.st_rdev;
  id.mtime_ns =
      std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  id.ctime_ns =
      std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  id.size = st.st_size;
  id.mode = st.st_mode;
  id.device = S_ISBLK(st.st_mode);
  return id;
}

int volume::read_boot_direct(std::uint8_t* sector) {
  // The medium itself, not what the kernel cached of an earlier one: a
  // descriptor of our own that bypasses the cache, in blocks of the
  // device's logical size.
  int block = 512;
  if (::ioctl(fd_, BLKSSZGET, &block) != 0 || block < 512 || block > 65536 ||
      (block & (block - 1)) != 0)
    block = 512;
  const std::uint64_t start = window_.offset & ~std::uint64_t(block - 1);
  const std::uint64_t skip = window_.offset - start;
  const std::size_t length =
      (skip + 512 + static_cast<std::uint64_t>(block) - 1) /
      static_cast<std::uint64_t>(block) * static_cast<std::uint64_t>(block);
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd_);
  const int direct = ::open(path, O_RDONLY | O_DIRECT | O_CLOEXEC | O_NOCTTY);
  if (direct >= 0) {
    void* buffer = std::aligned_alloc(static_cast<std::size_t>(block), length);
    const bool read =
        buffer != nullptr && pread_all(direct, buffer, length, start);
    if (read)
      std::memcpy(sector, static_cast<std::uint8_t*>(buffer) + skip, 512);
    std::free(buffer);
    ::close(direct);
    if (read) return 0;
  }
  // Without a direct descriptor: the cached pages of the boot sector are
  // dropped (ours are all written by now), then read.
  ::posix_fadvise(fd_, static_cast<off_t>(start), static_cast<off_t>(length),
                  POSIX_FADV_DONTNEED);
  return pread_all(fd_, sector, 512, window_.offset) ? 0 : err_not_ready;
}

int volume::check_medium(bool& changed) {
  changed = false;
  std::uint8_t boot[512];
  if (read_boot_direct(boot) != 0) return err_not_ready;
  changed = !std::equal(identity_, identity_ + identity_bytes, boot);
  // Whatever the kernel keeps of the old disk is not this one's.
  if (changed) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  return 0;
}

// ---------------------------------------------------------------------------
// Chains

int volume::next(std::uint32_t c, std::uint32_t& next) const {
  const std::uint32_t v = get(c);
  if (is_end(v)) {
    next = 0;
    return 0;
  }
  if (!valid_cluster(v)) return err_data;
  const std::uint32_t after = get(v);
  if (after == 0 || after == bad_mark()) return err_data;
  next = v;
  return 0;
}

std::uint32_t volume::usable_clusters(std::uint32_t first) const {
  if (first == 0) return no_index;
  if (!valid_cluster(first) || get(first) == 0 || get(first) == bad_mark())
    return 0;
  // Brent's cycle search, in constant memory: `hare` runs along the chain,
  // `tortoise` waits where it was at the last power of two.  A chain that
  // breaks has `count` clusters before the break; one that loops has as
  // many as it holds before it comes back (its lead-in plus the loop).
  std::uint32_t tortoise = first, hare, power = 1, loop = 1, count = 2;
  if (next(first, hare) != 0) return 1;
  if (hare == 0) return no_index;
  while (tortoise != hare) {
    if (power == loop) {
      tortoise = hare;
      power *= 2;
      loop = 0;
    }
    std::uint32_t nx;
    if (next(hare, nx) != 0) return count;
    if (nx == 0) return no_index;
    hare = nx;
    ++loop;
    ++count;
  }
  // The lead-in ends where two walkers `loop` clusters apart meet.
  std::uint32_t a = first, b = first;
  for (std::uint32_t k = 0; k < loop; ++k) next(b, b);
  std::uint32_t lead = 0;
  while (a != b) {
    next(a, a);
    next(b, b);
    ++lead;
  }
  return lead + loop;
}

void volume::free_chain(std::uint32_t c, std::uint32_t limit) {
  const std::uint32_t bad = bad_mark();
  limit = std::min(limit, g_.cluster_count);
  for (std::uint32_t steps = 0; valid_cluster(c) && steps < limit; ++steps) {
    const std::uint32_t v = get(c);
    if (v == 0 || v == bad) break;
    set(c, 0);
    if (is_end(v)) break;
    c = v;
  }
}

// The information sector's hints are marked unknown before the table
// changes and set again once an operation is done: a kill in between
// leaves them unknown (which every reader recounts), never wrong.
int volume::flush() {
  if (!table_.dirty()) return 0;
  if (int e = clear_hints()) return e;
  return table_.flush();
}

int volume::write_hints(std::uint32_t free_count) {
  std::uint8_t hints[8];
  put32(hints, free_count);
  put32(hints + 4, table_.next_hint());
  return write_at(std::uint64_t{g_.fsinfo_sector} * g_.bytes_per_sector +
                      fsinfo_free_offset,
                  hints, sizeof hints);
}

// ---------------------------------------------------------------------------
// Data

int volume::read_at(std::uint64_t offset, void* buffer, std::size_t count) {
  if (offset > window_.length || count > window_.length - offset)
    return err_data;
  return pread_all(fd_, buffer, count, window_.offset + offset) ? 0 : err_data;
}

int volume::write_at(std::uint64_t offset, const void* buffer,
                     std::size_t count) {
  if (read_only_) return err_write_protected;
  if (offset > window_.length || count > window_.length - offset)
    return err_write_fault;
  offset += window_.offset;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  // Even a write that fails may change the image.
  unsynced_ = true;
  stamp_behind_ = true;
  while (count > 0) {
    const ssize_t n = ::pwrite(fd_, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EROFS || errno == EACCES || errno == EPERM)) {
      read_only_ = true;
      return err_write_protected;
    }
    if (n <= 0) return err_write_fault;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

int volume::zero_cluster(std::uint32_t c) {
  const std::vector<std::uint8_t> zeros(g_.cluster_bytes, 0);
  return write_at(cluster_offset(c), zeros.data(), zeros.size());
}

}  // namespace dos_layer::fat
