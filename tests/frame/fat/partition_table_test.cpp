// The partition table reader: disks partitioned by sfdisk and formatted by
// mkfs.fat --offset, with sfdisk's dump and mtools as the judges of where
// each partition is; damaged tables on small disks built in memory, read
// through a reader that fails the test on any read outside the disk.
#include "partition_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <map>
#include <cstdlib>

#include "../fat/fat_test_util.h"
#include "dos_services.h"
#include "fat_volume.h"

namespace {

using dos_layer::locate_partition;
using dos_layer::partition_extent;
using dos_layer::sector_reader;
using fat_test::must;
using fat_test::quote;
using fat_test::run;
using fat_test::temp_dir;

// A disk of `sectors` sectors of which only some hold anything (the others
// read as zeros).
struct sparse_disk {
  std::uint64_t sectors = 0;
  std::map<std::uint64_t, std::array<std::uint8_t, 512>> data;
  mutable int reads = 0;

  std::uint8_t* sector(std::uint64_t lba) { return data[lba].data(); }
  // Writes entry `slot` of the table in sector `lba` and its 55 AA.
  void entry(std::uint64_t lba, int slot, std::uint8_t type,
             std::uint32_t start, std::uint32_t size, std::uint8_t boot = 0) {
    std::uint8_t* s = sector(lba);
    std::uint8_t* p = s + 446 + 16 * slot;
    p[0] = boot;
    p[4] = type;
    for (int k = 0; k < 4; ++k) {
      p[8 + k] = static_cast<std::uint8_t>(start >> (8 * k));
      p[12 + k] = static_cast<std::uint8_t>(size >> (8 * k));
    }
    s[510] = 0x55;
    s[511] = 0xAA;
  }
  sector_reader reader() const {
    return [this](std::uint64_t lba, std::uint8_t* out) {
      ++reads;
      if (lba >= sectors) {
        ADD_FAILURE() << "read of sector " << lba << " past " << sectors;
        return 154;
      }
      const auto it = data.find(lba);
      if (it == data.end())
        std::fill(out, out + 512, 0);
      else
        std::copy(it->second.begin(), it->second.end(), out);
      return 0;
    };
  }
  int locate(std::optional<std::uint32_t> n, partition_extent& out) const {
    return locate_partition(reader(), sectors * 512, n, out);
  }
};

// The layout of the sfdisk image below, built by hand: primaries FAT12 at
// 2048 and FAT16 at 6144, an extended partition at 22528 holding logical
// drives at 24576 (its table at 22528) and 34816 (its table at 32768).
sparse_disk standard_disk() {
  sparse_disk d;
  d.sectors = 49152;
  d.entry(0, 0, 0x01, 2048, 4096, 0x80);
  d.entry(0, 1, 0x06, 6144, 16384);
  d.entry(0, 2, 0x05, 22528, 26624);
  d.entry(22528, 0, 0x04, 2048, 8192);
  d.entry(22528, 1, 0x05, 32768 - 22528, 8192);
  d.entry(32768, 0, 0x0E, 2048, 6144);
  return d;
}

struct listed_partition {
  std::uint32_t number;
  std::uint64_t start, size;
  unsigned type;
};

// A number after "key=" in one line of sfdisk's dump, in the given base.
bool dump_field(const std::string& line, const std::string& key, int base,
                std::uint64_t& value) {
  const std::size_t at = line.find(key + "=");
  if (at == std::string::npos) return false;
  const char* from = line.c_str() + at + key.size() + 1;
  char* end = nullptr;
  value = std::strtoull(from, &end, base);
  return end != from;
}

// The partitions as sfdisk's dump lists them: one line a partition,
// "IMAGE5 : start=   4096, size=   8192, type=6".
std::vector<listed_partition> sfdisk_partitions(const std::string& image) {
  const auto r = run("sfdisk --dump " + quote(image));
  std::vector<listed_partition> out;
  std::size_t from = 0;
  while (from < r.out.size()) {
    std::size_t end = r.out.find('\n', from);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(from, end - from);
    from = end + 1;
    const std::size_t colon = line.find(" : ");
    if (colon == std::string::npos || line.compare(0, image.size(), image) != 0)
      continue;
    std::uint64_t number = 0, start = 0, size = 0, type = 0;
    const std::string node = line.substr(image.size(), colon - image.size());
    char* node_end = nullptr;
    number = std::strtoull(node.c_str(), &node_end, 10);
    if (node.empty() || (*node_end != ' ' && *node_end != 0)) continue;
    if (!dump_field(line, "start", 10, start) ||
        !dump_field(line, "size", 10, size) ||
        !dump_field(line, "type", 16, type))
      continue;
    out.push_back({static_cast<std::uint32_t>(number), start, size,
                   static_cast<unsigned>(type)});
  }
  return out;
}

class file_disk {
 public:
  explicit file_disk(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY)) {
    bytes_ =
        fd_ < 0 ? 0 : static_cast<std::uint64_t>(::lseek(fd_, 0, SEEK_END));
  }
  ~file_disk() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint64_t bytes() const { return bytes_; }
  sector_reader reader() const {
    return [this](std::uint64_t lba, std::uint8_t* out) {
      if ((lba + 1) * 512 > bytes_) {
        ADD_FAILURE() << "read of sector " << lba << " outside the disk";
        return 154;
      }
      return ::pread(fd_, out, 512, static_cast<off_t>(lba * 512)) == 512 ? 0
                                                                          : 154;
    };
  }

 private:
  int fd_;
  std::uint64_t bytes_ = 0;
};

TEST(PartitionTable, FindsEveryPartitionOfAnSfdiskDisk) {
  temp_dir t;
  const std::string img = t / "disk.img";
  must("truncate -s 24M " + quote(img));
  must(
      "printf 'label: dos\\nstart=2048, size=4096, type=1, bootable\\n"
      "start=6144, size=16384, type=6\\nstart=22528, type=5\\n"
      "start=24576, size=8192, type=4\\nsize=6144, type=e\\n' | sfdisk -q " +
      quote(img));
  const auto listed = sfdisk_partitions(img);
  ASSERT_EQ(listed.size(), 5u);
  std::map<std::uint32_t, const char*> labels = {
      {1, "PART1"}, {2, "PART2"}, {5, "PART5"}, {6, "PART6"}};
  for (const auto& p : listed) {
    if (!labels.count(p.number)) continue;
    must("mkfs.fat " + std::string(p.number == 1 ? "-F 12" : "-F 16 -s 1") +
         " --offset " + std::to_string(p.start) + " -n " + labels[p.number] +
         " " + quote(img) + " " + std::to_string(p.size / 2));
  }

  file_disk disk(img);
  for (const auto& p : listed) {
    SCOPED_TRACE("partition " + std::to_string(p.number));
    partition_extent e;
    const int code = locate_partition(disk.reader(), disk.bytes(), p.number, e);
    if (p.type == 0x05) {  // the extended partition holds no file system
      EXPECT_EQ(code, 157);
      continue;
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(e.offset, p.start * 512);
    EXPECT_EQ(e.length, p.size * 512);
    EXPECT_EQ(e.type, p.type);
    // The disk the damaged-table cases start from has the same layout.
    partition_extent same;
    EXPECT_EQ(standard_disk().locate(p.number, same), 0);
    EXPECT_EQ(same.offset, e.offset);
    EXPECT_EQ(same.length, e.length);
    // The FAT reader accepts what is there, and mtools finds the label
    // mkfs.fat gave this partition at that offset.
    std::vector<std::uint8_t> boot(512);
    ASSERT_EQ(disk.reader()(e.offset / 512, boot.data()), 0);
    dos_layer::fat::geometry g;
    EXPECT_EQ(dos_layer::fat::parse_boot_sector(boot.data(), e.length, g), 0);
    const auto label = run("mlabel -s -i " + quote(img) + "@@" +
                           std::to_string(e.offset) + " ::");
    EXPECT_NE(label.out.find(labels[p.number]), std::string::npos) << label.out;
  }

  // Without a number: the first primary FAT partition.
  partition_extent e;
  ASSERT_EQ(locate_partition(disk.reader(), disk.bytes(), std::nullopt, e), 0);
  EXPECT_EQ(e.offset, 2048u * 512);
  // Numbers that are not there: 0, the empty fourth slot, past the chain.
  for (std::uint32_t n : {0u, 4u, 7u, 1000u, 0xFFFFFFFFu}) {
    EXPECT_EQ(locate_partition(disk.reader(), disk.bytes(), n, e), 157) << n;
  }
}

TEST(PartitionTable, ADiskWithoutTableIsOneFileSystem) {
  temp_dir t;
  const std::string img = t / "floppy.img";
  must("mkfs.fat -C " + quote(img) + " 1440");
  file_disk disk(img);
  std::vector<std::uint8_t> boot(512);
  ASSERT_EQ(disk.reader()(0, boot.data()), 0);
  ASSERT_EQ(boot[510], 0x55);
  ASSERT_EQ(boot[511], 0xAA);
  EXPECT_TRUE(dos_layer::looks_like_fat_boot_sector(boot.data()));
  EXPECT_FALSE(dos_layer::is_master_boot_record(boot.data()));
  // Even with a plausible table in its boot code area, a FAT boot sector is
  // not a master boot record.
  std::fill(boot.begin() + 446, boot.begin() + 510, 0);
  boot[446 + 4] = 0x01;
  boot[446 + 8] = 1;
  boot[446 + 12] = 100;
  EXPECT_FALSE(dos_layer::is_master_boot_record(boot.data()));

  partition_extent e;
  ASSERT_EQ(locate_partition(disk.reader(), disk.bytes(), std::nullopt, e), 0);
  EXPECT_EQ(e.offset, 0u);
  EXPECT_EQ(e.length, 1440u * 1024);
  EXPECT_EQ(locate_partition(disk.reader(), disk.bytes(), 1, e), 157);

  // A disk shorter than one sector is not read at all.
  sparse_disk tiny;
  tiny.sectors = 0;
  EXPECT_EQ(locate_partition(tiny.reader(), 100, std::nullopt, e), 0);
  EXPECT_EQ(e.length, 100u);
  EXPECT_EQ(locate_partition(tiny.reader(), 100, 1, e), 157);
  EXPECT_EQ(tiny.reads, 0);
}

TEST(PartitionTable, PartitionTypes) {
  const struct {
    std::uint8_t type;
    bool fat;
  } cases[] = {{0x01, true},  {0x04, true},  {0x06, true},  {0x0E, true},
               {0x11, true},  {0x14, true},  {0x16, true},  {0x1E, true},
               {0x0B, false}, {0x0C, false}, {0x07, false}, {0x83, false},
               {0x05, false}, {0x0F, false}, {0x00, false}, {0xE1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    sparse_disk d;
    d.sectors = 10000;
    d.entry(0, 0, 0x83, 100, 100);
    d.entry(0, 1, c.type, 1000, 500);
    partition_extent e;
    EXPECT_EQ(d.locate(2, e), c.fat ? 0 : 157);
    // Without a number the Linux partition is passed over.
    EXPECT_EQ(d.locate(std::nullopt, e), c.fat ? 0 : 157);
    if (c.fat) {
      EXPECT_EQ(e.offset, 1000u * 512);
    }
  }
}

TEST(PartitionTable, DamagedTables) {
  const struct {
    const char* what;
    void (*damage)(sparse_disk&);
    std::uint32_t number;  // 0: no number
    int expected;
  } cases[] = {
      {"primaries overlap",
       [](sparse_disk& d) { d.entry(0, 1, 0x06, 6000, 16384); }, 1, 157},
      {"primary past the end",
       [](sparse_disk& d) { d.entry(0, 1, 0x06, 6144, 60000); }, 1, 157},
      {"primary starting past the end",
       [](sparse_disk& d) { d.entry(0, 3, 0x06, 0xFFFFFFF0, 0xFFFFFFF0); }, 0,
       157},
      {"primary over the table",
       [](sparse_disk& d) { d.entry(0, 3, 0x06, 0, 10); }, 1, 157},
      {"extended overlaps a primary",
       [](sparse_disk& d) { d.entry(0, 2, 0x05, 20000, 26624); }, 5, 157},
      {"logical outside the extended partition",
       [](sparse_disk& d) { d.entry(22528, 0, 0x04, 2048, 30000); }, 5, 157},
      {"logical over its own table",
       [](sparse_disk& d) { d.entry(22528, 0, 0x04, 0, 8192); }, 5, 157},
      {"logical over an earlier one",
       [](sparse_disk& d) {
         d.entry(22528, 1, 0x05, 24000 - 22528, 2000);
         d.entry(24000, 0, 0x0E, 1, 1000);
       },
       6, 157},
      {"table inside an earlier logical",
       [](sparse_disk& d) { d.entry(22528, 1, 0x05, 4096, 6144); }, 6, 157},
      {"link past the extended partition",
       [](sparse_disk& d) { d.entry(22528, 1, 0x05, 26624, 100); }, 6, 157},
      {"chain loops to its start",
       [](sparse_disk& d) { d.entry(32768, 1, 0x05, 0, 26624); }, 7, 157},
      {"chain loops to itself",
       [](sparse_disk& d) { d.entry(22528, 1, 0x05, 0, 26624); }, 6, 157},
      {"loop after the drive asked for",
       [](sparse_disk& d) { d.entry(32768, 1, 0x05, 0, 26624); }, 6, 0},
      {"a table without 55 AA ends the chain",
       [](sparse_disk& d) { d.sector(32768)[511] = 0; }, 6, 157},
      {"the drive before it is still there",
       [](sparse_disk& d) { d.sector(32768)[511] = 0; }, 5, 0},
      {"number past the table", [](sparse_disk&) {}, 9, 157},
      {"number of the extended partition", [](sparse_disk&) {}, 3, 157},
      {"bad boot flag: not a partition table",
       [](sparse_disk& d) { d.sector(0)[446 + 16] = 0x12; }, 1, 157},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sparse_disk d = standard_disk();
    c.damage(d);
    partition_extent e;
    const std::optional<std::uint32_t> n =
        c.number ? std::optional<std::uint32_t>(c.number) : std::nullopt;
    EXPECT_EQ(d.locate(n, e), c.expected);
    EXPECT_LE(d.reads, dos_layer::max_logical_drives + 1);
  }
}

TEST(PartitionTable, ARunawayChainEnds) {
  // An extended partition with one table per sector pair, each with a
  // one-sector logical drive, far more than are followed.
  sparse_disk d;
  d.sectors = 4096;
  d.entry(0, 0, 0x05, 1, 4000);
  for (std::uint32_t k = 0; k < 1000; ++k) {
    d.entry(1 + 2 * k, 0, 0x01, 1, 1);
    d.entry(1 + 2 * k, 1, 0x05, 2 * (k + 1), 2);
  }
  partition_extent e;
  ASSERT_EQ(d.locate(5 + 100, e), 0);
  EXPECT_EQ(e.offset, (1 + 2 * 100 + 1) * 512u);
  d.reads = 0;
  EXPECT_EQ(d.locate(5 + 500, e), 157);
  EXPECT_LE(d.reads, dos_layer::max_logical_drives + 1);
}

TEST(PartitionTable, ReadErrorsArePassedOn) {
  const sparse_disk d = standard_disk();
  int calls = 0;
  const sector_reader failing_second = [&](std::uint64_t lba,
                                           std::uint8_t* out) {
    if (++calls > 1) return 154;
    return d.reader()(lba, out);
  };
  partition_extent e;
  EXPECT_EQ(locate_partition(failing_second, d.sectors * 512, 5, e), 154);
  calls = 1;
  EXPECT_EQ(locate_partition(failing_second, d.sectors * 512, 1, e), 154);
}

TEST(PartitionTable, Suffix) {
  const struct {
    const char* text;
    const char* path;  // nullptr: no suffix
    std::uint32_t number;
  } cases[] = {
      {"disk.img#2", "disk.img", 2},
      {"/dev/sdb#5", "/dev/sdb", 5},
      {"a#b.img#12", "a#b.img", 12},
      {"disk.img#05", "disk.img", 5},
      {"disk.img#0", "disk.img", 0},
      {"disk.img#99999999999999999999", "disk.img", 0xFFFFFFFFu},
      {"disk.img", nullptr, 0},
      {"disk.img#", nullptr, 0},
      {"#3", nullptr, 0},
      {"disk.img#1x", nullptr, 0},
      {"disk.img#-1", nullptr, 0},
      {"disk.img# 1", nullptr, 0},
      {"dir#1/disk.img", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto s = dos_layer::split_partition_suffix(c.text);
    ASSERT_EQ(s.has_value(), c.path != nullptr);
    if (!s) continue;
    EXPECT_EQ(s->path, c.path);
    EXPECT_EQ(s->number, c.number);
  }
}

}  // namespace
