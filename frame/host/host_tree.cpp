// The tree of a host-folder drive (see host_tree.h).
#include "host_tree.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host_attrib.h"
#include "host_entry.h"
#include "host_errors.h"
#include "host_read_ahead.h"
#include "host_resolve.h"

namespace dos_layer::host {

host_tree::host_tree(const std::string& root) : root_path_(root) {
  tzset();
  open_root_folder();
}

void host_tree::open_root_folder() {
  if (root_) read_ahead_forget(root_.get());
  root_.reset();
  root_real_.clear();
  root_real_known_ = false;
  root_error_ = 0;
  block_bytes_ = 0;
  held_.clear();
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
}

const std::string& host_tree::root_real() {
  if (!root_real_known_) {
    root_real_known_ = true;
    if (char* real = realpath(root_path_.c_str(), nullptr)) {
      root_real_ = real;
      std::free(real);
    }
  }
  return root_real_;
}

cache_key host_tree::key_of(const struct stat& st) const {
  return cache_key{root_dev_, root_ino_, st.st_dev, st.st_ino};
}

// Opens the directory of a DOS component list, one component at a time
// from the deepest held directory on the way (or the root), and holds the
// directory reached.
int host_tree::walk(const dir_path& dir, walked& w) {
  if (int code = open_root(w)) return code;
  if (dir.empty()) return 0;
  if (step_down_from_held(dir, w)) return 0;
  const std::size_t from = start_from_held(dir, w);
  for (std::size_t i = from; i < dir.size(); ++i) {
    dir_cache* cache = names_of(w);
    if (!cache) return w.error;
    name_ref it = look_up(*cache, dir[i]);
    if (!it.found || it.k != kind::dir) return err_path_not_found;
    if (int code = descend(w, *cache, it.host)) return code;
  }
  if (from < dir.size() && holding_) {
    const int fd = w.fd.get();
    held_.hold(held_dirs::key_of(dir, dir.size()), w.rel, w.fd.take(),
               w.st.st_dev, w.st.st_ino);
    w.fd.borrow(fd);
  }
  return 0;
}

std::size_t host_tree::start_from_held(const dir_path& dir, walked& w) {
  if (!holding_) return 0;
  const std::string key = held_dirs::key_of(dir, dir.size());
  for (;;) {
    std::size_t parts = 0;
    held_dirs::held* h = held_.longest_prefix(key, parts);
    if (!h) return 0;
    struct stat st;
    if (confirm_held(*h, st)) {
      w.fd.borrow(h->fd.get());
      w.st = st;
      w.rel = h->rel;
      w.parent_known = false;
      return parts;
    }
    if (!holding_) return 0;
    held_.drop(h);
  }
}

// Where the kernel cannot look a path up beneath the root in one call,
// nothing is held: every walk starts at the root.
int host_tree::open_held_path(const std::string& rel, int flags) {
  int fd = open_dir_beneath(root_.get(), rel, flags);
  if (fd == -ENOSYS) {
    holding_ = false;
    held_.clear();
  }
  return fd;
}

// A subdirectory entered for the first time: its name maps to a host name
// by the names of its directory, which keep every name given while its
// host entry exists, so the host path from the root leads to the directory
// the walk from the root reaches; where the names are not known for sure,
// or the path leads nowhere, the walk goes the long way.
bool host_tree::step_down_from_held(const dir_path& dir, walked& w) {
  if (!holding_) return false;
  const std::string key = held_dirs::key_of(dir, dir.size());
  if (held_.exact(key)) return false;
  dev_t dev = root_dev_;
  ino_t ino = root_ino_;
  std::string rel;
  if (dir.size() > 1) {
    held_dirs::held* parent =
        held_.exact(held_dirs::key_of(dir, dir.size() - 1));
    if (!parent) return false;
    dev = parent->dev;
    ino = parent->ino;
    rel = parent->rel;
  }
  const dir_cache& cache =
      cache_slot(cache_key{root_dev_, root_ino_, dev, ino});
  if (!cache.valid || cache.racy) return false;
  const name_ref it = look_up(cache, dir.back());
  if (!it.found || it.k != kind::dir) return false;
  rel = join(rel, it.host);
  int fd = open_held_path(rel, O_RDONLY);
  if (fd < 0) return false;
  unique_fd opened(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  w.st = st;
  w.rel = rel;
  w.parent_known = false;
  held_.hold(key, rel, std::move(opened), st.st_dev, st.st_ino);
  w.fd.borrow(fd);
  return true;
}

// The held directory's host path, looked up from the root again, must lead
// to it still.
bool host_tree::confirm_held(const held_dirs::held& h, struct stat& st) {
  int fd = open_held_path(h.rel, O_PATH);
  if (fd < 0) return false;
  unique_fd path(fd);
  return fstat(fd, &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino;
}

int host_tree::parent_of(walked& w, struct stat& st) {
  if (w.parent_known) {
    st = w.parent_st;
    return 0;
  }
  // A held directory lies beneath the root, and so does its parent.
  if (fstatat(w.fd.get(), "..", &st, 0) != 0) return dos_code(errno);
  w.parent_st = st;
  w.parent_known = true;
  return 0;
}

int host_tree::open_root(walked& w) {
  if (int code = check_root()) return code;
  w.fd.borrow(root_.get());
  // The look check_root took just now was at this very directory.
  if (root_stat_fresh_) {
    w.st = root_stat_;
  } else if (fstat(root_.get(), &w.st) != 0) {
    return dos_code(errno);
  }
  w.parent_st = w.st;
  return 0;
}

// One level down, into the subdirectory `host` of the walked directory.
int host_tree::descend(walked& w, dir_cache& cache, const std::string& host) {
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
  w.parent_known = true;
  w.fd.reset(next);
  if (fstat(next, &w.st) != 0) return dos_code(errno);
  return 0;
}

// The drive's folder may have been replaced (removed and made anew) since
// the last operation: then the new one is the drive.
int host_tree::check_root() {
  struct stat st;
  bool seen = has_root_look_;
  has_root_look_ = false;
  if (seen) {
    st = root_look_;
  } else {
    seen = ::stat(root_path_.c_str(), &st) == 0;
  }
  root_stat_fresh_ = false;
  if (seen && S_ISDIR(st.st_mode) &&
      (root_error_ || st.st_dev != root_dev_ || st.st_ino != root_ino_)) {
    open_root_folder();
  } else if (seen && S_ISDIR(st.st_mode)) {
    root_stat_ = st;
    root_stat_fresh_ = true;
  }
  return root_error_;
}

// The names of the walked directory, read again when it has changed.
dir_cache* host_tree::names_of(walked& w) {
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
  if (int code = examine(w.fd.get(), false, reading)) {
    w.error = code;
    return nullptr;
  }
  dir_cache& fresh = cache_slot(key_of(w.st));
  install_names(fresh, stamp_of(w.st), read_at, reading);
  return &fresh;
}

// After a change made here: the names are up to date, so the directory's
// new times become the cache's.
void host_tree::refresh(walked& w, dir_cache& cache) {
  struct stat st;
  if (fstat(w.fd.get(), &st) != 0) {
    cache.valid = false;
    return;
  }
  cache.stamp = stamp_of(st);
  cache.racy = false;
}

host_tree::name_ref host_tree::look_up(const dir_cache& cache,
                                       std::string_view dos) {
  const name_table::slot* s = cache.names.by_dos(dos);
  if (!s) return {};
  return name_ref{true, std::string(cache.names.host(*s)), s->k};
}

int host_tree::find_file(const dir_path& dir, const std::string& name,
                         walked& w, dir_cache*& cache, name_ref& it) {
  if (int code = walk(dir, w)) return code;
  cache = names_of(w);
  if (!cache) return w.error;
  it = look_up(*cache, name);
  if (!it.found) return err_file_not_found;
  if (it.k == kind::dir) return err_access_denied;
  return 0;
}

// The stat (of the target, for a symlink) and DOS bits of a named entry
// that is shown; 2 when it is gone or not shown.
int host_tree::describe(walked& w, dir_cache& cache, const std::string& host,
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
int host_tree::follow_link(walked& w, std::string_view host, struct stat& st,
                           int& bits) {
  int fd = open_beneath(root_.get(), root_real(), join(w.rel, host), O_PATH);
  if (fd < 0) {
    int e = -fd;
    return e == EMFILE || e == ENFILE ? err_too_many_open : err_file_not_found;
  }
  unique_fd target(fd);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return err_file_not_found;
  bits = read_dos_attrib(fd, "");
  return 0;
}

namespace {

// Set once /proc turned out to be missing.
bool proc_missing = false;

// The file an O_PATH descriptor holds, opened for real: its entry in /proc
// names exactly that file, whatever has become of its name since.
int reopen(int path_fd, int flags) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", path_fd);
  return ::open(path, flags | O_CLOEXEC);
}

}  // namespace

int host_tree::look_at(walked& w, dir_cache& cache, const std::string& host,
                       kind known, unique_fd& path, struct stat& st,
                       bool& is_link) {
  is_link = known == kind::link;
  if (!is_link) {
    path.reset(
        openat(w.fd.get(), host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path) {
      int e = errno;
      if (e == ENOENT) cache.valid = false;
      return dos_code(e);
    }
    if (fstat(path.get(), &st) != 0) return dos_code(errno);
    // A plain file that has become a symlink since the names were read.
    is_link = S_ISLNK(st.st_mode);
  }
  if (is_link) {
    int fd = open_beneath(root_.get(), root_real(), join(w.rel, host), O_PATH);
    if (fd < 0)
      return -fd == EMFILE || -fd == ENFILE ? err_too_many_open
                                            : err_file_not_found;
    path.reset(fd);
    if (fstat(fd, &st) != 0) return dos_code(errno);
  }
  return 0;
}

int host_tree::open_looked_at(walked& w, const std::string& host, bool is_link,
                              int path_fd, const struct stat& st, int flags) {
  if (!proc_missing) {
    int fd = reopen(path_fd, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    // The descriptor is open, so only a missing /proc says ENOENT.
    if (::access("/proc/self/fd", F_OK) == 0) {
      errno = ENOENT;
      return -1;
    }
    proc_missing = true;
  }
  // Without /proc: the name is opened again, without waiting (a FIFO put
  // in its place cannot hold the program), and must still be the file
  // looked at.
  flags |= O_NONBLOCK;
  int fd = -1;
  if (is_link) {
    fd = open_beneath(root_.get(), root_real(), join(w.rel, host), flags);
    if (fd < 0) {
      errno = -fd;
      return -1;
    }
  } else {
    fd = openat(w.fd.get(), host.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
  }
  struct stat now;
  if (fstat(fd, &now) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    ::close(fd);
    errno = ENOENT;
    return -1;
  }
  return fd;
}

int host_tree::open_existing(walked& w, dir_cache& cache,
                             const std::string& host, kind known,
                             bool for_write, std::unique_ptr<host_file>& out) {
  unique_fd path;
  struct stat st;
  bool is_link = false;
  if (int code = look_at(w, cache, host, known, path, st, is_link)) return code;
  if (!S_ISREG(st.st_mode))  // a symlink to a directory is not shown
    return S_ISDIR(st.st_mode) && !is_link ? err_access_denied
                                           : err_file_not_found;
  if (for_write && !owner_may_write(st)) return err_access_denied;
  int flags = (for_write ? O_RDWR : O_RDONLY) | O_NOCTTY;
  int fd = open_looked_at(w, host, is_link, path.get(), st, flags);
  // A read-only file system is a write-protected disk: the open succeeds
  // and the first change gives 150.
  bool write_protected = false;
  if (fd < 0 && errno == EROFS && for_write) {
    write_protected = true;
    fd = open_looked_at(w, host, is_link, path.get(), st, O_RDONLY | O_NOCTTY);
  }
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) cache.valid = false;
    return dos_code(e, for_write ? op::write : op::read);
  }
  auto file = std::make_unique<host_file>(fd, for_write);
  // Samba's read-only bit, read from the open file (cheaper than through
  // the path descriptor); the file was opened but is not written.
  if (for_write && file->dos_read_only()) {
    file->close();
    return err_access_denied;
  }
  if (write_protected) file->set_write_protected();
  file->know_size(st.st_size);
  out = std::move(file);
  return 0;
}

}  // namespace dos_layer::host
