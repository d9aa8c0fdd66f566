// One fuzzing input against the FAT image reader (see fat_fuzz_target.h).
#include "fat_fuzz_target.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "fat_drive.h"

namespace {

using dos_layer::dir_path;
using dos_layer::drive_backend;
using dos_layer::entry;
using dos_layer::open_file_impl;

constexpr std::uint64_t max_extended_disk = 64 << 20;

// Runs operations against one drive, which must outlive this object because d is a reference. The
// methods share one budget: units used by an early walk are missing later, and once it is gone
// walk, write_file and change_existing return at once.
struct exerciser {
  drive_backend& d;
  int ok = 0;
  int budget = 400;  // operations per case, so that a case stays quick

  // The 400th call still returns true and the 401st false, as the test uses the value before the
  // decrement.
  bool spend() { return budget-- > 0; }
  void count(int code) {
    if (code == 0) ++ok;
  }

  void read_file(const dir_path& dir, const std::string& name) {
    std::unique_ptr<open_file_impl> f;
    if (d.open(dir, name, false, f) != 0) return;
    std::int64_t size = 0;
    f->size(size);
    static std::vector<char> buffer(8192);
    std::uint32_t done = 0;
    // The start, a few blocks on, the middle and the end.
    for (std::int64_t pos : {std::int64_t{0}, std::int64_t{8192},
                             std::int64_t{16384}, size / 2, size - 1}) {
      // Breaks rather than returns, so that the file is still closed below. With a size of 20000
      // the reads start at 0, 8192, 16384, 10000 and 19999, the last asking for 8192 bytes where
      // one is left.
      if (!spend()) break;
      count(f->read(pos, buffer.data(),
                    static_cast<std::uint32_t>(buffer.size()), done));
    }
    dos_time t;
    f->get_time(t);
    count(f->close());
  }

  // Lists directories at depths 0 to 3; the depth, entry and budget limits end the walk even when
  // a damaged directory leads back to itself.
  void walk(const dir_path& dir, int depth) {
    std::vector<entry> entries;
    if (!spend()) return;
    const int code = d.list(dir, entries);
    count(code);
    if (code != 0) return;
    int seen = 0;
    for (const entry& e : entries) {
      if (++seen > 24 || !spend()) break;
      entry found;
      count(d.find(dir, e.name, found));
      // These are looked up like other names but not entered, since they lead back to this
      // directory or its parent.
      if (e.name == "." || e.name == "..") continue;
      if (e.attr & attr_directory) {
        if (depth < 3) {
          dir_path sub = dir;
          sub.push_back(e.name);
          count(d.dir_exists(sub));
          walk(sub, depth + 1);
        }
      } else if (!(e.attr & attr_volume)) {
        read_file(dir, e.name);
      }
    }
  }

  void write_file(const dir_path& dir, const std::string& name,
                  std::uint32_t size) {
    std::unique_ptr<open_file_impl> f;
    if (!spend() || d.create(dir, name, f) != 0) return;
    static const std::vector<char> data(70000, 'z');
    std::uint32_t done = 0;
    count(f->write(0, data.data(), std::min<std::uint32_t>(size, 70000), done));
    // Starts 3000 bytes past the given size: for 5000 the tail goes to offset 8000, and the
    // truncate then asks for 1666 bytes, inside the first write.
    count(f->write(size + 3000, "tail", 4, done));
    count(f->truncate(size / 3));
    count(f->set_time(0x21A34C20));
    count(f->commit());
    count(f->close());
  }

  // Collects the names before changing anything, so that the first four files each get their own
  // treatment: rewritten and cut, erased, renamed, and renamed to the name the first one holds.
  // Steps without a file are skipped.
  void change_existing(const dir_path& dir) {
    std::vector<entry> entries;
    if (!spend() || d.list(dir, entries) != 0) return;
    std::vector<std::string> files;
    for (const entry& e : entries) {
      if (!(e.attr & (attr_directory | attr_volume))) files.push_back(e.name);
    }
    if (!files.empty()) {
      std::unique_ptr<open_file_impl> f;
      if (d.open(dir, files[0], true, f) == 0) {
        std::uint32_t done = 0;
        count(f->write(10, "changed", 7, done));
        std::int64_t size = 0;
        f->size(size);
        count(f->truncate(size / 2));
        count(f->close());
      }
    }
    if (files.size() > 1) count(d.erase(dir, files[1]));
    if (files.size() > 2) count(d.replace(dir, files[2], "RENAMED.X"));
    if (files.size() > 3) count(d.replace(dir, files[3], files[0]));
  }
};

}  // namespace

int fat_fuzz_one(const std::uint8_t* data, std::size_t size,
                 const std::string& scratch) {
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = ::write(fd, data + at, size - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  // A disk longer than the bytes given (a large seed kept short) gets the
  // rest of its length as a hole, up to a bound.
  if (size >= 512) {
    // Little-endian boot sector fields, within the 512 bytes tested for above; 512 bytes * 2880
    // sectors gives a length of 1474560.
    const std::uint64_t bps = data[11] | data[12] << 8;
    std::uint64_t sectors = data[19] | data[20] << 8;
    if (sectors == 0) {
      // A zero 16-bit count means that the 32-bit field holds the number. Its top byte is widened
      // before the shift, as 0x80 << 24 in an int would reach the sign bit.
      sectors = data[32] | data[33] << 8 | data[34] << 16 |
                std::uint64_t{data[35]} << 24;
    }
    const std::uint64_t length = bps * sectors;
    if (length > size && length <= max_extended_disk)
      (void)!::ftruncate(fd, static_cast<off_t>(length));
  }
  ::close(fd);

  auto d = dos_layer::make_fat_drive(scratch);
  exerciser x{*d};
  std::int64_t free_bytes, total;
  x.count(d->space(free_bytes, total));
  x.walk({}, 0);
  x.write_file({}, "FUZZ.NEW", 5000);
  x.change_existing({});
  std::vector<entry> root;
  if (d->list({}, root) == 0) {
    for (const entry& e : root) {
      if ((e.attr & attr_directory) && e.name != "." && e.name != "..") {
        x.write_file({e.name}, "INNER.NEW", 3000);
        x.change_existing({e.name});
        break;
      }
    }
  }
  // Reads back what the changes left behind, as far as the remaining budget allows.
  x.walk({}, 0);
  x.count(d->space(free_bytes, total));
  return x.ok;
}
