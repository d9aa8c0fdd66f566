// The host-folder drive: a Linux directory seen as a DOS drive.
//
// Every entry shows under an 8.3 name (host_names.h) kept in the name cache
// (host_name_cache.h); the walk from the root and the opening of entries
// are the tree's (host_tree.h).
#include "host_drive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "code_page.h"
#include "dos_names.h"
#include "host_attrib.h"
#include "host_entry.h"
#include "host_errors.h"
#include "host_read_ahead.h"
#include "host_resolve.h"
#include "host_tree.h"

namespace dos_layer {

namespace host {
namespace {

// The host name of a file created or renamed from DOS: its DOS name, the
// code page's characters in UTF-8.
std::string host_name_of(const std::string& dos) {
  return dos_code_page().dos_to_host(dos);
}

class host_drive final : public drive_backend, private host_tree {
 public:
  explicit host_drive(const std::string& root) : host_tree(root) {}

  void take_look(const struct stat& seen) override { take_root_look(seen); }

  int list(const dir_path& dir, std::vector<entry>& out) override {
    out.clear();
    walked w;
    if (int code = walk(dir, w)) return code;
    struct timespec read_at = now();
    dir_cache& cache = cache_slot(key_of(w.st));
    dir_reading reading;
    // A helper's reading of the directory as it is now; else a directory
    // that has not changed since its names were read is not read again:
    // its names stand, and each entry is looked at afresh.
    // A folder read here has its subdirectories queued for the helpers
    // (they queue those of a folder they read themselves).
    const bool ahead =
        read_ahead_take(root_.get(), w.rel, w.st, reading, read_at);
    if (ahead) {
      install_names(cache, stamp_of(w.st), read_at, reading);
    } else if (cache.valid && !cache.racy && cache.stamp == stamp_of(w.st)) {
      collect_known(cache.names, reading);
      if (int code = examine(w.fd.get(), true, reading)) return code;
      // Something went missing all the same: read it again next time.
      if (reading.entries.size() < cache.names.size()) cache.valid = false;
    } else {
      if (int code = collect_directory(w.fd.get(), reading)) return code;
      if (int code = examine(w.fd.get(), true, reading)) return code;
      install_names(cache, stamp_of(w.st), read_at, reading);
    }
    if (!ahead) read_ahead_offer(w.rel, reading);

    const auto& raw = reading.entries;
    out.reserve(raw.size() + 2);
    if (!dir.empty()) {
      struct stat parent;
      if (int code = parent_of(w, parent)) return code;
      out.push_back(dot_entry(".", w.st));
      out.push_back(dot_entry("..", parent));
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
        out.push_back(make_entry(r.dos.view(), host,
                                 reading.stats[r.stat_at].as_stat(),
                                 reading.dos_bits[r.stat_at]));
      }
    }
    return 0;
  }

  int find(const dir_path& dir, const std::string& name, entry& out) override {
    walked w;
    if (int code = walk(dir, w)) return code;
    if (!dir.empty() && (name == "." || name == "..")) {
      struct stat parent;
      if (name == ".." && parent_of(w, parent) != 0) return err_file_not_found;
      out = dot_entry(name.c_str(), name == "." ? w.st : parent);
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
    dir_cache* cache = nullptr;
    name_ref it;
    if (int code = find_file(dir, name, w, cache, it)) return code;
    std::unique_ptr<host_file> file;
    int code = open_existing(w, *cache, it.host, it.k, for_write, file);
    if (code == 0) out = std::move(file);
    return code;
  }

  int create(const dir_path& dir, const std::string& name,
             std::unique_ptr<open_file_impl>& out) override {
    if (!usable_short_name(name))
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
        int code = open_existing(w, *cache, it.host, it.k, true, file);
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
      const std::string host = host_name_of(name);
      int fd = openat(
          w.fd.get(), host.c_str(),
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
      // DOS gives a new file the archive bit, which Samba reads here.
      auto file = std::make_unique<host_file>(fd, true);
      file->know_bits(write_dos_attrib(fd, attr_archive) ? attr_archive : -1);
      out = std::move(file);
      forget_name(*cache, name);
      remember_name(*cache, host, name, kind::file);
      refresh(w, *cache);
      return 0;
    }
  }

  int erase(const dir_path& dir, const std::string& name) override {
    walked w;
    dir_cache* cache = nullptr;
    name_ref it;
    if (int code = find_file(dir, name, w, cache, it)) return code;
    struct stat st;
    int bits = -1;
    if (int code = describe(w, *cache, it.host, st, bits)) return code;
    if (S_ISDIR(st.st_mode) || is_read_only(st, bits)) return err_access_denied;
    if (unlinkat(w.fd.get(), it.host.c_str(), 0) != 0) {
      int e = errno;
      if (e == ENOENT) cache->valid = false;
      return dos_code(e, op::write);
    }
    forget_name(*cache, name);
    refresh(w, *cache);
    return 0;
  }

  int replace(const dir_path& dir, const std::string& from,
              const std::string& to) override {
    walked w;
    dir_cache* cache = nullptr;
    name_ref fit;
    if (int code = find_file(dir, from, w, cache, fit)) return code;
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
      if (!usable_short_name(to))
        return is_device_name(to) ? err_access_denied : err_path_not_found;
      const std::string to_new = host_name_of(to);
      if (renameat2(w.fd.get(), from_host.c_str(), w.fd.get(), to_new.c_str(),
                    RENAME_NOREPLACE) != 0)
        return dos_code(errno, op::write);
      forget_name(*cache, to);
      forget_name(*cache, from);
      remember_name(*cache, to_new, to, from_is_link ? kind::link : kind::file);
      refresh(w, *cache);
      return 0;
    }

    const std::string& to_host = tit.host;
    const bool to_is_link = tit.k == kind::link;
    if (to_host == from_host) return 0;
    if (S_ISDIR(to_st.st_mode) || is_read_only(to_st, to_bits))
      return err_access_denied;

    // The new file takes over the old one's mode, owner and attributes
    // once the rename has happened: a rename that fails leaves the source
    // as it was.  Whether the mode can be given is tried first, with the
    // mode it has.
    unique_fd f;
    if (!from_is_link) {
      unique_fd path;
      struct stat seen;
      bool link = false;
      if (int code =
              look_at(w, *cache, from_host, kind::file, path, seen, link))
        return code;
      if (link || !S_ISREG(seen.st_mode)) return err_file_not_found;
      f.reset(open_looked_at(w, from_host, false, path.get(), seen,
                             O_RDONLY | O_NOCTTY));
      if (!f) return dos_code(errno, op::write);
      if (fchmod(f.get(), from_st.st_mode & 07777) != 0)
        return dos_code(errno, op::write);
    }

    int code = 0;
    if (to_is_link) {
      // Replace the file behind the symlink, so the link stays.
      std::string last;
      int parent = open_parent_beneath(root_.get(), root_real(),
                                       join(w.rel, to_host), last);
      if (parent < 0) return dos_code(-parent, op::write);
      unique_fd p(parent);
      if (renameat(w.fd.get(), from_host.c_str(), p.get(), last.c_str()) != 0)
        code =
            errno == EXDEV ? err_not_same_device : dos_code(errno, op::write);
    } else if (renameat(w.fd.get(), from_host.c_str(), w.fd.get(),
                        to_host.c_str()) != 0) {
      code = dos_code(errno, op::write);
    }
    if (code) return code;
    if (f) {
      (void)fchmod(f.get(), to_st.st_mode & 07777);
      if (to_st.st_uid != from_st.st_uid || to_st.st_gid != from_st.st_gid)
        (void)fchown(f.get(), to_st.st_uid, to_st.st_gid);
      if (to_bits >= 0)
        write_dos_attrib(f.get(), static_cast<unsigned>(to_bits));
      else if (from_bits >= 0)
        remove_dos_attrib(f.get());
    }
    forget_name(*cache, from);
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

  // The unit in which the free space is counted: the same as long as the
  // root is (a replaced root, or one mounted over, is asked afresh).
  int cluster_size(std::int64_t& bytes) override {
    bytes = 0;
    if (int code = check_root()) return code;
    if (block_bytes_ == 0) {
      struct statvfs vfs;
      if (fstatvfs(root_.get(), &vfs) != 0) return dos_code(errno);
      block_bytes_ = static_cast<std::int64_t>(vfs.f_frsize);
    }
    bytes = block_bytes_;
    return 0;
  }
};

}  // namespace
}  // namespace host

std::unique_ptr<drive_backend> make_host_drive(const std::string& root) {
  try {
    return std::make_unique<host::host_drive>(root);
  } catch (...) {
    return nullptr;
  }
}

void pause_host_read_ahead() { host::read_ahead_pause(); }

}  // namespace dos_layer
