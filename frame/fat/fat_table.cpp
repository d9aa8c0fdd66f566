// The allocation table seen through a bounded window (see fat_table.h).
#include "fat_table.h"

#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "dos_types.h"

namespace dos_layer::fat {

// Also runs on a reload, so the whole state starts over: the window is dropped without being
// written, and the free count and the slack read earlier no longer count as known.
void fat_table::setup(const geometry& g, table_io& io) {
  g_ = g;
  io_ = &io;
  used_bytes_ = g.table_used_bytes();
  end_ = g.fat_bits == 12 ? 0xFFF : g.fat_bits == 16 ? 0xFFFF : 0x0FFFFFFF;
  // The bad mark sits just under the values is_end accepts: with 12-bit entries end_ is 0xFFF, the
  // bad mark 0xFF7, and a chain ends at 0xFF8 or above.
  bad_ = end_ - 8;
  pages_.clear();
  last_ = 0;
  dirty_pages_ = 0;
  // One copy, or changes that go to the active copy only: nothing to make
  // equal.
  copies_equal_ = g.fat_count < 2 || !g.mirrored;
  equalize_pending_ = false;
  free_known_ = false;
  next_free_ = 2;
  for (slack& s : slack_) s = slack{};
}

void fat_table::hint(bool free_known, std::uint32_t free_count, bool next_known,
                     std::uint32_t next_free) {
  free_known_ = free_known;
  free_count_ = free_count;
  // The value is taken unchecked; allocate puts an out-of-range one back to 2.
  if (next_known) next_free_ = next_free;
}

// ---------------------------------------------------------------------------
// The window

fat_table::page* fat_table::page_of(std::uint64_t offset) {
  // The pointer returned holds until the next call, which may replace the page or move the
  // vector's storage.
  const auto number = static_cast<std::uint32_t>(offset / page_bytes);
  if (last_ < pages_.size() && pages_[last_].number == number) {
    pages_[last_].used = ++clock_;
    return &pages_[last_];
  }
  // A miss on the last page comes once per page of entries walked: a
  // scan of the few pages is cheap.
  for (std::size_t i = 0; i < pages_.size(); ++i) {
    if (pages_[i].number == number) {
      last_ = i;
      pages_[i].used = ++clock_;
      return &pages_[i];
    }
  }
  // A slot: a new one while the window has room, else the clean page used
  // longest ago.  When every page is changed they are written first.
  std::size_t slot = pages_.size();
  if (pages_.size() >= max_pages) {
    // A page whose write fails stays changed and is passed over below. If no page comes out clean,
    // slot keeps the value pages_.size() and the window grows past max_pages, so that no change is
    // lost.
    if (dirty_pages_ == pages_.size()) {
      for (page& p : pages_) write_page(p);
    }
    std::uint64_t oldest = UINT64_MAX;
    for (std::size_t i = 0; i < pages_.size(); ++i) {
      if (!pages_[i].dirty && pages_[i].used < oldest) {
        oldest = pages_[i].used;
        slot = i;
      }
    }
  }
  const std::uint64_t start = std::uint64_t{number} * page_bytes;
  // The last page is cut at the end of the entries: with 40000 used bytes, page 1 holds 40000 -
  // 32768 = 7232. copies_close compares this size with used_bytes_.
  const std::size_t len = static_cast<std::size_t>(
      std::min<std::uint64_t>(page_bytes, used_bytes_ - start));
  // Read into a page of its own first, so that a failed read leaves the window as it was.
  page fresh;
  fresh.number = number;
  fresh.bytes.resize(len);
  const std::uint64_t copy = std::uint64_t{g_.active_fat} * g_.fat_bytes;
  if (io_->read_at(g_.fat_offset + copy + start, fresh.bytes.data(), len) != 0)
    return nullptr;
  fresh.used = ++clock_;
  if (slot == pages_.size()) {
    pages_.push_back(std::move(fresh));
  } else {
    pages_[slot] = std::move(fresh);
  }
  last_ = slot;
  return &pages_[slot];
}

std::uint8_t* fat_table::byte_at(std::uint64_t offset, page*& p) {
  p = page_of(offset);
  if (p == nullptr) return nullptr;
  return p->bytes.data() + (offset - std::uint64_t{p->number} * page_bytes);
}

// Widens the half-open range lo..hi of changed bytes. Changes at 10..12 and 100..102 give 10..102;
// the bytes between go out too, with the values the page already holds.
void fat_table::touch(page& p, std::uint64_t offset, std::uint32_t len) {
  const auto at =
      static_cast<std::uint32_t>(offset - std::uint64_t{p.number} * page_bytes);
  if (!p.dirty) {
    p.dirty = true;
    p.lo = at;
    p.hi = at + len;
    ++dirty_pages_;
  } else {
    p.lo = std::min(p.lo, at);
    p.hi = std::max(p.hi, at + len);
  }
}

// ---------------------------------------------------------------------------
// Entries

std::uint32_t fat_table::get(std::uint32_t c) {
  if (c >= g_.cluster_count + 2) return bad_;
  page* p;
  if (g_.fat_bits == 12) {
    // Two entries share three bytes. Entry 5 starts at byte 7: with 0x3A and 0x12 there, v is
    // 0x123A and the entry 0x123; the low half of byte 7, 0xA, belongs to entry 4.
    const std::uint64_t off = c + c / 2;
    const std::uint8_t* b0 = byte_at(off, p);
    if (b0 == nullptr) return bad_;
    // Copied before the second byte is fetched, since that may replace the page b0 points into.
    const std::uint32_t lo = *b0;
    const std::uint8_t* b1 = byte_at(off + 1, p);
    if (b1 == nullptr) return bad_;
    const std::uint32_t v = lo | std::uint32_t{*b1} << 8;
    return (c & 1) ? v >> 4 : v & 0xFFF;
  }
  const std::uint64_t off = std::uint64_t{c} * (g_.fat_bits / 8);
  const std::uint8_t* b = byte_at(off, p);
  if (b == nullptr) return bad_;
  return g_.fat_bits == 16 ? le16(b) : le32(b) & 0x0FFFFFFF;
}

void fat_table::set(std::uint32_t c, std::uint32_t value) {
  if (c >= g_.cluster_count + 2) return;
  const std::uint32_t old = get(c);
  value &= end_;
  // An equal value leaves the page clean, so it causes no disk write.
  if (old == value) return;
  page* p;
  if (g_.fat_bits == 12) {
    const std::uint64_t off = c + c / 2;
    std::uint8_t* b0 = byte_at(off, p);
    if (b0 == nullptr) return;
    if (c & 1) {
      *b0 = static_cast<std::uint8_t>((*b0 & 0x0F) | (value << 4));
    } else {
      *b0 = static_cast<std::uint8_t>(value);
    }
    // Marked before the next byte_at, which sets p anew and, at a page border, may need a slot: a
    // page still marked clean could be dropped with half the entry in it.
    touch(*p, off, 1);
    std::uint8_t* b1 = byte_at(off + 1, p);
    if (b1 == nullptr) return;
    if (c & 1) {
      *b1 = static_cast<std::uint8_t>(value >> 4);
    } else {
      *b1 = static_cast<std::uint8_t>((*b1 & 0xF0) | (value >> 8));
    }
    touch(*p, off + 1, 1);
  } else {
    const std::uint32_t width = g_.fat_bits / 8;
    const std::uint64_t off = std::uint64_t{c} * width;
    std::uint8_t* b = byte_at(off, p);
    if (b == nullptr) return;
    if (width == 2) {
      put16(b, value);
    } else {
      put32(b, (le32(b) & 0xF0000000) | value);
    }
    touch(*p, off, width);
  }
  if (free_known_) {
    // Just a step from or to 0 counts; relinking a used cluster leaves the number alone. Equal
    // values returned above, so at most one of the two lines applies.
    if (old == 0) --free_count_;
    if (value == 0) ++free_count_;
  }
}

// ---------------------------------------------------------------------------
// Allocation

std::uint32_t fat_table::allocate() {
  if (free_known_ && free_count_ == 0) return 0;
  const std::uint32_t count = g_.cluster_count;
  if (next_free_ < 2 || next_free_ >= count + 2) next_free_ = 2;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t c = next_free_ + i;
    // Wraps past the last cluster: with 100 clusters (2 to 101) and a search from 100, the third
    // try is 102 - 100 = 2.
    if (c >= count + 2) c -= count;
    if (get(c) == 0) {
      set(c, end_);
      next_free_ = c + 1 < count + 2 ? c + 1 : 2;
      return c;
    }
  }
  // The full round found nothing, which overrides any earlier count: later calls return at once
  // until set frees a cluster.
  free_known_ = true;
  free_count_ = 0;
  return 0;
}

std::uint32_t fat_table::free_clusters() {
  if (!free_known_) {
    std::uint32_t n = 0;
    for (std::uint32_t c = 2; c < g_.cluster_count + 2; ++c) {
      if (get(c) == 0) ++n;
    }
    free_count_ = n;
    free_known_ = true;
  }
  return free_count_;
}

// ---------------------------------------------------------------------------
// Writing

bool fat_table::copies_close(const page& p) {
  // The join lays bytes of the first copy's page over the second copy, so the two must already
  // agree outside the change.
  if (g_.fat_count != 2 || !g_.mirrored || !copies_equal_) return false;
  if (p.number != 0 || p.bytes.size() != used_bytes_) return false;
  // The length runs from lo in the first copy to hi in the second: with 4608 bytes a copy and a
  // change at 6..9, 4608 - 6 + 9 = 4611.
  if (g_.fat_bytes - p.lo + p.hi > max_joined_bytes) return false;
  return read_slack(0);
}

bool fat_table::read_slack(std::uint32_t copy) {
  slack& s = slack_[copy];
  if (s.known) return true;
  s.bytes.resize(static_cast<std::size_t>(g_.fat_bytes - used_bytes_));
  if (io_->read_at(g_.fat_offset + copy * g_.fat_bytes + used_bytes_,
                   s.bytes.data(), s.bytes.size()) != 0)
    return false;
  // Set after a good read only, so a failed one is tried again next time.
  s.known = true;
  return true;
}

void fat_table::start_join(const page& p) {
  const std::uint8_t* bytes = p.bytes.data();
  joined_.assign(bytes + p.lo, bytes + used_bytes_);
  joined_.insert(joined_.end(), slack_[0].bytes.begin(), slack_[0].bytes.end());
}

// The page must be marked changed on entry, or the count of changed pages would go wrong.
int fat_table::page_written(page& p, int result) {
  if (result == 0 || result == err_write_protected) {
    p.dirty = false;
    --dirty_pages_;
  }
  return result;
}

int fat_table::write_joined(page& p) {
  start_join(p);
  joined_.insert(joined_.end(), p.bytes.data(), p.bytes.data() + p.hi);
  return io_->write_at(g_.fat_offset + p.lo, joined_.data(), joined_.size());
}

int fat_table::flush_with(const std::uint8_t* after, std::size_t count,
                          bool& done) {
  done = false;
  // A return of 0 with done false means "not written here", not success.
  if (dirty_pages_ != 1 || equalize_pending_) return 0;
  page* changed = nullptr;
  for (page& p : pages_)
    if (p.dirty) changed = &p;
  if (!changed || !copies_close(*changed)) return 0;
  page& p = *changed;
  // Here the second copy goes out to its very end, to reach the bytes behind it: 2 * 4608 - 6 +
  // 512 = 9722 for one 512-byte sector after the table.
  if (2 * g_.fat_bytes - p.lo + count > max_merged_bytes) return 0;
  if (!read_slack(1)) return 0;
  // From here on the result is that of the write: a failure comes back with done true and the page
  // still changed.
  done = true;
  start_join(p);
  joined_.insert(joined_.end(), p.bytes.data(), p.bytes.data() + used_bytes_);
  joined_.insert(joined_.end(), slack_[1].bytes.begin(), slack_[1].bytes.end());
  joined_.insert(joined_.end(), after, after + count);
  return page_written(
      p, io_->write_at(g_.fat_offset + p.lo, joined_.data(), joined_.size()));
}

int fat_table::write_page(page& p) {
  if (!p.dirty) return 0;
  const std::uint64_t start = std::uint64_t{p.number} * page_bytes + p.lo;
  int result = 0;
  if (copies_close(p)) return page_written(p, write_joined(p));
  for (std::uint32_t k = 0; k < g_.fat_count; ++k) {
    if (!g_.mirrored && k != g_.active_fat) continue;
    if (int e = io_->write_at(g_.fat_offset + k * g_.fat_bytes + start,
                              p.bytes.data() + p.lo, p.hi - p.lo)) {
      // The other copies are still tried. One failure keeps the page changed, so the next flush
      // writes it to them all again.
      result = e;
    }
  }
  return page_written(p, result);
}

// Copy 1, the one read, goes over every other copy where they differ; a
// chunk at a time, so that a large table never is in memory whole.
int fat_table::equalize_copies() {
  constexpr std::size_t chunk = 64 * 1024;
  std::vector<std::uint8_t> first(chunk), other(chunk);
  for (std::uint64_t at = 0; at < used_bytes_; at += chunk) {
    const auto len = static_cast<std::size_t>(
        std::min<std::uint64_t>(chunk, used_bytes_ - at));
    // Compares what the disk holds, not the window; flush writes the changed pages afterwards.
    if (int e = io_->read_at(g_.fat_offset + at, first.data(), len)) return e;
    for (std::uint32_t k = 1; k < g_.fat_count; ++k) {
      const std::uint64_t where = g_.fat_offset + k * g_.fat_bytes + at;
      if (int e = io_->read_at(where, other.data(), len)) return e;
      if (std::memcmp(first.data(), other.data(), len) == 0) continue;
      if (int e = io_->write_at(where, first.data(), len)) return e;
    }
  }
  return 0;
}

int fat_table::flush() {
  if (!dirty()) return 0;
  if (!copies_equal_) {
    const int e = equalize_copies();
    if (e == err_write_protected) {
      equalize_pending_ = false;
      // Each write is refused in turn, which lets page_written mark the page clean; dirty() then
      // turns false and later flushes have nothing to retry.
      for (page& p : pages_) {
        if (p.dirty) write_page(p);
      }
      return e;
    }
    // copies_equal_ stays false, so the next flush starts the comparison over before any page goes
    // out.
    if (e != 0) return e;
    copies_equal_ = true;
    equalize_pending_ = false;
  }
  int result = 0;
  for (page& p : pages_) {
    if (int e = write_page(p)) result = e;
  }
  return result;
}

}  // namespace dos_layer::fat
