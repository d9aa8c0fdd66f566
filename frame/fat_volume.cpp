/*
 * Keeps a FAT12/FAT16 disk image in memory and in step with the file or device behind it. Loading
 * checks the boot sector, reads the first allocation table and counts its free clusters. Later
 * table changes gather in memory as one dirty byte range until flush writes it to the table
 * copies, while entries and file data go to the disk at once. Directories are read on first use
 * and cached by first cluster, 0 being the root, and a path is resolved through that cache.
 * Handles of one open file share a node, which commit_node writes back to its directory slot.
 */
#include "fat_volume.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace dos_layer::fat {

namespace {

std::uint32_t le16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
}
std::uint32_t le32(const std::uint8_t* p) {
  return le16(p) | le16(p + 2) << 16;
}
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
// Clearing the lowest set bit leaves 0 only for a single bit: 512 & 511 is 0, but 768 & 767 is
// 512.
bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// The checksum a long-name entry keeps of its short name (as stored).
std::uint8_t short_name_sum(const std::uint8_t* name) {
  // The sum is rotated right by one bit before each byte is added, modulo 256. From 0x41 the
  // rotation gives 0xA0, and adding 0x42 gives 0xE2.
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  }
  return sum;
}

// 0x0F includes the volume bit, so this test has to come before any test for a label.
bool is_long_name(const std::uint8_t* p) { return (p[11] & 0x3F) == 0x0F; }

// Index of the end marker: the first entry, long-name entries aside, whose
// first byte is 0.
std::uint32_t find_end(const directory& d) {
  // Without a marker the directory is full, and the slot count serves as its end.
  for (std::uint32_t i = 0; i < d.slots(); ++i) {
    const std::uint8_t* p = d.at(i);
    if (!is_long_name(p) && p[0] == 0) return i;
  }
  return d.slots();
}

}  // namespace

int parse_boot_sector(const std::uint8_t* b, std::uint64_t disk_bytes,
                      geometry& g) {
  // The geometry is filled while it is being checked, so it can be used only after a return of 0.
  g = geometry{};
  g.bytes_per_sector = le16(b + 11);
  g.sectors_per_cluster = b[13];
  g.reserved_sectors = le16(b + 14);
  g.fat_count = b[16];
  g.root_entries = le16(b + 17);
  // A 16-bit sector count of 0 means that the count is in the 32-bit field.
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
  // The root must fill whole sectors, because the data area starts right after it: 224 entries of
  // 32 bytes are 14 sectors of 512.
  if (g.root_entries == 0 || g.root_bytes % bps != 0) return err_unknown_media;

  const std::uint64_t system_sectors =
      std::uint64_t{g.reserved_sectors} +
      std::uint64_t{g.fat_count} * g.sectors_per_fat + g.root_bytes / bps;
  // This also keeps the unsigned subtraction below from wrapping.
  if (g.total_sectors <= system_sectors) return err_unknown_media;
  // A floppy of 2880 sectors with 1 reserved, two tables of 9 and a root of 14 has 33 system
  // sectors, which leaves 2847 clusters of one sector and so makes it FAT12.
  const std::uint64_t clusters =
      (g.total_sectors - system_sectors) / g.sectors_per_cluster;
  if (clusters < 1 || clusters >= 65525) return err_unknown_media;
  g.cluster_count = static_cast<std::uint32_t>(clusters);
  // The cluster count alone decides the entry width; no type name in the boot sector is consulted.
  g.fat_bits = g.cluster_count < 4085 ? 12 : 16;
  g.cluster_bytes = bps * g.sectors_per_cluster;

  g.fat_offset = std::uint64_t{g.reserved_sectors} * bps;
  g.fat_bytes = std::uint64_t{g.sectors_per_fat} * bps;
  g.root_offset = g.fat_offset + g.fat_count * g.fat_bytes;
  g.data_offset = g.root_offset + g.root_bytes;

  // Clusters are numbered from 2, so the last is cluster_count + 1. A 12-bit entry is read as two
  // bytes starting at last * 3 / 2, hence the 2 added: for 2847 clusters that is 4274 bytes, which
  // fit in 9 sectors (4608).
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
// Names and times

bool name_key(const std::string& name, std::string& key) {
  // Splitting at the dot would give these two an empty base and refuse them, yet they are real
  // entries of a subdirectory.
  if (name == "." || name == "..") {
    key = name;
    key.resize(11, ' ');
    return true;
  }
  // The split is at the first dot; a second one lands in the extension and is refused there as a
  // forbidden character.
  const std::size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
  static const char forbidden[] = "\"*+,./:;<=>?[\\]|";
  for (const std::string* part : {&base, &ext}) {
    for (char c : *part) {
      const auto u = static_cast<unsigned char>(c);
      if (u < 0x20 || u == 0x7F || std::strchr(forbidden, c) != nullptr) {
        return false;
      }
    }
  }
  // Both parts are padded with spaces to the fixed 8 + 3 layout of a directory entry: "readme.txt"
  // becomes "README  TXT". Only a to z are folded to upper case; bytes from 0x80 up stay as they
  // are.
  key = base;
  key.resize(8, ' ');
  key += ext;
  key.resize(11, ' ');
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return true;
}

// Undoes the padding of name_key; a name without an extension gets no dot.
std::string key_name(const std::string& key) {
  std::string base = key.substr(0, 8);
  std::string ext = key.substr(8, 3);
  while (!base.empty() && base.back() == ' ') base.pop_back();
  while (!ext.empty() && ext.back() == ' ') ext.pop_back();
  return ext.empty() ? base : base + "." + ext;
}

dos_time dos_now() {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_r(&now, &t);
  const int year = t.tm_year + 1900;
  // Dates before the format's range become 1 January 1980, and later than 2107 its last moment.
  // Month and day count from 1, so a plain 0 would not be a date.
  if (year < 1980) return (1u << 21) | (1u << 16);
  if (year > 2107) {
    return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) |
           29u;
  }
  // From the top bit down: 7 bits of year since 1980, 4 of month, 5 of day, 5 of hour, 6 of minute
  // and 5 of two-second units. A leap second of 60 is held at 59, which gives unit 29.
  return static_cast<dos_time>(year - 1980) << 25 |
         static_cast<dos_time>(t.tm_mon + 1) << 21 |
         static_cast<dos_time>(t.tm_mday) << 16 |
         static_cast<dos_time>(t.tm_hour) << 11 |
         static_cast<dos_time>(t.tm_min) << 5 |
         static_cast<dos_time>(std::min(t.tm_sec, 59) / 2);
}

// ---------------------------------------------------------------------------
// Loading

volume::~volume() {
  // Nodes of open files hold the volume, so the descriptor outlives a disk change for as long as
  // such a file is open.
  if (fd_ >= 0) ::close(fd_);
}

int volume::load(int fd, bool read_only, const identity& id,
                 std::shared_ptr<volume>& out) {
  std::shared_ptr<volume> v(new volume());
  // From here the volume owns fd: every early return below destroys v and closes it, so the caller
  // must not close it again.
  v->fd_ = fd;
  v->read_only_ = read_only;
  v->known_ = id;

  // Seeking to the end also gives the size of a block device, for which st_size is of no use.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return err_general_failure;
  std::uint8_t boot[512];
  if (end < static_cast<off_t>(sizeof boot)) return err_unknown_media;
  if (int e = v->read_at(0, boot, sizeof boot)) return e;
  if (int e = parse_boot_sector(boot, static_cast<std::uint64_t>(end), v->g_))
    return e;

  const geometry& g = v->g_;
  const std::uint64_t last = g.cluster_count + 1;
  // The same size that parse_boot_sector compared with fat_bytes, so the read stays inside the
  // first table.
  const std::size_t used = g.fat_bits == 12 ? last * 3 / 2 + 2 : (last + 1) * 2;
  v->fat_.resize(used);
  if (int e = v->read_at(g.fat_offset, v->fat_.data(), used)) return e;
  // The copies are kept equal; if somebody left them different, the first
  // write makes them equal again.
  std::vector<std::uint8_t> copy(used);
  for (std::uint32_t k = 1; k < g.fat_count; ++k) {
    if (int e = v->read_at(g.fat_offset + k * g.fat_bytes, copy.data(), used))
      return e;
    if (copy != v->fat_) {
      // The first table counts as the right one. Its whole used range is marked as changed, but
      // loading itself writes nothing.
      v->dirty_lo_ = 0;
      v->dirty_hi_ = used;
      break;
    }
  }
  // allocate gives up at once when this count is 0, so whoever takes or frees a cluster must keep
  // it in step.
  for (std::uint32_t c = 2; c <= last; ++c) {
    if (v->get(c) == 0) ++v->free_count_;
  }
  out = std::move(v);
  return 0;
}

identity identity_of(const struct stat& st) {
  identity id;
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

// Uses the open descriptor, not the path: another file put at the path still differs by its inode.
// If fstat fails, the old identity stays.
void volume::refresh_identity() {
  struct stat st;
  if (::fstat(fd_, &st) == 0) known_ = identity_of(st);
}

// ---------------------------------------------------------------------------
// Allocation table

std::uint32_t volume::get(std::uint32_t c) const {
  if (g_.fat_bits == 12) {
    // Two 12-bit entries share three bytes. Entry 2 is the low 12 bits of bytes 3 and 4; entry 3
    // starts at byte 4 and is the high 12 bits of bytes 4 and 5.
    const std::size_t off = c + c / 2;
    const std::uint32_t v = le16(&fat_[off]);
    return (c & 1) ? v >> 4 : v & 0xFFF;
  }
  return le16(&fat_[std::size_t{c} * 2]);
}

// Changes the table in memory only, and leaves free_count_ to the caller.
void volume::set(std::uint32_t c, std::uint32_t value) {
  std::size_t off;
  if (g_.fat_bits == 12) {
    off = c + c / 2;
    value &= 0xFFF;
    if (c & 1) {
      // The half byte that belongs to the neighbouring entry is kept. Setting entry 3 to 0xABC
      // puts 0xC into the high half of byte 4 and 0xAB into byte 5.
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
  // Equal bounds mean that nothing is dirty. Otherwise the one range grows to cover the two bytes
  // touched here, along with everything in between.
  if (dirty_hi_ == dirty_lo_) {
    dirty_lo_ = off;
    dirty_hi_ = off + 2;
  } else {
    dirty_lo_ = std::min(dirty_lo_, off);
    dirty_hi_ = std::max(dirty_hi_, off + 2);
  }
}

// Gives 0 at the end of the chain. A link to a cluster that is itself free or bad is an error, so
// a caller does not walk into space that belongs to no file.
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

// Returns no_index for an empty chain or one that ends properly, otherwise the number of clusters
// that can be used before the fault. A chain 5, 6, 5 gives 2.
std::uint32_t volume::usable_clusters(std::uint32_t first) const {
  if (first == 0) return no_index;
  if (!valid_cluster(first) || get(first) == 0 || get(first) == bad_mark())
    return 0;
  // Indexed by cluster number, so it needs two places more than there are clusters.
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

// Returns 0 when the disk is full. The new cluster is marked as the end of a chain at once, so a
// second call cannot take it; linking it to a chain is up to the caller.
std::uint32_t volume::allocate() {
  if (free_count_ == 0) return 0;
  const std::uint32_t count = g_.cluster_count;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The search starts after the last cluster given out and wraps round. With 100 clusters,
    // numbered 2 to 101, place 102 becomes 2.
    std::uint32_t c = next_free_ + i;
    if (c >= count + 2) c -= count;
    if (get(c) == 0) {
      set(c, end_mark());
      --free_count_;
      next_free_ = c + 1 < count + 2 ? c + 1 : 2;
      return c;
    }
  }
  // The count promised a free cluster but the full round found none; correcting it spares later
  // calls the search.
  free_count_ = 0;
  return 0;
}

// Stops at the end mark, at a free or bad cluster, at an invalid number or after limit steps. A
// loop ends by itself, since its first cluster already reads as free when it comes round again.
void volume::free_chain(std::uint32_t c, std::uint32_t limit) {
  const std::uint32_t bad = bad_mark();
  limit = std::min(limit, g_.cluster_count);
  for (std::uint32_t steps = 0; valid_cluster(c) && steps < limit; ++steps) {
    // The link must be read before the entry is cleared.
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
  dirty_lo_ = dirty_hi_ = 0;
  int result = 0;
  for (std::uint32_t k = 0; k < g_.fat_count; ++k) {
    // A failing copy does not keep the others from being written; the last error is returned.
    if (int e = write_at(g_.fat_offset + k * g_.fat_bytes + lo, &fat_[lo],
                         hi - lo)) {
      result = e;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Data

int volume::read_at(std::uint64_t offset, void* buffer, std::size_t count) {
  auto* p = static_cast<std::uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pread(fd_, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is the end of the image, so reading past the cut of a shortened disk is a data
    // error, possibly with part of the buffer filled.
    if (n <= 0) return err_data;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    count -= static_cast<std::size_t>(n);
  }
  return 0;
}

int volume::write_at(std::uint64_t offset, const void* buffer,
                     std::size_t count) {
  if (read_only_) return err_write_protected;
  const auto* p = static_cast<const std::uint8_t*>(buffer);
  while (count > 0) {
    const ssize_t n = ::pwrite(fd_, p, count, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // The disk became read-only after it was loaded. Remembering this makes later changes fail at
    // the read_only checks before they touch anything.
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

// ---------------------------------------------------------------------------
// Directories

int volume::root(directory*& out) {
  // No data cluster has the number 0, so the root can use it as its key.
  auto it = dirs_.find(0);
  if (it != dirs_.end()) {
    out = it->second.get();
    return 0;
  }
  auto d = std::make_unique<directory>();
  d->bytes.resize(g_.root_bytes);
  if (int e = read_at(g_.root_offset, d->bytes.data(), d->bytes.size()))
    return e;
  d->end = find_end(*d);
  out = d.get();
  dirs_[0] = std::move(d);
  return 0;
}

int volume::load_dir(std::uint32_t first, directory*& out) {
  if (first == 0) return root(out);
  auto it = dirs_.find(first);
  if (it != dirs_.end()) {
    out = it->second.get();
    return 0;
  }
  if (!valid_cluster(first)) return err_data;
  auto d = std::make_unique<directory>();
  d->first = first;
  std::vector<bool> seen(g_.cluster_count + 2, false);
  const std::uint64_t limit = std::uint64_t{max_dir_entries} * entry_bytes;
  for (std::uint32_t c = first; c != 0;) {
    if (seen[c]) return err_data;  // the chain loops
    seen[c] = true;
    d->clusters.push_back(c);
    // Limits the memory taken by a long chain in a damaged directory.
    if (d->clusters.size() * std::uint64_t{g_.cluster_bytes} > limit)
      return err_data;
    // c goes in by value and is overwritten with the following cluster, or with 0, which ends the
    // loop.
    if (int e = next(c, c)) return e;
  }
  d->bytes.resize(d->clusters.size() * std::size_t{g_.cluster_bytes});
  // Contiguous clusters are read in one go.
  for (std::size_t i = 0; i < d->clusters.size();) {
    std::size_t j = i + 1;
    // Clusters 7, 8, 9, 20 take two reads: one of three clusters and one of a single cluster.
    while (j < d->clusters.size() && d->clusters[j] == d->clusters[j - 1] + 1)
      ++j;
    if (int e = read_at(cluster_offset(d->clusters[i]),
                        d->bytes.data() + i * g_.cluster_bytes,
                        (j - i) * g_.cluster_bytes))
      return e;
    i = j;
  }
  d->end = find_end(*d);
  out = d.get();
  // The map holds directories by pointer, so the address handed out stays good when others are
  // added.
  dirs_[first] = std::move(d);
  return 0;
}

// An empty path gives the root. The result is set only on success.
int volume::resolve(const dir_path& path, directory*& out) {
  directory* d;
  if (int e = root(d)) return e;
  std::string key;
  for (const std::string& part : path) {
    if (!name_key(part, key)) return err_path_not_found;
    bool label;
    const std::uint32_t i = lookup(*d, key, label);
    if (i == no_index || label) return err_path_not_found;
    const entry_view v = view(*d, i);
    if (!(v.attr & attr_directory)) return err_path_not_found;
    if (v.cluster == 0) {
      // ".." of a directory just below the root names the root.
      if (key != "..         ") return err_data;
      if (int e = root(d)) return e;
      continue;
    }
    if (int e = load_dir(v.cluster, d)) return e;
  }
  out = d;
  return 0;
}

slot_kind volume::kind(const directory& d, std::uint32_t index) {
  const std::uint8_t* p = d.at(index);
  // Long-name slots are sorted out first: they carry the volume bit and would otherwise pass for
  // labels.
  if (is_long_name(p)) return slot_kind::long_name;
  if (p[0] == 0xE5) return slot_kind::deleted;
  if (p[0] == 0) return slot_kind::end;
  if (p[11] & attr_volume) return slot_kind::label;
  return slot_kind::used;
}

entry_view volume::view(const directory& d, std::uint32_t index) {
  const std::uint8_t* p = d.at(index);
  entry_view v;
  v.key.assign(reinterpret_cast<const char*>(p), 11);
  // A name that really begins with 0xE5 is stored with 0x05, because 0xE5 in that place marks a
  // deleted entry.
  if (p[0] == 0x05) v.key[0] = static_cast<char>(0xE5);
  v.attr = p[11];
  // The date is the high half and the time the low half, the same layout that dos_now produces.
  v.time = le16(p + 24) << 16 | le16(p + 22);
  v.cluster = le16(p + 26);
  v.size = le32(p + 28);
  return v;
}

entry volume::view_to_entry(const entry_view& v, bool label) {
  entry e;
  e.name = key_name(v.key);
  e.attr = static_cast<std::uint8_t>(v.attr & attr_any);
  e.time = v.time;
  e.size = (label || (v.attr & attr_directory)) ? 0 : v.size;
  return e;
}

void volume::build_index(directory& d) {
  d.names.clear();
  d.labels.clear();
  d.duplicates = false;
  for (std::uint32_t i = 0; i < d.end; ++i) {
    const slot_kind k = kind(d, i);
    if (k == slot_kind::used) {
      // emplace keeps the first entry of a name; a later one only sets the flag that makes
      // index_remove rebuild.
      if (!d.names.emplace(view(d, i).key, i).second) d.duplicates = true;
    } else if (k == slot_kind::label && d.first == 0) {
      d.labels.emplace(view(d, i).key, i);
    }
  }
  d.indexed = true;
}

// Builds the index on first use. A file or directory wins over a label with the same name, and
// label is true only when a label was found.
std::uint32_t volume::lookup(directory& d, const std::string& key,
                             bool& label) {
  if (!d.indexed) build_index(d);
  label = false;
  auto it = d.names.find(key);
  if (it != d.names.end()) return it->second;
  it = d.labels.find(key);
  if (it != d.labels.end()) {
    label = true;
    return it->second;
  }
  return no_index;
}

// The key is read from the slot, so the new name must already be there. Without an index there is
// nothing to do, as the next lookup reads all the slots.
void volume::index_add(directory& d, std::uint32_t index) {
  if (!d.indexed) return;
  if (!d.names.emplace(view(d, index).key, index).second) d.duplicates = true;
}

// Must run while the slot still holds the old name.
void volume::index_remove(directory& d, std::uint32_t index) {
  if (!d.indexed) return;
  auto it = d.names.find(view(d, index).key);
  // With duplicates the name may belong to another slot, which must keep it.
  if (it != d.names.end() && it->second == index) d.names.erase(it);
  // Another entry of the same name (a damaged disk) takes its place.
  if (d.duplicates) d.indexed = false;
}

std::uint64_t volume::entry_offset(const directory& d,
                                   std::uint32_t index) const {
  const std::uint64_t byte = std::uint64_t{index} * entry_bytes;
  if (d.first == 0) return g_.root_offset + byte;
  // The clusters of a subdirectory may be scattered. With clusters of 2048 bytes, slot 70 is byte
  // 2240: the second cluster, 192 bytes in.
  return cluster_offset(d.clusters[byte / g_.cluster_bytes]) +
         byte % g_.cluster_bytes;
}

int volume::write_entry(directory& d, std::uint32_t index) {
  return write_at(entry_offset(d, index), d.at(index), entry_bytes);
}

// Finds a slot for a new entry but does not fill it: the caller writes the entry. Slots before
// free_hint hold no deleted entry, so the search can start there.
int volume::take_slot(directory& d, std::uint32_t& index) {
  for (std::uint32_t i = d.free_hint; i < d.end; ++i) {
    if (d.at(i)[0] == 0xE5) {
      d.free_hint = i + 1;
      index = i;
      return 0;
    }
  }
  d.free_hint = d.end;
  if (d.end < d.slots()) {
    index = d.end;
    // The slot after it becomes the end marker.
    const std::uint32_t after = index + 1;
    // The new entry overwrites the old end marker, and leftover bytes behind it would then show up
    // as entries. In the last slot no marker is needed.
    if (after < d.slots()) {
      std::uint8_t* p = d.at(after);
      if (std::any_of(p, p + entry_bytes, [](std::uint8_t b) { return b; })) {
        std::memset(p, 0, entry_bytes);
        if (int e = write_entry(d, after)) return e;
      }
    }
    d.end = after;
    d.free_hint = after;
    return 0;
  }
  // Full: the root cannot grow, a subdirectory grows by one cluster.
  if (d.first == 0) return err_access_denied;
  if (d.slots() + g_.cluster_bytes / entry_bytes > max_dir_entries)
    return err_access_denied;
  const std::uint32_t c = allocate();
  if (c == 0) return err_access_denied;
  // The cluster is cleared before it is linked, so the directory does not gain old data as
  // entries; if that fails it is given back.
  if (int e = zero_cluster(c)) {
    free_chain(c);
    return e;
  }
  set(d.clusters.back(), c);
  if (int e = flush()) return e;
  // Taken before the buffer grows: the old slot count is the first slot of the new cluster.
  index = d.slots();
  d.clusters.push_back(c);
  d.bytes.resize(d.bytes.size() + g_.cluster_bytes, 0);
  d.end = index + 1;
  d.free_hint = index + 1;
  return 0;
}

int volume::delete_entry(directory& d, std::uint32_t index) {
  // The index and the long-name checksum both need the name as stored, so they come before the
  // first byte becomes 0xE5. The clusters of the entry are the caller's to free.
  index_remove(d, index);
  int result = delete_long_names(d, index);
  d.at(index)[0] = 0xE5;
  if (int e = write_entry(d, index)) result = e;
  // Keeps the rule take_slot relies on: no deleted slot lies before the hint.
  d.free_hint = std::min(d.free_hint, index);
  return result;
}

int volume::delete_long_names(directory& d, std::uint32_t index) {
  const std::uint8_t sum = short_name_sum(d.at(index));
  int result = 0;
  // They stand right before the entry, the last part of the name first.
  for (std::uint32_t j = index; j > 0;) {
    --j;
    std::uint8_t* q = d.at(j);
    // A slot with another checksum belongs to a different name and ends the walk.
    if (!is_long_name(q) || q[0] == 0xE5 || q[13] != sum) break;
    // Read before the overwrite, because 0xE5 has bit 0x40 set as well. The flagged slot is the
    // farthest from the entry; anything before it is not part of this name.
    const bool first_part = (q[0] & 0x40) != 0;
    q[0] = 0xE5;
    if (int e = write_entry(d, j)) result = e;
    d.free_hint = std::min(d.free_hint, j);
    if (first_part) break;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Open files

std::shared_ptr<node> volume::find_node(std::uint32_t dir_first,
                                        std::uint32_t index) {
  // The key is the directory's first cluster in the high half and the slot in the low half. A node
  // whose last handle is gone also gives nullptr, so a result means the file is open.
  auto it = nodes_.find(std::uint64_t{dir_first} << 32 | index);
  if (it == nodes_.end()) return nullptr;
  return it->second.lock();
}

std::shared_ptr<node> volume::open_node(directory& d, std::uint32_t index) {
  if (auto n = find_node(d.first, index)) return n;
  // Expired nodes are swept out only once the map has grown, not on every open.
  if (nodes_.size() > 64) {
    std::erase_if(nodes_, [](const auto& kv) { return kv.second.expired(); });
  }
  auto n = std::make_shared<node>();
  const entry_view v = view(d, index);
  // The node keeps the volume alive, while the volume refers to the node only weakly, so the two
  // do not hold each other forever.
  n->vol = shared_from_this();
  n->dir_first = d.first;
  n->index = index;
  n->first = v.cluster;
  n->size = v.size;
  n->time = v.time;
  nodes_[std::uint64_t{d.first} << 32 | index] = n;
  return n;
}

int volume::commit_node(node& n) {
  int result = 0;
  if (n.written || n.entry_dirty) {
    directory* d;
    if (int e = load_dir(n.dir_first, d)) return e;
    // A time set through a handle outlasts later writes; otherwise the commit stamps the current
    // time.
    if (n.written && !n.time_fixed) n.time = dos_now();
    std::uint8_t* p = d->at(n.index);
    // Only written data sets the archive bit, not a mere change of time.
    if (n.written) p[11] |= attr_archive;
    put16(p + 22, n.time & 0xFFFF);
    put16(p + 24, n.time >> 16);
    put16(p + 26, n.first);
    put32(p + 28, n.size);
    result = write_entry(*d, n.index);
    n.written = false;
    n.entry_dirty = false;
  }
  // Runs even when the entry is unchanged, since table changes may still be waiting. An error from
  // writing the entry takes precedence.
  if (int e = flush()) result = result ? result : e;
  refresh_identity();
  return result;
}

}  // namespace dos_layer::fat
