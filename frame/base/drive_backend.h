// Inside the DOS layer: what a kind of drive provides.  The front end
// (the dos_* files of the DOS layer) parses DOS paths, applies wildcards and
// attribute masks, keeps handles and pending codes; a backend only knows exact
// names.
//
// Directory paths are given as the list of upper-case 8.3 component names
// from the drive root ("." and ".." already resolved, each valid).  Names
// are upper-case 8.3 names ("README.TXT", "NOEXT").  Every function returns
// 0 or a DOS error code.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos_types.h"

namespace dos_layer {

using dir_path = std::vector<std::string>;

// What an entry stands for, the same for every name that leads to it:
// host folders: the device and the inode; FAT: the entry's place on the
// disk (directory and slot).  Both parts count.
struct file_identity {
  std::uint64_t volume = 0;
  std::uint64_t object = 0;
  bool known() const { return volume != 0 || object != 0; }
  bool operator==(const file_identity&) const = default;
};

struct entry {
  std::string name;  // 8.3 name, or the volume label as DOS returns it
  std::uint8_t attr = 0;
  dos_time time = 0;
  std::int64_t size = 0;   // the front end clamps it for dir_entry
  file_identity identity;  // unknown when both parts are 0
};

class open_file_impl {
 public:
  virtual ~open_file_impl() = default;
  virtual int read(std::int64_t pos, void* buffer, std::uint32_t count,
                   std::uint32_t& done) = 0;
  virtual int write(std::int64_t pos, const void* buffer, std::uint32_t count,
                    std::uint32_t& done) = 0;
  virtual int size(std::int64_t& bytes) = 0;
  // Whether a read at pos finds the end of the file (at_end_of_file).  A
  // backend that keeps the size it last saw answers "not yet" from it; the
  // end itself is always asked afresh, so a file that grew is read on.
  virtual int ends_by(std::int64_t pos, bool& at_end) {
    std::int64_t bytes = 0;
    int code = size(bytes);
    at_end = pos >= bytes;
    return code;
  }
  virtual int truncate(std::int64_t pos) = 0;
  virtual int set_time(dos_time time) = 0;
  virtual int get_time(dos_time& time) = 0;
  // Brings the directory entry up to date (size, time) and keeps the file
  // open.
  virtual int commit() = 0;
  // Writes what the backend still holds back of this file's writes; the
  // front end calls it where the program moves its position.
  virtual int flush() { return 0; }
  virtual int close() = 0;  // after close only the destructor is called
};

class drive_backend {
 public:
  virtual ~drive_backend() = default;
  // What the front end saw at the drive's path when it chose this backend
  // for the operation that starts now.  The backend's own check of its path
  // (a replaced folder, a disk change) uses it in place of a look of its
  // own, once: an operation looks at the path once.
  virtual void take_look(const struct stat& seen) { (void)seen; }
  // Asked, in place of a look, by an operation that comes soon (within a
  // tick) after the drive's last look: true when the backend goes on with
  // the disk that look found, with no look and no check of its own, as it
  // may while nothing but a disk change can alter what the path shows.
  virtual bool keeps_look() { return false; }
  // Every entry of the directory in the order DOS returns them: "." and ".."
  // first in a subdirectory, the volume label among the entries of a FAT
  // root.  Host folders: byte order of the host names.  FAT: directory
  // order.  3 when the directory does not exist.
  virtual int list(const dir_path& dir, std::vector<entry>& out) = 0;
  // One entry by its exact 8.3 name (no wildcards); 2 when absent, 3 when
  // the directory does not exist.  Need not list the whole directory when
  // the name can be found directly.
  virtual int find(const dir_path& dir, const std::string& name,
                   entry& out) = 0;
  // At least every entry named exactly `name` (the volume label of a FAT
  // root among them) in the order of list, for the front end to match; 3
  // when the directory does not exist.  This one is the whole listing; a
  // backend that can find the names directly gives only those.
  virtual int find_all(const dir_path& dir, const std::string& name,
                       std::vector<entry>& out) {
    (void)name;
    return list(dir, out);
  }
  // An existing file; for_write fails with 5 on a read-only file, 5 on a
  // directory or the label, 150 on a write-protected disk.
  virtual int open(const dir_path& dir, const std::string& name, bool for_write,
                   std::unique_ptr<open_file_impl>& out) = 0;
  // Creates the file, or empties an existing one (5 when it is read-only or
  // a directory; a full root makes 5).
  virtual int create(const dir_path& dir, const std::string& name,
                     std::unique_ptr<open_file_impl>& out) = 0;
  virtual int erase(const dir_path& dir, const std::string& name) = 0;
  // Renames `from` over `to` in dir, replacing `to` and keeping its
  // attributes when it exists.
  virtual int replace(const dir_path& dir, const std::string& from,
                      const std::string& to) = 0;
  virtual int dir_exists(const dir_path& dir) = 0;  // 0 or 3 (or 15x)
  // Raw byte counts; the front end clamps them as DOS 36h does.
  virtual int space(std::int64_t& free_bytes, std::int64_t& total_bytes) = 0;
  // Bytes in one unit of allocation (DOS 36h: sectors per cluster times
  // bytes per sector): a FAT cluster, a host file system's block.
  virtual int cluster_size(std::int64_t& bytes) = 0;
  // Host folders: the DOS directory path of a host directory given relative
  // to the drive root ("sub/Long Name"), for the start-up directory.  Other
  // drives have none (3).
  virtual int dos_path_of(const std::string& host_relative, dir_path& out) {
    (void)host_relative;
    (void)out;
    return err_path_not_found;
  }
};

}  // namespace dos_layer
