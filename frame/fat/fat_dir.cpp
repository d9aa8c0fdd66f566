// The directories of a FAT disk, its one directory-entry codec and the
// open files' entries (see fat_dir.h and fat_volume.h).
#include <algorithm>
#include <cstring>

#include "byte_order.h"
#include "dos_names.h"
#include "dos_time.h"
#include "fat_volume.h"

namespace dos_layer::fat {

namespace {

// The checksum a long-name entry keeps of its short name (as stored).
std::uint8_t short_name_sum(const std::uint8_t* name) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) {
    sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name[i]);
  }
  return sum;
}

bool is_long_name(const std::uint8_t* p) { return (p[11] & 0x3F) == 0x0F; }

// Index of the end marker: the first entry, long-name entries aside, whose
// first byte is 0.
std::uint32_t find_end(const directory& d) {
  for (std::uint32_t i = 0; i < d.slots(); ++i) {
    const std::uint8_t* p = d.at(i);
    if (!is_long_name(p) && p[0] == 0) return i;
  }
  return d.slots();
}

}  // namespace

entry_view decode_entry(const std::uint8_t* p, bool wide) {
  entry_view v;
  v.key.assign(reinterpret_cast<const char*>(p), 11);
  if (p[0] == 0x05) v.key[0] = static_cast<char>(0xE5);
  v.attr = p[11];
  v.time = le16(p + 24) << 16 | le16(p + 22);
  v.cluster = le16(p + 26) | (wide ? le16(p + 20) << 16 : 0);
  v.size = le32(p + 28);
  return v;
}

void encode_name(std::uint8_t* p, const std::string& key) {
  std::memcpy(p, key.data(), 11);
  if (p[0] == 0xE5) p[0] = 0x05;
}

void encode_place(std::uint8_t* p, dos_time time, std::uint32_t cluster,
                  std::uint32_t size) {
  put16(p + 22, time & 0xFFFF);
  put16(p + 24, time >> 16);
  put16(p + 20, cluster >> 16);
  put16(p + 26, cluster & 0xFFFF);
  put32(p + 28, size);
}

void encode_created(std::uint8_t* p, dos_time stamp) {
  p[13] = 0;  // hundredths past the even second
  put16(p + 14, stamp & 0xFFFF);
  put16(p + 16, stamp >> 16);
  encode_accessed(p, stamp);
}

void encode_accessed(std::uint8_t* p, dos_time stamp) {
  put16(p + 18, stamp >> 16);
}

// ---------------------------------------------------------------------------
// Directories

int volume::root(directory*& out) {
  auto it = dirs_.find(0);
  if (it != dirs_.end()) {
    out = it->second.get();
    return 0;
  }
  auto d = std::make_unique<directory>();
  if (g_.fat_bits == 32) {
    // The root is a chain like any directory, known by the key 0.
    d->wide = true;
    d->clusters.push_back(g_.root_cluster);
    if (int e = read_chain(*d)) return e;
  } else {
    d->bytes.resize(g_.root_bytes);
    if (int e = read_at(g_.root_offset, d->bytes.data(), d->bytes.size()))
      return e;
  }
  d->end = find_end(*d);
  out = d.get();
  dirs_[0] = std::move(d);
  return 0;
}

int volume::load_dir(std::uint32_t first, directory*& out) {
  // FAT32 links to the root by its cluster now and then (".." written by
  // some systems): it is the one root.
  if (first == 0 || (g_.fat_bits == 32 && first == g_.root_cluster))
    return root(out);
  auto it = dirs_.find(first);
  if (it != dirs_.end()) {
    out = it->second.get();
    return 0;
  }
  if (!valid_cluster(first)) return err_data;
  auto d = std::make_unique<directory>();
  d->first = first;
  d->wide = g_.fat_bits == 32;
  d->clusters.push_back(first);
  if (int e = read_chain(*d)) return e;
  d->end = find_end(*d);
  out = d.get();
  dirs_[first] = std::move(d);
  return 0;
}

int volume::read_chain(directory& d) {
  const std::uint64_t limit = std::uint64_t{max_dir_entries} * entry_bytes;
  // A chain that loops runs past the limit as one that is too long does.
  for (std::uint32_t c = d.clusters.back();;) {
    if (int e = next(c, c)) return e;
    if (c == 0) break;
    if ((d.clusters.size() + 1) * std::uint64_t{g_.cluster_bytes} > limit)
      return err_data;
    d.clusters.push_back(c);
  }
  d.bytes.resize(d.clusters.size() * std::size_t{g_.cluster_bytes});
  // Contiguous clusters are read in one go.
  for (std::size_t i = 0; i < d.clusters.size();) {
    std::size_t j = i + 1;
    while (j < d.clusters.size() && d.clusters[j] == d.clusters[j - 1] + 1) ++j;
    if (int e = read_at(cluster_offset(d.clusters[i]),
                        d.bytes.data() + i * g_.cluster_bytes,
                        (j - i) * g_.cluster_bytes))
      return e;
    i = j;
  }
  return 0;
}

int volume::resolve(const dir_path& path, directory*& out) {
  directory* d;
  if (int e = root(d)) return e;
  std::string key;
  for (const std::string& part : path) {
    if (!stored_form(part, key)) return err_path_not_found;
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
  if (is_long_name(p)) return slot_kind::long_name;
  if (p[0] == 0xE5) return slot_kind::deleted;
  if (p[0] == 0) return slot_kind::end;
  if (p[11] & attr_volume) return slot_kind::label;
  return slot_kind::used;
}

entry_view volume::view(const directory& d, std::uint32_t index) {
  return decode_entry(d.at(index), d.wide);
}

entry volume::view_to_entry(const entry_view& v, bool label) {
  entry e;
  e.name = name_of_form(v.key);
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
      if (!d.names.emplace(view(d, i).key, i).second) d.duplicates = true;
    } else if (k == slot_kind::label && d.first == 0) {
      d.labels.emplace(view(d, i).key, i);
    }
  }
  d.indexed = true;
}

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

bool volume::lookup_all(directory& d, const std::string& key,
                        std::vector<std::uint32_t>& out) {
  if (!d.indexed) build_index(d);
  out.clear();
  if (d.duplicates) return false;
  if (auto it = d.names.find(key); it != d.names.end())
    out.push_back(it->second);
  if (auto it = d.labels.find(key); it != d.labels.end())
    out.push_back(it->second);
  std::sort(out.begin(), out.end());
  return true;
}

void volume::index_add(directory& d, std::uint32_t index) {
  if (!d.indexed) return;
  if (!d.names.emplace(view(d, index).key, index).second) d.duplicates = true;
}

void volume::index_remove(directory& d, std::uint32_t index) {
  if (!d.indexed) return;
  auto it = d.names.find(view(d, index).key);
  if (it != d.names.end() && it->second == index) d.names.erase(it);
  // Another entry of the same name (a damaged disk) takes its place.
  if (d.duplicates) d.indexed = false;
}

std::uint64_t volume::entry_offset(const directory& d,
                                   std::uint32_t index) const {
  const std::uint64_t byte = std::uint64_t{index} * entry_bytes;
  if (d.clusters.empty()) return g_.root_offset + byte;
  return cluster_offset(d.clusters[byte / g_.cluster_bytes]) +
         byte % g_.cluster_bytes;
}

int volume::write_entry(directory& d, std::uint32_t index) {
  return write_at(entry_offset(d, index), d.at(index), entry_bytes);
}

// New files made before `n` in its directory whose entries are not on the
// disk yet: on the disk their slots may still read as the directory's end,
// which would hide the entry written now behind them.  Each goes onto the
// disk as a free slot that does not end the directory (E5, as DOS shows a
// deleted entry): until its own commit the file is still not on the disk.
std::vector<std::shared_ptr<node>> volume::waiting_before(const directory& d,
                                                          const node& n) {
  std::vector<std::shared_ptr<node>> out;
  for (const auto& [key, weak] : nodes_) {
    auto other = weak.lock();
    if (other && other.get() != &n && other->entry_waits &&
        other->dir_first == d.first && other->index < n.index)
      out.push_back(std::move(other));
  }
  return out;
}

namespace {
void mark_free(std::uint8_t* slot) {
  std::memset(slot, 0, entry_bytes);
  slot[0] = 0xE5;
}
}  // namespace

// The table, then the entry.  Where the entry lies in a fixed root right
// behind a small table's second copy, one write carries both, from the
// table's change on to the entry's end (a write torn by a kill gives the
// table its change before the entry), and the root's slots before the
// entry as the disk holds them, but for those of waiting new files, which
// go as free slots.
int volume::flush_with_entry(directory& d, node& n) {
  const std::uint32_t index = n.index;
  const auto waiting = waiting_before(d, n);
  if (d.clusters.empty() && !info_.present && table_.dirty() &&
      g_.fat_count == 2 && g_.root_offset == g_.fat_offset + 2 * g_.fat_bytes &&
      index < d.slots()) {
    const std::size_t count = (std::size_t{index} + 1) * entry_bytes;
    const std::uint8_t* after = d.bytes.data();
    std::vector<std::uint8_t> masked;
    if (!waiting.empty()) {
      masked.assign(d.bytes.begin(), d.bytes.begin() + count);
      for (const auto& w : waiting)
        mark_free(masked.data() + std::size_t{w->index} * entry_bytes);
      after = masked.data();
    }
    bool done = false;
    const int e = table_.flush_with(after, count, done);
    if (done) {
      if (e == 0)
        for (const auto& w : waiting) w->slot_marked = true;
      return e;
    }
  }
  if (int e = flush()) return e;
  for (const auto& w : waiting) {
    if (w->slot_marked) continue;
    std::uint8_t slot[entry_bytes];
    mark_free(slot);
    if (int e = write_at(entry_offset(d, w->index), slot, entry_bytes))
      return e;
    w->slot_marked = true;
  }
  return write_entry(d, index);
}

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
  // Full: a fixed root cannot grow, a chain grows by one cluster.
  if (d.clusters.empty()) return err_access_denied;
  if (d.slots() + g_.cluster_bytes / entry_bytes > max_dir_entries)
    return err_access_denied;
  const std::uint32_t c = allocate();
  if (c == 0) return err_access_denied;
  if (int e = zero_cluster(c)) {
    free_chain(c);
    return e;
  }
  set(d.clusters.back(), c);
  if (int e = flush()) {
    // The directory stays as it was: the new cluster is given back, and
    // the next flush writes the table as it is again.
    set(d.clusters.back(), end_mark());
    free_chain(c);
    return e;
  }
  index = d.slots();
  d.clusters.push_back(c);
  d.bytes.resize(d.bytes.size() + g_.cluster_bytes, 0);
  d.end = index + 1;
  d.free_hint = index + 1;
  return 0;
}

int volume::delete_entry(directory& d, std::uint32_t index) {
  index_remove(d, index);
  int result = delete_long_names(d, index);
  d.at(index)[0] = 0xE5;
  if (int e = write_entry(d, index)) result = e;
  d.free_hint = std::min(d.free_hint, index);
  return result;
}

int volume::move_over(directory& d, std::uint32_t from, std::uint32_t to) {
  const entry_view source = view(d, from);
  const std::uint32_t old_clusters = view(d, to).cluster;
  index_remove(d, from);
  if (int e = delete_long_names(d, from)) return e;
  d.at(from)[0] = 0xE5;
  d.free_hint = std::min(d.free_hint, from);
  encode_place(d.at(to), source.time, source.cluster, source.size);
  const std::uint64_t a = entry_offset(d, from);
  const std::uint64_t b = entry_offset(d, to);
  const std::uint32_t sector = g_.bytes_per_sector;
  if (a / sector == b / sector) {
    // One sector: both changes in one write, together with the entries
    // between them as they are.
    const std::uint32_t lo = std::min(from, to);
    const std::uint32_t hi = std::max(from, to);
    if (int e = write_at(std::min(a, b), d.at(lo), (hi - lo + 1) * entry_bytes))
      return e;
  } else {
    if (int e = write_entry(d, from)) return e;
    if (int e = write_entry(d, to)) return e;
  }
  auto it = nodes_.find(std::uint64_t{d.first} << 32 | from);
  if (it != nodes_.end()) {
    std::weak_ptr<node> moved = it->second;
    nodes_.erase(it);
    if (auto n = moved.lock()) {
      n->index = to;
      nodes_[std::uint64_t{d.first} << 32 | to] = moved;
    }
  }
  if (old_clusters != 0) free_chain(old_clusters);
  return 0;
}

int volume::delete_long_names(directory& d, std::uint32_t index) {
  const std::uint8_t sum = short_name_sum(d.at(index));
  int result = 0;
  // They stand right before the entry, the last part of the name first.
  for (std::uint32_t j = index; j > 0;) {
    --j;
    std::uint8_t* q = d.at(j);
    if (!is_long_name(q) || q[0] == 0xE5 || q[13] != sum) break;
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
  auto it = nodes_.find(std::uint64_t{dir_first} << 32 | index);
  if (it == nodes_.end()) return nullptr;
  return it->second.lock();
}

std::shared_ptr<node> volume::open_node(directory& d, std::uint32_t index) {
  if (auto n = find_node(d.first, index)) return n;
  if (nodes_.size() > 64) {
    std::erase_if(nodes_, [](const auto& kv) { return kv.second.expired(); });
  }
  auto n = std::make_shared<node>();
  const entry_view v = view(d, index);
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
    // The lock may have been given up since the file was written (a wait
    // for a key): it is taken again before the entry is.
    if (int e = begin_change()) return e;
    directory* d;
    if (int e = load_dir(n.dir_first, d)) return e;
    std::uint8_t* p = d->at(n.index);
    if (n.written) {
      const dos_time now = dos_time_now();
      if (!n.time_fixed) n.time = now;
      p[11] |= attr_archive;
      encode_accessed(p, now);
    }
    encode_place(p, n.time, n.first, n.size);
    // The table before the entry: the entry never claims clusters that
    // the table on the disk does not give it.
    result = flush_with_entry(*d, n);
    if (result == 0) n.entry_waits = false;
    n.written = false;
    n.entry_dirty = false;
  }
  if (int e = flush()) result = result ? result : e;
  return result;
}
}  // namespace dos_layer::fat
