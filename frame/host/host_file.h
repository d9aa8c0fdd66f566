// An open host file as the DOS layer uses it: reads and writes at a
// position, the archive bit and a set time kept up as DOS keeps them.
#pragma once

#include <ctime>

#include "drive_backend.h"

namespace dos_layer::host {

class host_file final : public open_file_impl {
 public:
  host_file(int fd, bool writable);
  ~host_file() override;
  host_file(const host_file&) = delete;
  host_file& operator=(const host_file&) = delete;

  int read(std::int64_t pos, void* buffer, std::uint32_t count,
           std::uint32_t& done) override;

  int write(std::int64_t pos, const void* buffer, std::uint32_t count,
            std::uint32_t& done) override;

  int size(std::int64_t& bytes) override;

  int truncate(std::int64_t pos) override;

  int set_time(dos_time time) override;

  int get_time(dos_time& time) override;

  // Creating over an existing file empties it; DOS then gives it no
  // attribute bits but the archive bit.  On the host only a file that
  // carries DOS attributes has any to reset.
  int empty();

  int commit() override;

  int close() override;

  // The file lies on a read-only file system: it was opened for reading
  // only, and every change fails with 150 (write-protected).
  void set_write_protected() { write_protected_ = true; }

 private:
  // A write marks the file as changed: the archive bit goes on where the
  // file carries DOS attributes, and a time set before is set again when
  // the file is committed or closed.
  void mark_written();

  int stamp_time();

  int apply_pending_time();

  int fd_;
  bool writable_;
  bool write_protected_ = false;
  int dos_bits_ = -1;
  bool need_archive_ = false;
  bool time_pending_ = false;
  bool written_since_time_ = false;
  time_t pending_time_ = 0;
};

}  // namespace dos_layer::host
