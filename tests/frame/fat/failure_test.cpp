// The FAT backend when the disk refuses a write half-way: what was taken
// for the change is given back, and the image stays consistent.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "fat_drive.h"
#include "fat_test_util.h"

namespace {

// Writes into [refuse_from, refuse_to) fail with EIO while refusing.
std::atomic<bool> refusing{false};
std::atomic<off_t> refuse_from{0}, refuse_to{0};
// fdatasync fails with EIO while set (a device that lost the data).
std::atomic<bool> refusing_sync{false};
std::atomic<int> syncs{0};

}  // namespace

extern "C" int fdatasync(int fd) {
  ++syncs;
  if (refusing_sync) {
    errno = EIO;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

// The backend's writes pass through here, so that a test can make the
// disk refuse some of them.
extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count,
                          off_t offset) {
  if (refusing && offset < refuse_to &&
      offset + static_cast<off_t>(count) > refuse_from) {
    errno = EIO;
    return -1;
  }
  return ::syscall(SYS_pwrite64, fd, buffer, count, offset);
}

namespace {

using namespace fat_test;

int create_empty(dos_layer::drive_backend& d, const dos_layer::dir_path& dir,
                 const std::string& name) {
  std::unique_ptr<dos_layer::open_file_impl> f;
  int code = d.create(dir, name, f);
  if (code == 0) code = f->close();
  return code;
}

TEST(fat_failures, directory_that_cannot_grow_keeps_no_cluster) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);  // one sector per cluster: 16 entries
  must("mmd -i " + quote(image) + " ::SUB");
  auto d = dos_layer::make_fat_drive(image);
  for (int k = 0; k < 14; ++k)  // with "." and "..", the cluster is full
    ASSERT_EQ(create_empty(*d, {"SUB"}, "F" + std::to_string(k)), 0);
  std::int64_t free_before = 0, total = 0;
  ASSERT_EQ(d->space(free_before, total), 0);

  // The allocation tables of a 1.44M floppy: sectors 1 to 18.
  refuse_from = 512;
  refuse_to = 512 + 18 * 512;
  refusing = true;
  EXPECT_NE(create_empty(*d, {"SUB"}, "GROWS"), 0);
  refusing = false;

  std::int64_t free_after = 0;
  ASSERT_EQ(d->space(free_after, total), 0);
  EXPECT_EQ(free_after, free_before);
  EXPECT_FSCK_CLEAN(image);
  // The disk takes the file once it can.
  EXPECT_EQ(create_empty(*d, {"SUB"}, "GROWS"), 0);
  EXPECT_FSCK_CLEAN(image);
  ASSERT_EQ(d->space(free_after, total), 0);
  EXPECT_EQ(free_after, free_before - 512);
}

}  // namespace

namespace {

using namespace fat_test;

// Data writes refused (EIO) at every place of a growing file: the write
// fails, and what the disk holds afterwards is consistent, a file whose
// size and chain agree, and no cluster is lost.
TEST(fat_failures, refused_data_write_leaves_chain_and_size_agreeing) {
  temp_dir t;
  const std::string image = t / "a.img";
  // The data area of a 1.44M floppy starts after 33 sectors.
  const off_t data = 33 * 512;
  std::vector<char> block(5000, 'x');
  for (const std::uint32_t before : {0u, 100u, 512u, 1500u}) {
    for (const off_t refuse_at : {data, data + 512, data + 2048, data + 4608}) {
      SCOPED_TRACE("before " + std::to_string(before) + " refused at " +
                   std::to_string(refuse_at));
      mkfs(image, 1440);
      auto d = dos_layer::make_fat_drive(image);
      std::int64_t free_before = 0, total = 0;
      ASSERT_EQ(d->space(free_before, total), 0);
      std::unique_ptr<dos_layer::open_file_impl> f;
      ASSERT_EQ(d->create({}, "OUT.BIN", f), 0);
      std::uint32_t done = 0;
      if (before > 0) {
        ASSERT_EQ(f->write(0, block.data(), before, done), 0);
      }
      refuse_from = refuse_at;
      refuse_to = refuse_at + 1;
      refusing = true;
      const int code = f->write(before, block.data(),
                                static_cast<std::uint32_t>(block.size()), done);
      refusing = false;
      // A refused byte inside the new data fails the write, and the image
      // is clean at once, before the close.
      if (refuse_at >= data + static_cast<off_t>(before)) {
        EXPECT_NE(code, 0);
        EXPECT_FSCK_CLEAN(image);
      }
      EXPECT_EQ(f->close(), 0);
      EXPECT_FSCK_CLEAN(image);
      std::int64_t free_after = 0;
      ASSERT_EQ(d->space(free_after, total), 0);
      dos_layer::entry e;
      ASSERT_EQ(d->find({}, "OUT.BIN", e), 0);
      EXPECT_EQ(free_before - free_after, (e.size + 511) / 512 * 512);
    }
  }
}

// A block device: a written file's close brings the data onto the medium,
// a close of a file only read does not; a device that fails to take the
// data is 160 at the close that met it, and at the wait for a key
// (settle_fat_drives) that met it.
TEST(fat_failures, device_that_does_not_take_the_data_is_160) {
  if (geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 360);
  cmd_result attached = run("losetup -f --show " + quote(image) + " 2>&1");
  if (attached.status != 0) GTEST_SKIP() << "no loop device: " << attached.out;
  const std::string device = attached.out.substr(0, attached.out.find('\n'));
  {
    auto d = dos_layer::make_fat_drive(device);
    auto write_file = [&](const std::string& name) {
      std::unique_ptr<dos_layer::open_file_impl> f;
      int code = d->create({}, name, f);
      std::uint32_t done = 0;
      if (code == 0) code = f->write(0, "data", 4, done);
      const int closed = f ? f->close() : 0;
      return code ? code : closed;
    };
    syncs = 0;
    EXPECT_EQ(write_file("A.TXT"), 0);
    EXPECT_EQ(syncs, 1);
    std::unique_ptr<dos_layer::open_file_impl> f;
    ASSERT_EQ(d->open({}, "A.TXT", false, f), 0);
    EXPECT_EQ(f->close(), 0);
    EXPECT_EQ(syncs, 1);
    refusing_sync = true;
    EXPECT_EQ(write_file("B.TXT"), 160);
    refusing_sync = false;
    EXPECT_EQ(write_file("C.TXT"), 0);
    ASSERT_EQ(d->erase({}, "C.TXT"), 0);
    refusing_sync = true;
    EXPECT_EQ(dos_layer::settle_fat_drives(), 160);
    refusing_sync = false;
    EXPECT_EQ(dos_layer::settle_fat_drives(), 0);
  }
  must("losetup -d " + device);
  EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(mread(image, "A.TXT"), "data");
}

}  // namespace
