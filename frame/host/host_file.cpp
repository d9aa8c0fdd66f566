// An open host file (see host_file.h).
#include "host_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "dos_time.h"
#include "host_attrib.h"
#include "host_drive.h"
#include "host_errors.h"

namespace dos_layer::host {

namespace {

// Every cut (truncate) of a file through any handle of this program: a size
// seen before one may be too large.  The held bytes of the one file that
// holds some.  Nothing here has a destructor, so a file closed while the
// process ends (by another module's static destructor) still finds it.
struct host_file_state {
  std::uint64_t cuts = 0;
  host_file* holder = nullptr;
  char* held = nullptr;  // merge_bytes, made at the first hold, kept
  std::int64_t held_start = 0;
  std::uint32_t held_length = 0;
  // The largest file the process may write (RLIMIT_FSIZE): a reservation
  // does not check it, a write does.  -1 until asked.
  std::int64_t size_limit = -1;
};

constinit host_file_state files;

// A file system that keeps its files in memory (tmpfs, ramfs): a write
// there costs the copy into its pages and no more, so holding would only
// add a copy of its own and a reservation per merge_bytes.
bool kept_in_memory(int fd) {
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return false;
  return fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC;
}

}  // namespace

void host_file::saw_size(std::int64_t bytes) {
  seen_size_ = bytes;
  cuts_seen_ = files.cuts;
}

bool host_file::size_stands() const {
  return seen_size_ >= 0 && cuts_seen_ == files.cuts;
}

void host_file::know_size(std::int64_t bytes) { saw_size(bytes); }

bool host_file::dos_read_only() {
  read_bits();
  return dos_bits_ >= 0 && (dos_bits_ & attr_read_only) != 0;
}

void host_file::know_bits(int bits) {
  bits_read_ = true;
  dos_bits_ = bits;
  need_archive_ = bits >= 0 && (bits & attr_archive) == 0;
}

int host_file::ends_by(std::int64_t pos, bool& at_end) {
  at_end = true;
  if (fd_ < 0) return err_invalid_handle;
  if (size_stands() && pos < seen_size_) {
    at_end = false;
    return 0;
  }
  std::int64_t bytes = 0;
  if (int code = size(bytes)) return code;
  at_end = pos >= bytes;
  return 0;
}

host_file::host_file(int fd, bool writable) : fd_(fd), writable_(writable) {}

// The DOS bits matter only once the file is changed: a file opened for
// writing that is only read never asks for them.
void host_file::read_bits() {
  if (bits_read_ || !writable_) return;
  bits_read_ = true;
  unsigned char buf[256];
  ssize_t n = fgetxattr(fd_, dos_attrib_xattr, buf, sizeof buf);
  if (n >= 0) {
    dos_bits_ = parse_dos_attrib(buf, static_cast<std::size_t>(n));
    need_archive_ = dos_bits_ >= 0 && (dos_bits_ & attr_archive) == 0;
  }
}

// The opener may leave O_NONBLOCK on (it opens so that a FIFO put in the
// file's place cannot make it wait); a regular file has no use for it, and
// the first read or write it holds back clears it.
bool host_file::clear_nonblock() {
  if (nonblock_cleared_) return false;
  nonblock_cleared_ = true;
  int fl = fcntl(fd_, F_GETFL);
  return fl >= 0 && fcntl(fd_, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

host_file::~host_file() {
  if (fd_ >= 0) {
    if (holds()) write_held();
    release_reserve();
    apply_pending_time();
    ::close(fd_);
  }
}

int host_file::read(std::int64_t pos, void* buffer, std::uint32_t count,
                    std::uint32_t& done) {
  done = 0;
  if (fd_ < 0) return err_invalid_handle;
  if (int code = take_held_error()) return code;
  if (pos < 0) return err_seek;
  // What this file holds goes to the disk first, and so does what another
  // handle of the same host file holds.
  host_file* holder = files.holder;
  if (holder == this) {
    if (int code = write_held()) return code;
  } else if (holder && same_host_file(*holder)) {
    holder->write_held_for_other();
  }
  char* p = static_cast<char*>(buffer);
  while (done < count) {
    ssize_t n = pread(fd_, p + done, count - done, pos + done);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      // A short read that reached the size seen last is the end: no
      // further read to find nothing.
      if (done < count && size_stands() && pos + done >= seen_size_) break;
    } else if (n == 0) {
      saw_size(pos + done);
      break;
    } else if (errno == EAGAIN && clear_nonblock()) {
      continue;
    } else if (errno != EINTR) {
      return errno == EBADF || errno == EISDIR ? err_access_denied : err_data;
    }
  }
  return 0;
}

int host_file::write(std::int64_t pos, const void* buffer, std::uint32_t count,
                     std::uint32_t& done) {
  done = 0;
  if (fd_ < 0) return err_invalid_handle;
  if (int code = take_held_error()) return code;
  if (write_protected_) return err_write_protected;
  if (!writable_) return err_access_denied;
  if (pos < 0) return err_seek;
  const bool goes_on = pos == write_end_;
  if (holds() && goes_on && count <= merge_bytes - files.held_length) {
    std::memcpy(files.held + files.held_length, buffer, count);
    files.held_length += count;
  } else {
    if (holds()) {
      if (int code = write_held()) return code;
    }
    // A write that goes on from the last one starts holding; a first write
    // (often the only one) goes straight to the disk.
    if (!(goes_on && count < merge_bytes && reserve(pos)))
      return write_through(pos, buffer, count, done);
    if (files.holder) files.holder->write_held_for_other();
    if (!files.held) files.held = new (std::nothrow) char[merge_bytes];
    if (!files.held) return write_through(pos, buffer, count, done);
    files.holder = this;
    files.held_start = pos;
    std::memcpy(files.held, buffer, count);
    files.held_length = count;
  }
  done = count;
  write_end_ = pos + count;
  if (seen_size_ >= 0 && write_end_ > seen_size_) seen_size_ = write_end_;
  mark_written();
  return 0;
}

int host_file::write_through(std::int64_t pos, const void* buffer,
                             std::uint32_t count, std::uint32_t& done) {
  const char* p = static_cast<const char*>(buffer);
  while (done < count) {
    ssize_t n = pwrite(fd_, p + done, count - done, pos + done);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      if (seen_size_ >= 0 && pos + done > seen_size_) seen_size_ = pos + done;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && clear_nonblock()) continue;
    int e = n == 0 ? ENOSPC : errno;
    if (done > 0) mark_written();
    write_end_ = pos + done;
    // A full disk gives a short count, for the caller to judge.
    if (e == ENOSPC || e == EDQUOT || e == EFBIG) return 0;
    if (e == EROFS) return err_write_protected;
    if (e == EBADF || e == EPERM || e == EACCES) return err_access_denied;
    return err_write_fault;
  }
  write_end_ = pos + done;
  if (done > 0) mark_written();
  return 0;
}

bool host_file::holds() const { return files.holder == this; }

// Space for merge_bytes from pos, taken on the disk before any byte is
// held there.  A file system that cannot reserve gets direct writes from
// then on; a full disk, a quota or the size limit get a direct write,
// which tells exactly how much fits.
bool host_file::reserve(std::int64_t pos) {
  if (!may_reserve_) return false;
  if (!file_system_known_) {
    file_system_known_ = true;
    if (kept_in_memory(fd_)) {
      may_reserve_ = false;
      return false;
    }
  }
  if (files.size_limit < 0) {
    struct rlimit limit;
    files.size_limit =
        getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
            ? static_cast<std::int64_t>(limit.rlim_cur)
            : INT64_MAX;
  }
  if (pos > files.size_limit - std::int64_t{merge_bytes}) return false;
  const std::int64_t end = pos + merge_bytes;
  if (end <= reserved_to_) return true;
  for (;;) {
    if (fallocate(fd_, FALLOC_FL_KEEP_SIZE, pos, merge_bytes) == 0) {
      reserved_to_ = std::max(reserved_to_, end);
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL ||
        errno == ENODEV || errno == ESPIPE)
      may_reserve_ = false;
    return false;
  }
}

// Space reserved past the end of the file is given back.
void host_file::release_reserve() {
  if (reserved_to_ == 0) return;
  const std::int64_t reserved = reserved_to_;
  reserved_to_ = 0;
  struct stat st;
  if (fstat(fd_, &st) == 0 && st.st_size < reserved) {
    while (ftruncate(fd_, st.st_size) != 0 && errno == EINTR) {
    }
  }
}

int host_file::write_held() {
  files.holder = nullptr;
  const char* p = files.held;
  const std::uint32_t length = files.held_length;
  files.held_length = 0;
  std::uint32_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(fd_, p + done, length - done, files.held_start + done);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && (errno == EINTR || (errno == EAGAIN && clear_nonblock())))
      continue;
    // The bytes had been reported written: nothing smaller than a failed
    // write is true now.
    int e = n == 0 ? ENOSPC : errno;
    if (e == ENOSPC || e == EDQUOT || e == EFBIG) return err_short_write;
    if (e == EROFS) return err_write_protected;
    return err_write_fault;
  }
  return 0;
}

void host_file::write_held_for_other() {
  int code = write_held();
  if (code != 0 && held_error_ == 0) held_error_ = code;
}

int host_file::take_held_error() {
  int code = held_error_;
  held_error_ = 0;
  return code;
}

bool host_file::know_identity() {
  if (identity_known_) return true;
  struct stat st;
  if (fstat(fd_, &st) != 0) return false;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  identity_known_ = true;
  return true;
}

// Whether other is this same host file (a second handle); when that cannot
// be told, it counts as the same.
bool host_file::same_host_file(host_file& other) {
  if (!know_identity() || !other.know_identity()) return true;
  return dev_ == other.dev_ && ino_ == other.ino_;
}

int host_file::flush() {
  if (fd_ < 0) return err_invalid_handle;
  if (int code = take_held_error()) return code;
  return holds() ? write_held() : 0;
}

int host_file::size(std::int64_t& bytes) {
  bytes = 0;
  if (int code = flush()) return code;
  struct stat st;
  if (fstat(fd_, &st) != 0) return dos_code(errno);
  bytes = st.st_size;
  saw_size(bytes);
  return 0;
}

int host_file::truncate(std::int64_t pos) {
  if (int code = flush()) return code;
  if (write_protected_) return err_write_protected;
  if (!writable_) return err_access_denied;
  if (pos < 0) return err_seek;
  while (ftruncate(fd_, pos) != 0) {
    if (errno == EINTR) continue;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)
      return err_short_write;
    return dos_code(errno, op::write);
  }
  ++files.cuts;
  saw_size(pos);
  mark_written();
  return 0;
}

int host_file::set_time(dos_time time) {
  if (int code = flush()) return code;
  if (write_protected_) return err_write_protected;
  pending_time_ = dos_to_host_time(time);
  time_pending_ = true;
  written_since_time_ = false;
  return stamp_time();
}

int host_file::get_time(dos_time& time) {
  time = 0;
  if (int code = flush()) return code;
  struct stat st;
  if (fstat(fd_, &st) != 0) return dos_code(errno);
  time = host_to_dos_time(st.st_mtim.tv_sec);
  return 0;
}

// Creating over an existing file empties it; DOS then gives it no
// attribute bits but the archive bit, as it gives a new file.
int host_file::empty() {
  read_bits();
  if (int code = truncate(0)) return code;
  if (dos_bits_ != attr_archive && write_dos_attrib(fd_, attr_archive))
    dos_bits_ = attr_archive;
  need_archive_ = false;
  return 0;
}

int host_file::commit() {
  if (int code = flush()) return code;
  return apply_pending_time();
}

int host_file::close() {
  if (fd_ < 0) return err_file_not_open;
  int code = flush();
  release_reserve();
  if (int time_code = apply_pending_time(); code == 0) code = time_code;
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    if (errno == ENOSPC || errno == EDQUOT) return err_short_write;
    if (errno == EIO) return err_write_fault;
  }
  return code;
}

// A write marks the file as changed: the archive bit goes on where the
// file carries DOS attributes, and a time set before is set again when
// the file is committed or closed.
void host_file::mark_written() {
  written_since_time_ = true;
  read_bits();
  if (need_archive_) {
    write_dos_attrib(fd_, static_cast<unsigned>(dos_bits_) | attr_archive);
    need_archive_ = false;
  }
}

int host_file::stamp_time() {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = pending_time_;
  times[1].tv_nsec = 0;
  if (futimens(fd_, times) != 0) return dos_code(errno, op::write);
  return 0;
}

int host_file::apply_pending_time() {
  if (!time_pending_ || !written_since_time_) return 0;
  written_since_time_ = false;
  return stamp_time();
}

void host_file::flush_holder() {
  if (host_file* holder = files.holder) holder->write_held_for_other();
}

}  // namespace dos_layer::host

void dos_layer::flush_held_writes() { host::host_file::flush_holder(); }
