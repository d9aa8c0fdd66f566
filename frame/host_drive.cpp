// The host-folder drive: a Linux directory seen as a DOS drive.
//
// Every entry shows under an 8.3 name (host_names.h); the names of a
// directory are kept in a process-wide cache that is checked against the
// directory's identity and times on every use, so that opening a name does
// not read the directory again.  Paths never leave the root: directories
// are entered one component at a time with O_NOFOLLOW, files are opened
// beneath the root (host_resolve.h), and symlinks count only when they lead
// to a regular file inside the root.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <unordered_map>

#include "drive_backend.h"
#include "host_attrib.h"
#include "host_names.h"
#include "host_resolve.h"

namespace dos_layer {

namespace {

// ---------------------------------------------------------------------------
// Small helpers

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  ~unique_fd() { reset(); }
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

enum class op { read, write };

constexpr int err_no_memory = 8;  // DOS: insufficient memory

// The DOS error code of an errno value.  `missing` is the code for ENOENT
// (2 for a file, 3 for a directory of the path).
int dos_code(int e, op kind = op::read, int missing = err_file_not_found) {
  switch (e) {
    case 0:
      return 0;
    case ENOENT:
    case ELOOP:  // a symlink loop leads nowhere
    case EXDEV:  // beneath the root there is no such file
    case ENXIO:
      return missing;
    case ENOTDIR:
    case ENAMETOOLONG:
      return err_path_not_found;
    case EMFILE:
    case ENFILE:
      return err_too_many_open;
    case EROFS:
      return err_write_protected;
    case ENOMEDIUM:
      return err_not_ready;
    case EIO:
      return kind == op::read ? err_data : err_write_fault;
    default:  // EACCES, EPERM, EISDIR, EEXIST, EBUSY, ETXTBSY, ENOSPC, ...
      return err_access_denied;
  }
}

std::string join(const std::string& rel, std::string_view name) {
  std::string out = rel;
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

bool owner_may_write(const struct stat& st) {
  return (st.st_mode & S_IWUSR) != 0;
}

// Attribute bits of an entry from its file type, mode and user.DOSATTRIB
// (-1 when it has none).  `shown_name` is the entry's own host name.
std::uint8_t attributes(std::string_view shown_name, const struct stat& st,
                        int dos_bits) {
  std::uint8_t attr = 0;
  bool is_dir = S_ISDIR(st.st_mode);
  if (is_dir) attr |= attr_directory;
  if (!owner_may_write(st)) attr |= attr_read_only;
  if (dos_bits >= 0) {
    attr |= static_cast<std::uint8_t>(dos_bits) &
            (attr_hidden | attr_system | attr_archive);
  } else {
    if (!shown_name.empty() && shown_name[0] == '.') attr |= attr_hidden;
    if (!is_dir) attr |= attr_archive;
  }
  return attr;
}

// Device and inode folded into one number (never 0).
std::uint64_t identity_of(const struct stat& st) {
  std::uint64_t dev = static_cast<std::uint64_t>(st.st_dev);
  std::uint64_t id = static_cast<std::uint64_t>(st.st_ino) ^
                     ((dev << 48) | (dev >> 16)) * 0x9E3779B97F4A7C15ull;
  return id ? id : 1;
}

entry make_entry(std::string_view dos_name, std::string_view host_name,
                 const struct stat& st, int dos_bits) {
  entry e;
  e.name = dos_name;
  e.attr = attributes(host_name, st, dos_bits);
  e.time = host_to_dos_time(st.st_mtim.tv_sec);
  e.size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : 0;
  e.identity = identity_of(st);
  return e;
}

entry dot_entry(const char* name, const struct stat& st) {
  entry e;
  e.name = name;
  e.attr = attr_directory;
  e.time = host_to_dos_time(st.st_mtim.tv_sec);
  e.identity = identity_of(st);
  return e;
}

// ---------------------------------------------------------------------------
// The name cache

enum class kind : std::uint8_t { file, dir, link };

struct dir_stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};
  nlink_t nlink = 0;
  off_t size = 0;
};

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

// All drives of the process share one cache, so that two drive letters
// over the same folder see the same names.
std::unordered_map<cache_key, dir_cache, cache_key_hash>& all_caches() {
  static std::unordered_map<cache_key, dir_cache, cache_key_hash> caches;
  return caches;
}
std::size_t cached_names = 0;
constexpr std::size_t max_cached_names = 4'000'000;

// The cache slot for a directory; drops every other directory's names when
// the caches have grown too big.
dir_cache& cache_slot(const cache_key& key) {
  auto& caches = all_caches();
  auto it = caches.find(key);
  if (it != caches.end()) return it->second;
  if (cached_names > max_cached_names) {
    caches.clear();
    cached_names = 0;
  }
  return caches[key];
}

struct raw_entry {
  std::uint32_t name_at;  // in dir_reading::arena, NUL-terminated
  std::uint32_t name_size;
  kind k;
  std::uint32_t stat_at;  // index into dir_reading::types, stats, dos_bits
  short_name dos;         // when known
};

struct dir_reading {
  std::string arena;                 // the host names
  std::vector<raw_entry> entries;    // in byte order of the host names
  std::vector<unsigned char> types;  // DT_REG, DT_DIR, DT_LNK, DT_UNKNOWN
  std::vector<struct stat> stats;    // when read with stats
  std::vector<int> dos_bits;         // the same, user.DOSATTRIB or -1

  std::string_view name(const raw_entry& r) const {
    return std::string_view(arena.data() + r.name_at, r.name_size);
  }
  const char* c_name(const raw_entry& r) const {
    return arena.data() + r.name_at;
  }
  void add(std::string_view host, unsigned char type, short_name dos = {}) {
    entries.push_back(raw_entry{static_cast<std::uint32_t>(arena.size()),
                                static_cast<std::uint32_t>(host.size()),
                                kind::file,
                                static_cast<std::uint32_t>(types.size()), dos});
    arena.append(host);
    arena.push_back('\0');
    types.push_back(type);
  }
};

// Runs work(begin, end) over [0, n) in a few threads when n is large, so
// that the metadata of a big directory is read in parallel.  The threads
// take no signals (they stay with the program's own thread) and are gone
// when this returns.
template <typename Work>
void in_parallel(std::size_t n, Work work) {
  constexpr std::size_t per_thread = 4096;
  unsigned cores = std::thread::hardware_concurrency();
  std::size_t threads = std::min<std::size_t>(
      {n / per_thread, cores > 1 ? cores : 1, std::size_t(8)});
  if (threads < 2) {
    work(0, n);
    return;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::vector<std::thread> helpers;
  try {
    for (std::size_t t = 1; t < threads; ++t)
      helpers.emplace_back(work, n * t / threads, n * (t + 1) / threads);
  } catch (...) {
    // No more threads to be had: the parts not started are done here.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    work(0, n / threads);
    work(n * (helpers.size() + 1) / threads, n);
    for (auto& h : helpers) h.join();
    return;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  work(0, n / threads);
  for (auto& h : helpers) h.join();
}

// Every entry of the directory (from its start) that may be shown: regular
// files, directories, symlinks, and those whose type it does not tell.
int collect_directory(int fd, dir_reading& out) {
  if (lseek(fd, 0, SEEK_SET) < 0) return dos_code(errno);
  static std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return dos_code(errno, op::read, err_path_not_found);
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(&buf[off]);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
        continue;
      unsigned char type = d->d_type;
      if (type != DT_REG && type != DT_DIR && type != DT_LNK &&
          type != DT_UNKNOWN)
        continue;  // devices, fifos, sockets are never shown
      out.add(std::string_view(name, std::strlen(name)), type);
    }
  }
  return 0;
}

// Looks at the collected entries: with `with_stat` each gets its fstatat
// and (files and directories) its DOS attributes, otherwise only those
// without a known type are looked at.  Drops what is gone or not shown and
// sorts the rest by host name.
void examine(int fd, bool with_stat, dir_reading& out) {
  const std::size_t n = out.entries.size();
  std::vector<unsigned char> keep(n, 1);
  if (with_stat) {
    out.stats.resize(n);
    out.dos_bits.assign(n, -1);
  }
  auto look = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      unsigned char& type = out.types[i];
      if (with_stat || type == DT_UNKNOWN) {
        struct stat st;
        const char* name = out.c_name(out.entries[i]);
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          keep[i] = 0;
          continue;
        }
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
        if (with_stat) {
          out.stats[i] = st;
          if (type == DT_REG || type == DT_DIR)
            out.dos_bits[i] = read_dos_attrib(fd, name);
        }
      }
      if (type == DT_UNKNOWN) keep[i] = 0;
    }
  };
  if (with_stat)
    in_parallel(n, look);
  else
    look(0, n);

  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!keep[i]) continue;
    raw_entry& r = out.entries[i];
    unsigned char type = out.types[r.stat_at];
    r.k = type == DT_DIR ? kind::dir : type == DT_LNK ? kind::link : kind::file;
    if (kept != i) out.entries[kept] = r;
    ++kept;
  }
  out.entries.resize(kept);
  std::sort(out.entries.begin(), out.entries.end(),
            [&out](const raw_entry& a, const raw_entry& b) {
              return out.name(a) < out.name(b);
            });
}

// Collects the entries a cache knows, with their names: for a directory
// that has not changed since.
void collect_known(const name_table& names, dir_reading& out) {
  out.entries.reserve(names.size());
  names.for_each([&](std::string_view host, const name_table::slot& s) {
    unsigned char type = s.k == kind::dir    ? DT_DIR
                         : s.k == kind::link ? DT_LNK
                                             : DT_REG;
    out.add(host, type, s.dos);
  });
}

// Gives the entries their DOS names and makes them the cache of the
// directory.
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
  fresh.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    raw[i].dos = names[i];
    if (!names[i].empty()) fresh.insert(hosts[i], names[i].view(), raw[i].k);
  }
  cached_names -= std::min(cached_names, cache.names.size());
  cached_names += fresh.size();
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

// ---------------------------------------------------------------------------
// Open files

class host_file final : public open_file_impl {
 public:
  host_file(int fd, bool writable) : fd_(fd), writable_(writable) {
    if (writable_) {
      unsigned char buf[256];
      ssize_t n = fgetxattr(fd_, dos_attrib_xattr, buf, sizeof buf);
      if (n >= 0) {
        dos_bits_ = parse_dos_attrib(buf, static_cast<std::size_t>(n));
        need_archive_ = dos_bits_ >= 0 && (dos_bits_ & attr_archive) == 0;
      }
    }
  }
  ~host_file() override {
    if (fd_ >= 0) {
      apply_pending_time();
      ::close(fd_);
    }
  }
  host_file(const host_file&) = delete;
  host_file& operator=(const host_file&) = delete;

  int read(std::int64_t pos, void* buffer, std::uint32_t count,
           std::uint32_t& done) override {
    done = 0;
    if (fd_ < 0) return err_invalid_handle;
    if (pos < 0) return err_seek;
    char* p = static_cast<char*>(buffer);
    while (done < count) {
      ssize_t n = pread(fd_, p + done, count - done, pos + done);
      if (n > 0) {
        done += static_cast<std::uint32_t>(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        return errno == EBADF || errno == EISDIR ? err_access_denied : err_data;
      }
    }
    return 0;
  }

  int write(std::int64_t pos, const void* buffer, std::uint32_t count,
            std::uint32_t& done) override {
    done = 0;
    if (fd_ < 0) return err_invalid_handle;
    if (!writable_) return err_access_denied;
    if (pos < 0) return err_seek;
    const char* p = static_cast<const char*>(buffer);
    while (done < count) {
      ssize_t n = pwrite(fd_, p + done, count - done, pos + done);
      if (n > 0) {
        done += static_cast<std::uint32_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      int e = n == 0 ? ENOSPC : errno;
      if (done > 0) mark_written();
      // A full disk gives a short count, for the caller to judge.
      if (e == ENOSPC || e == EDQUOT || e == EFBIG) return 0;
      if (e == EROFS) return err_write_protected;
      if (e == EBADF || e == EPERM || e == EACCES) return err_access_denied;
      return err_write_fault;
    }
    if (done > 0) mark_written();
    return 0;
  }

  int size(std::int64_t& bytes) override {
    bytes = 0;
    if (fd_ < 0) return err_invalid_handle;
    struct stat st;
    if (fstat(fd_, &st) != 0) return dos_code(errno);
    bytes = st.st_size;
    return 0;
  }

  int truncate(std::int64_t pos) override {
    if (fd_ < 0) return err_invalid_handle;
    if (!writable_) return err_access_denied;
    if (pos < 0) return err_seek;
    while (ftruncate(fd_, pos) != 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
        return err_short_write;
      return dos_code(errno, op::write);
    }
    mark_written();
    return 0;
  }

  int set_time(dos_time time) override {
    if (fd_ < 0) return err_invalid_handle;
    pending_time_ = dos_to_host_time(time);
    time_pending_ = true;
    written_since_time_ = false;
    return stamp_time();
  }

  int get_time(dos_time& time) override {
    time = 0;
    if (fd_ < 0) return err_invalid_handle;
    struct stat st;
    if (fstat(fd_, &st) != 0) return dos_code(errno);
    time = host_to_dos_time(st.st_mtim.tv_sec);
    return 0;
  }

  // Creating over an existing file empties it; DOS then gives it no
  // attribute bits but the archive bit.  On the host only a file that
  // carries DOS attributes has any to reset.
  int empty() {
    if (int code = truncate(0)) return code;
    if (dos_bits_ >= 0 && dos_bits_ != attr_archive) {
      dos_bits_ = attr_archive;
      write_dos_attrib(fd_, attr_archive);
    }
    need_archive_ = false;
    return 0;
  }

  int commit() override {
    if (fd_ < 0) return err_invalid_handle;
    return apply_pending_time();
  }

  int close() override {
    if (fd_ < 0) return err_file_not_open;
    int code = apply_pending_time();
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) {
      if (errno == ENOSPC || errno == EDQUOT) return err_short_write;
      if (errno == EIO) return err_write_fault;
    }
    return code;
  }

 private:
  // A write marks the file as changed: the archive bit goes on where the
  // file carries DOS attributes, and a time set before is set again when
  // the file is committed or closed.
  void mark_written() {
    written_since_time_ = true;
    if (need_archive_) {
      write_dos_attrib(fd_, static_cast<unsigned>(dos_bits_) | attr_archive);
      need_archive_ = false;
    }
  }

  int stamp_time() {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = pending_time_;
    times[1].tv_nsec = 0;
    if (futimens(fd_, times) != 0) return dos_code(errno, op::write);
    return 0;
  }

  int apply_pending_time() {
    if (!time_pending_ || !written_since_time_) return 0;
    written_since_time_ = false;
    return stamp_time();
  }

  int fd_;
  bool writable_;
  int dos_bits_ = -1;
  bool need_archive_ = false;
  bool time_pending_ = false;
  bool written_since_time_ = false;
  time_t pending_time_ = 0;
};

// ---------------------------------------------------------------------------
// The drive

class host_drive final : public drive_backend {
 public:
  explicit host_drive(const std::string& root) : root_path_(root) {
    tzset();
    open_root_folder();
  }

  int list(const dir_path& dir, std::vector<entry>& out) override {
    out.clear();
    walked w;
    if (int code = walk(dir, w)) return code;
    struct timespec read_at = now();
    dir_cache& cache = cache_slot(key_of(w.st));
    dir_reading reading;
    // A directory that has not changed since its names were read is not
    // read again: its names stand, and each entry is looked at afresh.
    if (cache.valid && !cache.racy && cache.stamp == stamp_of(w.st)) {
      collect_known(cache.names, reading);
      examine(w.fd.get(), true, reading);
      // Something went missing all the same: read it again next time.
      if (reading.entries.size() < cache.names.size()) cache.valid = false;
    } else {
      if (int code = collect_directory(w.fd.get(), reading)) return code;
      examine(w.fd.get(), true, reading);
      install_names(cache, stamp_of(w.st), read_at, reading);
    }

    const auto& raw = reading.entries;
    out.reserve(raw.size() + 2);
    if (!dir.empty()) {
      out.push_back(dot_entry(".", w.st));
      out.push_back(dot_entry("..", w.parent_st));
    }
    for (const raw_entry& r : raw) {
      if (r.dos.empty()) continue;
      std::string_view host = reading.name(r);
      if (r.k == kind::link) {
        struct stat target;
        int bits = -1;
        if (follow_link(w, host, target, bits) != 0) continue;
        out.push_back(make_entry(r.dos.view(), host, target, bits));
      } else {
        out.push_back(make_entry(r.dos.view(), host, reading.stats[r.stat_at],
                                 reading.dos_bits[r.stat_at]));
      }
    }
    return 0;
  }

  int find(const dir_path& dir, const std::string& name, entry& out) override {
    walked w;
    if (int code = walk(dir, w)) return code;
    if (!dir.empty() && (name == "." || name == "..")) {
      out = dot_entry(name.c_str(), name == "." ? w.st : w.parent_st);
      return 0;
    }
    dir_cache* cache = names_of(w);
    if (!cache) return w.error;
    name_ref it = look_up(*cache, name);
    if (!it.found) return err_file_not_found;
    struct stat st;
    int bits = -1;
    if (int code = describe(w, *cache, it.host, st, bits)) return code;
    out = make_entry(name, it.host, st, bits);
    return 0;
  }

  int open(const dir_path& dir, const std::string& name, bool for_write,
           std::unique_ptr<open_file_impl>& out) override {
    walked w;
    if (int code = walk(dir, w)) return code;
    dir_cache* cache = names_of(w);
    if (!cache) return w.error;
    name_ref it = look_up(*cache, name);
    if (!it.found) return err_file_not_found;
    if (it.k == kind::dir) return err_access_denied;
    std::unique_ptr<host_file> file;
    int code = open_existing(w, *cache, it.host, for_write, file);
    if (code == 0) out = std::move(file);
    return code;
  }

  int create(const dir_path& dir, const std::string& name,
             std::unique_ptr<open_file_impl>& out) override {
    if (!is_valid_short_name(name))
      return is_device_name(name) ? err_access_denied : err_path_not_found;
    walked w;
    if (int code = walk(dir, w)) return code;
    for (int attempt = 0;; ++attempt) {
      dir_cache* cache = names_of(w);
      if (!cache) return w.error;
      name_ref it = look_up(*cache, name);
      if (it.found) {
        if (it.k == kind::dir) return err_access_denied;
        std::unique_ptr<host_file> file;
        int code = open_existing(w, *cache, it.host, true, file);
        if (code == 0) {
          if (int empty_code = file->empty()) {
            file->close();
            return empty_code;
          }
          out = std::move(file);
          return 0;
        }
        // A symlink that is not shown holds the name: the new file takes
        // it over below.
        if (code != err_file_not_found) return code;
      }
      int fd = openat(
          w.fd.get(), name.c_str(),
          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
      if (fd < 0) {
        int e = errno;
        if (e == EEXIST && attempt == 0) {
          // Somebody made it since the names were read.
          cache->valid = false;
          continue;
        }
        if (e == ENOSPC || e == EDQUOT) return err_access_denied;
        return dos_code(e, op::write);
      }
      out = std::make_unique<host_file>(fd, true);
      forget(*cache, name);
      remember(*cache, name, name, kind::file);
      refresh(w, *cache);
      return 0;
    }
  }

  int erase(const dir_path& dir, const std::string& name) override {
    walked w;
    if (int code = walk(dir, w)) return code;
    dir_cache* cache = names_of(w);
    if (!cache) return w.error;
    name_ref it = look_up(*cache, name);
    if (!it.found) return err_file_not_found;
    if (it.k == kind::dir) return err_access_denied;
    struct stat st;
    int bits = -1;
    if (int code = describe(w, *cache, it.host, st, bits)) return code;
    if (S_ISDIR(st.st_mode) || !owner_may_write(st)) return err_access_denied;
    if (unlinkat(w.fd.get(), it.host.c_str(), 0) != 0) {
      int e = errno;
      if (e == ENOENT) cache->valid = false;
      return dos_code(e, op::write);
    }
    forget(*cache, name);
    refresh(w, *cache);
    return 0;
  }

  int replace(const dir_path& dir, const std::string& from,
              const std::string& to) override {
    walked w;
    if (int code = walk(dir, w)) return code;
    dir_cache* cache = names_of(w);
    if (!cache) return w.error;
    name_ref fit = look_up(*cache, from);
    if (!fit.found) return err_file_not_found;
    if (fit.k == kind::dir) return err_access_denied;
    const std::string& from_host = fit.host;
    const bool from_is_link = fit.k == kind::link;
    struct stat from_st;
    int from_bits = -1;
    if (int code = describe(w, *cache, from_host, from_st, from_bits))
      return code;
    if (S_ISDIR(from_st.st_mode)) return err_access_denied;

    name_ref tit = look_up(*cache, to);
    struct stat to_st;
    int to_bits = -1;
    bool to_shown = false;
    if (tit.found) {
      if (tit.k == kind::dir) return err_access_denied;
      int code = describe(w, *cache, tit.host, to_st, to_bits);
      if (code == 0) {
        to_shown = true;
      } else if (code != err_file_not_found) {
        return code;
      }
    }

    if (!to_shown) {
      // A new name: the file moves to its upper-case 8.3 name.
      if (!is_valid_short_name(to))
        return is_device_name(to) ? err_access_denied : err_path_not_found;
      if (renameat2(w.fd.get(), from_host.c_str(), w.fd.get(), to.c_str(),
                    RENAME_NOREPLACE) != 0)
        return dos_code(errno, op::write);
      forget(*cache, to);
      forget(*cache, from);
      remember(*cache, to, to, from_is_link ? kind::link : kind::file);
      refresh(w, *cache);
      return 0;
    }

    const std::string& to_host = tit.host;
    const bool to_is_link = tit.k == kind::link;
    if (to_host == from_host) return 0;
    if (S_ISDIR(to_st.st_mode) || !owner_may_write(to_st))
      return err_access_denied;

    if (!from_is_link) {
      // The new file takes over the old one's mode, owner and attributes.
      unique_fd f(
          openat(w.fd.get(), from_host.c_str(),
                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (!f) return dos_code(errno, op::write);
      if (fchmod(f.get(), to_st.st_mode & 07777) != 0)
        return dos_code(errno, op::write);
      if (to_st.st_uid != from_st.st_uid || to_st.st_gid != from_st.st_gid)
        (void)fchown(f.get(), to_st.st_uid, to_st.st_gid);
      if (to_bits >= 0)
        write_dos_attrib(f.get(), static_cast<unsigned>(to_bits));
      else if (from_bits >= 0)
        remove_dos_attrib(f.get());
    }

    int code = 0;
    if (to_is_link) {
      // Replace the file behind the symlink, so the link stays.
      std::string last;
      int parent = open_parent_beneath(root_.get(), root_real_,
                                       join(w.rel, to_host), last);
      if (parent < 0) return dos_code(-parent, op::write);
      unique_fd p(parent);
      if (renameat(w.fd.get(), from_host.c_str(), p.get(), last.c_str()) != 0)
        code = errno == EXDEV ? 17 : dos_code(errno, op::write);
    } else if (renameat(w.fd.get(), from_host.c_str(), w.fd.get(),
                        to_host.c_str()) != 0) {
      code = dos_code(errno, op::write);
    }
    if (code) return code;
    forget(*cache, from);
    refresh(w, *cache);
    return 0;
  }

  int dir_exists(const dir_path& dir) override {
    walked w;
    return walk(dir, w);
  }

  int dos_path_of(const std::string& host_relative, dir_path& out) override {
    out.clear();
    walked w;
    if (int code = open_root(w)) return code;
    std::size_t i = 0;
    while (i <= host_relative.size()) {
      std::size_t j = host_relative.find('/', i);
      if (j == std::string::npos) j = host_relative.size();
      std::string host = host_relative.substr(i, j - i);
      i = j + 1;
      if (host.empty() || host == ".") continue;
      dir_cache* cache = names_of(w);
      if (!cache) return w.error;
      const name_table::slot* named = cache->names.by_host(host);
      if (!named || named->k != kind::dir) return err_path_not_found;
      out.emplace_back(named->dos.view());
      if (int code = descend(w, *cache, host)) return code;
    }
    return 0;
  }

  int space(std::int64_t& free_bytes, std::int64_t& total_bytes) override {
    free_bytes = total_bytes = 0;
    if (int code = check_root()) return code;
    struct statvfs vfs;
    if (fstatvfs(root_.get(), &vfs) != 0) return dos_code(errno);
    auto bytes = [&](unsigned long long blocks) {
      unsigned long long b = blocks * vfs.f_frsize;
      return b > static_cast<unsigned long long>(INT64_MAX)
                 ? INT64_MAX
                 : static_cast<std::int64_t>(b);
    };
    free_bytes = bytes(vfs.f_bavail);
    total_bytes = bytes(vfs.f_blocks);
    return 0;
  }

  // The unit in which the free space is counted.
  int cluster_size(std::int64_t& bytes) override {
    bytes = 0;
    if (int code = check_root()) return code;
    struct statvfs vfs;
    if (fstatvfs(root_.get(), &vfs) != 0) return dos_code(errno);
    bytes = static_cast<std::int64_t>(vfs.f_frsize);
    return 0;
  }

 private:
  // A directory reached from the root.
  struct walked {
    unique_fd fd;
    struct stat st = {};         // of the directory, taken before reading it
    struct stat parent_st = {};  // of its parent (the root's own for the root)
    std::string rel;             // host path from the root, "" for the root
    int error = 0;               // why names_of failed
  };

  void open_root_folder() {
    root_.reset();
    root_real_.clear();
    root_error_ = 0;
    int fd = ::open(root_path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      root_error_ = errno == EMFILE || errno == ENFILE ? err_too_many_open
                                                       : err_path_not_found;
      return;
    }
    root_.reset(fd);
    struct stat st;
    if (fstat(fd, &st) != 0) {
      root_error_ = err_path_not_found;
      return;
    }
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;
    if (char* real = realpath(root_path_.c_str(), nullptr)) {
      root_real_ = real;
      std::free(real);
    }
  }

  cache_key key_of(const struct stat& st) const {
    return cache_key{root_dev_, root_ino_, st.st_dev, st.st_ino};
  }

  // Opens the directory of a DOS component list, one component at a time.
  int walk(const dir_path& dir, walked& w) {
    if (int code = open_root(w)) return code;
    for (const std::string& part : dir) {
      dir_cache* cache = names_of(w);
      if (!cache) return w.error;
      name_ref it = look_up(*cache, part);
      if (!it.found || it.k != kind::dir) return err_path_not_found;
      if (int code = descend(w, *cache, it.host)) return code;
    }
    return 0;
  }

  int open_root(walked& w) {
    if (int code = check_root()) return code;
    int fd = openat(root_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return dos_code(errno, op::read, err_path_not_found);
    w.fd.reset(fd);
    if (fstat(fd, &w.st) != 0) return dos_code(errno);
    w.parent_st = w.st;
    return 0;
  }

  // One level down, into the subdirectory `host` of the walked directory.
  int descend(walked& w, dir_cache& cache, const std::string& host) {
    int next = openat(w.fd.get(), host.c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      if (e == EMFILE || e == ENFILE) return err_too_many_open;
      if (e == EACCES || e == EPERM) return err_access_denied;
      cache.valid = false;
      return err_path_not_found;
    }
    w.rel = join(w.rel, host);
    w.parent_st = w.st;
    w.fd.reset(next);
    if (fstat(next, &w.st) != 0) return dos_code(errno);
    return 0;
  }

  // The drive's folder may have been replaced (removed and made anew) since
  // the last operation: then the new one is the drive.
  int check_root() {
    struct stat st;
    if (::stat(root_path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        (root_error_ || st.st_dev != root_dev_ || st.st_ino != root_ino_))
      open_root_folder();
    return root_error_;
  }

  // The names of the walked directory, read again when it has changed.
  dir_cache* names_of(walked& w) {
    dir_cache& cache = cache_slot(key_of(w.st));
    if (cache.valid && !cache.racy && cache.stamp == stamp_of(w.st))
      return &cache;
    // Times taken now, before the reading, so that a change during it shows
    // up as a difference next time.
    if (fstat(w.fd.get(), &w.st) != 0) {
      w.error = dos_code(errno);
      return nullptr;
    }
    struct timespec read_at = now();
    dir_reading reading;
    if (int code = collect_directory(w.fd.get(), reading)) {
      w.error = code;
      return nullptr;
    }
    examine(w.fd.get(), false, reading);
    dir_cache& fresh = cache_slot(key_of(w.st));
    install_names(fresh, stamp_of(w.st), read_at, reading);
    return &fresh;
  }

  // After a change made here: the names are up to date, so the directory's
  // new times become the cache's.
  void refresh(walked& w, dir_cache& cache) {
    struct stat st;
    if (fstat(w.fd.get(), &st) != 0) {
      cache.valid = false;
      return;
    }
    cache.stamp = stamp_of(st);
    cache.racy = false;
  }

  struct name_ref {
    bool found = false;
    std::string host;
    kind k = kind::file;
  };

  static name_ref look_up(const dir_cache& cache, std::string_view dos) {
    const name_table::slot* s = cache.names.by_dos(dos);
    if (!s) return {};
    return name_ref{true, std::string(cache.names.host(*s)), s->k};
  }

  static void remember(dir_cache& cache, const std::string& host,
                       const std::string& dos, kind k) {
    cache.names.insert(host, dos, k);
    ++cached_names;
  }

  static void forget(dir_cache& cache, std::string_view dos) {
    if (!cache.names.by_dos(dos)) return;
    cache.names.erase_dos(dos);
    if (cached_names > 0) --cached_names;
  }

  // The stat (of the target, for a symlink) and DOS bits of a named entry
  // that is shown; 2 when it is gone or not shown.
  int describe(walked& w, dir_cache& cache, const std::string& host,
               struct stat& st, int& bits) {
    if (fstatat(w.fd.get(), host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e == ENOENT) cache.valid = false;
      return dos_code(e);
    }
    if (S_ISLNK(st.st_mode)) return follow_link(w, host, st, bits);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return err_file_not_found;
    bits = read_dos_attrib(w.fd.get(), host.c_str());
    return 0;
  }

  // A symlink is shown when it leads to a regular file inside the root.
  int follow_link(walked& w, std::string_view host, struct stat& st,
                  int& bits) {
    int fd = open_beneath(root_.get(), root_real_, join(w.rel, host), O_PATH);
    if (fd < 0) {
      int e = -fd;
      return e == EMFILE || e == ENFILE ? err_too_many_open
                                        : err_file_not_found;
    }
    unique_fd target(fd);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return err_file_not_found;
    bits = read_dos_attrib(fd, "");
    return 0;
  }

  int open_existing(walked& w, dir_cache& cache, const std::string& host,
                    bool for_write, std::unique_ptr<host_file>& out) {
    int flags = (for_write ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_NOCTTY;
    struct stat st;
    if (fstatat(w.fd.get(), host.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (e == ENOENT) cache.valid = false;
      return dos_code(e);
    }
    int fd;
    const bool is_link = S_ISLNK(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      if (for_write && !owner_may_write(st)) return err_access_denied;
      fd = openat(w.fd.get(), host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    } else if (S_ISLNK(st.st_mode)) {
      fd = open_beneath(root_.get(), root_real_, join(w.rel, host), flags);
      if (fd < 0) {
        errno = -fd;
        fd = -1;
      }
    } else {
      return S_ISDIR(st.st_mode) ? err_access_denied : err_file_not_found;
    }
    if (fd < 0) {
      int e = errno;
      if (e == ENOENT) cache.valid = false;
      if (e == EISDIR) return is_link ? err_file_not_found : err_access_denied;
      return dos_code(e, for_write ? op::write : op::read);
    }
    unique_fd file(fd);
    if (fstat(fd, &st) != 0) return dos_code(errno);
    if (!S_ISREG(st.st_mode))  // a symlink to a directory is not shown
      return S_ISDIR(st.st_mode) && !is_link ? err_access_denied
                                             : err_file_not_found;
    if (for_write && !owner_may_write(st)) return err_access_denied;
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    out = std::make_unique<host_file>(file.release(), for_write);
    return 0;
  }

  std::string root_path_;
  std::string root_real_;
  unique_fd root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  int root_error_ = 0;
};

// The drive as the layer gets it: no exception (an allocation that fails)
// gets out, it becomes DOS error 8, insufficient memory.
class guarded_drive final : public drive_backend {
 public:
  explicit guarded_drive(const std::string& root) : drive_(root) {}

  int list(const dir_path& dir, std::vector<entry>& out) override {
    return guard([&] { return drive_.list(dir, out); });
  }
  int find(const dir_path& dir, const std::string& name, entry& out) override {
    return guard([&] { return drive_.find(dir, name, out); });
  }
  int open(const dir_path& dir, const std::string& name, bool for_write,
           std::unique_ptr<open_file_impl>& out) override {
    return guard([&] { return drive_.open(dir, name, for_write, out); });
  }
  int create(const dir_path& dir, const std::string& name,
             std::unique_ptr<open_file_impl>& out) override {
    return guard([&] { return drive_.create(dir, name, out); });
  }
  int erase(const dir_path& dir, const std::string& name) override {
    return guard([&] { return drive_.erase(dir, name); });
  }
  int replace(const dir_path& dir, const std::string& from,
              const std::string& to) override {
    return guard([&] { return drive_.replace(dir, from, to); });
  }
  int dir_exists(const dir_path& dir) override {
    return guard([&] { return drive_.dir_exists(dir); });
  }
  int space(std::int64_t& free_bytes, std::int64_t& total_bytes) override {
    return guard([&] { return drive_.space(free_bytes, total_bytes); });
  }
  int cluster_size(std::int64_t& bytes) override {
    return guard([&] { return drive_.cluster_size(bytes); });
  }
  int dos_path_of(const std::string& host_relative, dir_path& out) override {
    return guard([&] { return drive_.dos_path_of(host_relative, out); });
  }

 private:
  template <typename F>
  static int guard(F f) noexcept {
    try {
      return f();
    } catch (...) {
      return err_no_memory;
    }
  }

  host_drive drive_;
};

}  // namespace

std::unique_ptr<drive_backend> make_host_drive(const std::string& root) {
  try {
    return std::make_unique<guarded_drive>(root);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace dos_layer
