// One FAT disk: loading, the chains of the allocation table and the data
// area (see fat_volume.h).
#include "fat_volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "byte_order.h"
#include "posix_io.h"

namespace dos_layer::fat {

// ---------------------------------------------------------------------------
// Loading

volume::~volume() {
  if (fd_ >= 0) ::close(fd_);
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

  v->table_.setup(v->g_, *v);
  const geometry& g = v->g_;
  if (g.fsinfo_sector != 0) {
    std::vector<std::uint8_t> sector(g.bytes_per_sector);
    const std::uint64_t at =
        std::uint64_t{g.fsinfo_sector} * g.bytes_per_sector;
    if (v->read_at(at, sector.data(), sector.size()) == 0)
      v->info_ = parse_fsinfo(sector.data(), g);
    const fsinfo& i = v->info_;
    v->table_.hint(i.free_known, i.free_count, i.next_known, i.next_free);
  }
  out = std::move(v);
  return 0;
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
  return id;
}

int volume::check_medium(bool& changed) const {
  changed = false;
  std::uint8_t boot[512];
  if (!pread_all(fd_, boot, sizeof boot, window_.offset)) return err_not_ready;
  changed = !std::equal(identity_, identity_ + identity_bytes, boot);
  return 0;
}

void volume::refresh_stamp() {
  if (!stamp_behind_) return;
  stamp_behind_ = false;
  struct stat st;
  if (::fstat(fd_, &st) == 0) known_ = stamp_of_image(st);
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
  if (info_.present && !hints_cleared_) {
    if (int e = write_hints(fsinfo_unknown)) return e;
    hints_cleared_ = true;
  }
  return table_.flush();
}

int volume::settle() {
  int result = flush();
  if (result == 0 && hints_cleared_ && table_.free_known()) {
    result = write_hints(table_.free_clusters());
    if (result == 0) hints_cleared_ = false;
  }
  return result;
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
  stamp_behind_ = true;  // even a write that fails may change the image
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
