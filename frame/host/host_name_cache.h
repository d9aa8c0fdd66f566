// The names of host directories, kept for the whole run: every host name
// that got a DOS name keeps it, so that a name never changes under a
// program while it runs.  Each directory's names are checked against the
// directory's identity and times on every use, so that opening a name does
// not read the directory again.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "host_dir_reader.h"

namespace dos_layer::host {

struct dir_stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
  nlink_t nlink = 0;
  off_t size = 0;
};

dir_stamp stamp_of(const struct stat& st);
bool operator==(const dir_stamp& a, const dir_stamp& b);
// A reading taken this shortly after the directory changed may miss a
// change in the same tick of a coarse file system clock.
bool is_racy(const dir_stamp& s, const struct timespec& read_at);

// The names of one directory, both ways: host name <-> DOS name.  Open
// addressing over one array of entries, so that the names of a big
// directory go in without an allocation each.
class name_table {
 public:
  struct slot {
    std::uint32_t host_at = 0;  // in the arena, NUL-terminated
    std::uint32_t host_size = 0;
    short_name dos;
    kind k = kind::file;
    bool live = false;
  };

  std::size_t size() const { return live_; }

  void clear() {
    slots_.clear();
    arena_.clear();
    by_dos_.assign(16, 0);
    by_host_.assign(16, 0);
    used_ = live_ = 0;
  }

  void reserve(std::size_t n) {
    slots_.reserve(n);
    if ((n + 1) * 2 > by_dos_.size()) rehash(n);
  }

  const slot* by_dos(std::string_view dos) const {
    std::size_t at = find(by_dos_, dos, true);
    return at == none ? nullptr : &slots_[by_dos_[at] - 1];
  }
  const slot* by_host(std::string_view host) const {
    std::size_t at = find(by_host_, host, false);
    return at == none ? nullptr : &slots_[by_host_[at] - 1];
  }
  std::string_view host(const slot& s) const {
    return std::string_view(arena_.data() + s.host_at, s.host_size);
  }

  template <typename F>
  void for_each(F f) const {
    for (const slot& s : slots_)
      if (s.live) f(host(s), s);
  }

  // Both names must be free.
  void insert(std::string_view host, std::string_view dos, kind k) {
    if ((used_ + 1) * 2 > by_dos_.size()) rehash(live_ + 1);
    slot s;
    s.host_at = static_cast<std::uint32_t>(arena_.size());
    s.host_size = static_cast<std::uint32_t>(host.size());
    s.dos.assign(dos);
    s.k = k;
    s.live = true;
    arena_.append(host);
    arena_.push_back('\0');
    slots_.push_back(s);
    place(slots_.size() - 1);
    ++used_;
    ++live_;
  }

  void erase_dos(std::string_view dos) {
    std::size_t at = find(by_dos_, dos, true);
    if (at == none) return;
    std::uint32_t index = by_dos_[at] - 1;
    std::size_t host_at = find(by_host_, host(slots_[index]), false);
    by_dos_[at] = tombstone;
    if (host_at != none) by_host_[host_at] = tombstone;
    slots_[index].live = false;
    --live_;
  }

 private:
  static constexpr std::size_t none = static_cast<std::size_t>(-1);
  static constexpr std::uint32_t tombstone = 0xFFFFFFFFu;

  static std::size_t hash(std::string_view s) {
    return std::hash<std::string_view>()(s);
  }
  std::string_view key(std::uint32_t index, bool dos) const {
    const slot& s = slots_[index];
    return dos ? s.dos.view() : host(s);
  }
  std::size_t find(const std::vector<std::uint32_t>& table, std::string_view k,
                   bool dos) const {
    std::size_t mask = table.size() - 1;
    for (std::size_t i = hash(k) & mask;; i = (i + 1) & mask) {
      std::uint32_t v = table[i];
      if (v == 0) return none;
      if (v != tombstone && key(v - 1, dos) == k) return i;
    }
  }
  void place(std::size_t index) {
    const slot& s = slots_[index];
    put(by_dos_, s.dos.view(), static_cast<std::uint32_t>(index + 1));
    put(by_host_, host(s), static_cast<std::uint32_t>(index + 1));
  }
  static void put(std::vector<std::uint32_t>& table, std::string_view k,
                  std::uint32_t value) {
    std::size_t mask = table.size() - 1;
    std::size_t i = hash(k) & mask;
    while (table[i] != 0 && table[i] != tombstone) i = (i + 1) & mask;
    table[i] = value;
  }
  void rehash(std::size_t n) {
    std::size_t capacity = 16;
    while (capacity < n * 2 + 2) capacity *= 2;
    by_dos_.assign(capacity, 0);
    by_host_.assign(capacity, 0);
    used_ = 0;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].live) continue;
      place(i);
      ++used_;
    }
  }

  std::vector<slot> slots_;
  std::string arena_;
  std::vector<std::uint32_t> by_dos_ = std::vector<std::uint32_t>(16, 0);
  std::vector<std::uint32_t> by_host_ = std::vector<std::uint32_t>(16, 0);
  std::size_t used_ = 0;  // table places taken, tombstones included
  std::size_t live_ = 0;
};

struct dir_cache {
  dir_stamp stamp;
  bool valid = false;
  bool racy = true;
  // Every host name that got a DOS name in this run.  Kept over re-reads,
  // so that a name never changes while a program runs.
  name_table names;
};

struct cache_key {
  dev_t root_dev, root_ino, dev, ino;
  bool operator==(const cache_key&) const = default;
};

struct cache_key_hash {
  std::size_t operator()(const cache_key& k) const {
    std::size_t h = std::hash<unsigned long long>()(k.ino);
    h = h * 1000003u ^ std::hash<unsigned long long>()(k.dev);
    h = h * 1000003u ^ std::hash<unsigned long long>()(k.root_ino);
    h = h * 1000003u ^ std::hash<unsigned long long>()(k.root_dev);
    return h;
  }
};

// The cache slot for a directory (shared by every drive of the process, so
// that two drive letters over the same folder see the same names).
dir_cache& cache_slot(const cache_key& key);

// A name the drive gave itself (a file it created or renamed).
void remember_name(dir_cache& cache, std::string_view host,
                   std::string_view dos, kind k);
void forget_name(dir_cache& cache, std::string_view dos);

// Collects the entries a cache knows, with their names: for a directory
// that has not changed since.
void collect_known(const name_table& names, dir_reading& out);

// Gives the entries their DOS names and makes them the cache of the
// directory.
void install_names(dir_cache& cache, const dir_stamp& stamp,
                   const struct timespec& read_at, dir_reading& reading);

// The time now, for read_at.
struct timespec now();

}  // namespace dos_layer::host
