// The allocation table of one FAT disk, seen through a bounded window: the
// table is read in pages as entries are asked for, at most `max_pages` of
// them stay in memory, and changed pages are written to the table copies
// when the volume flushes (or, when every page in the window is changed,
// before a new one is read).  One code path for the three entry widths:
// 12-bit entries are read byte by byte (they may straddle two pages),
// 16- and 32-bit ones in place; the top 4 bits of a 32-bit entry are not
// part of it and are kept on write.
//
// The table also keeps the allocation state: the free cluster count (known
// from the volume's hint, or counted when first asked for, then kept
// current by every set) and the cluster to search from for a free one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fat_boot.h"

namespace dos_layer::fat {

// Where the table's bytes come from and go to: offsets inside the volume,
// 0 or a DOS error code.
class table_io {
 public:
  virtual int read_at(std::uint64_t offset, void* buffer,
                      std::size_t count) = 0;
  virtual int write_at(std::uint64_t offset, const void* buffer,
                       std::size_t count) = 0;

 protected:
  ~table_io() = default;
};

class fat_table {
 public:
  static constexpr std::size_t page_bytes = 32 * 1024;
  static constexpr std::size_t max_pages = 32;
  // The most one write may carry to put a change into both copies (a
  // floppy's table, up to 9 sectors a copy, fits).
  static constexpr std::uint64_t max_joined_bytes = 8 * 1024;

  // The table of disk `g`, read and written through `io`.
  void setup(const geometry& g, table_io& io);
  // Hints from the disk: a free count and a cluster to search from.
  void hint(bool free_known, std::uint32_t free_count, bool next_known,
            std::uint32_t next_free);

  // The entry of cluster c (0..count+1): its value, or the bad mark when
  // its part of the table cannot be read.
  std::uint32_t get(std::uint32_t c);
  void set(std::uint32_t c, std::uint32_t value);
  std::uint32_t end_mark() const { return end_; }
  std::uint32_t bad_mark() const { return bad_; }
  bool is_end(std::uint32_t value) const { return value >= end_ - 7; }

  // One free cluster, marked as the end of a chain; 0 when the disk is
  // full.  The search goes on from where the last one ended.
  std::uint32_t allocate();
  // The number of free clusters (counted through the window when unknown).
  std::uint32_t free_clusters();
  bool free_known() const { return free_known_; }
  std::uint32_t next_hint() const { return next_free_; }

  // A change of the disk begins: copies left unequal are made equal by
  // the next flush, even when the table itself does not change.
  void will_change() {
    if (!copies_equal_) equalize_pending_ = true;
  }
  bool dirty() const { return dirty_pages_ > 0 || equalize_pending_; }
  // Writes the changed pages to every copy that takes changes.  The first
  // flush of a mirrored table makes the other copies equal to the one read
  // (a disk left with unequal copies).  After a failure the pages stay
  // changed, for the next flush; a write-protected disk takes nothing, ever.
  int flush();
  // The most one write may carry when a change of the table goes out with
  // the entry that follows it (flush_with).
  static constexpr std::uint64_t max_merged_bytes = 24 * 1024;
  // A change of a small table and the bytes that lie right behind its
  // second copy on the disk (`after`, `count` of them: the start of a
  // fixed root directory up to an entry just changed, the rest as the
  // disk holds them) in one write, from the first copy's change on.
  // `done` is false, and nothing is written, where the table cannot go
  // out so (its copies not joined, more than one changed page, the write
  // too large): the caller then flushes and writes on its own.
  int flush_with(const std::uint8_t* after, std::size_t count, bool& done);

 private:
  struct page {
    std::uint32_t number = 0;
    std::uint64_t used = 0;  // last touch, for eviction
    bool dirty = false;
    std::uint32_t lo = 0, hi = 0;  // changed bytes
    std::vector<std::uint8_t> bytes;
  };

  // The page that holds table byte `offset`, read if need be; nullptr when
  // it cannot be read.
  page* page_of(std::uint64_t offset);
  std::uint8_t* byte_at(std::uint64_t offset, page*& p);
  void touch(page& p, std::uint64_t offset, std::uint32_t len);
  int write_page(page& p);
  // A small table's two copies lie side by side: the changed bytes of
  // both go out in one write, from the first copy's change to the end of
  // the second's (see write_joined).  Whether that may be done for the
  // changed page p: two mirrored copies known equal, the whole table in
  // this one page, the join at most max_joined_bytes, and the first
  // copy's slack (past its last entry, never written by us) read once.
  bool copies_close(const page& p);
  // The join: the rest of the first copy as cached, its slack as read,
  // the second copy up to the end of the change.  Its bytes outside the
  // change are what the disk holds (the copies are equal); a write torn by
  // a kill or a power loss leaves the first copy ahead of the second,
  // which the copies may be (the data is written before the table, the
  // entry after it).
  int write_joined(page& p);
  // Copy `copy`'s slack, read from the disk once: false when it cannot be.
  bool read_slack(std::uint32_t copy);
  // The join's first part: the first copy from the change on, its slack.
  void start_join(const page& p);
  // After a page's write: the page is clean when it went out, and on a
  // write-protected disk (which takes nothing, ever); else it stays
  // changed, for the next flush.  Returns `result`.
  int page_written(page& p, int result);
  int equalize_copies();

  geometry g_;
  table_io* io_ = nullptr;
  std::uint64_t used_bytes_ = 0;
  std::uint32_t end_ = 0, bad_ = 0;
  std::vector<page> pages_;
  std::size_t last_ = 0;  // the page used last, tried first
  std::uint64_t clock_ = 0;
  std::size_t dirty_pages_ = 0;
  bool copies_equal_ = false;
  bool equalize_pending_ = false;
  bool free_known_ = false;
  std::uint32_t free_count_ = 0;
  std::uint32_t next_free_ = 2;
  // Each of the two copies past its last entry, as read once.
  struct slack {
    std::vector<std::uint8_t> bytes;
    bool known = false;
  };
  slack slack_[2];
  std::vector<std::uint8_t> joined_;  // the join's bytes, kept for reuse
};

}  // namespace dos_layer::fat
