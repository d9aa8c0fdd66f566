// FAT images as drives of the DOS layer: the drive table names them in
// DOSDRIVES and programs reach them through dos_services only.
#include <gtest/gtest.h>

#include <chrono>

#include "dos_services.h"
#include "fat_drive.h"
#include "fat_test_util.h"

namespace {

using namespace fat_test;

void boot(const std::string& drives) {
  setenv("DOSDRIVES", drives.c_str(), 1);
  char name[] = "fat_services_test";
  char* argv[] = {name, nullptr};
  dos_init(1, argv);
}

std::vector<std::string> find_all(const std::string& pattern, std::uint8_t mask,
                                  int& code) {
  std::vector<std::string> names;
  dir_entry e;
  code = find_first(pattern, mask, e);
  int k = code;
  while (k == 0) {
    names.push_back(e.name);
    k = find_next(e);
  }
  return names;
}

struct format_case {
  const char* name;
  int kb;
  const char* options;
};

class layer_format : public ::testing::TestWithParam<format_case> {};

INSTANTIATE_TEST_SUITE_P(formats, layer_format,
                         ::testing::Values(format_case{"360K", 360, ""},
                                           format_case{"720K", 720, ""},
                                           format_case{"1_2M", 1200, ""},
                                           format_case{"1_44M", 1440, ""},
                                           format_case{"2_88M", 2880, ""},
                                           format_case{"FAT16_32M", 32768,
                                                       "-F 16"}),
                         [](const auto& info) { return info.param.name; });

// disk_size and disk_free as the DOS free-space call gives them, before and
// after a file is written through the layer.
TEST_P(layer_format, disk_size_and_free) {
  temp_dir t;
  const std::string image = t / "disk.img";
  mkfs(image, GetParam().kb, GetParam().options);
  boot("A=" + image);
  const std::uint32_t cs = cluster_bytes(image);
  fsck_report f = fsck(image);
  EXPECT_EQ(disk_size(1), static_cast<std::int32_t>(f.total * cs));
  EXPECT_EQ(disk_free(1), static_cast<std::int32_t>(f.total * cs));
  EXPECT_EQ(disk_free(0), disk_free(1));  // A: is the current drive
  EXPECT_EQ(::cluster_bytes(1), static_cast<std::int32_t>(cs));
  EXPECT_EQ(::cluster_bytes(0), ::cluster_bytes(1));

  dos_file file;
  create_file(file, "A:\\DATA.BIN");
  const std::string data = pattern(2 * cs + 1, 7);
  block_write_exact(file, data.data(), static_cast<std::uint32_t>(data.size()));
  close_file(file);
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(disk_free(1), static_cast<std::int32_t>((f.total - 3) * cs));
  f = fsck(image);
  EXPECT_TRUE(f.clean) << f.text;
  EXPECT_EQ(mread(image, "DATA.BIN"), data);
}

// The table's copies after files are written: equal over their entries,
// and the bytes of the first copy past its last entry (which no reader
// uses) as they were, also where one write carries a change into both
// copies (a floppy's table).
TEST_P(layer_format, table_copies_equal_and_slack_kept) {
  temp_dir t;
  const std::string image = t / "disk.img";
  mkfs(image, GetParam().kb, GetParam().options);
  std::string bytes = read_host(image);
  auto u16 = [&](std::size_t at) {
    return std::uint32_t{static_cast<std::uint8_t>(bytes[at])} |
           std::uint32_t{static_cast<std::uint8_t>(bytes[at + 1])} << 8;
  };
  const std::uint32_t sector = u16(11), per_cluster = u16(13) & 0xFF,
                      reserved = u16(14), roots = u16(17), per_fat = u16(22);
  const std::uint32_t sectors =
      u16(19) != 0 ? u16(19) : u16(32) | u16(34) << 16;
  const std::uint32_t data_start =
      reserved + 2 * per_fat + (roots * 32 + sector - 1) / sector;
  const std::uint32_t clusters = (sectors - data_start) / per_cluster;
  const std::size_t used =
      clusters < 4085 ? ((clusters + 2) * 3 + 1) / 2 : (clusters + 2) * 2;
  const std::size_t first = std::size_t{reserved} * sector,
                    copy = std::size_t{per_fat} * sector;
  ASSERT_LT(used, copy);
  for (std::size_t i = first + used; i < first + copy; ++i)
    bytes[i] = static_cast<char>(0xA5);
  write_host(image, bytes);

  boot("A=" + image);
  std::vector<std::string> data;
  for (int i = 0; i < 3; ++i) {
    data.push_back(pattern(1500 + 700 * i, 20 + i));
    dos_file file;
    create_file(file, "A:\\F" + std::to_string(i) + ".BIN");
    block_write_exact(file, data.back().data(),
                      static_cast<std::uint32_t>(data.back().size()));
    close_file(file);
    ASSERT_EQ(io_result(), 0);
  }
  const std::string after = read_host(image);
  EXPECT_EQ(after.substr(first, used), after.substr(first + copy, used));
  EXPECT_EQ(after.substr(first + used, copy - used),
            std::string(copy - used, static_cast<char>(0xA5)));
  EXPECT_NE(after.substr(first, used), bytes.substr(first, used));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(mread(image, "F" + std::to_string(i) + ".BIN"), data[i]);
}

TEST(layer_drives, missing_image_is_not_ready) {
  temp_dir t;
  boot("A=" + (t / "none.img") + ";B=" + t.path());
  EXPECT_EQ(disk_free(1), -1);
  EXPECT_EQ(disk_size(1), -1);
  EXPECT_EQ(::cluster_bytes(1), -1);
  EXPECT_EQ(::cluster_bytes(3), -1);  // no such drive
  EXPECT_GT(::cluster_bytes(2), 0);   // the host folder's block size
  dir_entry e;
  EXPECT_EQ(find_first("A:\\*.*", attr_any, e), 152);
  dos_file file;
  create_file(file, "A:\\NEW.TXT");
  EXPECT_EQ(io_result(), 152);
  open_file(file, "A:\\OLD.TXT");
  EXPECT_EQ(io_result(), 152);
  // The disk is put in: now it is read.
  mkfs(t / "none.img", 360);
  EXPECT_EQ(disk_size(1), 354 * 1024);
  EXPECT_EQ(::cluster_bytes(1), 1024);
}

TEST(layer_drives, write_protected_image) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 720);
  write_host(t / "f", "line one\r\nline two\r\n");
  mput(image, t / "f", "TEXT.TXT");
  chmod(image.c_str(), 0444);
  boot("A=" + image);
  dos_file file;
  create_file(file, "A:\\NEW.TXT");
  EXPECT_EQ(io_result(), 150);
  // Opening for reading and writing works, as with a write-protected
  // floppy; the protection shows at the first write.
  const std::string before = read_host(image);
  open_file(file, "A:\\TEXT.TXT");
  ASSERT_EQ(io_result(), 0);
  char buffer[8] = {};
  EXPECT_EQ(block_read(file, buffer, 4), 4);
  EXPECT_EQ(io_result(), 0);
  EXPECT_EQ(std::string(buffer, 4), "line");
  block_write(file, "x", 1);
  EXPECT_EQ(io_result(), 150);
  close_file(file);
  EXPECT_EQ(io_result(), 0);
  erase_file("A:\\TEXT.TXT");
  EXPECT_EQ(io_result(), 150);
  EXPECT_EQ(read_host(image), before);
  text_file text;
  open_text_input(text, "A:\\TEXT.TXT");
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(read_text_line(text), "line one");
  EXPECT_EQ(read_text_line(text), "line two");
  close_text(text);
  EXPECT_EQ(io_result(), 0);
  EXPECT_GT(disk_free(1), 0);
}

// Searches on an image: directory order, the label with its mask, hidden
// entries only when asked for, "." and ".." in a subdirectory.
TEST(layer_drives, searches_in_directory_order) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440, "-n WORKDISK");
  write_host(t / "f", "x");
  for (const char* name :
       {"zeta.txt", "Alpha Long Name.doc", "mid.txt", "hidden.txt"}) {
    mput(image, t / "f", name);
  }
  must("mattrib -i " + quote(image) + " +h ::hidden.txt");
  must("mmd -i " + quote(image) + " ::SUB");
  mput(image, t / "f", "SUB/inner.txt");
  boot("A=" + image);

  int code;
  EXPECT_EQ(find_all("A:\\*.*", attr_any, code),
            (std::vector<std::string>{"WORKDISK", "ZETA.TXT", "ALPHAL~1.DOC",
                                      "MID.TXT", "HIDDEN.TXT", "SUB"}));
  EXPECT_EQ(find_all("A:\\*.*", 0x27, code),
            (std::vector<std::string>{"ZETA.TXT", "ALPHAL~1.DOC", "MID.TXT",
                                      "HIDDEN.TXT"}));
  EXPECT_EQ(find_all("A:\\*.*", 0, code),
            (std::vector<std::string>{"ZETA.TXT", "ALPHAL~1.DOC", "MID.TXT"}));
  EXPECT_EQ(find_all("A:\\*.*", attr_volume, code),
            std::vector<std::string>{"WORKDISK"});
  EXPECT_EQ(find_all("A:\\?????.TXT", 0x37, code),
            (std::vector<std::string>{"ZETA.TXT", "MID.TXT"}));
  EXPECT_EQ(find_all("A:\\SUB\\*.*", 0x37, code),
            (std::vector<std::string>{".", "..", "INNER.TXT"}));
  EXPECT_TRUE(find_all("A:\\NOSUCH.TXT", attr_any, code).empty());
  EXPECT_EQ(code, 18);
  find_all("A:\\NOSUCH\\*.*", attr_any, code);
  EXPECT_EQ(code, 3);

  dir_entry e;
  ASSERT_EQ(find_first("A:\\ZETA.TXT", attr_any, e), 0);
  EXPECT_EQ(e.size, 1);
  EXPECT_EQ(e.attribute, attr_archive);
}

// Text files and times in a subdirectory reached by change_dir.
TEST(layer_drives, text_file_and_time_in_subdirectory) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 720);
  must("mmd -i " + quote(image) + " ::WORK");
  boot("A=" + image);
  change_dir("A:\\WORK");
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(get_current_dir(1), "A:\\WORK");

  text_file text;
  create_text(text, "NOTES.TXT");
  for (int i = 0; i < 500; ++i)
    write_text_line(text, "line " + std::to_string(i));
  close_text(text);
  ASSERT_EQ(io_result(), 0);
  dos_file file;
  open_file(file, "NOTES.TXT");
  const dos_time stamp = (14u << 25) | (3u << 21) | (9u << 16) | (7u << 11) |
                         (30u << 5) | 10u;  // 1994-03-09 07:30:20
  set_file_time(file, stamp);
  EXPECT_EQ(dos_error, 0);
  close_file(file);
  ASSERT_EQ(io_result(), 0);

  std::string expected;
  for (int i = 0; i < 500; ++i)
    expected += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(mread(image, "WORK/NOTES.TXT"), expected);
  struct tm tm {};
  const time_t copied = mtime_via_mcopy(image, "WORK/NOTES.TXT", t / "copy");
  localtime_r(&copied, &tm);
  EXPECT_EQ(tm.tm_year, 94);
  EXPECT_EQ(tm.tm_mon, 2);
  EXPECT_EQ(tm.tm_mday, 9);
  EXPECT_EQ(tm.tm_hour, 7);
  EXPECT_EQ(tm.tm_min, 30);
  EXPECT_EQ(tm.tm_sec, 20);
  EXPECT_FSCK_CLEAN(image);
}

// Two floppies, FIRST and SECOND, and drive A: on a symlink that names the
// first: pointed at the second, it is a disk change.
struct disk_slot {
  temp_dir t;
  const std::string first = t / "first.img", second = t / "second.img",
                    slot = t / "slot";
  disk_slot() {
    mkfs(first, 1440, "-n FIRST");
    mkfs(second, 1440, "-n SECOND");
    fs::create_symlink(first, slot);
    boot("A=" + slot);
  }
  void change() {
    fs::remove(slot);
    fs::create_symlink(second, slot);
  }
};

// A disk changed while the program waits for a key (where the drives are
// settled) is seen by the next operation; a file opened before the change
// keeps writing to its own disk.
TEST(layer_drives, disk_change_with_open_file) {
  disk_slot a;
  dos_file file;
  create_file(file, "A:\\KEEP.BIN");
  const std::string data = pattern(100000, 3);
  block_write_exact(file, data.data(), 50000);
  ASSERT_EQ(io_result(), 0);

  a.change();
  ASSERT_EQ(dos_layer::settle_fat_drives(), 0);  // as a wait for a key does
  int code;
  EXPECT_EQ(find_all("A:\\*.*", attr_any, code),
            std::vector<std::string>{"SECOND"});
  block_write_exact(file, data.data() + 50000, 50000);
  close_file(file);
  ASSERT_EQ(io_result(), 0);
  EXPECT_EQ(mread(a.first, "KEEP.BIN"), data);
  EXPECT_EQ(find_all("A:\\*.*", attr_any, code),
            std::vector<std::string>{"SECOND"});
  EXPECT_FSCK_CLEAN(a.first);
  EXPECT_FSCK_CLEAN(a.second);
}

// A program that writes and never waits sees a disk changed under it
// within a tick: the look it goes on with while it holds the image's lock
// does not outlive that.  Its file is whole on the disk it was written to.
TEST(layer_drives, disk_change_without_a_wait_seen_within_a_tick) {
  disk_slot a;
  const std::string data = pattern(3000, 5);
  dos_file file;
  create_file(file, "A:\\ONE.BIN");
  block_write_exact(file, data.data(), data.size());
  close_file(file);
  ASSERT_EQ(io_result(), 0);

  a.change();
  int code;
  std::vector<std::string> seen;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (seen != std::vector<std::string>{"SECOND"} &&
         std::chrono::steady_clock::now() < deadline) {
    seen = find_all("A:\\*.*", attr_any, code);
  }
  EXPECT_EQ(seen, std::vector<std::string>{"SECOND"});
  EXPECT_EQ(mread(a.first, "ONE.BIN"), data);
  EXPECT_FSCK_CLEAN(a.first);
  EXPECT_FSCK_CLEAN(a.second);
}

// Two drive letters naming one image share it: what one writes the other
// sees, and neither overwrites the other's clusters.
TEST(layer_drives, two_letters_for_one_image) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);
  boot("A=" + image + ";B=" + image);
  dos_file a, b;
  create_file(a, "A:\\VIA_A.BIN");
  create_file(b, "B:\\VIA_B.BIN");
  const std::string x = pattern(30000, 1), y = pattern(30000, 2);
  for (int i = 0; i < 3; ++i) {
    block_write_exact(a, x.data() + i * 10000, 10000);
    block_write_exact(b, y.data() + i * 10000, 10000);
  }
  close_file(a);
  close_file(b);
  ASSERT_EQ(io_result(), 0);
  int code;
  EXPECT_EQ(find_all("B:\\*.*", attr_any, code),
            (std::vector<std::string>{"VIA_A.BIN", "VIA_B.BIN"}));
  EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(mread(image, "VIA_A.BIN"), x);
  EXPECT_EQ(mread(image, "VIA_B.BIN"), y);
}

// An exact name is found as a search with a wildcard finds it, with every
// mask, also where the volume label bears the name of a file.
TEST(layer_drives, exact_names_found_as_the_listing_finds_them) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440, "-n SAMENAME");
  write_host(t / "f", "x");
  for (const char* name : {"SAMENAME", "HIDDEN.TXT", "PLAIN.TXT"})
    mput(image, t / "f", name);
  must("mattrib -i " + quote(image) + " +h ::HIDDEN.TXT");
  must("mmd -i " + quote(image) + " ::SUB");
  boot("A=" + image);
  auto found = [](const std::string& pattern, std::uint8_t mask) {
    std::vector<std::pair<std::string, int>> entries;
    dir_entry e;
    for (int code = find_first(pattern, mask, e); code == 0;
         code = find_next(e))
      entries.emplace_back(e.name, e.attribute);
    return entries;
  };
  struct {
    const char* exact;
    const char* wildcard;  // matches that name only
  } names[] = {{"A:\\SAMENAME", "A:\\SAMENAM?"},
               {"A:\\HIDDEN.TXT", "A:\\HIDDEN.TX?"},
               {"A:\\PLAIN.TXT", "A:\\PLAIN.*"},
               {"A:\\SUB", "A:\\SU?"}};
  for (const auto& n : names) {
    for (std::uint8_t mask :
         {attr_any, attr_volume, std::uint8_t{0x37}, std::uint8_t{0x27},
          attr_directory, std::uint8_t{0}}) {
      EXPECT_EQ(found(n.exact, mask), found(n.wildcard, mask))
          << n.exact << " mask " << int{mask};
    }
  }
  // Both entries of that name, in directory order: the label comes first.
  EXPECT_EQ(found("A:\\SAMENAME", attr_any),
            (std::vector<std::pair<std::string, int>>{
                {"SAMENAME", attr_volume}, {"SAMENAME", attr_archive}}));
}

// exit_program closes what is still open, and a file that the program no
// longer refers to was closed already: both leave the disk consistent.
TEST(layer_drives, files_left_open_are_closed) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);
  const std::string kept = pattern(3000, 4), dropped = pattern(700, 5);
  const pid_t child = fork();
  if (child == 0) {
    boot("A=" + image);
    dos_file open_at_exit;
    create_file(open_at_exit, "A:\\KEPT.BIN");
    block_write_exact(open_at_exit, kept.data(),
                      static_cast<std::uint32_t>(kept.size()));
    {
      dos_file gone;
      create_file(gone, "A:\\DROPPED.BIN");
      block_write_exact(gone, dropped.data(),
                        static_cast<std::uint32_t>(dropped.size()));
    }
    exit_program(io_result());
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(mread(image, "KEPT.BIN"), kept);
  EXPECT_EQ(mread(image, "DROPPED.BIN"), dropped);
}

}  // namespace
