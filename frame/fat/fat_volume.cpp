// One FAT12/FAT16 disk: the boot sector, loading, the allocation table and
// the data area (see fat_volume.h).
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

namespace {

bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

int parse_boot_sector(const std::uint8_t* b, std::uint64_t disk_bytes,
                      geometry& g) {
  g = geometry{};
  g.bytes_per_sector = le16(b + 11);
  g.sectors_per_cluster = b[13];
  g.reserved_sectors = le16(b + 14);
  g.fat_count = b[16];
  g.root_entries = le16(b + 17);
  g.total_sectors = le16(b + 19) != 0 ? le16(b + 19) : le32(b + 32);
  g.media = b[21];
  g.sectors_per_fat = le16(b + 22);

  const std::uint32_t bps = g.bytes_per_sector;
  if (!power_of_two(bps) || bps < 512 || bps > 4096) return err_unknown_media;
  if (!power_of_two(g.sectors_per_cluster)) return err_unknown_media;
  if (g.reserved_sectors < 1 || g.fat_count < 1) return err_unknown_media;
  if (g.media != 0xF0 && g.media < 0xF8) return err_unknown_media;
  // A table size of 0 is how FAT32 announces itself.
  if (g.sectors_per_fat < 1) return err_unknown_media;
  g.root_bytes = g.root_entries * entry_bytes;
  if (g.root_entries == 0 || g.root_bytes % bps != 0) return err_unknown_media;

  const std::uint64_t system_sectors =
      std::uint64_t{g.reserved_sectors} +
      std::uint64_t{g.fat_count} * g.sectors_per_fat + g.root_bytes / bps;
  if (g.total_sectors <= system_sectors) return err_unknown_media;
  const std::uint64_t clusters =
      (g.total_sectors - system_sectors) / g.sectors_per_cluster;
  if (clusters < 1 || clusters >= 65525) return err_unknown_media;
  g.cluster_count = static_cast<std::uint32_t>(clusters);
  g.fat_bits = g.cluster_count < 4085 ? 12 : 16;
  g.cluster_bytes = bps * g.sectors_per_cluster;

  g.fat_offset = std::uint64_t{g.reserved_sectors} * bps;
  g.fat_bytes = std::uint64_t{g.sectors_per_fat} * bps;
  g.root_offset = g.fat_offset + g.fat_count * g.fat_bytes;
  g.data_offset = g.root_offset + g.root_bytes;

  const std::uint64_t last = g.cluster_count + 1;
  const std::uint64_t table_needed =
      g.fat_bits == 12 ? last * 3 / 2 + 2 : (last + 1) * 2;
  if (table_needed > g.fat_bytes) return err_unknown_media;
  // The tables and the root must be on the disk; a disk cut short in its
  // data area is still readable up to the cut.
  if (disk_bytes < g.data_offset) return err_unknown_media;
  return 0;
}

// ---------------------------------------------------------------------------
// Loading

namespace {

// The volumes whose image lock this process holds; begin_change keeps it
// to one at a time, so that two writers of two images never wait for each
// other.
std::vector<volume*>& lock_holders() {
  static std::vector<volume*> holders;
  return holders;
}

}  // namespace

volume::~volume() {
  std::erase(lock_holders(), this);
  if (fd_ >= 0) ::close(fd_);  // the lock ends with the descriptor
}

int volume::settle_all() {
  int result = 0;
  // settle takes each volume off the list.
  while (!lock_holders().empty()) {
    if (int e = lock_holders().back()->settle()) result = result ? result : e;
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
  const geometry& g = g_;
  const std::uint64_t last = g.cluster_count + 1;
  const std::size_t used = g.fat_bits == 12 ? last * 3 / 2 + 2 : (last + 1) * 2;
  fat_.resize(used);
  dirty_lo_ = dirty_hi_ = 0;
  if (int e = read_at(g.fat_offset, fat_.data(), used)) return e;
  // The copies are kept equal; if somebody left them different, the first
  // change makes them equal again.  Until then they are only read.
  copies_differ_ = false;
  std::vector<std::uint8_t> copy(used);
  for (std::uint32_t k = 1; k < g.fat_count && !copies_differ_; ++k) {
    if (int e = read_at(g.fat_offset + k * g.fat_bytes, copy.data(), used))
      return e;
    copies_differ_ = copy != fat_;
  }
  free_count_ = 0;
  next_free_ = 2;
  for (std::uint32_t c = 2; c <= last; ++c) {
    if (get(c) == 0) ++free_count_;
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
    if (ours || now == known_ || dirty_hi_ != dirty_lo_) {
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
  lock_holders().push_back(this);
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
  if (copies_differ_) {
    dirty_lo_ = 0;
    dirty_hi_ = fat_.size();
  }
  return 0;
}

int volume::settle() {
  if (!locked_) return 0;
  int result = flush();
  if (int e = sync_medium()) result = result ? result : e;
  struct stat st;
  if (::fstat(fd_, &st) == 0) known_ = stamp_of_image(st);
  stamp_behind_ = false;
  unlock_image(fd_);
  locked_ = false;
  std::erase(lock_holders(), this);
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
// Allocation table

std::uint32_t volume::get(std::uint32_t c) const {
  if (g_.fat_bits == 12) {
    const std::size_t off = c + c / 2;
    const std::uint32_t v = le16(&fat_[off]);
    return (c & 1) ? v >> 4 : v & 0xFFF;
  }
  return le16(&fat_[std::size_t{c} * 2]);
}

void volume::set(std::uint32_t c, std::uint32_t value) {
  std::size_t off;
  if (g_.fat_bits == 12) {
    off = c + c / 2;
    value &= 0xFFF;
    if (c & 1) {
      fat_[off] = static_cast<std::uint8_t>((fat_[off] & 0x0F) | (value << 4));
      fat_[off + 1] = static_cast<std::uint8_t>(value >> 4);
    } else {
      fat_[off] = static_cast<std::uint8_t>(value);
      fat_[off + 1] =
          static_cast<std::uint8_t>((fat_[off + 1] & 0xF0) | (value >> 8));
    }
  } else {
    off = std::size_t{c} * 2;
    put16(&fat_[off], value);
  }
  if (dirty_hi_ == dirty_lo_) {
    dirty_lo_ = off;
    dirty_hi_ = off + 2;
  } else {
    dirty_lo_ = std::min(dirty_lo_, off);
    dirty_hi_ = std::max(dirty_hi_, off + 2);
  }
}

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
  std::vector<bool> seen(g_.cluster_count + 2, false);
  std::uint32_t count = 0;
  for (std::uint32_t c = first;;) {
    if (seen[c]) return count;
    seen[c] = true;
    ++count;
    std::uint32_t nx;
    if (next(c, nx) != 0) return count;
    if (nx == 0) return no_index;
    c = nx;
  }
}

std::uint32_t volume::allocate() {
  if (free_count_ == 0) return 0;
  const std::uint32_t count = g_.cluster_count;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t c = next_free_ + i;
    if (c >= count + 2) c -= count;
    if (get(c) == 0) {
      set(c, end_mark());
      --free_count_;
      next_free_ = c + 1 < count + 2 ? c + 1 : 2;
      return c;
    }
  }
  free_count_ = 0;
  return 0;
}

void volume::free_chain(std::uint32_t c, std::uint32_t limit) {
  const std::uint32_t bad = bad_mark();
  limit = std::min(limit, g_.cluster_count);
  for (std::uint32_t steps = 0; valid_cluster(c) && steps < limit; ++steps) {
    const std::uint32_t v = get(c);
    if (v == 0 || v == bad) break;
    set(c, 0);
    ++free_count_;
    if (is_end(v)) break;
    c = v;
  }
}

int volume::flush() {
  if (dirty_hi_ == dirty_lo_) return 0;
  const std::size_t lo = dirty_lo_, hi = dirty_hi_;
  int result = 0;
  for (std::uint32_t k = 0; k < g_.fat_count; ++k) {
    if (int e = write_at(g_.fat_offset + k * g_.fat_bytes + lo, &fat_[lo],
                         hi - lo)) {
      result = e;
    }
  }
  // What could not be written is written again by the next flush; a
  // write-protected disk takes nothing, ever.
  if (result == 0 || read_only_) dirty_lo_ = dirty_hi_ = 0;
  // A change marks the whole table while the copies differ: written, they
  // are equal.
  if (result == 0) copies_differ_ = false;
  return result;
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
