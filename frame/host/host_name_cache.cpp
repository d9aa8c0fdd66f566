// The names of host directories (see host_name_cache.h).
#include "host_name_cache.h"

#include <dirent.h>

#include <algorithm>
#include <unordered_map>

namespace dos_layer::host {

dir_stamp stamp_of(const struct stat& st) {
  dir_stamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.mtime = st.st_mtim;
  s.ctime = st.st_ctim;
  s.nlink = st.st_nlink;
  s.size = st.st_size;
  return s;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool operator==(const dir_stamp& a, const dir_stamp& b) {
  return a.dev == b.dev && a.ino == b.ino && same_time(a.mtime, b.mtime) &&
         same_time(a.ctime, b.ctime) && a.nlink == b.nlink && a.size == b.size;
}

// A directory changed this shortly before it was read may change again
// within the same tick of a coarse file system clock without its times
// showing it; such a reading is used once and then read again.
constexpr long racy_window_ns = 20'000'000;

bool is_racy(const dir_stamp& s, const struct timespec& read_at) {
  auto ns = [](const struct timespec& t) {
    return static_cast<long double>(t.tv_sec) * 1e9L + t.tv_nsec;
  };
  long double latest = std::max(ns(s.mtime), ns(s.ctime));
  return latest >= ns(read_at) - racy_window_ns;
}

namespace {

// All drives of the process share one cache.  It only grows: a name given
// out once stays for the whole run, however many directories are read.
struct name_caches {
  std::unordered_map<cache_key, dir_cache, cache_key_hash> dirs;
};

// Made once and never deleted: what a static destructor still looks up
// finds it.
name_caches& caches = *new name_caches;

}  // namespace

dir_cache& cache_slot(const cache_key& key) { return caches.dirs[key]; }

void remember_name(dir_cache& cache, std::string_view host,
                   std::string_view dos, kind k) {
  cache.names.insert(host, dos, k);
}

void forget_name(dir_cache& cache, std::string_view dos) {
  cache.names.erase_dos(dos);
}

void collect_known(const name_table& names, dir_reading& out) {
  out.entries.reserve(names.size());
  names.for_each([&](std::string_view host, const name_table::slot& s) {
    unsigned char type = s.k == kind::dir    ? DT_DIR
                         : s.k == kind::link ? DT_LNK
                                             : DT_REG;
    out.add(host, type, s.dos);
  });
}

void install_names(dir_cache& cache, const dir_stamp& stamp,
                   const struct timespec& read_at, dir_reading& reading) {
  auto& raw = reading.entries;
  std::vector<std::string_view> hosts;
  hosts.reserve(raw.size());
  for (const raw_entry& r : raw) hosts.push_back(reading.name(r));
  const name_table& old = cache.names;
  auto kept = [&](std::size_t i) {
    const name_table::slot* s = old.by_host(hosts[i]);
    return s ? s->dos.view() : std::string_view();
  };
  std::vector<short_name> names;
  if (old.size() > 0)
    assign_short_names(hosts, kept, names);
  else
    assign_short_names(hosts, nullptr, names);

  // Names of host entries that are gone are forgotten.
  name_table fresh;
  fresh.reserve(raw.size(), reading.arena.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    raw[i].dos = names[i];
    if (!names[i].empty()) fresh.insert(hosts[i], names[i].view(), raw[i].k);
  }
  cache.names = std::move(fresh);
  cache.stamp = stamp;
  cache.valid = true;
  cache.racy = is_racy(stamp, read_at);
}

struct timespec now() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

}  // namespace dos_layer::host
