// One FAT12, FAT16 or FAT32 disk as it was found at the drive's path at one
// moment: its open descriptor, the boot sector's geometry, the allocation table
// and the directories read so far.  A disk change makes the drive load a new
// volume; files that were open keep theirs, so they go on writing to the
// image they were opened on.
//
// Other processes may use the same image.  Reading writes nothing.  A
// change starts with begin_change: the image's write lock is taken (see
// image_lock.h) and kept until settle (before a wait for a key, when
// another image's lock must be waited for, at the end), and while it is
// held nobody else writes, so the caches are checked once, when it is
// taken: against the image's stamp (a regular file's change time, which
// the kernel makes differ after any write that follows a look at it), or,
// on a block device, whose stat never changes, by reading the table and
// the directories again.  Without the lock the drive checks the stamp at
// every operation (catch_up).
//
// Every routine returns 0 or a DOS error code.  Nothing here trusts the
// disk: every cluster number, chain and directory is checked before use,
// and every loop is bounded by the number of clusters.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "drive_backend.h"
#include "fat_boot.h"
#include "fat_dir.h"
#include "fat_table.h"
#include "partition_table.h"

namespace dos_layer::fat {

constexpr std::uint64_t max_file_size = 0xFFFFFFFFull;

// The stat fields that tell one image from another and notice changes made
// behind our back.
struct image_stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;  // a chmod (write protection) changes it
  std::int64_t size = 0;
  mode_t mode = 0;      // a chmod may write-protect the disk
  bool device = false;  // a block device
  bool operator==(const image_stamp&) const = default;
  // The same file or device with the same protection (not necessarily
  // unchanged).
  bool same_object(const image_stamp& o) const {
    return dev == o.dev && ino == o.ino && rdev == o.rdev && mode == o.mode;
  }
};

// The stamp of the image file that a stat describes.
image_stamp stamp_of_image(const struct stat& st);

class volume;

// The state of one open file shared by all its handles; it lives as long as
// they do, so a live node means an open file.
struct node {
  std::shared_ptr<volume> vol;
  std::uint32_t dir_first = 0;
  std::uint32_t index = 0;
  std::uint32_t first = 0;  // first cluster, 0 when empty
  std::uint32_t size = 0;
  dos_time time = 0;
  bool time_fixed = false;  // set_time was called: close keeps that time
  bool written = false;     // data changed since the entry was written
  bool entry_dirty = false;
  bool entry_waits = false;      // a new file's entry, on the disk from its
                                 // first commit on
  bool slot_marked = false;      // its slot written as free meanwhile
  std::uint32_t generation = 0;  // bumped whenever clusters are freed
  bool checked = false;          // usable is known
  std::uint32_t usable = no_index;
};

class volume final : public std::enable_shared_from_this<volume>,
                     public table_io {
 public:
  ~volume();
  // Reads the boot sector (and FAT32's information sector) of the open
  // image; the allocation table is read as it is used.  The
  // file system is the byte window `window` of the image (a partition, or
  // the whole disk): every read and write stays inside it.
  static int load(int fd, bool read_only, const image_stamp& stamp,
                  const partition_extent& window, std::shared_ptr<volume>& out);

  const geometry& geo() const { return g_; }
  bool read_only() const { return read_only_; }
  const image_stamp& known() const { return known_; }
  const partition_extent& window() const { return window_; }
  bool device() const { return known_.device; }
  // Whether the medium under the descriptor is still this disk: a block
  // device keeps its stat when its medium changes, so its boot sector is
  // read again from the medium itself, past the kernel's cache (one
  // sector), and compared with the loaded one (geometry, volume serial
  // number, label).  0 with `changed` set when another disk is in (the
  // device's cached pages are dropped then); 152 when the medium is gone
  // (no medium, a short read).
  int check_medium(bool& changed);
  // Another process may have written since the caches were filled: with
  // the stamp `now` of the image (same file or device), the caches are
  // dropped and the table read again when it differs from the known one,
  // or always on a block device.  `changed` is set when the boot sector
  // no longer shows this disk (a disk change).  While we hold the lock no
  // other writer of ours writes: a stamp taken after our own writes is
  // only taken, and a program that writes without the lock is caught up
  // with between our changes, never in the middle of one.
  int catch_up(const image_stamp& now, bool& changed);

  // ---- changes
  // Starts a change of the disk (a write, create, erase, rename, truncate,
  // time set): takes the write lock unless it is held, brings the caches
  // up to date, and has the table written whole to every copy by the next
  // flush when the copies differ.  Nothing on a write-protected disk.
  // 0, 162 when the lock cannot be had, or a read error.
  int begin_change();
  bool holds_lock() const { return locked_; }
  // Ends the changes made so far: the table written (and FAT32's free
  // count and next-free hint), on a block device
  // the data on the medium, the stamp taken, the lock given up.  160 when
  // the device failed to take the data.
  int settle();
  // settle for every volume whose lock this process holds.
  static int settle_all();
  // After the close or commit of a written file: on a block device the
  // data written so far goes onto the medium (fdatasync); 160 on failure.
  int sync_medium();

  // ---- allocation table (see fat_table.h)
  std::uint32_t get(std::uint32_t cluster) const { return table_.get(cluster); }
  void set(std::uint32_t cluster, std::uint32_t value) {
    table_.set(cluster, value);
  }
  bool valid_cluster(std::uint32_t c) const {
    return c >= 2 && c < g_.cluster_count + 2;
  }
  bool is_end(std::uint32_t value) const { return table_.is_end(value); }
  std::uint32_t end_mark() const { return table_.end_mark(); }
  std::uint32_t bad_mark() const { return table_.bad_mark(); }
  // The cluster after c: sets `next` (0 at the end of the chain); 154 when
  // the link is reserved or out of range, or leads to a free or bad cluster.
  int next(std::uint32_t c, std::uint32_t& next) const;
  // How many clusters of the chain from `first` can be used: no_index when
  // the chain ends properly, else the number before the first broken link
  // or before the chain comes back to a cluster it passed.
  std::uint32_t usable_clusters(std::uint32_t first) const;
  // One free cluster, marked as the end of a chain; 0 when the disk is full.
  std::uint32_t allocate() { return table_.allocate(); }
  // Frees the chain that starts at c, as far as it is a chain, and at most
  // `limit` clusters of it.
  void free_chain(std::uint32_t c, std::uint32_t limit = no_index);
  std::uint32_t free_clusters() { return table_.free_clusters(); }
  // Writes the changed part of the table to every copy; after a failure
  // the part stays changed, for the next flush.
  int flush();

  // ---- data (offsets inside the window; outside it: 154 or 160)
  std::uint64_t cluster_offset(std::uint32_t c) const {
    return g_.data_offset + std::uint64_t{c - 2} * g_.cluster_bytes;
  }
  int read_at(std::uint64_t offset, void* buffer, std::size_t count) override;
  int write_at(std::uint64_t offset, const void* buffer,
               std::size_t count) override;
  int zero_cluster(std::uint32_t c);

  // ---- directories
  int root(directory*& out);
  // The directory reached by the component names (3 when one is missing).
  int resolve(const dir_path& path, directory*& out);
  int load_dir(std::uint32_t first, directory*& out);
  static slot_kind kind(const directory& d, std::uint32_t index);
  static entry_view view(const directory& d, std::uint32_t index);
  static entry view_to_entry(const entry_view& v, bool label);
  // The entry of that name: a file or directory first, else a volume label
  // (label set then); no_index when absent.
  std::uint32_t lookup(directory& d, const std::string& key, bool& label);
  // Every slot holding that name, labels included, in directory order;
  // false when the directory holds a name twice (a damaged disk), where
  // only a walk through it finds them all.
  bool lookup_all(directory& d, const std::string& key,
                  std::vector<std::uint32_t>& out);
  // A free slot (reusing deleted ones, growing a subdirectory); 5 when the
  // directory is full.
  int take_slot(directory& d, std::uint32_t& index);
  int write_entry(directory& d, std::uint32_t index);
  // The changed table, then the entry of `n`: in one write where the
  // entry lies in a fixed root right behind a small table's second copy.
  int flush_with_entry(directory& d, node& n);
  std::vector<std::shared_ptr<node>> waiting_before(const directory& d,
                                                    const node& n);
  // Marks an entry and its long-name entries deleted.
  int delete_entry(directory& d, std::uint32_t index);
  // Renames the file at `from` over the file at `to` of the same
  // directory: `to` keeps its name, attributes and long name and takes the
  // clusters, size and time of `from`, whose entry goes, and the old
  // clusters of `to` are freed, in an order after which a kill leaves the
  // file under its name (see fat_drive's replace).  An open handle of
  // `from` follows it.
  int move_over(directory& d, std::uint32_t from, std::uint32_t to);
  // Marks the long-name entries of an entry deleted (before a rename).
  int delete_long_names(directory& d, std::uint32_t index);
  void index_add(directory& d, std::uint32_t index);
  void index_remove(directory& d, std::uint32_t index);

  // ---- open files
  std::shared_ptr<node> find_node(std::uint32_t dir_first, std::uint32_t index);
  std::shared_ptr<node> open_node(directory& d, std::uint32_t index);
  // Writes size, first cluster, time and archive bit of an open file into
  // its entry, and the table.
  int commit_node(node& n);

 private:
  // The boot sector's jump, maker, geometry, serial number and label.
  static constexpr std::size_t identity_bytes = 62;
  volume() = default;
  // Drops the table's window and reads FAT32's information sector.
  int read_table();
  // Reads the boot sector again and the table; the directories are read
  // again when next used.  `changed` when the boot sector is another
  // disk's.
  int reload(bool& changed);
  // The first sector of the window straight from the medium.
  int read_boot_direct(std::uint8_t* sector);
  void build_index(directory& d);
  std::uint64_t entry_offset(const directory& d, std::uint32_t index) const;
  // The clusters of a directory's chain (bounded: a directory never holds
  // more than max_dir_entries); 154 when it breaks or loops.
  int read_chain(directory& d);
  int write_hints(std::uint32_t free_count);
  int clear_hints();

  int fd_ = -1;
  bool read_only_ = false;
  image_stamp known_;
  bool locked_ = false;        // we hold the image's write lock
  bool stamp_behind_ = false;  // written since known_ was taken
  bool unsynced_ = false;      // written since the last fdatasync
  partition_extent window_;
  geometry g_;
  std::uint8_t identity_[identity_bytes] = {};  // start of the boot sector
  mutable fat_table table_;  // a cache: reading an entry may read a page
  fsinfo info_;
  bool hints_cleared_ = false;  // the disk's hints say "unknown" for now
  std::unordered_map<std::uint32_t, std::unique_ptr<directory>> dirs_;
  std::unordered_map<std::uint64_t, std::weak_ptr<node>> nodes_;
};

}  // namespace dos_layer::fat
