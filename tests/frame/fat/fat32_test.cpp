// FAT32 volumes through the backend: the root as a chain, cluster numbers
// past 16 bits, the information sector's hints, the top bits of table
// entries, the active table without mirroring, files up to 4 GiB - 1, and
// damaged structures.  The layout is read here from the boot sector by
// plain arithmetic, independent of the reader under test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>

#include "fat_drive.h"
#include "fat_test_util.h"

namespace {

using namespace fat_test;
using dos_layer::entry;
using dos_layer::open_file_impl;

// A small FAT32 disk: 66,922 clusters of 512 bytes.
constexpr int small_kb = 34000;
const char* const small_options = "-F 32 -s 1 -n CARD";

std::uint32_t peek(const std::string& image, std::uint64_t at, int bytes) {
  std::uint8_t b[4] = {};
  const int fd = ::open(image.c_str(), O_RDONLY);
  const ssize_t n = ::pread(fd, b, bytes, static_cast<off_t>(at));
  ::close(fd);
  EXPECT_EQ(n, bytes);
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = v << 8 | b[i];
  return v;
}

void poke(const std::string& image, std::uint64_t at, std::uint32_t v,
          int bytes) {
  std::uint8_t b[4];
  for (int i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(v >> 8 * i);
  const int fd = ::open(image.c_str(), O_WRONLY);
  EXPECT_EQ(::pwrite(fd, b, bytes, static_cast<off_t>(at)), bytes);
  ::close(fd);
}

std::string peek_bytes(const std::string& image, std::uint64_t at,
                       std::size_t len) {
  std::string s(len, '\0');
  const int fd = ::open(image.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(fd, s.data(), len, static_cast<off_t>(at)),
            static_cast<ssize_t>(len));
  ::close(fd);
  return s;
}

struct layout32 {
  std::uint64_t bps, fat, fat_bytes, data, cluster, fsinfo;
  std::uint32_t fats, clusters, root;

  explicit layout32(const std::string& image) {
    bps = peek(image, 11, 2);
    cluster = bps * peek(image, 13, 1);
    fat = peek(image, 14, 2) * bps;
    fats = peek(image, 16, 1);
    fat_bytes = peek(image, 36, 4) * bps;
    data = fat + fats * fat_bytes;
    clusters =
        static_cast<std::uint32_t>((peek(image, 32, 4) * bps - data) / cluster);
    root = peek(image, 44, 4);
    fsinfo = peek(image, 48, 2) * bps;
  }
  std::uint64_t entry(std::uint32_t c, std::uint32_t copy = 0) const {
    return fat + copy * fat_bytes + 4 * std::uint64_t{c};
  }
  std::uint64_t free_count() const { return fsinfo + 488; }
  std::uint64_t next_free() const { return fsinfo + 492; }
};

std::uint32_t fsck_free(const std::string& image) {
  const fsck_report f = fsck(image);
  return f.total - f.used;
}

std::vector<std::string> names_of(const std::vector<entry>& entries) {
  std::vector<std::string> names;
  for (const entry& e : entries) names.push_back(e.name);
  return names;
}

class fat32 : public ::testing::Test {
 protected:
  void SetUp() override {
    image = t / "card.img";
    mkfs(image, small_kb, small_options);
  }
  temp_dir t;
  std::string image;
};

// The root is a chain that grows like a subdirectory; the label comes
// first, as DOS returns it; mtools reads back what we wrote, and the other
// way round.
TEST_F(fat32, root_chain_grows_and_reads_back_both_ways) {
  write_host(t / "theirs", pattern(3000, 9));
  mput(image, t / "theirs", "Their long name.txt");
  must("mmd -i " + quote(image) + " ::SUB");

  drive_ptr d = dos_layer::make_fat_drive(image);
  std::vector<entry> root;
  ASSERT_EQ(d->list({}, root), 0);
  ASSERT_EQ(root.size(), 3u);
  EXPECT_EQ(root[0].name, "CARD");
  EXPECT_EQ(root[0].attr & attr_volume, attr_volume);
  EXPECT_EQ(root[1].name, "THEIRL~1.TXT");
  std::string back;
  ASSERT_EQ(get_file(*d, {}, "THEIRL~1.TXT", back), 0);
  EXPECT_EQ(back, pattern(3000, 9));

  // 16 entries fit a cluster: 40 new files make the root three clusters
  // long.
  std::map<std::string, std::string> files;
  for (int k = 0; k < 40; ++k) {
    const std::string name = "F" + std::to_string(k) + ".BIN";
    files[name] = pattern(100 + 700 * k, k);
    ASSERT_EQ(put_file(*d, {}, name, files[name]), 0) << name;
  }
  files["SUB/INNER.BIN"] = pattern(5000, 77);
  ASSERT_EQ(put_file(*d, {"SUB"}, "INNER.BIN", files["SUB/INNER.BIN"]), 0);
  EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(mdir(image).size(), 2 + 40u);  // mdir shows no label line
  for (const auto& [name, data] : files) EXPECT_EQ(mread(image, name), data);
  ASSERT_EQ(d->list({"SUB"}, root), 0);
  EXPECT_EQ(names_of(root), (std::vector<std::string>{".", "..", "INNER.BIN"}));
  ASSERT_EQ(d->erase({}, "F3.BIN"), 0);
  EXPECT_FSCK_CLEAN(image);
}

// Clusters past 65535 keep their high half in the entry.
TEST_F(fat32, cluster_numbers_past_sixteen_bits) {
  const layout32 l(image);
  poke(image, l.next_free(), 65600, 4);
  drive_ptr d = dos_layer::make_fat_drive(image);
  const std::string data = pattern(20000, 3);
  ASSERT_EQ(put_file(*d, {}, "HIGH.BIN", data), 0);
  ASSERT_EQ(dos_layer::settle_fat_drives(), 0);  // as at the program's end
  EXPECT_GE(peek(image, l.next_free(), 4), 65600u + 40);
  EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(mread(image, "HIGH.BIN"), data);
  drive_ptr again = dos_layer::make_fat_drive(image);
  std::string back;
  ASSERT_EQ(get_file(*again, {}, "HIGH.BIN", back), 0);
  EXPECT_EQ(back, data);
}

// The free count and next-free hint: used when sound, kept current by
// writes or left unknown, never trusted when impossible, and a sector
// without its signatures is never written.
struct hint_case {
  const char* name;
  std::function<void(const std::string&, const layout32&)> prepare;
  bool ask_space_first;
  enum { exact, unknown, untouched } after;
};

const hint_case hint_cases[] = {
    {"sound", [](const std::string&, const layout32&) {}, false,
     hint_case::exact},
    {"unknown_count",
     [](const std::string& i, const layout32& l) {
       poke(i, l.free_count(), 0xFFFFFFFF, 4);
     },
     false, hint_case::unknown},
    {"unknown_count_counted",
     [](const std::string& i, const layout32& l) {
       poke(i, l.free_count(), 0xFFFFFFFF, 4);
     },
     true, hint_case::exact},
    {"impossible_count",
     [](const std::string& i, const layout32& l) {
       poke(i, l.free_count(), l.clusters + 5, 4);
       poke(i, l.next_free(), 0x7FFFFFFF, 4);
     },
     true, hint_case::exact},
    {"no_signature",
     [](const std::string& i, const layout32& l) { poke(i, l.fsinfo, 0, 4); },
     true, hint_case::untouched},
};

class fat32_hints : public ::testing::TestWithParam<hint_case> {};
INSTANTIATE_TEST_SUITE_P(cases, fat32_hints, ::testing::ValuesIn(hint_cases),
                         [](const auto& info) { return info.param.name; });

TEST_P(fat32_hints, free_count_and_next_free) {
  temp_dir t;
  const std::string image = t / "card.img";
  mkfs(image, small_kb, small_options);
  const layout32 l(image);
  GetParam().prepare(image, l);
  const std::string sector_before = peek_bytes(image, l.fsinfo, 512);
  drive_ptr d = dos_layer::make_fat_drive(image);
  if (GetParam().ask_space_first) {
    std::int64_t free_bytes = 0, total = 0;
    ASSERT_EQ(d->space(free_bytes, total), 0);
    EXPECT_EQ(free_bytes, std::int64_t{fsck_free(image)} * 512);
    EXPECT_EQ(total, std::int64_t{l.clusters} * 512);
  }
  ASSERT_EQ(put_file(*d, {}, "A.BIN", pattern(10000, 1)), 0);
  ASSERT_EQ(put_file(*d, {}, "B.BIN", pattern(3000, 2)), 0);
  ASSERT_EQ(d->erase({}, "A.BIN"), 0);
  // While the changes go on, the hints say "unknown"; they are current
  // again once the changes are settled (at a wait for a key, at the end).
  if (GetParam().after != hint_case::untouched) {
    EXPECT_EQ(peek(image, l.free_count(), 4), 0xFFFFFFFFu);
  }
  ASSERT_EQ(dos_layer::settle_fat_drives(), 0);
  const std::uint32_t count = peek(image, l.free_count(), 4);
  switch (GetParam().after) {
    case hint_case::exact:
      EXPECT_EQ(count, fsck_free(image));
      EXPECT_GT(peek(image, l.next_free(), 4), 2u);
      EXPECT_LT(peek(image, l.next_free(), 4), l.clusters + 2);
      break;
    case hint_case::unknown:
      EXPECT_EQ(count, 0xFFFFFFFFu);
      break;
    case hint_case::untouched:
      EXPECT_EQ(peek_bytes(image, l.fsinfo, 512), sector_before);
      break;
  }
  // (fsck.fat finds the damaged sector itself, whatever we do.)
  if (GetParam().after != hint_case::untouched) EXPECT_FSCK_CLEAN(image);
  EXPECT_EQ(mread(image, "B.BIN"), pattern(3000, 2));
  // What the drive says is free agrees with the disk after the writes.
  std::int64_t free_bytes = 0, total = 0;
  ASSERT_EQ(dos_layer::make_fat_drive(image)->space(free_bytes, total), 0);
  EXPECT_EQ(free_bytes, std::int64_t{fsck_free(image)} * 512);
}

// The top four bits of an entry belong to no cluster number: a write keeps
// them, in every copy.
TEST_F(fat32, top_bits_of_entries_kept) {
  const layout32 l(image);
  for (std::uint32_t copy = 0; copy < l.fats; ++copy) {
    for (std::uint32_t c = 3; c < 40; ++c)
      poke(image, l.entry(c, copy), 0xA0000000, 4);
  }
  drive_ptr d = dos_layer::make_fat_drive(image);
  const std::string data = pattern(10 * 512, 5);
  ASSERT_EQ(put_file(*d, {}, "TOP.BIN", data), 0);
  EXPECT_EQ(mread(image, "TOP.BIN"), data);
  for (std::uint32_t copy = 0; copy < l.fats; ++copy) {
    for (std::uint32_t c = 3; c < 13; ++c) {
      const std::uint32_t v = peek(image, l.entry(c, copy), 4);
      EXPECT_EQ(v >> 28, 0xAu) << c;
      EXPECT_EQ(v & 0x0FFFFFFF, c == 12 ? 0x0FFFFFFFu : c + 1) << c;
    }
  }
  ASSERT_EQ(d->erase({}, "TOP.BIN"), 0);
  for (std::uint32_t c = 3; c < 13; ++c)
    EXPECT_EQ(peek(image, l.entry(c), 4), 0xA0000000u) << c;
}

// With mirroring off, only the active copy is read and written.
TEST_F(fat32, active_table_without_mirroring) {
  const layout32 l(image);
  // Copy 2 is the active one; copy 1 says the disk is full of one chain
  // that loops, which a reader of copy 1 would trip over.
  poke(image, 40, 0x81, 2);
  for (std::uint32_t c = 3; c < 200; ++c) poke(image, l.entry(c, 0), 3, 4);
  const std::string first_before = peek_bytes(image, l.fat, l.fat_bytes);
  drive_ptr d = dos_layer::make_fat_drive(image);
  const std::string data = pattern(4000, 8);
  ASSERT_EQ(put_file(*d, {}, "ACTIVE.BIN", data), 0);
  EXPECT_EQ(peek_bytes(image, l.fat, l.fat_bytes), first_before);
  EXPECT_EQ(peek(image, l.entry(3, 1), 4), 4u);
  drive_ptr again = dos_layer::make_fat_drive(image);
  std::string back;
  ASSERT_EQ(get_file(*again, {}, "ACTIVE.BIN", back), 0);
  EXPECT_EQ(back, data);
}

// A file of the largest size FAT32 stores: 4 GiB - 1 bytes in 262,144
// clusters of 16 KiB, its chain written here by hand on a sparse 32 GiB
// card.
TEST(fat32_large, file_of_four_gibibytes_less_one) {
  temp_dir t;
  const std::string image = t / "card.img";
  must("truncate -s 32G " + quote(image));
  must("mkfs.fat -F 32 " + quote(image));
  const layout32 l(image);
  ASSERT_EQ(l.cluster, 16384u);
  const std::uint32_t count = 262144, first = 3;
  {
    std::vector<std::uint8_t> chain(4 * std::size_t{count});
    for (std::uint32_t k = 0; k < count; ++k) {
      const std::uint32_t v = k + 1 == count ? 0x0FFFFFFF : first + k + 1;
      for (int b = 0; b < 4; ++b)
        chain[4 * k + b] = static_cast<std::uint8_t>(v >> 8 * b);
    }
    const int fd = ::open(image.c_str(), O_WRONLY);
    for (std::uint32_t copy = 0; copy < l.fats; ++copy)
      ASSERT_EQ(::pwrite(fd, chain.data(), chain.size(),
                         static_cast<off_t>(l.entry(first, copy))),
                static_cast<ssize_t>(chain.size()));
    ::close(fd);
  }
  // Its entry after the label-less root's end; the information sector's
  // count is made unknown (we changed the table behind its back).
  const std::uint64_t e = l.data + (l.root - 2) * l.cluster;
  std::string entry_bytes(32, '\0');
  entry_bytes.replace(0, 11, "HUGE    BIN");
  entry_bytes[11] = 0x20;
  entry_bytes[26] = first;
  for (int b = 0; b < 4; ++b) entry_bytes[28 + b] = '\xFF';
  {
    const int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, entry_bytes.data(), 32, static_cast<off_t>(e)), 32);
    ::close(fd);
  }
  poke(image, l.free_count(), 0xFFFFFFFF, 4);
  poke(image, (l.data + (3 + count - 2) * l.cluster) - 5, 0x21212121, 4);
  // (fsck.fat cannot judge this disk: its chain length wraps at 4 GiB.)
  const std::vector<mdir_line> shown = mdir(image);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].size, 4294967295u);

  drive_ptr d = dos_layer::make_fat_drive(image);
  entry found;
  ASSERT_EQ(d->find({}, "HUGE.BIN", found), 0);
  EXPECT_EQ(found.size, 4294967295);
  std::unique_ptr<open_file_impl> f;
  ASSERT_EQ(d->open({}, "HUGE.BIN", true, f), 0);
  char buf[16];
  std::uint32_t done = 0;
  ASSERT_EQ(f->read(4294967295 - 6, buf, sizeof buf, done), 0);
  ASSERT_EQ(done, 6u);
  EXPECT_EQ(std::string(buf, 6), std::string("\0\0!!!!", 6));
  // Nothing goes past the largest size: the write takes what fits.
  ASSERT_EQ(f->write(4294967295 - 2, "abcd", 4, done), 0);
  EXPECT_EQ(done, 2u);
  std::int64_t size = 0;
  ASSERT_EQ(f->size(size), 0);
  EXPECT_EQ(size, 4294967295);
  ASSERT_EQ(f->write(4294967295, "x", 1, done), 0);
  EXPECT_EQ(done, 0u);
  ASSERT_EQ(f->close(), 0);
  // The size and the chain are as they were; the two bytes that fit are
  // written.
  EXPECT_EQ(peek(image, e + 28, 4), 4294967295u);
  EXPECT_EQ(peek(image, l.entry(first + count - 1), 4), 0x0FFFFFFFu);
  EXPECT_EQ(peek(image, l.entry(first + count), 4), 0u);
  EXPECT_EQ(peek_bytes(image, l.data + (count + 1) * l.cluster - 3, 2), "ab");
}

// ---------------------------------------------------------------------------
// Damaged structures: 157 for a disk that cannot be used, 154 for a chain
// that cannot be followed; every other operation fails or works cleanly.

struct damage32 {
  const char* name;
  std::function<void(const std::string&, const layout32&)> damage;
  const char* probe;  // "root", "file", "sub"
  int code;
};

const damage32 damage32_cases[] = {
    {"root_cluster_0",
     [](const std::string& i, const layout32&) { poke(i, 44, 0, 4); }, "root",
     157},
    {"root_cluster_1",
     [](const std::string& i, const layout32&) { poke(i, 44, 1, 4); }, "root",
     157},
    {"root_cluster_past_the_end",
     [](const std::string& i, const layout32& l) {
       poke(i, 44, l.clusters + 2, 4);
     },
     "root", 157},
    {"table_size_0",
     [](const std::string& i, const layout32&) { poke(i, 36, 0, 4); }, "root",
     157},
    {"table_ends_inside_the_data_area",
     [](const std::string& i, const layout32& l) {
       poke(i, 36, static_cast<std::uint32_t>(l.fat_bytes / l.bps / 2), 4);
     },
     "root", 157},
    {"active_copy_that_is_not_there",
     [](const std::string& i, const layout32&) { poke(i, 40, 0x85, 2); },
     "root", 157},
    {"fixed_root_entries",
     [](const std::string& i, const layout32&) { poke(i, 17, 512, 2); }, "root",
     157},
    {"information_sector_without_signatures",
     [](const std::string& i, const layout32& l) {
       poke(i, l.fsinfo + 484, 0x12345678, 4);
     },
     "file", 0},
    {"root_chain_loops",
     [](const std::string& i, const layout32& l) {
       poke(i, l.entry(l.root), l.root, 4);
     },
     "root", 154},
    {"root_chain_runs_into_a_free_cluster",
     [](const std::string& i, const layout32& l) {
       poke(i, l.entry(l.root), 60000, 4);
     },
     "root", 154},
    {"file_chain_loops",
     [](const std::string& i, const layout32& l) {
       const std::uint32_t c = peek(i, l.data + 32 + 26, 2);
       poke(i, l.entry(c + 2), c, 4);
     },
     "file", 154},
    {"file_chain_runs_into_a_free_cluster",
     [](const std::string& i, const layout32& l) {
       const std::uint32_t c = peek(i, l.data + 32 + 26, 2);
       poke(i, l.entry(c + 1), 60000, 4);
     },
     "file", 154},
    {"file_chain_leaves_the_disk",
     [](const std::string& i, const layout32& l) {
       const std::uint32_t c = peek(i, l.data + 32 + 26, 2);
       poke(i, l.entry(c), 0x0FFFFFF0, 4);
     },
     "file", 154},
    {"directory_chain_loops",
     [](const std::string& i, const layout32& l) {
       const std::uint32_t c = peek(i, l.data + 64 + 26, 2);
       poke(i, l.entry(c), c, 4);
     },
     "sub", 154},
};

class fat32_damage : public ::testing::TestWithParam<damage32> {};
INSTANTIATE_TEST_SUITE_P(cases, fat32_damage,
                         ::testing::ValuesIn(damage32_cases),
                         [](const auto& info) { return info.param.name; });

TEST_P(fat32_damage, gives_its_code_and_never_crashes) {
  temp_dir t;
  const std::string image = t / "card.img";
  // Root entries: 0 the label, 1 FILE.BIN (10 clusters), 2 SUB.
  mkfs(image, small_kb, small_options);
  write_host(t / "file", pattern(5000, 1));
  mput(image, t / "file", "FILE.BIN");
  must("mmd -i " + quote(image) + " ::SUB");
  mput(image, t / "file", "SUB/INNER.BIN");
  const layout32 l(image);
  GetParam().damage(image, l);

  drive_ptr d = dos_layer::make_fat_drive(image);
  const std::string probe = GetParam().probe;
  std::vector<entry> out;
  std::string data;
  int code = -1;
  if (probe == "root") code = d->list({}, out);
  if (probe == "file") code = get_file(*d, {}, "FILE.BIN", data);
  if (probe == "sub") code = d->list({"SUB"}, out);
  EXPECT_EQ(code, GetParam().code);

  std::int64_t free_bytes, total;
  d->space(free_bytes, total);
  get_file(*d, {"SUB"}, "INNER.BIN", data);
  put_file(*d, {"SUB"}, "NEW.BIN", pattern(5000, 2));
  put_file(*d, {}, "FILE.BIN", pattern(5000, 3));
  put_file(*d, {}, "OTHER.BIN", pattern(5000, 4));
  d->erase({}, "OTHER.BIN");
}

}  // namespace
