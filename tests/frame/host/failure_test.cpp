// The host-folder drive when something fails half-way: a rename the file
// system refuses, a helper thread that throws, two files that must never
// look the same, and merged writes whose host write fails or whose disk
// runs full.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>
#include <vector>

#include "folder.h"
#include "host_dir_reader.h"
#include "host_drive.h"
#include "host_entry.h"

namespace {

std::atomic<bool> refuse_renames{false};
// Host writes seen, and whether they fail (with EIO) or reservations fail
// (with the errno given).
std::atomic<int> host_writes{0};
std::atomic<bool> fail_writes{false};
std::atomic<int> refuse_reserve{0};

ssize_t counted_pwrite(int fd, const void* buf, size_t count, off_t pos) {
  ++host_writes;
  if (fail_writes) {
    errno = EIO;
    return -1;
  }
  return static_cast<ssize_t>(::syscall(SYS_pwrite64, fd, buf, count, pos));
}

int checked_fallocate(int fd, int mode, off_t pos, off_t length) {
  if (refuse_reserve) {
    errno = refuse_reserve;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fallocate, fd, mode, pos, length));
}

}  // namespace

// The drive's host writes and reservations pass through here.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t count, off_t pos) {
  return counted_pwrite(fd, buf, count, pos);
}
extern "C" ssize_t pwrite64(int fd, const void* buf, size_t count, off_t pos) {
  return counted_pwrite(fd, buf, count, pos);
}
extern "C" int fallocate(int fd, int mode, off_t pos, off_t length) {
  return checked_fallocate(fd, mode, pos, length);
}
extern "C" int fallocate64(int fd, int mode, off_t pos, off_t length) {
  return checked_fallocate(fd, mode, pos, length);
}

// The drive's renames pass through here, so that a test can make the file
// system refuse one.
extern "C" int renameat(int from_dir, const char* from, int to_dir,
                        const char* to) {
  if (refuse_renames) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(
      ::syscall(SYS_renameat2, from_dir, from, to_dir, to, 0));
}

namespace {

using host_test::temp_folder;
using host_test::write_file;

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(failures, a_refused_rename_leaves_the_source_as_it_was) {
  temp_folder dir;
  write_file(dir / "from.txt", "new text");
  write_file(dir / "to.txt", "old text");
  ASSERT_EQ(::chmod((dir / "from.txt").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((dir / "to.txt").c_str(), 0600), 0);
  auto drive = dos_layer::make_host_drive(dir.path());

  refuse_renames = true;
  EXPECT_NE(drive->replace({}, "FROM.TXT", "TO.TXT"), 0);
  refuse_renames = false;
  EXPECT_EQ(mode_of(dir / "from.txt"), 0644u);
  EXPECT_EQ(host_test::read_file(dir / "to.txt"), "old text");

  // Once the rename goes through, the file takes the old one's mode.
  EXPECT_EQ(drive->replace({}, "FROM.TXT", "TO.TXT"), 0);
  EXPECT_EQ(mode_of(dir / "to.txt"), 0600u);
  EXPECT_EQ(host_test::read_file(dir / "to.txt"), "new text");
}

TEST(failures, a_helper_thread_that_throws_gives_a_dos_error) {
  if (std::thread::hardware_concurrency() < 2)
    GTEST_SKIP() << "one core: no helper threads";
  const std::size_t n = 64 * 4096;
  std::atomic<std::size_t> done{0};
  int code = dos_layer::host::in_parallel(n, [&](std::size_t b, std::size_t e) {
    if (b != 0) throw std::bad_alloc();  // every helper's part
    done += e - b;
  });
  EXPECT_EQ(code, 8);  // insufficient memory
  EXPECT_GT(done.load(), 0u);
  // Without a failure every part is done.
  done = 0;
  EXPECT_EQ(dos_layer::host::in_parallel(
                n, [&](std::size_t b, std::size_t e) { done += e - b; }),
            0);
  EXPECT_EQ(done.load(), n);
}

TEST(failures, files_on_two_devices_never_share_an_identity) {
  // Device and inode once folded into one number: inode X on device 0 and
  // inode X ^ f(1) on device 1 came out the same.
  const std::uint64_t mix =
      ((1ull << 48) | (1ull >> 16)) * 0x9E3779B97F4A7C15ull;
  struct stat a {
  }, b{};
  a.st_dev = 0;
  a.st_ino = 0x1234;
  b.st_dev = 1;
  b.st_ino = static_cast<ino_t>(0x1234 ^ mix);
  EXPECT_FALSE(dos_layer::host::identity_of(a) ==
               dos_layer::host::identity_of(b));
  EXPECT_TRUE(dos_layer::host::identity_of(a) ==
              dos_layer::host::identity_of(a));
  struct stat c = a;
  c.st_dev = 7;
  EXPECT_FALSE(dos_layer::host::identity_of(a) ==
               dos_layer::host::identity_of(c));
}

// ---------------------------------------------------------------------------
// Merged writes

using dos_layer::open_file_impl;

std::vector<char> pattern_bytes(std::size_t n) {
  std::vector<char> bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<char>((i * 7919) >> 5);
  return bytes;
}

// Writes are held only on a file system that does not keep its files in
// memory: the tests of held writes need TMPDIR on one.
bool in_memory(const std::string& path) {
  struct statfs fs {};
  return ::statfs(path.c_str(), &fs) == 0 &&
         (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
}

#define SKIP_IN_MEMORY(dir)    \
  if (in_memory((dir).path())) \
  GTEST_SKIP() << "TMPDIR is in memory: no writes are held there"

// Writes `blocks` blocks of `block` bytes in a row; the counts done.
std::vector<std::uint32_t> write_blocks(open_file_impl& file,
                                        const std::vector<char>& data,
                                        std::size_t block, int& code) {
  std::vector<std::uint32_t> counts;
  code = 0;
  for (std::size_t pos = 0; pos < data.size() && code == 0; pos += block) {
    std::uint32_t done = 0;
    code = file.write(static_cast<std::int64_t>(pos), data.data() + pos,
                      static_cast<std::uint32_t>(block), done);
    counts.push_back(done);
    if (done < block) break;
  }
  return counts;
}

TEST(merged_writes, go_to_the_host_in_large_writes_and_read_back_at_once) {
  temp_folder dir;
  SKIP_IN_MEMORY(dir);
  auto drive = dos_layer::make_host_drive(dir.path());
  std::unique_ptr<open_file_impl> file;
  ASSERT_EQ(drive->create({}, "OUT.DAT", file), 0);
  const auto data = pattern_bytes(100 * 10000);
  host_writes = 0;
  int code = 0;
  write_blocks(*file, data, 10000, code);
  ASSERT_EQ(code, 0);
  EXPECT_LE(host_writes.load(), 2);  // the first write, then one merged
  // A second handle of the same file reads what the first one holds.
  std::unique_ptr<open_file_impl> reader;
  ASSERT_EQ(drive->open({}, "OUT.DAT", false, reader), 0);
  std::vector<char> back(data.size());
  std::uint32_t done = 0;
  ASSERT_EQ(reader->read(0, back.data(), back.size(), done), 0);
  EXPECT_EQ(done, data.size());
  EXPECT_TRUE(back == data);
  EXPECT_EQ(reader->close(), 0);
  // A write after a seek goes to its place.
  ASSERT_EQ(file->write(5, "seek", 4, done), 0);
  ASSERT_EQ(file->write(9, "ed", 2, done), 0);
  ASSERT_EQ(file->close(), 0);
  auto expected = data;
  std::copy_n("seeked", 6, expected.begin() + 5);
  const std::string on_disk = host_test::read_file(dir / "OUT.DAT");
  EXPECT_TRUE(std::vector<char>(on_disk.begin(), on_disk.end()) == expected);
  // The space reserved ahead past the end is given back at close.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "OUT.DAT").c_str(), &st), 0);
  EXPECT_LE(st.st_blocks * 512, st.st_size + 64 * 1024);
}

TEST(merged_writes, without_reservations_every_write_goes_straight_through) {
  temp_folder dir;
  auto drive = dos_layer::make_host_drive(dir.path());
  std::unique_ptr<open_file_impl> file;
  ASSERT_EQ(drive->create({}, "OUT.DAT", file), 0);
  const auto data = pattern_bytes(20 * 10000);
  refuse_reserve = EOPNOTSUPP;
  host_writes = 0;
  int code = 0;
  write_blocks(*file, data, 10000, code);
  refuse_reserve = 0;
  EXPECT_EQ(code, 0);
  EXPECT_EQ(host_writes.load(), 20);
  EXPECT_EQ(file->close(), 0);
  EXPECT_EQ(host_test::read_file(dir / "OUT.DAT").size(), data.size());
}

// A held write that the host refuses is reported by the call that writes
// it out when that is one of the file's own, else by the file's next call;
// in every case at the latest by its close.
struct held_failure {
  const char* where;
  std::function<int(open_file_impl&)> call;
};

class failed_held_write : public testing::TestWithParam<held_failure> {};

TEST_P(failed_held_write, is_reported) {
  temp_folder dir;
  SKIP_IN_MEMORY(dir);
  auto drive = dos_layer::make_host_drive(dir.path());
  std::unique_ptr<open_file_impl> file;
  ASSERT_EQ(drive->create({}, "OUT.DAT", file), 0);
  const auto data = pattern_bytes(3 * 10000);
  int code = 0;
  write_blocks(*file, data, 10000, code);
  ASSERT_EQ(code, 0);
  fail_writes = true;
  code = GetParam().call(*file);
  fail_writes = false;
  EXPECT_EQ(code, 160) << GetParam().where;
  if (std::string(GetParam().where) != "close") {
    EXPECT_EQ(file->close(), 0);  // told once
  }
}

INSTANTIATE_TEST_SUITE_P(
    calls, failed_held_write,
    testing::Values(
        held_failure{"close", [](open_file_impl& f) { return f.close(); }},
        held_failure{"commit", [](open_file_impl& f) { return f.commit(); }},
        held_failure{"flush", [](open_file_impl& f) { return f.flush(); }},
        held_failure{"truncate",
                     [](open_file_impl& f) { return f.truncate(5); }},
        held_failure{"read",
                     [](open_file_impl& f) {
                       char c;
                       std::uint32_t done = 0;
                       return f.read(0, &c, 1, done);
                     }},
        held_failure{"size",
                     [](open_file_impl& f) {
                       std::int64_t bytes = 0;
                       return f.size(bytes);
                     }},
        held_failure{"a write elsewhere",
                     [](open_file_impl& f) {
                       std::uint32_t done = 0;
                       return f.write(0, "x", 1, done);
                     }},
        // A wait for a key writes everything out; the file tells at its
        // next call, here the next write in a row.
        held_failure{"a key wait, then a write",
                     [](open_file_impl& f) {
                       dos_layer::flush_held_writes();
                       fail_writes = false;
                       std::uint32_t done = 0;
                       return f.write(30000, "x", 1, done);
                     }}),
    [](const testing::TestParamInfo<held_failure>& info) {
      std::string name = info.param.where;
      for (char& c : name)
        if (c == ' ' || c == ',') c = '_';
      return name;
    });

// A small file system mounted for one test: a size-limited tmpfs (whose
// writes go straight through) or ext4 on a loop device over an image
// (whose writes are held and merged); unmounted at the end.
class small_disk {
 public:
  small_disk(const std::string& under, const std::string& kind)
      : mount_point_(under + "/small") {
    ::mkdir(mount_point_.c_str(), 0755);
    if (kind == "tmpfs") {
      mounted_ =
          ::mount("none", mount_point_.c_str(), "tmpfs", 0, "size=3m") == 0;
      return;
    }
    const std::string image = under + "/ext4.img";
    const std::string make = "truncate -s 4M " + image +
                             " && mkfs.ext4 -q -m 0 -O ^has_journal " + image +
                             " >/dev/null 2>&1 && mount -o loop " + image +
                             " " + mount_point_ + " 2>/dev/null";
    mounted_ = std::system(make.c_str()) == 0;
  }
  ~small_disk() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& path() const { return mount_point_; }
  // The bytes a file may still take.
  std::uint64_t free_bytes() const {
    struct statvfs fs {};
    ::statvfs(mount_point_.c_str(), &fs);
    return std::uint64_t{fs.f_bfree} * fs.f_frsize;
  }

 private:
  std::string mount_point_;
  bool mounted_ = false;
};

class full_disk : public testing::TestWithParam<const char*> {};

// On a disk that runs full the write that runs out reports a short count,
// and every byte reported written is on the disk: held bytes lie in space
// reserved before they were taken.
TEST_P(full_disk, is_told_at_the_write_that_runs_out) {
  temp_folder dir;
  small_disk disk(dir.path(), GetParam());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small " << GetParam();
  const std::uint64_t capacity = disk.free_bytes();
  std::uint64_t written = 0;
  std::size_t writes = 0;
  auto drive = dos_layer::make_host_drive(disk.path());
  std::unique_ptr<open_file_impl> file;
  ASSERT_EQ(drive->create({}, "OUT.DAT", file), 0);
  const auto data = pattern_bytes(capacity + (1 << 20));
  host_writes = 0;
  int code = 0;
  auto counts = write_blocks(*file, data, 64600, code);
  EXPECT_EQ(code, 0);
  writes = counts.size();
  for (auto c : counts) written += c;
  EXPECT_LT(counts.back(), 64600u);  // the write that ran out
  if (std::string(GetParam()) == "ext4") {
    EXPECT_LT(host_writes.load(), static_cast<int>(writes / 2)) << "merged";
  } else {
    EXPECT_GE(host_writes.load(), static_cast<int>(writes)) << "direct";
  }
  EXPECT_EQ(file->close(), 0);
  const std::string on_disk = host_test::read_file(disk.path() + "/OUT.DAT");
  EXPECT_EQ(on_disk.size(), written);
  EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), data.begin()));
  // Filled up to the last block or so (a file system keeps some blocks for
  // the file's own records).
  EXPECT_GT(written + 64600 + 64 * 1024, capacity)
      << "after " << writes << " writes";
}

INSTANTIATE_TEST_SUITE_P(file_systems, full_disk,
                         testing::Values("tmpfs", "ext4"));

}  // namespace
