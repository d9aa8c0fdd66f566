// An open host file as the DOS layer uses it: reads and writes at a
// position, the archive bit and a set time kept up as DOS keeps them.
//
// A program's sequential writes are gathered into host writes of up to
// merge_bytes.  Bytes are held only in space reserved on the disk before
// the write that brought them is reported done, so a full disk is reported
// at the write that runs out, with every byte before it written.  One file
// at a time holds bytes; they go to the disk at the file's close, commit,
// seek (flush), read, cut and time calls, when another file starts holding,
// when a read of the same host file comes through another handle, and at
// flush_held_writes (the front end's drive operations, a wait for a key).
// A failed write of held bytes is reported by the call that wrote them when
// it is one of this file's own; otherwise by the file's next call.  On a
// file system that keeps its files in memory (tmpfs) and on one that cannot
// reserve space, every write goes straight to the host.
#pragma once

#include <sys/types.h>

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

  // The end of the file is asked of the host only where the size seen last
  // says the read would find it: a file that grew behind the program is
  // read on.  One that another program cut shorter reads short first, as
  // a DOS handle keeps the size it had; a cut through any handle of this
  // program is asked afresh.
  int ends_by(std::int64_t pos, bool& at_end) override;

  // The size the opener saw, so that reading the file through needs no
  // last read that finds nothing.
  void know_size(std::int64_t bytes);

  // The DOS bits the opener read (-1: the file carries none), so that the
  // first write need not ask for them.
  void know_bits(int bits);

  // Opened for writing: bit 0 of the file's user.DOSATTRIB is set (read
  // once, and kept for the archive bit of the first write).
  bool dos_read_only();

  int truncate(std::int64_t pos) override;

  int set_time(dos_time time) override;

  int get_time(dos_time& time) override;

  // Creating over an existing file empties it; DOS then gives it no
  // attribute bits but the archive bit, as it gives a new file.
  int empty();

  int commit() override;

  int flush() override;

  // Writes what any file holds (flush_held_writes).
  static void flush_holder();

  int close() override;

  // The file lies on a read-only file system: it was opened for reading
  // only, and every change fails with 150 (write-protected).
  void set_write_protected() { write_protected_ = true; }

 private:
  // Held bytes (see above).
  bool holds() const;
  int write_held();
  int write_through(std::int64_t pos, const void* buffer, std::uint32_t count,
                    std::uint32_t& done);
  void write_held_for_other();
  int take_held_error();
  bool reserve(std::int64_t pos);
  void release_reserve();
  bool same_host_file(host_file& other);
  bool know_identity();

  // A write marks the file as changed: the archive bit goes on where the
  // file carries DOS attributes, and a time set before is set again when
  // the file is committed or closed.
  void mark_written();

  int stamp_time();

  void read_bits();

  bool clear_nonblock();

  int apply_pending_time();

  // The size seen last (a stat, a short read, this file's own writes and
  // cuts), -1 for none; it stands while no handle of this program cut a
  // file (cuts_seen_).
  void saw_size(std::int64_t bytes);
  bool size_stands() const;

  int fd_;
  bool writable_;
  bool write_protected_ = false;
  std::int64_t seen_size_ = -1;
  std::uint64_t cuts_seen_ = 0;
  bool bits_read_ = false;
  bool nonblock_cleared_ = false;
  int dos_bits_ = -1;
  bool need_archive_ = false;
  bool time_pending_ = false;
  bool written_since_time_ = false;
  time_t pending_time_ = 0;
  // Where the last write ended: the next write there starts holding.
  std::int64_t write_end_ = -1;
  // The end of the space reserved ahead, 0 for none.
  std::int64_t reserved_to_ = 0;
  // false where the file system cannot reserve or keeps files in memory
  bool may_reserve_ = true;
  bool file_system_known_ = false;
  int held_error_ = 0;  // a failed write of held bytes, not yet told
  bool identity_known_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

constexpr std::uint32_t merge_bytes = 1u << 20;

}  // namespace dos_layer::host
