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
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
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

std::string join(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

bool owner_may_write(const struct stat& st) {
  return (st.st_mode & S_IWUSR) != 0;
}

// Attribute bits of an entry from its file type, mode and user.DOSATTRIB
// (-1 when it has none).  `shown_name` is the entry's own host name.
std::uint8_t attributes(const std::string& shown_name, const struct stat& st,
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

entry make_entry(const std::string& dos_name, const std::string& host_name,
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

struct name_entry {
  std::string host;
  kind k;
};

struct dir_cache {
  dir_stamp stamp;
  bool valid = false;
  bool racy = true;
  std::unordered_map<std::string, name_entry> by_dos;
  // Every host name that got a DOS name in this run.  Kept over re-reads,
  // so that a name never changes while a program runs.
  std::unordered_map<std::string, std::string> by_host;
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
  std::string host;
  kind k;
  struct stat st;
};

// Reads every entry of the directory (from its start) that may be shown:
// regular files, directories and symlinks.  With `with_stat`, each gets its
// fstatat; otherwise only entries without a type in the directory do.
int read_directory(int fd, bool with_stat, std::vector<raw_entry>& out) {
  out.clear();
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
      struct stat st;
      if (with_stat || type == DT_UNKNOWN) {
        if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_UNKNOWN;
      }
      kind k;
      if (type == DT_REG)
        k = kind::file;
      else if (type == DT_DIR)
        k = kind::dir;
      else if (type == DT_LNK)
        k = kind::link;
      else
        continue;  // devices, fifos, sockets are never shown
      raw_entry& r = out.emplace_back();
      r.host = name;
      r.k = k;
      if (with_stat) r.st = st;
    }
  }
  std::sort(out.begin(), out.end(), [](const raw_entry& a, const raw_entry& b) {
    return a.host < b.host;
  });
  return 0;
}

// Gives the entries (sorted) their DOS names and makes them the cache of
// the directory.  names[i] is raw[i]'s DOS name ("" for none).
void install_names(dir_cache& cache, const dir_stamp& stamp,
                   const struct timespec& read_at,
                   const std::vector<raw_entry>& raw,
                   std::vector<std::string>& names) {
  std::vector<const std::string*> hosts;
  hosts.reserve(raw.size());
  for (const raw_entry& r : raw) hosts.push_back(&r.host);
  assign_short_names(hosts, &cache.by_host, names);

  cached_names -= std::min(cached_names, cache.by_dos.size());
  cache.by_dos.clear();
  cache.by_dos.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (names[i].empty()) continue;
    cache.by_dos.emplace(names[i], name_entry{raw[i].host, raw[i].k});
  }
  // Names of host entries that are gone are forgotten.
  std::unordered_map<std::string, std::string> by_host;
  by_host.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (!names[i].empty()) by_host.emplace(raw[i].host, names[i]);
  cache.by_host = std::move(by_host);
  cached_names += cache.by_dos.size();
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
    std::vector<raw_entry> raw;
    if (int code = read_directory(w.fd.get(), true, raw)) return code;
    dir_cache& cache = cache_slot(key_of(w.st));
    std::vector<std::string> names;
    install_names(cache, stamp_of(w.st), read_at, raw, names);

    out.reserve(raw.size() + 2);
    if (!dir.empty()) {
      out.push_back(dot_entry(".", w.st));
      out.push_back(dot_entry("..", w.parent_st));
    }
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (names[i].empty()) continue;
      const raw_entry& r = raw[i];
      if (r.k == kind::link) {
        struct stat target;
        int bits;
        if (follow_link(w, r.host, target, bits) != 0) continue;
        out.push_back(make_entry(names[i], r.host, target, bits));
      } else {
        int bits = read_dos_attrib(w.fd.get(), r.host.c_str());
        out.push_back(make_entry(names[i], r.host, r.st, bits));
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
    auto it = cache->by_dos.find(name);
    if (it == cache->by_dos.end()) return err_file_not_found;
    const std::string host = it->second.host;
    struct stat st;
    int bits;
    if (int code = describe(w, *cache, host, st, bits)) return code;
    out = make_entry(name, host, st, bits);
    return 0;
  }

  int open(const dir_path& dir, const std::string& name, bool for_write,
           std::unique_ptr<open_file_impl>& out) override {
    walked w;
    if (int code = walk(dir, w)) return code;
    dir_cache* cache = names_of(w);
    if (!cache) return w.error;
    auto it = cache->by_dos.find(name);
    if (it == cache->by_dos.end()) return err_file_not_found;
    if (it->second.k == kind::dir) return err_access_denied;
    const std::string host = it->second.host;
    std::unique_ptr<host_file> file;
    int code = open_existing(w, *cache, host, for_write, file);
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
      auto it = cache->by_dos.find(name);
      bool held = it != cache->by_dos.end();
      if (held) {
        if (it->second.k == kind::dir) return err_access_denied;
        const std::string host = it->second.host;
        std::unique_ptr<host_file> file;
        int code = open_existing(w, *cache, host, true, file);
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
      if (held) {
        auto old = cache->by_dos.find(name);
        if (old != cache->by_dos.end()) {
          cache->by_host.erase(old->second.host);
          cache->by_dos.erase(old);
        }
      }
      cache->by_dos[name] = name_entry{name, kind::file};
      cache->by_host[name] = name;
      ++cached_names;
      refresh(w, *cache);
      return 0;
    }
  }

  int erase(const dir_path& dir, const std::string& name) override {
    walked w;
    if (int code = walk(dir, w)) return code;
    dir_cache* cache = names_of(w);
    if (!cache) return w.error;
    auto it = cache->by_dos.find(name);
    if (it == cache->by_dos.end()) return err_file_not_found;
    if (it->second.k == kind::dir) return err_access_denied;
    const std::string host = it->second.host;
    struct stat st;
    int bits;
    if (int code = describe(w, *cache, host, st, bits)) return code;
    if (S_ISDIR(st.st_mode) || !owner_may_write(st)) return err_access_denied;
    if (unlinkat(w.fd.get(), host.c_str(), 0) != 0) {
      int e = errno;
      if (e == ENOENT) cache->valid = false;
      return dos_code(e, op::write);
    }
    forget(*cache, name, host);
    refresh(w, *cache);
    return 0;
  }

  int replace(const dir_path& dir, const std::string& from,
              const std::string& to) override {
    walked w;
    if (int code = walk(dir, w)) return code;
    dir_cache* cache = names_of(w);
    if (!cache) return w.error;
    auto fit = cache->by_dos.find(from);
    if (fit == cache->by_dos.end()) return err_file_not_found;
    if (fit->second.k == kind::dir) return err_access_denied;
    const std::string from_host = fit->second.host;
    const bool from_is_link = fit->second.k == kind::link;
    struct stat from_st;
    int from_bits;
    if (int code = describe(w, *cache, from_host, from_st, from_bits))
      return code;
    if (S_ISDIR(from_st.st_mode)) return err_access_denied;

    auto tit = cache->by_dos.find(to);
    struct stat to_st;
    int to_bits = -1;
    bool to_shown = false;
    if (tit != cache->by_dos.end()) {
      if (tit->second.k == kind::dir) return err_access_denied;
      int code = describe(w, *cache, tit->second.host, to_st, to_bits);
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
      if (tit != cache->by_dos.end()) forget(*cache, to, tit->second.host);
      forget(*cache, from, from_host);
      cache->by_dos[to] =
          name_entry{to, from_is_link ? kind::link : kind::file};
      cache->by_host[to] = to;
      ++cached_names;
      refresh(w, *cache);
      return 0;
    }

    const std::string to_host = tit->second.host;
    const bool to_is_link = tit->second.k == kind::link;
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
    forget(*cache, from, from_host);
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
      auto it = cache->by_host.find(host);
      if (it == cache->by_host.end()) return err_path_not_found;
      auto named = cache->by_dos.find(it->second);
      if (named == cache->by_dos.end() || named->second.k != kind::dir)
        return err_path_not_found;
      out.push_back(it->second);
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
      auto it = cache->by_dos.find(part);
      if (it == cache->by_dos.end() || it->second.k != kind::dir)
        return err_path_not_found;
      const std::string host = it->second.host;
      if (int code = descend(w, *cache, host)) return code;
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
    std::vector<raw_entry> raw;
    if (int code = read_directory(w.fd.get(), false, raw)) {
      w.error = code;
      return nullptr;
    }
    dir_cache& fresh = cache_slot(key_of(w.st));
    std::vector<std::string> names;
    install_names(fresh, stamp_of(w.st), read_at, raw, names);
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

  void forget(dir_cache& cache, const std::string& dos_name,
              const std::string& host) {
    if (cache.by_dos.erase(dos_name) && cached_names > 0) --cached_names;
    cache.by_host.erase(host);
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
  int follow_link(walked& w, const std::string& host, struct stat& st,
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

}  // namespace

std::unique_ptr<drive_backend> make_host_drive(const std::string& root) {
  return std::make_unique<host_drive>(root);
}

}  // namespace dos_layer
