// Drives whose path is a FAT12, FAT16 or FAT32 disk image or a block device.
//
// On every operation the drive compares the file at its path with the image
// it has loaded (device, inode, and modification and change times and size,
// which our own writes refresh); on a block device, whose stat stays when
// its medium changes, also the boot sector (volume::check_medium, one
// sector read per operation that names a path or asks for space, none per
// block of an open file).  Any difference is a disk change: the drive
// loads the disk afresh, while files that were open keep their volume,
// descriptor and allocation table and go on writing to the image they were
// opened on.  An image whose write lock this process holds is looked at
// once a tick, not at every operation (keeps_look).
//
// Error codes beyond the usual ones: a missing path is 152 (drive not
// ready); a file or device that does not hold a FAT disk is 157
// (unknown media type); an image that cannot be opened for writing, or whose
// file mode has no write bit, is write-protected (files open in any mode,
// and every change gives 150); a
// chain or directory that cannot be followed is 154.
//
// On a partitioned disk (partition_table.h) the drive is one partition: its
// window is found where the disk is opened, and the volume reads and writes
// only inside it.  A table the drive cannot use is 157.
#include "fat_drive.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dos_names.h"
#include "dos_time.h"
#include "fat_file.h"
#include "fat_volume.h"
#include "partition_table.h"
#include "posix_io.h"

namespace dos_layer {

namespace {

using fat::directory;
using fat::entry_view;
using fat::fat_file;
using fat::node;
using fat::stamp_of_image;
using fat::volume;

// The disks loaded by any drive of the process, so that two drive letters
// naming one disk share it.
struct fat_drive_state {
  std::vector<std::weak_ptr<volume>> live_volumes;
};

fat_drive_state fat_drives;

int open_error(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
    case ENAMETOOLONG:
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return err_not_ready;
    case EMFILE:
    case ENFILE:
      return err_too_many_open;
    case EIO:
      return err_data;
    default:
      return err_general_failure;
  }
}

// ---------------------------------------------------------------------------
// The drive

class fat_drive : public drive_backend {
 public:
  fat_drive(std::string path, std::optional<std::uint32_t> partition)
      : path_(std::move(path)), partition_(partition) {}

  void take_look(const struct stat& seen) override {
    look_ = seen;
    has_look_ = true;
    keep_ = false;
  }

  // While this process holds the image's write lock no writer of ours
  // changes it, so only a disk change can make the path show another disk:
  // that is noticed at the next look, within a tick, and every wait for a
  // key gives the lock up.  A block device has its medium read at every
  // operation.
  bool keeps_look() override {
    keep_ = vol_ && vol_->holds_lock() && !vol_->device();
    return keep_;
  }

  int list(const dir_path& dir, std::vector<entry>& out) override {
    out.clear();
    directory* d;
    if (int e = locate(dir, d)) return e;
    for (std::uint32_t i = 0; i < d->end; ++i) {
      const fat::slot_kind k = volume::kind(*d, i);
      if (k == fat::slot_kind::end) break;
      const bool label = k == fat::slot_kind::label;
      if (k == fat::slot_kind::used || (label && d->first == 0)) {
        out.push_back(entry_at(*d, i, label));
      }
    }
    return 0;
  }

  int find(const dir_path& dir, const std::string& name, entry& out) override {
    directory* d;
    if (int e = locate(dir, d)) return e;
    std::string key;
    if (!stored_form(name, key)) return err_file_not_found;
    bool label;
    const std::uint32_t i = vol_->lookup(*d, key, label);
    if (i == fat::no_index) return err_file_not_found;
    out = entry_at(*d, i, label);
    return 0;
  }

  int find_all(const dir_path& dir, const std::string& name,
               std::vector<entry>& out) override {
    out.clear();
    directory* d;
    if (int e = locate(dir, d)) return e;
    std::string key;
    if (!stored_form(name, key)) return list(dir, out);
    std::vector<std::uint32_t> slots;
    if (!vol_->lookup_all(*d, key, slots)) return list(dir, out);
    for (std::uint32_t i : slots) {
      const bool label = volume::kind(*d, i) == fat::slot_kind::label;
      out.push_back(entry_at(*d, i, label));
    }
    return 0;
  }

  int open(const dir_path& dir, const std::string& name, bool for_write,
           std::unique_ptr<open_file_impl>& out) override {
    directory* d;
    std::uint32_t i;
    if (int e = locate_file(dir, name, d, i)) return e;
    const entry_view v = volume::view(*d, i);
    if (for_write && (v.attr & attr_read_only)) return err_access_denied;
    // On a write-protected disk the open succeeds; the first change fails.
    out = std::make_unique<fat_file>(vol_->open_node(*d, i), for_write);
    return 0;
  }

  int create(const dir_path& dir, const std::string& name,
             std::unique_ptr<open_file_impl>& out) override {
    directory* d;
    if (int e = locate_for_change(dir, d)) return e;
    std::string key;
    if (!stored_form(name, key) || key[0] == '.') return err_path_not_found;
    bool label;
    std::uint32_t i = vol_->lookup(*d, key, label);
    const dos_time now = dos_time_now();
    const bool emptying = i != fat::no_index && !label;
    if (emptying) {
      const entry_view v = volume::view(*d, i);
      if (v.attr & (attr_directory | attr_read_only)) return err_access_denied;
      if (vol_->read_only()) return err_write_protected;
      std::uint32_t old_chain = v.cluster;
      if (auto n = vol_->find_node(d->first, i)) {
        old_chain = n->first;
        n->first = 0;
        n->size = 0;
        n->time = now;
        n->time_fixed = false;
        n->written = false;
        n->entry_dirty = false;
        n->entry_waits = false;  // the entry is written just below
        n->usable = fat::no_index;
        ++n->generation;
      }
      std::uint8_t* p = d->at(i);
      p[11] = attr_archive;
      fat::encode_place(p, now, 0, 0);
      fat::encode_accessed(p, now);
      // The entry gives up its clusters on the disk before the table frees
      // them.
      if (int e = vol_->write_entry(*d, i)) return finish(e);
      if (old_chain != 0) vol_->free_chain(old_chain);
    } else {
      if (vol_->read_only()) return err_write_protected;
      if (int e = vol_->take_slot(*d, i)) return finish(e);
      std::uint8_t* p = d->at(i);
      std::memset(p, 0, fat::entry_bytes);
      fat::encode_name(p, key);
      p[11] = attr_archive;
      fat::encode_place(p, now, 0, 0);
      fat::encode_created(p, now);
      vol_->index_add(*d, i);
    }
    if (int e = finish(0)) return e;
    auto n = vol_->open_node(*d, i);
    // A new entry goes onto the disk with the file's first commit or its
    // close, in one write with its size and clusters; until then the disk
    // shows the slot free, which is as consistent as the file without its
    // data.
    if (!emptying) n->entry_dirty = n->entry_waits = true;
    out = std::make_unique<fat_file>(std::move(n), true);
    return 0;
  }

  int erase(const dir_path& dir, const std::string& name) override {
    directory* d;
    std::uint32_t i;
    if (int e = locate_file(dir, name, d, i, true)) return e;
    const entry_view v = volume::view(*d, i);
    if (v.attr & attr_read_only) return err_access_denied;
    if (vol_->read_only()) return err_write_protected;
    // An open file keeps its clusters: they are not given away under it.
    if (vol_->find_node(d->first, i)) return err_access_denied;
    // The entry goes first: a table written before it (a large chain freed
    // through a full window) must not leave it on free clusters.
    const int e = vol_->delete_entry(*d, i);
    if (e == 0 && v.cluster != 0) vol_->free_chain(v.cluster);
    return finish(e);
  }

  // The file never stands under no name: over an existing target, the
  // source's entry goes first (its clusters lost until the end), then the
  // target's entry takes the source's clusters, size and time (the old
  // clusters lost), then the table frees the old clusters.  A kill at any
  // point leaves the target with its old or its new content.  When both
  // entries share a sector, the two entry changes are one write.
  int replace(const dir_path& dir, const std::string& from,
              const std::string& to) override {
    directory* d;
    std::uint32_t i;
    if (int e = locate_file(dir, from, d, i, true)) return e;
    std::string key;
    if (!stored_form(to, key) || key[0] == '.') return err_access_denied;
    const entry_view source = volume::view(*d, i);
    if (source.key == key) return 0;
    bool label;
    const std::uint32_t j = vol_->lookup(*d, key, label);
    if (j != fat::no_index && !label) {
      const entry_view target = volume::view(*d, j);
      if (target.attr & (attr_directory | attr_read_only))
        return err_access_denied;
      if (vol_->read_only()) return err_write_protected;
      if (vol_->find_node(d->first, j)) return err_access_denied;
      return finish(vol_->move_over(*d, i, j));
    }
    if (vol_->read_only()) return err_write_protected;
    // The old long name no longer belongs to the entry: it goes, the entry
    // stays where it is (an open handle of it keeps working).
    if (int e = vol_->delete_long_names(*d, i)) return finish(e);
    vol_->index_remove(*d, i);
    std::uint8_t* p = d->at(i);
    fat::encode_name(p, key);
    vol_->index_add(*d, i);
    return finish(vol_->write_entry(*d, i));
  }

  int dir_exists(const dir_path& dir) override {
    directory* d;
    int e = locate(dir, d);
    if (e == 0 || !dir.empty() || e == err_not_ready) return e;
    // The root of a disk with a sound boot sector is there even when its
    // tables cannot be read: that shows on the first search.
    return boot_sector_sound() ? 0 : e;
  }

  int space(std::int64_t& free_bytes, std::int64_t& total_bytes) override {
    if (int e = mount()) return e;
    const fat::geometry& g = vol_->geo();
    free_bytes = std::int64_t{vol_->free_clusters()} * g.cluster_bytes;
    total_bytes = std::int64_t{g.cluster_count} * g.cluster_bytes;
    return 0;
  }

  int cluster_size(std::int64_t& bytes) override {
    bytes = 0;
    if (int e = mount()) return e;
    bytes = vol_->geo().cluster_bytes;
    return 0;
  }

 private:
  // An entry as the front end sees it; its identity is its place on the
  // disk (directory and slot).
  static entry entry_at(const directory& d, std::uint32_t i, bool label) {
    entry e = volume::view_to_entry(volume::view(d, i), label);
    e.identity = file_identity{0, std::uint64_t{d.first} << 32 | (i + 1)};
    return e;
  }

  int finish(int result) {
    if (int e = vol_->flush()) result = result ? result : e;
    return result;
  }

  int locate(const dir_path& dir, directory*& d) {
    if (int e = mount()) return e;
    return vol_->resolve(dir, d);
  }

  // For an operation that changes the disk: the lock is taken (and the
  // caches brought up to date) before any directory is looked at.
  int locate_for_change(const dir_path& dir, directory*& d) {
    if (int e = mount()) return e;
    if (int e = vol_->begin_change()) return e;
    return vol_->resolve(dir, d);
  }

  // An existing file (not a directory, not the label).
  int locate_file(const dir_path& dir, const std::string& name, directory*& d,
                  std::uint32_t& i, bool for_change = false) {
    if (int e = for_change ? locate_for_change(dir, d) : locate(dir, d))
      return e;
    std::string key;
    if (!stored_form(name, key)) return err_file_not_found;
    bool label;
    i = vol_->lookup(*d, key, label);
    if (i == fat::no_index) return err_file_not_found;
    if (label || (volume::view(*d, i).attr & attr_directory))
      return err_access_denied;
    return 0;
  }

  // What is at the path now: the look the front end took for this
  // operation, or a look of our own when none was handed over.
  bool look_at_path(struct stat& st) {
    if (has_look_) {
      has_look_ = false;
      st = look_;
      return true;
    }
    return ::stat(path_.c_str(), &st) == 0;
  }

  // The disk-change check: whether the loaded volume v is still the disk
  // that the look st shows at the path: the same file or device, and on a
  // block device, which keeps its stat when its medium changes, the same
  // boot sector (read from the medium); a medium that cannot be read is
  // 152.  The same disk changed by another process has its caches brought
  // up to date.
  static int same_disk(volume& v, const struct stat& st, bool& same) {
    const fat::image_stamp now = stamp_of_image(st);
    same = v.known().same_object(now);
    if (!same) return 0;
    bool changed = false;
    if (S_ISBLK(st.st_mode)) {
      if (int e = v.check_medium(changed)) {
        same = false;
        return e;
      }
    }
    if (!changed) {
      if (int e = v.catch_up(now, changed)) {
        same = false;
        return e;
      }
    }
    same = !changed;
    return 0;
  }

  // Makes vol_ the disk now at the path.
  int mount() {
    if (keep_) {
      keep_ = false;
      if (vol_) return 0;
    }
    struct stat st;
    if (!look_at_path(st)) {
      retire();
      return err_not_ready;
    }
    if (vol_) {
      bool same = false;
      if (int e = same_disk(*vol_, st, same)) {
        retire();
        return e;
      }
      if (same) return 0;
    }
    retire();
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return err_unknown_media;

    const int flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    bool read_only = S_ISREG(st.st_mode) && (st.st_mode & 0222) == 0;
    int fd = read_only ? -1 : ::open(path_.c_str(), O_RDWR | flags);
    if (fd < 0 && (read_only || errno == EACCES || errno == EPERM ||
                   errno == EROFS || errno == ETXTBSY)) {
      read_only = true;
      fd = ::open(path_.c_str(), O_RDONLY | flags);
    }
    if (fd < 0) return open_error(errno);
    struct stat fst;
    if (::fstat(fd, &fst) != 0 ||
        (!S_ISREG(fst.st_mode) && !S_ISBLK(fst.st_mode))) {
      ::close(fd);
      return err_unknown_media;
    }
    if (S_ISREG(fst.st_mode) && (fst.st_mode & 0222) == 0) read_only = true;
    if (S_ISBLK(fst.st_mode)) {
      int ro = 0;
      if (::ioctl(fd, BLKROGET, &ro) == 0 && ro) read_only = true;
      // Another medium may be in since the kernel cached the device.
      ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    }
    // Reads and writes must wait for the device, never return EAGAIN.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
      ::close(fd);
      return err_general_failure;
    }
    partition_extent window;
    if (int e = find_window(fd, window)) {
      ::close(fd);
      return e;
    }
    // A disk that is already loaded (by another drive letter naming the same
    // image and partition, PATH and PATH#1 alike, or by this one before files
    // of it stayed open while another disk was in) is used as it is: one
    // disk, one allocation table, one lock.
    auto& live = fat_drives.live_volumes;
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    for (const auto& w : live) {
      auto v = w.lock();
      bool same = false;
      if (v && v->window().offset == window.offset &&
          same_disk(*v, fst, same) == 0 && same) {
        ::close(fd);
        vol_ = v;
        return 0;
      }
    }
    std::shared_ptr<volume> v;
    if (int e = volume::load(fd, read_only, stamp_of_image(fst), window, v))
      return e;
    vol_ = std::move(v);
    live.push_back(vol_);
    return 0;
  }

  // Where the drive's file system lies on the open disk: the whole disk, or
  // the partition the drive names (see partition_table.h).
  int find_window(int fd, partition_extent& window) const {
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) return err_general_failure;
    const sector_reader read = [fd](std::uint64_t lba, std::uint8_t* sector) {
      return pread_all(fd, sector, mbr_sector_bytes, lba * mbr_sector_bytes)
                 ? 0
                 : static_cast<int>(err_data);
    };
    return locate_partition(read, static_cast<std::uint64_t>(end), partition_,
                            window);
  }

  void retire() { vol_.reset(); }

  bool boot_sector_sound() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    std::uint8_t boot[512];
    partition_extent window;
    const bool read = find_window(fd, window) == 0 &&
                      pread_all(fd, boot, sizeof boot, window.offset);
    ::close(fd);
    fat::geometry g;
    return read && fat::parse_boot_sector(boot, UINT64_MAX, g) == 0;
  }

  std::string path_;
  std::optional<std::uint32_t> partition_;
  std::shared_ptr<volume> vol_;
  struct stat look_ = {};
  bool has_look_ = false;
  bool keep_ = false;  // the operation goes on with the disk vol_ is
};

}  // namespace

int settle_fat_drives() { return volume::settle_all(); }

std::unique_ptr<drive_backend> make_fat_drive(
    const std::string& path, std::optional<std::uint32_t> partition) {
  return std::make_unique<fat_drive>(path, partition);
}

}  // namespace dos_layer
