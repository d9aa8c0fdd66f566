// The host-folder drive when something fails half-way: a rename the file
// system refuses, a helper thread that throws, and two files that must
// never look the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <thread>

#include "folder.h"
#include "host_dir_reader.h"
#include "host_drive.h"
#include "host_entry.h"

namespace {

std::atomic<bool> refuse_renames{false};

}  // namespace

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

}  // namespace
