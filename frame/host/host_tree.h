// The tree of a host-folder drive: its root, the walk from the root to a
// directory one component at a time with O_NOFOLLOW, the names of each
// directory, and opening the entries shown there.  Paths never leave the
// root: files are opened beneath it (host_resolve.h), and symlinks count
// only when they lead to a regular file inside it.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <string_view>

#include "drive_backend.h"
#include "host_file.h"
#include "host_held_dirs.h"
#include "host_name_cache.h"
#include "posix_io.h"

namespace dos_layer::host {

class host_tree {
 public:
  explicit host_tree(const std::string& root);

 protected:
  // The descriptor of a walked directory: the root's own, which the tree
  // keeps open, or one the walk opened, closed with it.
  class walk_fd {
   public:
    int get() const { return fd_; }
    void borrow(int fd) {
      owned_.reset();
      fd_ = fd;
    }
    void reset(int fd) {
      owned_.reset(fd);
      fd_ = fd;
    }
    // The descriptor the walk opened, taken away (it stays readable here
    // as long as its new owner keeps it).
    unique_fd take() { return std::move(owned_); }

   private:
    unique_fd owned_;
    int fd_ = -1;
  };

  // A directory reached from the root.
  struct walked {
    walk_fd fd;
    struct stat st = {};         // of the directory, taken before reading it
    struct stat parent_st = {};  // of its parent (the root's own for the root)
    bool parent_known = true;    // false: ask parent_of
    std::string rel;             // host path from the root, "" for the root
    int error = 0;               // why names_of failed
  };

  void open_root_folder();

  cache_key key_of(const struct stat& st) const;

  // Opens the directory of a DOS component list, one component at a time
  // from the root or from the deepest held directory on its way.
  int walk(const dir_path& dir, walked& w);

  // The stat of the walked directory's parent.
  int parent_of(walked& w, struct stat& st);

  int open_root(walked& w);

  // One level down, into the subdirectory `host` of the walked directory.
  int descend(walked& w, dir_cache& cache, const std::string& host);

  // The drive's folder may have been replaced (removed and made anew) since
  // the last operation: then the new one is the drive.
  int check_root();

  // The look at the root path that the front end took for the operation
  // now starting; check_root uses it once in place of its own.
  void take_root_look(const struct stat& seen) {
    root_look_ = seen;
    has_root_look_ = true;
  }

  // Where a walk to dir may start: the count of its components that a held
  // directory, confirmed now, stands for (w then is that directory), or 0.
  std::size_t start_from_held(const dir_path& dir, walked& w);
  bool confirm_held(const held_dirs::held& h, struct stat& st);
  // The directory `rel` opened beneath the root through no symlink; -errno.
  int open_held_path(const std::string& rel, int flags);
  // One step down from a held directory (or the root) whose names are
  // known: the subdirectory opened by its host path from the root, beneath
  // it and through no symlink.  False when that cannot be done.
  bool step_down_from_held(const dir_path& dir, walked& w);

  // The names of the walked directory, read again when it has changed.
  dir_cache* names_of(walked& w);

  // After a change made here: the names are up to date, so the directory's
  // new times become the cache's.
  void refresh(walked& w, dir_cache& cache);

  struct name_ref {
    bool found = false;
    std::string host;
    kind k = kind::file;
  };

  static name_ref look_up(const dir_cache& cache, std::string_view dos);

  // The walk to dir and the entry `name` there, which must be shown and no
  // directory (2 when it is not there, 5 for a directory).
  int find_file(const dir_path& dir, const std::string& name, walked& w,
                dir_cache*& cache, name_ref& it);

  // The stat (of the target, for a symlink) and DOS bits of a named entry
  // that is shown; 2 when it is gone or not shown.
  int describe(walked& w, dir_cache& cache, const std::string& host,
               struct stat& st, int& bits);

  // A symlink is shown when it leads to a regular file inside the root.
  int follow_link(walked& w, std::string_view host, struct stat& st, int& bits);

  // Opens a shown entry for reading or writing once it is known to be a
  // plain file: the name is first opened as a path only (O_PATH, which
  // reaches no device and no FIFO), what it is looked at through that
  // descriptor, and only a regular file is then opened, through the
  // descriptor itself.  `known` is what the names say the entry is (a
  // symlink is followed beneath the root at once).  for_write fails with 5
  // on a read-only file (host_entry.h); on a read-only file system the file
  // opens for reading and every change gives 150.
  int open_existing(walked& w, dir_cache& cache, const std::string& host,
                    kind known, bool for_write,
                    std::unique_ptr<host_file>& out);

  // The first half of that: `path` holds the entry (a symlink's target) as
  // a path, `st` what it is.
  int look_at(walked& w, dir_cache& cache, const std::string& host, kind known,
              unique_fd& path, struct stat& st, bool& is_link);
  // The second half: the file look_at found, opened with `flags`; -1 with
  // errno set on failure.
  int open_looked_at(walked& w, const std::string& host, bool is_link,
                     int path_fd, const struct stat& st, int flags);

  // The root's path with every symlink resolved, asked of the host only
  // when a symlink beneath the root is to be followed.
  const std::string& root_real();

  std::string root_path_;
  std::string root_real_;
  bool root_real_known_ = false;
  unique_fd root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  int root_error_ = 0;
  struct stat root_look_ = {};
  bool has_root_look_ = false;
  // What check_root saw at the root it kept, for the walk that follows.
  struct stat root_stat_ = {};
  bool root_stat_fresh_ = false;
  // The file system's block size under the root, once asked (0 before).
  std::int64_t block_bytes_ = 0;
  // The directories walked to last; not used where the kernel cannot look
  // a path up beneath the root in one call.
  held_dirs held_;
  bool holding_ = true;
};

}  // namespace dos_layer::host
