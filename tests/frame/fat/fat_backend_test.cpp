// The FAT image backend driven directly, as the front end drives it, on
// images made by mkfs.fat and mtools; fsck.fat and mtools judge the result.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <functional>
#include <map>

#include "code_page.h"
#include "fat_drive.h"
#include "fat_test_util.h"

namespace {

using namespace fat_test;
using dos_layer::dir_path;
using dos_layer::drive_backend;
using dos_layer::entry;
using dos_layer::open_file_impl;

// Little-endian fields of an image in memory.
void set16(std::string& img, std::size_t at, unsigned v) {
  img[at] = static_cast<char>(v & 0xFF);
  img[at + 1] = static_cast<char>(v >> 8);
}
unsigned get16(const std::string& img, std::size_t at) {
  return static_cast<unsigned char>(img[at]) |
         static_cast<unsigned char>(img[at + 1]) << 8;
}

std::vector<std::string> names_of(const std::vector<entry>& entries) {
  std::vector<std::string> names;
  for (const entry& e : entries) names.push_back(e.name);
  return names;
}

std::vector<std::string> names_of(const std::vector<mdir_line>& lines) {
  std::vector<std::string> names;
  for (const mdir_line& l : lines) names.push_back(l.name);
  return names;
}

std::vector<std::string> listing(drive_backend& d, const dir_path& dir = {}) {
  std::vector<entry> entries;
  EXPECT_EQ(d.list(dir, entries), 0);
  return names_of(entries);
}

// The host time a DOS time stands for (local time).
time_t host_time(dos_layer::entry e) {
  std::tm t{};
  t.tm_year = static_cast<int>(e.time >> 25) + 80;
  t.tm_mon = static_cast<int>((e.time >> 21) & 15) - 1;
  t.tm_mday = static_cast<int>((e.time >> 16) & 31);
  t.tm_hour = static_cast<int>((e.time >> 11) & 31);
  t.tm_min = static_cast<int>((e.time >> 5) & 63);
  t.tm_sec = static_cast<int>(e.time & 31) * 2;
  t.tm_isdst = -1;
  return mktime(&t);
}

dos_time make_dos_time(int y, int mo, int d, int h, int mi, int s) {
  return static_cast<dos_time>(y - 1980) << 25 |
         static_cast<dos_time>(mo) << 21 | static_cast<dos_time>(d) << 16 |
         static_cast<dos_time>(h) << 11 | static_cast<dos_time>(mi) << 5 |
         static_cast<dos_time>(s / 2);
}

struct format_case {
  const char* name;
  int kb;
  const char* options;
  // mtools puts the data area where fsck.fat does.  Where the root ends
  // inside a sector, mtools takes the root's whole sectors only and starts
  // the data area right after them, in the root's last sector; fsck.fat
  // and mkfs.fat (whose cluster count we keep) start it after that sector.
  bool mtools_layout = true;
};

const format_case formats[] = {
    {"360K", 360, ""},
    {"720K", 720, ""},
    {"1_2M", 1200, ""},
    {"1_44M", 1440, ""},
    {"2_88M", 2880, ""},
    {"FAT16_16M", 16384, "-F 16"},
    {"FAT32_34M", 34000, "-F 32 -s 1"},
    // Roots that end inside their last sector.
    {"360K_1K_sectors", 360, "-S 1024", false},
    {"720K_2K_sectors", 720, "-S 2048", false},
    {"1_44M_4K_sectors", 1440, "-S 4096", false},
};

class fat_format : public ::testing::TestWithParam<format_case> {
 protected:
  void SetUp() override {
    image = t / "disk.img";
    mkfs(image, GetParam().kb, GetParam().options);
    cs = cluster_bytes(image);
    ASSERT_GT(cs, 0u);
    d = dos_layer::make_fat_drive(image);
  }
  temp_dir t;
  std::string image;
  std::uint32_t cs = 0;
  drive_ptr d;
};

INSTANTIATE_TEST_SUITE_P(formats, fat_format, ::testing::ValuesIn(formats),
                         [](const auto& info) { return info.param.name; });

// Free and total space are counted in clusters, as fsck.fat counts them.
TEST_P(fat_format, space_agrees_with_fsck) {
  std::int64_t free_bytes = 0, total = 0;
  ASSERT_EQ(d->space(free_bytes, total), 0);
  fsck_report f = fsck(image);
  EXPECT_EQ(total, std::int64_t{f.total} * cs);
  EXPECT_EQ(free_bytes, std::int64_t{f.total - f.used} * cs);

  ASSERT_EQ(put_file(*d, {}, "FOUR.BIN", pattern(3 * cs + 1, 1)), 0);
  std::int64_t after = 0;
  ASSERT_EQ(d->space(after, total), 0);
  EXPECT_EQ(free_bytes - after, 4 * std::int64_t{cs});
  f = fsck(image);
  EXPECT_TRUE(f.clean) << f.text;
  EXPECT_EQ(after, std::int64_t{f.total - f.used} * cs);
}

TEST(fat_space, empty_high_density_floppy_as_dos_reports_it) {
  temp_dir t;
  mkfs(t / "a.img", 1440);
  std::int64_t free_bytes = 0, total = 0;
  ASSERT_EQ(dos_layer::make_fat_drive(t / "a.img")->space(free_bytes, total),
            0);
  EXPECT_EQ(total, 2847 * 512);
  EXPECT_EQ(free_bytes, 2847 * 512);
}

// Files around the cluster size, written in blocks of several sizes, read
// back identical by mcopy and by the layer, with the sizes mdir shows.
TEST_P(fat_format, files_read_back_identical_through_mtools) {
  const std::size_t sizes[] = {0, 1, cs - 1u, cs, cs + 1, 5 * cs + 3, 70001};
  const std::size_t chunks[] = {64000, 1000, 4096, 7};
  std::map<std::string, std::string> files;
  int k = 0;
  for (std::size_t size : sizes) {
    const std::string name = "F" + std::to_string(k) + ".BIN";
    files[name] = pattern(size, static_cast<unsigned>(k));
    ASSERT_EQ(put_file(*d, {}, name, files[name], chunks[k % 4]), 0) << name;
    ++k;
  }
  EXPECT_FSCK_CLEAN(image);
  for (const mdir_line& l : mdir(image)) {
    ASSERT_TRUE(files.count(l.name)) << l.name;
    EXPECT_EQ(l.size, files[l.name].size()) << l.name;
  }
  EXPECT_EQ(mdir(image).size(), files.size());
  for (const auto& [name, data] : files) {
    if (GetParam().mtools_layout) {
      EXPECT_EQ(mread(image, name), data) << name;
    }
    std::string back;
    ASSERT_EQ(get_file(*d, {}, name, back, 777), 0) << name;
    EXPECT_EQ(back, data) << name;
  }
}

// A floppy written full: the write that meets the full disk writes what
// fits and returns the short count without an error.
TEST(fat_full, floppy_written_full_stays_consistent) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);
  drive_ptr d = dos_layer::make_fat_drive(image);
  std::int64_t free_bytes = 0, total = 0;
  ASSERT_EQ(d->space(free_bytes, total), 0);

  std::map<std::string, std::string> files;
  std::uint64_t clusters = 0, last = 0;
  for (int k = 0;; ++k) {
    const std::string name = "PART" + std::to_string(k) + ".DAT";
    const std::string data = pattern(300000, static_cast<unsigned>(k));
    std::unique_ptr<open_file_impl> f;
    ASSERT_EQ(d->create({}, name, f), 0);
    std::uint32_t done = 0;
    ASSERT_EQ(f->write(0, data.data(), 300000, done), 0);
    clusters += (done + 511) / 512;
    last = done;
    files[name] = data.substr(0, done);
    if (done < data.size()) {
      // Consistent at once, before the close.
      EXPECT_FSCK_CLEAN(image);
      EXPECT_EQ(mread(image, name), files[name]);
      ASSERT_EQ(f->close(), 0);
      break;
    }
    ASSERT_EQ(f->close(), 0);
    ASSERT_LT(k, 10);
  }
  EXPECT_EQ(clusters * 512, static_cast<std::uint64_t>(free_bytes));
  EXPECT_EQ(last % 512, 0u);  // the short file fills its last cluster
  std::int64_t now_free = -1;
  ASSERT_EQ(d->space(now_free, total), 0);
  EXPECT_EQ(now_free, 0);

  // Nothing more fits, and saying so is no error either.
  std::unique_ptr<open_file_impl> f;
  ASSERT_EQ(d->create({}, "MORE.DAT", f), 0);
  std::uint32_t done = 99;
  EXPECT_EQ(f->write(0, "x", 1, done), 0);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(f->close(), 0);

  EXPECT_FSCK_CLEAN(image);
  for (const auto& [name, data] : files) EXPECT_EQ(mread(image, name), data);
}

// A new file's entry reaches the disk once, at its close, with its size
// and clusters; until then the disk (as mtools and fsck.fat read it) shows
// no such file, while the drive itself finds it at once.
TEST(fat_create, new_entry_reaches_the_disk_at_its_close) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);
  drive_ptr d = dos_layer::make_fat_drive(image);
  for (const std::string data : {"hello", ""}) {
    const std::string name = data.empty() ? "EMPTY.TXT" : "NEW.TXT";
    std::unique_ptr<open_file_impl> f;
    ASSERT_EQ(d->create({}, name, f), 0);
    for (const mdir_line& l : mdir(image)) EXPECT_NE(l.name, name);
    EXPECT_FSCK_CLEAN(image);
    dos_layer::entry e;
    EXPECT_EQ(d->find({}, name, e), 0);
    std::uint32_t done = 0;
    if (!data.empty()) {
      ASSERT_EQ(f->write(0, data.data(), data.size(), done), 0);
    }
    ASSERT_EQ(f->close(), 0);
    bool shown = false;
    for (const mdir_line& l : mdir(image)) {
      if (l.name != name) continue;
      shown = true;
      EXPECT_EQ(l.size, data.size());
    }
    EXPECT_TRUE(shown) << name;
    EXPECT_EQ(mread(image, name), data);
    EXPECT_FSCK_CLEAN(image);
  }
}

// A file closed while a new file made before it is still open: its entry
// (after the other's in the directory) goes onto the disk with the table
// and is not hidden behind the other's slot, which stays off the disk as a
// file until its own close (its clusters are lost ones until then).  In a
// floppy's root the table and the entry go in one write, in a folder apart.
TEST(fat_create, an_entry_waiting_before_does_not_hide_a_later_close) {
  for (const std::string folder : {"", "SUB"}) {
    temp_dir t;
    const std::string image = t / "a.img";
    mkfs(image, 2880);
    if (!folder.empty()) must("mmd -i " + quote(image) + " ::" + folder);
    const std::string in = folder.empty() ? "" : folder + "/";
    const dos_layer::dir_path dir =
        folder.empty() ? dos_layer::dir_path{} : dos_layer::dir_path{folder};
    drive_ptr d = dos_layer::make_fat_drive(image);
    std::unique_ptr<open_file_impl> first, second;
    ASSERT_EQ(d->create(dir, "FIRST.TXT", first), 0);
    ASSERT_EQ(d->create(dir, "SECOND.TXT", second), 0);
    std::uint32_t done = 0;
    ASSERT_EQ(first->write(0, "one", 3, done), 0);
    ASSERT_EQ(second->write(0, "two!", 4, done), 0);
    ASSERT_EQ(second->close(), 0);
    std::vector<std::string> shown = names_of(mdir(image, folder));
    std::erase_if(shown, [](const std::string& n) { return n[0] == '.'; });
    EXPECT_EQ(shown, std::vector<std::string>{"SECOND.TXT"}) << folder;
    EXPECT_EQ(mread(image, in + "SECOND.TXT"), "two!") << folder;
    ASSERT_EQ(first->close(), 0);
    EXPECT_EQ(mread(image, in + "FIRST.TXT"), "one") << folder;
    EXPECT_EQ(mread(image, in + "SECOND.TXT"), "two!") << folder;
    EXPECT_FSCK_CLEAN(image);
  }
}

// Times: a new file gets the time of its writing, set_time wins at close;
// mcopy -m turns the DOS time into the host time of its copy.
TEST(fat_times, new_file_times_and_set_time) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 720);
  drive_ptr d = dos_layer::make_fat_drive(image);
  const time_t before = time(nullptr);
  ASSERT_EQ(put_file(*d, {}, "NOW.TXT", "now"), 0);

  std::unique_ptr<open_file_impl> f;
  ASSERT_EQ(d->create({}, "SET.TXT", f), 0);
  std::uint32_t done;
  ASSERT_EQ(f->write(0, "abc", 3, done), 0);
  const dos_time wanted = make_dos_time(1994, 7, 15, 13, 45, 58);
  ASSERT_EQ(f->set_time(wanted), 0);
  ASSERT_EQ(f->write(3, "def", 3, done), 0);
  dos_time got = 0;
  ASSERT_EQ(f->get_time(got), 0);
  EXPECT_EQ(got, wanted);
  ASSERT_EQ(f->close(), 0);

  const time_t now_copy = mtime_via_mcopy(image, "NOW.TXT", t / "now");
  EXPECT_GE(now_copy, before - 2);
  EXPECT_LE(now_copy, time(nullptr) + 2);
  entry e;
  e.time = wanted;
  EXPECT_EQ(mtime_via_mcopy(image, "SET.TXT", t / "set"), host_time(e));
  EXPECT_EQ(mread(image, "SET.TXT"), "abcdef");
  EXPECT_EQ(mattrib(image, "NOW.TXT"), "A");
  EXPECT_FSCK_CLEAN(image);
}

// What mtools put on a disk, long names included, is found under the 8.3
// names with its attributes, times and contents, in directory order.
TEST(fat_foreign, mtools_files_found_under_short_names) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440, "-n MYDISK");
  struct host_file {
    const char* long_name;
    const char* stamp;
    const char* attrs;  // for mattrib
    std::size_t size;
  };
  const host_file put[] = {
      {"Long File Name.txt", "2001-02-03 04:05:06", "", 3},
      {"readme.txt", "1999-12-31 23:59:58", "+r", 1500},
      {"HIDDEN.SYS", "2010-06-07 08:09:10", "+h +s", 513},
      {"another long one.data", "1985-01-01 00:00:00", "", 0},
  };
  int k = 0;
  for (const host_file& h : put) {
    const std::string host = t / ("h" + std::to_string(k));
    write_host(host, pattern(h.size, static_cast<unsigned>(k++)));
    must("touch -d " + quote(h.stamp) + " " + quote(host));
    mput(image, host, h.long_name);
    if (*h.attrs)
      must(std::string("mattrib -i ") + quote(image) + " " + h.attrs + " " +
           quote(std::string("::") + h.long_name));
  }
  must("mmd -i " + quote(image) + " '::Sub Folder'");
  mput(image, t / "h1", "Sub Folder/Inner File.txt");

  drive_ptr d = dos_layer::make_fat_drive(image);
  std::vector<entry> root;
  ASSERT_EQ(d->list({}, root), 0);
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(root[0].name, "MYDISK");
  EXPECT_EQ(root[0].attr & attr_volume, attr_volume);
  root.erase(root.begin());
  const std::vector<mdir_line> shown = mdir(image);
  ASSERT_EQ(names_of(root), names_of(shown));
  for (std::size_t i = 0; i < root.size(); ++i) {
    const entry& e = root[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.attr & attr_directory ? 0 : e.size, shown[i].size);
    EXPECT_EQ((e.attr & attr_directory) != 0, shown[i].dir);
    if (e.attr & attr_directory) continue;
    std::string letters = mattrib(image, e.name);
    std::string ours;
    if (e.attr & attr_archive) ours += 'A';
    if (e.attr & attr_system) ours += 'S';
    if (e.attr & attr_hidden) ours += 'H';
    if (e.attr & attr_read_only) ours += 'R';
    EXPECT_EQ(ours, letters);
    EXPECT_EQ(host_time(e), mtime_via_mcopy(image, e.name, t / "copy"));
    entry found;
    ASSERT_EQ(d->find({}, e.name, found), 0);
    EXPECT_EQ(found.name, e.name);
    EXPECT_EQ(found.time, e.time);
    std::string data;
    ASSERT_EQ(get_file(*d, {}, e.name, data), 0);
    EXPECT_EQ(data, mread(image, e.name));
  }
  // The short names mtools chose are the ones we show.
  EXPECT_EQ(mdir(image)[0].long_name, "Long File Name.txt");
  EXPECT_EQ(root[0].name, mdir(image)[0].name);

  const std::string sub = mdir(image).back().name;
  std::vector<entry> inner;
  ASSERT_EQ(d->list({sub}, inner), 0);
  EXPECT_EQ(names_of(inner), names_of(mdir(image, sub)));
  ASSERT_EQ(inner.size(), 3u);
  EXPECT_EQ(inner[0].name, ".");
  EXPECT_EQ(inner[1].name, "..");
  std::string data;
  ASSERT_EQ(get_file(*d, {sub}, inner[2].name, data), 0);
  EXPECT_EQ(data, read_host(t / "h1"));
  EXPECT_EQ(d->dir_exists({sub}), 0);
  EXPECT_EQ(d->dir_exists({"NOSUCH"}), 3);
  EXPECT_EQ(d->dir_exists({root[0].name}), 3);  // a file is no directory
  EXPECT_EQ(d->list({sub, "NOSUCH"}, inner), 3);
}

// A label of eleven characters comes back split after the eighth, the way
// DOS search returns it.
TEST(fat_foreign, long_label_split_after_eight_characters) {
  temp_dir t;
  mkfs(t / "a.img", 360, "-n LABEL12345X");
  std::vector<std::string> names =
      listing(*dos_layer::make_fat_drive(t / "a.img"));
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "LABEL123.45X");
}

// A subdirectory grows by a cluster when its entries fill it.
TEST(fat_directories, subdirectory_grows_when_full) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);
  must("mmd -i " + quote(image) + " ::SUB");
  drive_ptr d = dos_layer::make_fat_drive(image);
  std::vector<std::string> expected = {".", ".."};
  for (int k = 0; k < 40; ++k) {  // 16 entries per cluster here
    const std::string name = "N" + std::to_string(k) + ".TXT";
    ASSERT_EQ(put_file(*d, {"SUB"}, name, name), 0);
    expected.push_back(name);
  }
  EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(listing(*d, {"SUB"}), expected);
  EXPECT_EQ(names_of(mdir(image, "SUB")), expected);
  EXPECT_EQ(mread(image, "SUB/N39.TXT"), "N39.TXT");
}

// The root has a fixed number of slots: a create beyond them fails with 5;
// a deleted slot is used again, in its place.
// A fixed root fills up (create gives 5) and reuses a freed slot in place.
// A root that ends inside its last sector leaves the rest of that sector
// as it found it.
struct full_root_case {
  const char* name;
  int kb;
  const char* options;
  int files;  // the root's slots less the label's
};

const full_root_case full_roots[] = {
    {"1_44M", 1440, "-n FULL", 223},
    {"360K_1K_sectors", 360, "-S 1024 -n FULL", 111},
    {"1_44M_4K_sectors", 1440, "-S 4096 -n FULL", 223},
};

class fat_full_root : public ::testing::TestWithParam<full_root_case> {};
INSTANTIATE_TEST_SUITE_P(formats, fat_full_root,
                         ::testing::ValuesIn(full_roots),
                         [](const auto& info) { return info.param.name; });

TEST_P(fat_full_root, full_root_and_slot_reuse) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, GetParam().kb, GetParam().options);
  // The bytes after the root's last slot, up to its sector's end, get a
  // mark of their own.
  std::string bytes = read_host(image);
  const std::size_t bps = get16(bytes, 11);
  const std::size_t root_end =
      (get16(bytes, 14) +
       static_cast<std::uint8_t>(bytes[16]) * get16(bytes, 22)) *
          bps +
      get16(bytes, 17) * 32;
  const std::size_t tail = (bps - root_end % bps) % bps;
  bytes.replace(root_end, tail, tail, '\xA5');
  write_host(image, bytes);

  drive_ptr d = dos_layer::make_fat_drive(image);
  int made = 0;
  for (;; ++made) {
    std::unique_ptr<open_file_impl> f;
    const int e = d->create({}, "F" + std::to_string(made), f);
    if (e) {
      EXPECT_EQ(e, 5);
      break;
    }
    ASSERT_EQ(f->close(), 0);
    ASSERT_LT(made, 300);
  }
  EXPECT_EQ(made, GetParam().files);
  EXPECT_FSCK_CLEAN(image);

  ASSERT_EQ(d->erase({}, "F5"), 0);
  ASSERT_EQ(put_file(*d, {}, "NEW.TXT", "new"), 0);
  // (mdir shows only the root's whole sectors, see format_case.)
  std::vector<std::string> names = listing(*dos_layer::make_fat_drive(image));
  ASSERT_EQ(names.size(), GetParam().files + 1u);
  names.erase(names.begin());  // the label
  EXPECT_EQ(names[4], "F4");
  EXPECT_EQ(names[5], "NEW.TXT");
  EXPECT_EQ(names[6], "F6");
  EXPECT_EQ(names.back(), "F" + std::to_string(GetParam().files - 1));
  EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(read_host(image).substr(root_end, tail), std::string(tail, '\xA5'));
}

// Erase, emptying create and replace free what they drop and keep the
// directory order; replace keeps the target's attributes.
TEST(fat_changes, erase_empty_and_replace) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);
  drive_ptr d = dos_layer::make_fat_drive(image);
  std::int64_t empty_free, total, free_now;
  ASSERT_EQ(d->space(empty_free, total), 0);

  ASSERT_EQ(put_file(*d, {}, "A.TXT", pattern(5000, 1)), 0);
  ASSERT_EQ(put_file(*d, {}, "B.TXT", pattern(9000, 2)), 0);
  ASSERT_EQ(put_file(*d, {}, "C.TXT", pattern(100, 3)), 0);
  ASSERT_EQ(d->erase({}, "B.TXT"), 0);
  EXPECT_EQ(d->erase({}, "B.TXT"), 2);
  ASSERT_EQ(put_file(*d, {}, "D.TXT", "d"), 0);
  EXPECT_EQ(names_of(mdir(image)),
            (std::vector<std::string>{"A.TXT", "D.TXT", "C.TXT"}));
  EXPECT_EQ(listing(*d), names_of(mdir(image)));

  // Creating an existing file empties it.
  std::unique_ptr<open_file_impl> f;
  ASSERT_EQ(d->create({}, "A.TXT", f), 0);
  ASSERT_EQ(f->close(), 0);
  EXPECT_EQ(mread(image, "A.TXT"), "");
  ASSERT_EQ(d->space(free_now, total), 0);
  EXPECT_EQ(empty_free - free_now, 2 * 512);  // C and D, one cluster each

  // Replace: the long-named file takes the place of TARGET.TXT, keeping
  // TARGET's hidden bit; its long name goes with the old name.
  write_host(t / "long", pattern(2000, 4));
  mput(image, t / "long", "A Long Name.txt");
  mput(image, t / "long", "Erased Long Name.txt");
  ASSERT_EQ(put_file(*d, {}, "TARGET.TXT", pattern(7000, 5)), 0);
  must("mattrib -i " + quote(image) + " +h -a ::TARGET.TXT");
  d = dos_layer::make_fat_drive(image);        // mtools changed the disk
  ASSERT_EQ(d->erase({}, "ERASED~1.TXT"), 0);  // its long name goes too
  ASSERT_EQ(d->replace({}, "ALONGN~1.TXT", "TARGET.TXT"), 0);
  EXPECT_EQ(mread(image, "TARGET.TXT"), pattern(2000, 4));
  EXPECT_EQ(mattrib(image, "TARGET.TXT"), "H");
  entry e;
  EXPECT_EQ(d->find({}, "ALONGN~1.TXT", e), 2);
  for (const mdir_line& l : mdir(image)) EXPECT_EQ(l.long_name, "");
  ASSERT_EQ(d->replace({}, "C.TXT", "FRESH.TXT"), 0);
  EXPECT_EQ(mread(image, "FRESH.TXT"), pattern(100, 3));
  ASSERT_EQ(d->space(free_now, total), 0);
  EXPECT_EQ(empty_free - free_now, 6 * 512);  // D, FRESH and TARGET (4)
  EXPECT_FSCK_CLEAN(image);

  // What may not be changed.
  must("mattrib -i " + quote(image) + " +r ::D.TXT");
  must("mmd -i " + quote(image) + " ::DIR");
  d = dos_layer::make_fat_drive(image);
  EXPECT_EQ(d->erase({}, "D.TXT"), 5);
  EXPECT_EQ(d->erase({}, "DIR"), 5);
  EXPECT_EQ(d->create({}, "D.TXT", f), 5);
  EXPECT_EQ(d->create({}, "DIR", f), 5);
  EXPECT_EQ(d->open({}, "D.TXT", true, f), 5);
  EXPECT_EQ(d->open({}, "DIR", false, f), 5);
  EXPECT_EQ(d->replace({}, "FRESH.TXT", "D.TXT"), 5);
  EXPECT_EQ(d->replace({}, "NOSUCH.TXT", "X.TXT"), 2);
  ASSERT_EQ(d->open({}, "D.TXT", false, f), 0);  // reading is fine
  f->close();
  EXPECT_FSCK_CLEAN(image);
}

// Writes anywhere in a file, gaps, truncation and extension, checked
// against a plain model of the contents after every step.
TEST(fat_changes, writes_at_any_position_match_model) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 720);  // clusters of 1024 bytes
  drive_ptr d = dos_layer::make_fat_drive(image);
  std::unique_ptr<open_file_impl> f;
  ASSERT_EQ(d->create({}, "MODEL.BIN", f), 0);
  std::string model;
  struct step {
    char what;  // 'w' write, 't' truncate
    std::size_t pos, len;
  };
  const step steps[] = {
      {'w', 0, 5000}, {'w', 100, 50}, {'w', 1023, 2},  {'w', 9000, 3000},
      {'t', 0, 7000}, {'w', 6999, 1}, {'t', 0, 20000}, {'w', 4096, 8192},
      {'t', 0, 1024}, {'w', 1024, 1}, {'t', 0, 0},     {'w', 3000, 10},
  };
  unsigned seed = 10;
  for (const step& s : steps) {
    SCOPED_TRACE(std::string(1, s.what) + std::to_string(s.pos) + "/" +
                 std::to_string(s.len));
    if (s.what == 'w') {
      const std::string data = pattern(s.len, seed++);
      std::uint32_t done = 0;
      ASSERT_EQ(f->write(static_cast<std::int64_t>(s.pos), data.data(),
                         static_cast<std::uint32_t>(s.len), done),
                0);
      ASSERT_EQ(done, s.len);
      if (model.size() < s.pos) model.resize(s.pos, '\0');
      model.replace(s.pos, std::min(s.len, model.size() - s.pos), data);
    } else {
      ASSERT_EQ(f->truncate(static_cast<std::int64_t>(s.len)), 0);
      model.resize(s.len, '\0');
    }
    std::int64_t size = -1;
    ASSERT_EQ(f->size(size), 0);
    ASSERT_EQ(size, static_cast<std::int64_t>(model.size()));
    std::string back(model.size() + 10, '\0');
    std::uint32_t done = 0;
    ASSERT_EQ(
        f->read(0, back.data(), static_cast<std::uint32_t>(back.size()), done),
        0);
    back.resize(done);
    ASSERT_EQ(back, model);
    ASSERT_EQ(f->commit(), 0);
    EXPECT_EQ(mread(image, "MODEL.BIN"), model);
    EXPECT_FSCK_CLEAN(image);
  }
  ASSERT_EQ(f->close(), 0);
}

// Two handles of one file share its size and chain; an open file cannot
// be erased from under its handles.
TEST(fat_changes, two_handles_of_one_file) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);
  drive_ptr d = dos_layer::make_fat_drive(image);
  ASSERT_EQ(put_file(*d, {}, "SHARED.BIN", pattern(3000, 1)), 0);
  std::unique_ptr<open_file_impl> a, b;
  ASSERT_EQ(d->open({}, "SHARED.BIN", true, a), 0);
  ASSERT_EQ(d->open({}, "SHARED.BIN", true, b), 0);
  const std::string more = pattern(5000, 2);
  std::uint32_t done;
  ASSERT_EQ(a->write(3000, more.data(), 5000, done), 0);
  std::int64_t size = 0;
  ASSERT_EQ(b->size(size), 0);
  EXPECT_EQ(size, 8000);
  std::string back(8000, '\0');
  ASSERT_EQ(b->read(0, back.data(), 8000, done), 0);
  EXPECT_EQ(back, pattern(3000, 1) + more);
  ASSERT_EQ(b->truncate(1000), 0);
  ASSERT_EQ(a->write(7000, "z", 1, done), 0);  // a's place was cut away
  EXPECT_EQ(d->erase({}, "SHARED.BIN"), 5);
  ASSERT_EQ(a->close(), 0);
  ASSERT_EQ(b->close(), 0);
  std::string expect = pattern(1000, 1);
  expect.resize(7000, '\0');
  expect += "z";
  EXPECT_EQ(mread(image, "SHARED.BIN"), expect);
  EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(d->erase({}, "SHARED.BIN"), 0);
  EXPECT_FSCK_CLEAN(image);
}

// A first name character E5 is stored as 05 and is no deleted entry.  In
// code page 437 E5h is a small sigma that upper-cases to E4h; in 850 it is
// a capital O tilde, which a name can start with.
TEST(fat_changes, name_starting_with_e5) {
  std::string error;
  ASSERT_TRUE(dos_layer::load_dos_code_page("850", error)) << error;
  struct back_to_437 {
    ~back_to_437() {
      std::string e;
      dos_layer::load_dos_code_page("437", e);
    }
  } restore;
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 360);
  drive_ptr d = dos_layer::make_fat_drive(image);
  const std::string name = "\xE5XY.TXT";
  ASSERT_EQ(put_file(*d, {}, name, "sigma"), 0);
  EXPECT_EQ(listing(*d), std::vector<std::string>{name});
  const fsck_report f = fsck(image);
  EXPECT_TRUE(f.clean) << f.text;
  EXPECT_NE(f.text.find(" 1 files"), std::string::npos) << f.text;
  std::string data;
  ASSERT_EQ(get_file(*dos_layer::make_fat_drive(image), {}, name, data), 0);
  EXPECT_EQ(data, "sigma");
}

// ---------------------------------------------------------------------------
// Disk changes

TEST(fat_disk_change, symlink_repointed_and_image_renamed_over) {
  temp_dir t;
  const std::string a = t / "a.img", b = t / "b.img", c = t / "c.img",
                    drive_path = t / "floppy";
  mkfs(a, 1440);
  mkfs(b, 720);
  mkfs(c, 360);
  write_host(t / "mark", "mark");
  mput(b, t / "mark", "ON_B.TXT");
  mput(c, t / "mark", "ON_C.TXT");
  fs::create_symlink(a, drive_path);
  drive_ptr d = dos_layer::make_fat_drive(drive_path);

  ASSERT_EQ(put_file(*d, {}, "ON_A.TXT", "a"), 0);
  std::unique_ptr<open_file_impl> kept;
  ASSERT_EQ(d->create({}, "KEPT.BIN", kept), 0);
  const std::string first = pattern(40000, 1), second = pattern(30000, 2);
  std::uint32_t done;
  ASSERT_EQ(kept->write(0, first.data(), 40000, done), 0);

  fs::remove(drive_path);
  fs::create_symlink(b, drive_path);
  EXPECT_EQ(listing(*d), std::vector<std::string>{"ON_B.TXT"});
  std::int64_t free_bytes, total;
  ASSERT_EQ(d->space(free_bytes, total), 0);
  EXPECT_EQ(total, 713 * 1024);
  ASSERT_EQ(put_file(*d, {}, "NEW_B.TXT", "b"), 0);

  // The file opened on A still writes to A.
  ASSERT_EQ(kept->write(40000, second.data(), 30000, done), 0);
  ASSERT_EQ(kept->close(), 0);
  EXPECT_EQ(mread(a, "KEPT.BIN"), first + second);
  EXPECT_EQ(names_of(mdir(a)),
            (std::vector<std::string>{"ON_A.TXT", "KEPT.BIN"}));
  EXPECT_EQ(names_of(mdir(b)),
            (std::vector<std::string>{"ON_B.TXT", "NEW_B.TXT"}));
  EXPECT_FSCK_CLEAN(a);
  EXPECT_FSCK_CLEAN(b);

  // An image renamed over the path is a change too.
  fs::remove(drive_path);
  fs::copy_file(c, drive_path);
  EXPECT_EQ(listing(*d), std::vector<std::string>{"ON_C.TXT"});
  fs::copy_file(a, t / "a2.img");
  fs::rename(t / "a2.img", drive_path);
  EXPECT_EQ(listing(*d), (std::vector<std::string>{"ON_A.TXT", "KEPT.BIN"}));
}

// A change that another program makes in place (same file) is seen too.
TEST(fat_disk_change, change_made_in_place_by_mtools) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);
  drive_ptr d = dos_layer::make_fat_drive(image);
  ASSERT_EQ(put_file(*d, {}, "OURS.TXT", "ours"), 0);
  EXPECT_EQ(listing(*d), std::vector<std::string>{"OURS.TXT"});
  usleep(30000);  // past the file system's time stamp granularity
  write_host(t / "theirs", "theirs");
  mput(image, t / "theirs", "THEIRS.TXT");
  EXPECT_EQ(listing(*d), (std::vector<std::string>{"OURS.TXT", "THEIRS.TXT"}));
  ASSERT_EQ(put_file(*d, {}, "AFTER.TXT", "after"), 0);
  EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(mread(image, "THEIRS.TXT"), "theirs");
}

// ---------------------------------------------------------------------------
// Missing and write-protected disks

using operation = std::function<int(drive_backend&)>;
struct named_operation {
  const char* name;
  operation run;
};

const named_operation every_operation[] = {
    {"list",
     [](drive_backend& d) {
       std::vector<entry> out;
       return d.list({}, out);
     }},
    {"find",
     [](drive_backend& d) {
       entry e;
       return d.find({}, "FILE.TXT", e);
     }},
    {"open read",
     [](drive_backend& d) {
       std::unique_ptr<open_file_impl> f;
       return d.open({}, "FILE.TXT", false, f);
     }},
    {"open write",
     [](drive_backend& d) {
       std::unique_ptr<open_file_impl> f;
       return d.open({}, "FILE.TXT", true, f);
     }},
    {"create new",
     [](drive_backend& d) {
       std::unique_ptr<open_file_impl> f;
       return d.create({}, "NEW.TXT", f);
     }},
    {"create over",
     [](drive_backend& d) {
       std::unique_ptr<open_file_impl> f;
       return d.create({}, "FILE.TXT", f);
     }},
    {"erase", [](drive_backend& d) { return d.erase({}, "FILE.TXT"); }},
    {"replace",
     [](drive_backend& d) { return d.replace({}, "FILE.TXT", "OTHER.TXT"); }},
    {"dir_exists", [](drive_backend& d) { return d.dir_exists({}); }},
    {"space",
     [](drive_backend& d) {
       std::int64_t a, b;
       return d.space(a, b);
     }},
};

TEST(fat_missing, every_operation_is_not_ready) {
  temp_dir t;
  const std::string image = t / "a.img";
  drive_ptr d = dos_layer::make_fat_drive(image);
  for (const named_operation& op : every_operation)
    EXPECT_EQ(op.run(*d), 152) << op.name;
  // A disk put in later is read; taken out again, the drive is not ready.
  mkfs(image, 360);
  EXPECT_EQ(d->dir_exists({}), 0);
  fs::remove(image);
  for (const named_operation& op : every_operation)
    EXPECT_EQ(op.run(*d), 152) << op.name;
}

TEST(fat_write_protected, changes_fail_reads_work) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 360);
  write_host(t / "file", "content");
  mput(image, t / "file", "FILE.TXT");
  drive_ptr d = dos_layer::make_fat_drive(image);
  ASSERT_EQ(put_file(*d, {}, "WRITTEN.TXT", "before"), 0);
  usleep(30000);               // past the file system's time stamp granularity
  chmod(image.c_str(), 0444);  // the tab is flipped with the disk in
  const std::string before = read_host(image);
  const std::map<std::string, int> expected = {
      {"list", 0},       {"find", 0},         {"open read", 0},
      {"open write", 0}, {"create new", 150}, {"create over", 150},
      {"erase", 150},    {"replace", 150},    {"dir_exists", 0},
      {"space", 0},
  };
  for (const named_operation& op : every_operation)
    EXPECT_EQ(op.run(*d), expected.at(op.name)) << op.name;
  std::string data;
  ASSERT_EQ(get_file(*d, {}, "FILE.TXT", data), 0);
  EXPECT_EQ(data, "content");
  std::unique_ptr<open_file_impl> f;
  ASSERT_EQ(d->open({}, "FILE.TXT", false, f), 0);
  std::uint32_t done;
  EXPECT_EQ(f->write(0, "x", 1, done), 5);  // opened for reading only
  EXPECT_EQ(f->set_time(0x21000000), 150);
  f->close();
  // Opened for writing: every change is refused with 150, reads work.
  ASSERT_EQ(d->open({}, "FILE.TXT", true, f), 0);
  char got[7] = {};
  EXPECT_EQ(f->read(0, got, 7, done), 0);
  EXPECT_EQ(std::string(got, done), "content");
  EXPECT_EQ(f->write(0, "x", 1, done), 150);
  EXPECT_EQ(f->write(100, "x", 1, done), 150);
  EXPECT_EQ(f->truncate(2), 150);
  EXPECT_EQ(f->set_time(0x21000000), 150);
  EXPECT_EQ(f->close(), 0);
  EXPECT_EQ(read_host(image), before);
}

// ---------------------------------------------------------------------------
// Damaged disks: each gives its error code and nothing crashes.

struct layout {
  std::size_t fat, root, data, cluster;
};
const layout hd_floppy = {0x200, 0x2600, 0x4200, 512};  // 1.44M, mkfs.fat

// FAT12 entry of a cluster in the first table (fsck also compares the copy,
// but our reader only uses the first).
void set_fat12(std::string& img, unsigned c, unsigned v) {
  const std::size_t at = hd_floppy.fat + c + c / 2;
  unsigned w = get16(img, at);
  w = (c & 1) ? (w & 0x000F) | (v << 4) : (w & 0xF000) | (v & 0xFFF);
  set16(img, at, w);
}
// The first cluster of the root's entry number i.
unsigned first_cluster(const std::string& img, unsigned i) {
  return get16(img, hd_floppy.root + i * 32 + 26);
}

struct damage_case {
  const char* name;
  std::function<void(std::string&)> damage;
  const char* probe;  // "root", "file", "sub"
  int code;
};

// Root entries of the base disk: 0 FILE.BIN (3 clusters), 1 SUB.
const damage_case damage_cases[] = {
    {"boot sector zeroed", [](std::string& i) { i.replace(0, 512, 512, '\0'); },
     "root", 157},
    {"sector size 256", [](std::string& i) { set16(i, 11, 256); }, "root", 157},
    {"sector size 600", [](std::string& i) { set16(i, 11, 600); }, "root", 157},
    {"sector size 8192", [](std::string& i) { set16(i, 11, 8192); }, "root",
     157},
    {"3 sectors per cluster", [](std::string& i) { i[13] = 3; }, "root", 157},
    {"0 sectors per cluster", [](std::string& i) { i[13] = 0; }, "root", 157},
    {"no reserved sector", [](std::string& i) { set16(i, 14, 0); }, "root",
     157},
    {"no FAT", [](std::string& i) { i[16] = 0; }, "root", 157},
    {"no root entries", [](std::string& i) { set16(i, 17, 0); }, "root", 157},
    {"media byte 12", [](std::string& i) { i[21] = 0x12; }, "root", 157},
    {"no total sectors",
     [](std::string& i) {
       set16(i, 19, 0);
       i.replace(32, 4, 4, '\0');
     },
     "root", 157},
    {"FAT size 0", [](std::string& i) { set16(i, 22, 0); }, "root", 157},
    {"FAT too small for the clusters", [](std::string& i) { set16(i, 22, 2); },
     "root", 157},
    {"image of 100 bytes", [](std::string& i) { i.resize(100); }, "root", 157},
    {"image cut in the FAT", [](std::string& i) { i.resize(4000); }, "root",
     157},
    {"image cut before the data",
     [](std::string& i) { i.resize(hd_floppy.data); }, "file", 154},
    {"chain loops",
     [](std::string& i) {
       const unsigned c = first_cluster(i, 0);
       set_fat12(i, c + 1, c);
     },
     "file", 154},
    {"chain runs into a free cluster",
     [](std::string& i) { set_fat12(i, first_cluster(i, 0), 0x800); }, "file",
     154},
    {"chain leaves the disk",
     [](std::string& i) { set_fat12(i, first_cluster(i, 0), 3000); }, "file",
     154},
    {"chain runs into a bad cluster",
     [](std::string& i) { set_fat12(i, first_cluster(i, 0), 0xFF7); }, "file",
     154},
    {"first cluster 1",
     [](std::string& i) { set16(i, hd_floppy.root + 26, 1); }, "file", 154},
    {"size beyond the chain",
     [](std::string& i) { set16(i, hd_floppy.root + 30, 0x10); }, "file", 154},
    {"directory chain loops",
     [](std::string& i) {
       const unsigned c = first_cluster(i, 1);
       set_fat12(i, c, c);
     },
     "sub", 154},
    {"directory leaves the disk",
     [](std::string& i) { set16(i, hd_floppy.root + 32 + 26, 4000); }, "sub",
     154},
    {"directory starts at cluster 0",
     [](std::string& i) { set16(i, hd_floppy.root + 32 + 26, 0); }, "sub", 154},
};

class fat_damage : public ::testing::TestWithParam<damage_case> {};

INSTANTIATE_TEST_SUITE_P(cases, fat_damage, ::testing::ValuesIn(damage_cases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (!isalnum(static_cast<unsigned char>(c)))
                               c = '_';
                           return n;
                         });

TEST_P(fat_damage, gives_its_code_and_never_crashes) {
  temp_dir t;
  const std::string image = t / "a.img";
  mkfs(image, 1440);
  write_host(t / "file", pattern(1500, 1));
  mput(image, t / "file", "FILE.BIN");
  must("mmd -i " + quote(image) + " ::SUB");
  mput(image, t / "file", "SUB/INNER.BIN");
  std::string bytes = read_host(image);
  GetParam().damage(bytes);
  write_host(image, bytes);

  drive_ptr d = dos_layer::make_fat_drive(image);
  const std::string probe = GetParam().probe;
  std::vector<entry> out;
  std::string data;
  int code = -1;
  if (probe == "root") code = d->list({}, out);
  if (probe == "file") code = get_file(*d, {}, "FILE.BIN", data);
  if (probe == "sub") code = d->list({"SUB"}, out);
  EXPECT_EQ(code, GetParam().code);

  // Everything else on the damaged disk fails or works, but cleanly.
  for (const named_operation& op : every_operation) op.run(*d);
  get_file(*d, {"SUB"}, "INNER.BIN", data);
  put_file(*d, {"SUB"}, "NEW.BIN", pattern(5000, 2));
  put_file(*d, {}, "FILE.BIN", pattern(5000, 3));
}

}  // namespace
