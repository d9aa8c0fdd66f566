// Drives whose path is a FAT12/FAT16 disk image or a block device.
//
// On every operation the drive compares the file at its path with the image
// it has loaded (device, inode, and modification and change times and size,
// which our own writes refresh).  Any difference is a disk change: the drive
// loads the disk afresh, while files that were open keep their volume,
// descriptor and allocation table and go on writing to the image they were
// opened on.
//
// Error codes beyond the usual ones: a missing path is 152 (drive not
// ready); a file or device that does not hold a FAT12/FAT16 disk is 157
// (unknown media type); an image that cannot be opened for writing, or whose
// file mode has no write bit, is write-protected (150 on every change); a
// chain or directory that cannot be followed is 154.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "drive_backend.h"
#include "fat_volume.h"

namespace dos_layer {

namespace {

using fat::directory;
using fat::entry_view;
using fat::identity_of;
using fat::node;
using fat::volume;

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
// One handle of an open file.  The handles of one file share its node (size,
// first cluster, time); each keeps its own place in the chain so that
// sequential reads and writes never walk the chain from its start.

class fat_file : public open_file_impl {
 public:
  fat_file(std::shared_ptr<node> n, bool for_write)
      : n_(std::move(n)), for_write_(for_write) {}
  ~fat_file() override {
    if (n_) close();
  }

  int read(std::int64_t pos, void* buffer, std::uint32_t count,
           std::uint32_t& done) override {
    done = 0;
    if (!n_) return err_invalid_handle;
    if (pos < 0) return err_seek;
    if (static_cast<std::uint64_t>(pos) >= n_->size || count == 0) return 0;
    const std::uint64_t len = std::min<std::uint64_t>(
        count, n_->size - static_cast<std::uint64_t>(pos));
    return transfer(static_cast<std::uint64_t>(pos),
                    static_cast<std::uint8_t*>(buffer), nullptr, len, done);
  }

  int write(std::int64_t pos, const void* buffer, std::uint32_t count,
            std::uint32_t& done) override {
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
    // A disk that is full: the entry gets the size written so far at once,
    // so that the disk is consistent even before the close.
    if (result == 0 && done < count) result = commit_entry();
    return finish(result);
  }

  int size(std::int64_t& bytes) override {
    if (!n_) return err_invalid_handle;
    bytes = n_->size;
    return 0;
  }

  int truncate(std::int64_t pos) override {
    if (int e = may_change()) return e;
    if (pos < 0) return err_seek;
    const auto at = static_cast<std::uint64_t>(pos);
    if (at > n_->size) return finish(fill_to(std::min(at, fat::max_file_size)));
    if (at == n_->size) return 0;
    volume& v = *n_->vol;
    const std::uint32_t cs = v.geo().cluster_bytes;
    const auto keep = static_cast<std::uint32_t>((at + cs - 1) / cs);
    int result = cut_chain(keep);
    n_->size = static_cast<std::uint32_t>(at);
    n_->written = true;
    return finish(result);
  }

  int set_time(dos_time time) override {
    if (!n_) return err_invalid_handle;
    if (n_->vol->read_only()) return err_write_protected;
    n_->time = time;
    n_->time_fixed = true;
    n_->entry_dirty = true;
    return 0;
  }

  int get_time(dos_time& time) override {
    if (!n_) return err_invalid_handle;
    time = n_->time;
    return 0;
  }

  int commit() override {
    if (!n_) return err_invalid_handle;
    return commit_entry();
  }

  int close() override {
    if (!n_) return err_invalid_handle;
    const int result = commit_entry();
    n_.reset();
    return result;
  }

 private:
  int may_change() {
    if (!n_) return err_invalid_handle;
    if (!for_write_) return err_access_denied;
    if (n_->vol->read_only()) return err_write_protected;
    return 0;
  }

  int finish(int result) {
    if (int e = n_->vol->flush()) result = result ? result : e;
    n_->vol->refresh_identity();
    return result;
  }

  // The cluster at place `index` of the chain.  0 when the chain ends
  // before it (with `grow`, when the disk is full).
  int cluster_at(std::uint32_t index, bool grow, std::uint32_t& c) {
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

  void remember(std::uint32_t index, std::uint32_t cluster) {
    cursor_valid_ = true;
    cursor_generation_ = n_->generation;
    cursor_index_ = index;
    cursor_cluster_ = cluster;
  }

  // Moves len bytes between the file at pos and `in` (read) or `out`
  // (write; nullptr writes zeros), one disk access per contiguous run of
  // clusters.  A write stops short when the disk is full.
  int transfer(std::uint64_t pos, std::uint8_t* in, const std::uint8_t* out,
               std::uint64_t len, std::uint32_t& done) {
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
  int fill_to(std::uint64_t pos) {
    std::uint32_t done;
    return transfer(n_->size, nullptr, nullptr, pos - n_->size, done);
  }

  // Keeps the first `keep` clusters of the chain and frees the rest.
  int cut_chain(std::uint32_t keep) {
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
    v.free_chain(
        rest, n_->usable == fat::no_index ? fat::no_index : n_->usable - keep);
    ++n_->generation;
    n_->usable = fat::no_index;  // what is left ends properly
    return 0;
  }

  int commit_entry() {
    int result = 0;
    if (n_->written) {
      // A chain longer than the file (a write that failed half-way, or a
      // disk that had one) is cut to the size.
      const std::uint32_t cs = n_->vol->geo().cluster_bytes;
      result = cut_chain(
          static_cast<std::uint32_t>((std::uint64_t{n_->size} + cs - 1) / cs));
    }
    const int e = n_->vol->commit_node(*n_);
    return result ? result : e;
  }

  std::shared_ptr<node> n_;
  bool for_write_;
  bool cursor_valid_ = false;
  std::uint32_t cursor_generation_ = 0;
  std::uint32_t cursor_index_ = 0;
  std::uint32_t cursor_cluster_ = 0;
};

// ---------------------------------------------------------------------------
// The drive

class fat_drive : public drive_backend {
 public:
  explicit fat_drive(std::string path) : path_(std::move(path)) {}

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
    if (!fat::name_key(name, key)) return err_file_not_found;
    bool label;
    const std::uint32_t i = vol_->lookup(*d, key, label);
    if (i == fat::no_index) return err_file_not_found;
    out = entry_at(*d, i, label);
    return 0;
  }

  int open(const dir_path& dir, const std::string& name, bool for_write,
           std::unique_ptr<open_file_impl>& out) override {
    directory* d;
    std::uint32_t i;
    if (int e = locate_file(dir, name, d, i)) return e;
    const entry_view v = volume::view(*d, i);
    if (for_write && (v.attr & attr_read_only)) return err_access_denied;
    if (for_write && vol_->read_only()) return err_write_protected;
    out = std::make_unique<fat_file>(vol_->open_node(*d, i), for_write);
    return 0;
  }

  int create(const dir_path& dir, const std::string& name,
             std::unique_ptr<open_file_impl>& out) override {
    directory* d;
    if (int e = locate(dir, d)) return e;
    std::string key;
    if (!fat::name_key(name, key) || key[0] == '.') return err_path_not_found;
    bool label;
    std::uint32_t i = vol_->lookup(*d, key, label);
    const dos_time now = fat::dos_now();
    if (i != fat::no_index && !label) {
      // Emptying an existing file.
      const entry_view v = volume::view(*d, i);
      if (v.attr & (attr_directory | attr_read_only)) return err_access_denied;
      if (vol_->read_only()) return err_write_protected;
      if (auto n = vol_->find_node(d->first, i)) {
        if (n->first != 0) vol_->free_chain(n->first);
        n->first = 0;
        n->size = 0;
        n->time = now;
        n->time_fixed = false;
        n->written = false;
        n->entry_dirty = false;
        n->usable = fat::no_index;
        ++n->generation;
      } else if (v.cluster != 0) {
        vol_->free_chain(v.cluster);
      }
      std::uint8_t* p = d->at(i);
      p[11] = attr_archive;
      set_entry_fields(p, now);
    } else {
      if (vol_->read_only()) return err_write_protected;
      if (int e = vol_->take_slot(*d, i)) return finish(e);
      std::uint8_t* p = d->at(i);
      std::memset(p, 0, fat::entry_bytes);
      std::memcpy(p, key.data(), 11);
      if (p[0] == 0xE5) p[0] = 0x05;
      p[11] = attr_archive;
      set_entry_fields(p, now);
      vol_->index_add(*d, i);
    }
    if (int e = vol_->write_entry(*d, i)) return finish(e);
    if (int e = finish(0)) return e;
    out = std::make_unique<fat_file>(vol_->open_node(*d, i), true);
    return 0;
  }

  int erase(const dir_path& dir, const std::string& name) override {
    directory* d;
    std::uint32_t i;
    if (int e = locate_file(dir, name, d, i)) return e;
    const entry_view v = volume::view(*d, i);
    if (v.attr & attr_read_only) return err_access_denied;
    if (vol_->read_only()) return err_write_protected;
    // An open file keeps its clusters: they are not given away under it.
    if (vol_->find_node(d->first, i)) return err_access_denied;
    if (v.cluster != 0) vol_->free_chain(v.cluster);
    return finish(vol_->delete_entry(*d, i));
  }

  int replace(const dir_path& dir, const std::string& from,
              const std::string& to) override {
    directory* d;
    std::uint32_t i;
    if (int e = locate_file(dir, from, d, i)) return e;
    std::string key;
    if (!fat::name_key(to, key) || key[0] == '.') return err_access_denied;
    const entry_view source = volume::view(*d, i);
    if (source.key == key) return 0;
    bool label;
    const std::uint32_t j = vol_->lookup(*d, key, label);
    std::uint8_t attr = source.attr;
    if (j != fat::no_index && !label) {
      const entry_view target = volume::view(*d, j);
      if (target.attr & (attr_directory | attr_read_only))
        return err_access_denied;
      if (vol_->read_only()) return err_write_protected;
      if (vol_->find_node(d->first, j)) return err_access_denied;
      attr = target.attr;
      if (target.cluster != 0) vol_->free_chain(target.cluster);
      if (int e = vol_->delete_entry(*d, j)) return finish(e);
    } else if (vol_->read_only()) {
      return err_write_protected;
    }
    // The old long name no longer belongs to the entry: it goes, the entry
    // stays where it is (an open handle of it keeps working).
    if (int e = vol_->delete_long_names(*d, i)) return finish(e);
    vol_->index_remove(*d, i);
    std::uint8_t* p = d->at(i);
    std::memcpy(p, key.data(), 11);
    if (p[0] == 0xE5) p[0] = 0x05;
    p[11] = attr;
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
    e.identity = std::uint64_t{d.first} << 32 | (i + 1);
    return e;
  }

  static void set_entry_fields(std::uint8_t* p, dos_time t) {
    p[22] = static_cast<std::uint8_t>(t);
    p[23] = static_cast<std::uint8_t>(t >> 8);
    p[24] = static_cast<std::uint8_t>(t >> 16);
    p[25] = static_cast<std::uint8_t>(t >> 24);
    std::memset(p + 26, 0, 6);  // no cluster, size 0
  }

  int finish(int result) {
    if (int e = vol_->flush()) result = result ? result : e;
    vol_->refresh_identity();
    return result;
  }

  int locate(const dir_path& dir, directory*& d) {
    if (int e = mount()) return e;
    return vol_->resolve(dir, d);
  }

  // An existing file (not a directory, not the label).
  int locate_file(const dir_path& dir, const std::string& name, directory*& d,
                  std::uint32_t& i) {
    if (int e = locate(dir, d)) return e;
    std::string key;
    if (!fat::name_key(name, key)) return err_file_not_found;
    bool label;
    i = vol_->lookup(*d, key, label);
    if (i == fat::no_index) return err_file_not_found;
    if (label || (volume::view(*d, i).attr & attr_directory))
      return err_access_denied;
    return 0;
  }

  // Makes vol_ the disk now at the path.
  int mount() {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0) {
      retire();
      return err_not_ready;
    }
    const fat::identity id = identity_of(st);
    if (vol_ && vol_->known() == id) return 0;
    retire();
    // A disk that is already loaded (by another drive letter naming the same
    // image, or by this one before files of it stayed open while another
    // disk was in) is used as it is: one disk, one allocation table.
    auto& live = live_volumes();
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    for (const auto& w : live) {
      auto v = w.lock();
      if (v && v->known() == id) {
        vol_ = v;
        return 0;
      }
    }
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
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::shared_ptr<volume> v;
    if (int e = volume::load(fd, read_only, identity_of(fst), v)) return e;
    vol_ = std::move(v);
    live.push_back(vol_);
    return 0;
  }

  void retire() { vol_.reset(); }

  bool boot_sector_sound() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    std::uint8_t boot[512];
    ssize_t n = ::pread(fd, boot, sizeof boot, 0);
    ::close(fd);
    fat::geometry g;
    return n == static_cast<ssize_t>(sizeof boot) &&
           fat::parse_boot_sector(boot, UINT64_MAX, g) == 0;
  }

  static std::vector<std::weak_ptr<volume>>& live_volumes() {
    static std::vector<std::weak_ptr<volume>> volumes;
    return volumes;
  }

  std::string path_;
  std::shared_ptr<volume> vol_;
};

}  // namespace

std::unique_ptr<drive_backend> make_fat_drive(const std::string& path) {
  return std::make_unique<fat_drive>(path);
}

}  // namespace dos_layer
