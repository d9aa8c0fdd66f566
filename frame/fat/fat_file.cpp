// One handle of an open file on a FAT disk (see fat_file.h).
#include "fat_file.h"

#include <algorithm>
#include <vector>

namespace dos_layer::fat {

fat_file::fat_file(std::shared_ptr<node> n, bool for_write)
    : n_(std::move(n)), for_write_(for_write) {}

fat_file::~fat_file() {
  if (n_) close();
}

int fat_file::read(std::int64_t pos, void* buffer, std::uint32_t count,
                   std::uint32_t& done) {
  done = 0;
  if (!n_) return err_invalid_handle;
  if (pos < 0) return err_seek;
  if (static_cast<std::uint64_t>(pos) >= n_->size || count == 0) return 0;
  const std::uint64_t len = std::min<std::uint64_t>(
      count, n_->size - static_cast<std::uint64_t>(pos));
  return transfer(static_cast<std::uint64_t>(pos),
                  static_cast<std::uint8_t*>(buffer), nullptr, len, done);
}

int fat_file::write(std::int64_t pos, const void* buffer, std::uint32_t count,
                    std::uint32_t& done) {
  done = 0;
  if (int e = may_change()) return e;
  if (pos < 0) return err_seek;
  if (count == 0) return 0;
  const auto at = static_cast<std::uint64_t>(pos);
  if (at >= fat::max_file_size) return 0;
  int result = 0;
  if (at > n_->size) result = fill_to(at);
  if (result == 0 && n_->size >= at) {
    const std::uint64_t len =
        std::min<std::uint64_t>(count, fat::max_file_size - at);
    result = transfer(at, nullptr, static_cast<const std::uint8_t*>(buffer),
                      len, done);
  }
  // A disk that is full or refuses a write: the entry gets the size
  // written so far at once and clusters taken beyond it are given back, so
  // that the disk is consistent even before the close.
  if (result != 0 || done < count) {
    const int e = settle();
    if (result == 0) result = e;
  }
  return result;
}

int fat_file::size(std::int64_t& bytes) {
  if (!n_) return err_invalid_handle;
  bytes = n_->size;
  return 0;
}

int fat_file::truncate(std::int64_t pos) {
  if (int e = may_change()) return e;
  if (pos < 0) return err_seek;
  const auto at = static_cast<std::uint64_t>(pos);
  if (at > n_->size) {
    int result = fill_to(std::min(at, fat::max_file_size));
    if (result != 0) settle();
    return finish(result);
  }
  if (at == n_->size) return 0;
  volume& v = *n_->vol;
  const std::uint32_t cs = v.geo().cluster_bytes;
  const auto keep = static_cast<std::uint32_t>((at + cs - 1) / cs);
  // The entry gets the smaller size (and, emptied, no first cluster)
  // before the table gives the clusters up: a file never claims more than
  // its chain holds.
  const std::uint32_t old_first = n_->first;
  n_->size = static_cast<std::uint32_t>(at);
  n_->written = true;
  if (keep == 0) n_->first = 0;
  int result = v.commit_node(*n_);
  if (keep == 0) {
    n_->first = old_first;
    n_->entry_dirty = false;
  }
  if (int e = cut_chain(keep)) result = result ? result : e;
  return finish(result);
}

int fat_file::set_time(dos_time time) {
  if (!n_) return err_invalid_handle;
  if (n_->vol->read_only()) return err_write_protected;
  n_->time = time;
  n_->time_fixed = true;
  n_->entry_dirty = true;
  return 0;
}

int fat_file::get_time(dos_time& time) {
  if (!n_) return err_invalid_handle;
  time = n_->time;
  return 0;
}

int fat_file::commit() {
  if (!n_) return err_invalid_handle;
  return commit_entry();
}

int fat_file::close() {
  if (!n_) return err_invalid_handle;
  const int result = commit_entry();
  n_.reset();
  return result;
}

int fat_file::may_change() {
  if (!n_) return err_invalid_handle;
  if (!for_write_) return err_access_denied;
  if (n_->vol->read_only()) return err_write_protected;
  return n_->vol->begin_change();
}

// The table goes onto the disk with the entry, at the close or commit (or
// when the lock is given up); a truncation writes it at once.
int fat_file::finish(int result) {
  if (int e = n_->vol->flush()) result = result ? result : e;
  return result;
}

// The cluster at place `index` of the chain.  0 when the chain ends
// before it (with `grow`, when the disk is full).
int fat_file::cluster_at(std::uint32_t index, bool grow, std::uint32_t& c) {
  volume& v = *n_->vol;
  c = 0;
  if (index >= v.geo().cluster_count) return 0;  // longer than the disk
  if (!n_->checked) {
    n_->usable = v.usable_clusters(n_->first);
    n_->checked = true;
  }
  if (index >= n_->usable) return err_data;
  std::uint32_t at, cl;
  if (n_->first == 0) {
    if (!grow) return 0;
    const std::uint32_t fresh = v.allocate();
    if (fresh == 0) return 0;
    n_->first = fresh;
    n_->entry_dirty = true;
    at = 0;
    cl = fresh;
  } else if (cursor_valid_ && cursor_generation_ == n_->generation &&
             cursor_index_ <= index) {
    at = cursor_index_;
    cl = cursor_cluster_;
  } else {
    if (!v.valid_cluster(n_->first)) return err_data;
    at = 0;
    cl = n_->first;
  }
  while (at < index) {
    std::uint32_t nx;
    if (int e = v.next(cl, nx)) return e;
    if (nx == 0) {
      if (!grow || (nx = v.allocate()) == 0) {
        remember(at, cl);
        return 0;
      }
      v.set(cl, nx);
    }
    cl = nx;
    ++at;
  }
  remember(at, cl);
  c = cl;
  return 0;
}

void fat_file::remember(std::uint32_t index, std::uint32_t cluster) {
  cursor_valid_ = true;
  cursor_generation_ = n_->generation;
  cursor_index_ = index;
  cursor_cluster_ = cluster;
}

// Moves len bytes between the file at pos and `in` (read) or `out`
// (write; nullptr writes zeros), one disk access per contiguous run of
// clusters.  A write stops short when the disk is full.
int fat_file::transfer(std::uint64_t pos, std::uint8_t* in,
                       const std::uint8_t* out, std::uint64_t len,
                       std::uint32_t& done) {
  volume& v = *n_->vol;
  const std::uint32_t cs = v.geo().cluster_bytes;
  const bool writing = in == nullptr;
  static const std::vector<std::uint8_t> zeros(65536, 0);
  std::uint64_t moved = 0;
  int result = 0;
  while (moved < len) {
    const std::uint64_t here = pos + moved;
    const auto index = static_cast<std::uint32_t>(here / cs);
    const std::uint64_t within = here % cs;
    std::uint32_t c;
    if ((result = cluster_at(index, writing, c))) break;
    if (c == 0) {
      if (!writing) result = err_data;  // the chain is shorter than the file
      break;
    }
    std::uint64_t run = cs - within;
    for (std::uint32_t last = c, at = index; moved + run < len; ++at) {
      std::uint32_t c2;
      if (cluster_at(at + 1, writing, c2) != 0 || c2 != last + 1) break;
      last = c2;
      run += cs;
    }
    const std::uint64_t n = std::min(run, len - moved);
    const std::uint64_t offset = v.cluster_offset(c) + within;
    if (!writing) {
      result = v.read_at(offset, in + moved, n);
    } else if (out != nullptr) {
      result = v.write_at(offset, out + moved, n);
    } else {
      for (std::uint64_t k = 0; k < n && result == 0; k += zeros.size()) {
        result = v.write_at(offset + k, zeros.data(),
                            std::min<std::uint64_t>(zeros.size(), n - k));
      }
    }
    if (result) break;
    moved += n;
    if (writing) {
      n_->written = true;
      if (pos + moved > n_->size)
        n_->size = static_cast<std::uint32_t>(pos + moved);
    }
  }
  done = static_cast<std::uint32_t>(moved);
  return result;
}

// Extends the file with zeros up to pos (as far as the disk allows).
int fat_file::fill_to(std::uint64_t pos) {
  std::uint32_t done;
  return transfer(n_->size, nullptr, nullptr, pos - n_->size, done);
}

// Keeps the first `keep` clusters of the chain and frees the rest.
int fat_file::cut_chain(std::uint32_t keep) {
  volume& v = *n_->vol;
  if (keep == 0) {
    if (n_->first != 0) {
      v.free_chain(n_->first);
      n_->first = 0;
      n_->entry_dirty = true;
      ++n_->generation;
    }
    n_->usable = fat::no_index;
    return 0;
  }
  std::uint32_t c;
  if (int e = cluster_at(keep - 1, false, c)) return e;
  if (c == 0) return 0;  // the chain is no longer than that
  const std::uint32_t rest = v.get(c);
  if (v.is_end(rest)) return 0;
  v.set(c, v.end_mark());
  // A chain that loops back must not lose the clusters it keeps.
  v.free_chain(rest,
               n_->usable == fat::no_index ? fat::no_index : n_->usable - keep);
  ++n_->generation;
  n_->usable = fat::no_index;  // what is left ends properly
  return 0;
}

// After a write that failed or stopped short: the chain is cut to the
// size reached (new clusters the data never reached are free again), then
// the table and the entry are written, so that chain and size agree.
int fat_file::settle() {
  const std::uint32_t cs = n_->vol->geo().cluster_bytes;
  int result = cut_chain(
      static_cast<std::uint32_t>((std::uint64_t{n_->size} + cs - 1) / cs));
  // The file only grew: the table first, so that the entry never claims
  // more than its chain holds.
  if (int e = n_->vol->flush()) result = result ? result : e;
  if (int e = n_->vol->commit_node(*n_)) result = result ? result : e;
  return result;
}

int fat_file::commit_entry() {
  int result = 0;
  const bool changed = n_->written || n_->entry_dirty;
  if (n_->written) {
    // A chain longer than the file (a write that failed half-way, or a
    // disk that had one) is cut to the size.
    const std::uint32_t cs = n_->vol->geo().cluster_bytes;
    result = cut_chain(
        static_cast<std::uint32_t>((std::uint64_t{n_->size} + cs - 1) / cs));
  }
  int e = n_->vol->commit_node(*n_);
  // A written file is on the medium when its close or commit returns.
  if (e == 0 && changed) e = n_->vol->sync_medium();
  return result ? result : e;
}

}  // namespace dos_layer::fat
