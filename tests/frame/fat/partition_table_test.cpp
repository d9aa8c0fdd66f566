// The partition table reader: disks partitioned by sfdisk and formatted by
// mkfs.fat --offset, with sfdisk's dump and mtools as the judges of where
// each partition is; damaged tables on small disks built in memory, read
// through a reader that fails the test on any read outside the disk.
#include "partition_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <sstream>

#include "../fat/fat_test_util.h"
#include "crc32.h"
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
  // Capacity in sectors. locate() passes sectors * 512 as the disk's length, and the reader fails
  // the test for a sector number at or above this.
  std::uint64_t sectors = 0;
  // Keyed by sector number. A sector that is missing here reads as zeros, so a table link to a
  // blank sector finds no 55 AA there.
  std::map<std::uint64_t, std::array<std::uint8_t, 512>> data;
  // Counts calls of the reader, failed ones included. It is mutable because reader() and locate()
  // are const; tests set it back to 0 before measuring a single lookup.
  mutable int reads = 0;

  // Creates the sector, zero-filled, on first use, and does not compare lba with `sectors`. The
  // pointer stays valid while other sectors are added, because map nodes do not move.
  std::uint8_t* sector(std::uint64_t lba) { return data[lba].data(); }
  // Writes entry `slot` of the table in sector `lba` and its 55 AA.
  void entry(std::uint64_t lba, int slot, std::uint8_t type,
             std::uint32_t start, std::uint32_t size, std::uint8_t boot = 0) {
    // The four 16-byte entries start at byte 446, so slot 1 lies at 462 and slot 3 ends at 510,
    // just before the signature. The cylinder/head/sector bytes of the entry are left as they
    // were.
    std::uint8_t* s = sector(lba);
    std::uint8_t* p = s + 446 + 16 * slot;
    p[0] = boot;
    p[4] = type;
    // Start and size are little-endian: 6144 (0x1800) is stored as 00 18 00 00. The value is
    // written as given, so in a chain table the caller passes a start relative to that table for a
    // drive, and relative to the extended partition for a link.
    for (int k = 0; k < 4; ++k) {
      p[8 + k] = static_cast<std::uint8_t>(start >> (8 * k));
      p[12 + k] = static_cast<std::uint8_t>(size >> (8 * k));
    }
    s[510] = 0x55;
    s[511] = 0xAA;
  }
  // The returned function refers to this object, so it must not outlive the disk. Changes made to
  // the disk after this call are seen by later reads.
  sector_reader reader() const {
    return [this](std::uint64_t lba, std::uint8_t* out) {
      ++reads;
      // Tested before the lookup in `data`, since sector() may have created sectors beyond the
      // end. ADD_FAILURE does not stop the test, so the read error 154 goes back to the code under
      // test as well.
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
  // 49152 sectors are the 24 MiB of the sfdisk image. The extended partition ends exactly there
  // (22528 + 26624), and the first logical ends at 24576 + 8192 = 32768, where the second table
  // begins, so these edges are tested even without damage.
  sparse_disk d;
  d.sectors = 49152;
  d.entry(0, 0, 0x01, 2048, 4096, 0x80);
  d.entry(0, 1, 0x06, 6144, 16384);
  d.entry(0, 2, 0x05, 22528, 26624);
  d.entry(22528, 0, 0x04, 2048, 8192);
  // The link counts from the start of the extended partition: 10240 + 22528 = 32768. Its size,
  // 8192, covers the 2048 sectors before the second logical and the drive's own 6144.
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
  // Returns false when the key is missing or no digits follow it. strtoull skips the blanks that
  // sfdisk pads its numbers with, and stops at the comma.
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
    // The dump's header lines have no " : " or do not begin with the image's path; they are
    // skipped here.
    if (colon == std::string::npos || line.compare(0, image.size(), image) != 0)
      continue;
    std::uint64_t number = 0, start = 0, size = 0, type = 0;
    const std::string node = line.substr(image.size(), colon - image.size());
    char* node_end = nullptr;
    number = std::strtoull(node.c_str(), &node_end, 10);
    // What follows the path must be a number, optionally followed by a blank. A name such as "p5"
    // after the path would stop strtoull at once and drop the line.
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

// Presents an image file as a sector_reader, with the same check for reads outside the disk as
// sparse_disk. It owns the descriptor, and its readers use that descriptor, so they must not be
// called after the object is gone.
class file_disk {
 public:
  // The size is found by seeking to the end. If the file cannot be opened the size is 0, and a
  // read then reports a test failure instead of going to a bad descriptor.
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
      // Requires the whole sector to lie inside the file: with 1000 bytes, sector 0 may be read
      // but sector 1, which would end at 1024, may not.
      if ((lba + 1) * 512 > bytes_) {
        ADD_FAILURE() << "read of sector " << lba << " outside the disk";
        return 154;
      }
      // pread takes its own position, so the file offset left at the end by the constructor does
      // not matter. A short read counts as an error, like a failed one.
      return ::pread(fd_, out, 512, static_cast<off_t>(lba * 512)) == 512 ? 0
                                                                          : 154;
    };
  }

 private:
  int fd_;
  std::uint64_t bytes_ = 0;
};

// Three tools must agree: sfdisk writes the table and lists it, mkfs.fat formats at the listed
// offsets, and mlabel looks for the labels at the offsets locate_partition returns. The last
// partition is given to sfdisk without a start, so its position comes from sfdisk itself.
TEST(partition_table, finds_every_partition_of_an_sfdisk_disk) {
  temp_dir t;
  const std::string img = t / "disk.img";
  must("truncate -s 24M " + quote(img));
  must(
      "printf 'label: dos\\nstart=2048, size=4096, type=1, bootable\\n"
      "start=6144, size=16384, type=6\\nstart=22528, type=5\\n"
      "start=24576, size=8192, type=4\\nsize=6144, type=e\\n' | sfdisk -q " +
      quote(img));
  const auto listed = sfdisk_partitions(img);
  // Three primaries, the extended one among them, and two logicals. An exact count keeps the loops
  // below from passing on a dump that was not understood.
  ASSERT_EQ(listed.size(), 5u);
  std::map<std::uint32_t, const char*> labels = {
      {1, "PART1"}, {2, "PART2"}, {5, "PART5"}, {6, "PART6"}};
  for (const auto& p : listed) {
    // Number 3, the extended partition, has no label and must not be formatted: a file system
    // written at its start would overwrite the first table of the chain.
    if (!labels.count(p.number)) continue;
    // mkfs.fat takes the offset in sectors but the size in blocks of 1024 bytes, hence p.size / 2:
    // 4096 sectors are 2048 blocks. One sector per cluster gives even the smallest FAT16
    // partition, of 6144 sectors, more than the 4085 clusters FAT16 needs.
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
    // The temporary disk lives until the end of this full expression, long enough for the reader
    // made inside locate(). If the sfdisk script changes, standard_disk() has to change with it,
    // or these comparisons fail.
    EXPECT_EQ(standard_disk().locate(p.number, same), 0);
    EXPECT_EQ(same.offset, e.offset);
    EXPECT_EQ(same.length, e.length);
    // The FAT reader accepts what is there, and mtools finds the label
    // mkfs.fat gave this partition at that offset.
    std::vector<std::uint8_t> boot(512);
    ASSERT_EQ(disk.reader()(e.offset / 512, boot.data()), 0);
    dos_layer::fat::geometry g;
    // Passes the partition's length, not the disk's, so the boot sector is judged against the room
    // the table gives it.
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

// A floppy image carries 55 AA at the end of its first sector just as a partitioned disk does, so
// the signature cannot tell them apart. The test fixes what happens then: without a number the
// whole disk is the answer, with a number 157.
TEST(partition_table, a_disk_without_table_is_one_file_system) {
  temp_dir t;
  const std::string img = t / "floppy.img";
  must("mkfs.fat -C " + quote(img) + " 1440");
  file_disk disk(img);
  std::vector<std::uint8_t> boot(512);
  ASSERT_EQ(disk.reader()(0, boot.data()), 0);
  // Makes sure the case is the hard one: without the signature, the refusal below could come from
  // its absence alone.
  ASSERT_EQ(boot[510], 0x55);
  ASSERT_EQ(boot[511], 0xAA);
  EXPECT_TRUE(dos_layer::looks_like_fat_boot_sector(boot.data()));
  EXPECT_FALSE(dos_layer::is_master_boot_record(boot.data()));
  // Even with a plausible table in its boot code area, a FAT boot sector is
  // not a master boot record.
  std::fill(boot.begin() + 446, boot.begin() + 510, 0);
  // Slot 0 now reads as type 01, start 1, 100 sectors, with boot flag 0. The fields mkfs.fat wrote
  // at the front of the sector are unchanged, and they must decide.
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
  // With no sectors at all, a read of any sector would fail the test. The length of 100 bytes is
  // therefore passed directly and not through locate(), which would pass 0.
  tiny.sectors = 0;
  EXPECT_EQ(locate_partition(tiny.reader(), 100, std::nullopt, e), 0);
  EXPECT_EQ(e.length, 100u);
  EXPECT_EQ(locate_partition(tiny.reader(), 100, 1, e), 157);
  EXPECT_EQ(tiny.reads, 0);
}

// The hidden FAT types are the plain ones plus 0x10 (0x01 and 0x11, 0x0C and 0x1C) and are
// accepted. 0x8B and 0xE1 differ from FAT types in higher bits, so a check that masks too many
// bits fails here.
TEST(partition_table, partition_types) {
  const struct {
    std::uint8_t type;
    bool fat;
  } cases[] = {{0x01, true},  {0x04, true},  {0x06, true},  {0x0E, true},
               {0x11, true},  {0x14, true},  {0x16, true},  {0x1E, true},
               {0x0B, true},  {0x0C, true},  {0x1B, true},  {0x1C, true},
               {0x07, false}, {0x83, false}, {0x05, false}, {0x0F, false},
               {0x85, false}, {0x00, false}, {0xE1, false}, {0x8B, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    sparse_disk d;
    d.sectors = 10000;
    // A partition that is not FAT comes first, so the lookup without a number has something to
    // skip, and the tested type is in slot 1, which is partition 2.
    d.entry(0, 0, 0x83, 100, 100);
    d.entry(0, 1, c.type, 1000, 500);
    partition_extent e;
    EXPECT_EQ(d.locate(2, e), c.fat ? 0 : 157);
    // Without a number the Linux partition is passed over.
    EXPECT_EQ(d.locate(std::nullopt, e), c.fat ? 0 : 157);
    if (c.fat) {
      EXPECT_EQ(e.offset, 1000u * 512);
      EXPECT_EQ(e.type, c.type);
    }
  }
}

// Where every partition number 1 to 9 of `d` lies: its start sector, or 0
// when it is refused or does not exist.
std::map<std::uint32_t, std::uint64_t> starts(const sparse_disk& d) {
  // Start 0 can stand for "none" because sector 0 holds the master boot record and no partition
  // may begin there. All nine numbers are entered, so an expected map must list all nine too: map
  // equality compares the keys as well.
  std::map<std::uint32_t, std::uint64_t> out;
  for (std::uint32_t n = 1; n <= 9; ++n) {
    partition_extent e;
    const int code = d.locate(n, e);
    // 157 is the one refusal expected here. A read error such as 154 would otherwise become a 0 in
    // the map and pass for a refused partition.
    EXPECT_TRUE(code == 0 || code == 157) << n << ": " << code;
    out[n] = code == 0 ? e.offset / 512 : 0;
  }
  return out;
}

using start_map = std::map<std::uint32_t, std::uint64_t>;
// The partitions of standard_disk() that are FAT drives.
const start_map standard_starts = {{1, 2048}, {2, 6144},  {3, 0},
                                   {4, 0},    {5, 24576}, {6, 34816},
                                   {7, 0},    {8, 0},     {9, 0}};

// `standard_starts` with some numbers changed.
start_map standard_but(std::initializer_list<start_map::value_type> changes) {
  // Works on a copy. A change for a number already in the map replaces its start, so a case states
  // just what differs from the undamaged disk.
  start_map m = standard_starts;
  for (const auto& [n, start] : changes) m[n] = start;
  return m;
}

// Logical drives count from 5 in the order of the chain, and a table's own drives come before
// those behind its link. So a drive in the third entry at 40960 becomes 6 and moves the one at
// 34816 to 7. The fourth-entry case would end at 22528 + 30000 = 52528, past the disk's 49152
// sectors, and takes no number.
TEST(partition_table, linux_numbering) {
  const struct {
    const char* what;
    // Lambdas without captures convert to this pointer type, so a case can change nothing but the
    // disk it is handed.
    void (*change)(sparse_disk&);
    start_map expected;
  } cases[] = {
      {"as built", [](sparse_disk&) {}, standard_starts},
      {"85 as the extended partition",
       [](sparse_disk& d) { d.entry(0, 2, 0x85, 22528, 26624); },
       standard_starts},
      {"0F as the extended partition",
       [](sparse_disk& d) { d.entry(0, 2, 0x0F, 22528, 26624); },
       standard_starts},
      {"an 85 link inside a 05 chain shifts nothing",
       [](sparse_disk& d) { d.entry(22528, 1, 0x85, 32768 - 22528, 8192); },
       standard_starts},
      {"the link in the first entry, the drive in the second",
       [](sparse_disk& d) {
         // Clears the four entries but keeps 55 AA. Without this, the changed slots would still be
         // right, but stale bytes could remain in fields that entry() does not write.
         std::fill(d.sector(22528) + 446, d.sector(22528) + 510, 0);
         d.entry(22528, 0, 0x0F, 32768 - 22528, 8192);
         d.entry(22528, 1, 0x04, 2048, 8192);
       },
       standard_starts},
      {"a drive in the third entry that fits is numbered",
       [](sparse_disk& d) { d.entry(22528, 2, 0x06, 40960 - 22528, 4096); },
       standard_but({{6, 40960}, {7, 34816}})},
      {"garbage in the fourth entry is passed over",
       [](sparse_disk& d) { d.entry(22528, 3, 0x06, 30000, 30000); },
       standard_starts},
      {"an empty primary slot keeps its number",
       [](sparse_disk& d) {
         // Bytes 446 to 461 are slot 0 alone. Number 1 disappears, and the partition at 6144 must
         // remain number 2, since primaries are numbered by slot.
         std::fill(d.sector(0) + 446, d.sector(0) + 462, 0);
       },
       standard_but({{1, 0}})},
      {"a second extended partition goes on numbering",
       [](sparse_disk& d) {
         // The disk has to grow first: the second extended partition runs from 49152 to 60000, all
         // of it beyond the standard size.
         d.sectors = 60000;
         d.entry(0, 3, 0x05, 49152, 10848);
         // The drive starts 100 sectors after its table, at 49252, and gets 7 because the first
         // chain has used 5 and 6.
         d.entry(49152, 0, 0x01, 100, 1000);
       },
       standard_but({{7, 49252}})},
      {"a type-00 logical with a size takes a number",
       [](sparse_disk& d) { d.entry(22528, 0, 0x00, 2048, 8192); },
       standard_but({{5, 0}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that changes do not add up.
    sparse_disk d = standard_disk();
    c.change(d);
    EXPECT_EQ(starts(d), c.expected);
  }
}

// Damage costs the partitions involved, while the others keep their numbers and starts. When two
// partitions overlap neither can be believed, so both go: a second primary at 6000 begins before
// the first ends at 6144. A primary at 36000 lies inside logical 6 (34816 to 40960), and both are
// refused, while logical 5 stays.
TEST(partition_table, a_damaged_entry_refuses_its_own_partition_only) {
  const struct {
    const char* what;
    void (*damage)(sparse_disk&);
    start_map expected;
    // In the last case partition 1 is one sector too long (2048 + 4097 = 6145) and runs into
    // partition 2. The lookup without a number must then fail with 157 and not settle for a later
    // partition.
    std::uint64_t first_fat;  // without a number; 0: 157
  } cases[] = {
      {"primaries overlap: both refused",
       [](sparse_disk& d) { d.entry(0, 1, 0x06, 6000, 16384); },
       standard_but({{1, 0}, {2, 0}}), 0},
      {"a primary past the end of the disk",
       [](sparse_disk& d) { d.entry(0, 3, 0x06, 45000, 10000); },
       standard_starts, 2048},
      {"a primary starting past the end",
       [](sparse_disk& d) { d.entry(0, 3, 0x06, 0xFFFFFFF0, 0xFFFFFFF0); },
       standard_starts, 2048},
      {"a primary over the master boot record",
       [](sparse_disk& d) { d.entry(0, 3, 0x06, 0, 10); }, standard_starts,
       2048},
      {"a primary over a logical drive",
       [](sparse_disk& d) { d.entry(0, 3, 0x06, 36000, 100); },
       standard_but({{6, 0}}), 2048},
      {"an extended partition whose table lies in a primary",
       [](sparse_disk& d) { d.entry(0, 2, 0x05, 20000, 29152); },
       standard_but({{2, 0}, {5, 0}, {6, 0}}), 2048},
      {"a logical past the end of the disk (a truncated copy)",
       [](sparse_disk& d) { d.entry(32768, 0, 0x0E, 2048, 20000); },
       standard_but({{6, 0}}), 2048},
      {"a logical over its own table",
       [](sparse_disk& d) { d.entry(22528, 0, 0x04, 0, 8192); },
       standard_but({{5, 0}}), 2048},
      {"a logical outside its extended partition",
       [](sparse_disk& d) {
         // The extended partition now ends at 22528 + 15000 = 37528. The second table at 32768 is
         // still inside, but its drive runs from 34816 to 40960 and crosses the end, so 6 is
         // refused and 5 is kept.
         d.entry(0, 2, 0x05, 22528, 15000);
         d.entry(22528, 1, 0x05, 32768 - 22528, 8192);
       },
       standard_but({{6, 0}}), 2048},
      {"logicals that overlap: both refused",
       [](sparse_disk& d) {
         // Puts the second table at 24000, with its drive at 24001 to 25000. That cuts into the
         // first logical, which begins at 24576.
         d.entry(22528, 1, 0x05, 24000 - 22528, 2000);
         d.entry(24000, 0, 0x0E, 1, 1000);
       },
       standard_but({{5, 0}, {6, 0}}), 2048},
      {"a chain table inside a logical",
       [](sparse_disk& d) { d.entry(22528, 1, 0x05, 4096, 6144); },
       standard_but({{5, 0}, {6, 0}}), 2048},
      {"a link off the disk ends the chain",
       [](sparse_disk& d) { d.entry(22528, 1, 0x05, 26624, 100); },
       standard_but({{6, 0}}), 2048},
      {"a chain that loops to its start ends there",
       [](sparse_disk& d) { d.entry(32768, 1, 0x05, 0, 26624); },
       standard_starts, 2048},
      {"a chain that loops to itself ends there",
       [](sparse_disk& d) { d.entry(22528, 1, 0x05, 0, 26624); },
       standard_but({{6, 0}}), 2048},
      {"a table without 55 AA ends the chain",
       [](sparse_disk& d) { d.sector(32768)[511] = 0; }, standard_but({{6, 0}}),
       2048},
      {"the first FAT primary damaged: no first drive",
       [](sparse_disk& d) { d.entry(0, 0, 0x01, 2048, 4097, 0x80); },
       standard_but({{1, 0}, {2, 0}}), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sparse_disk d = standard_disk();
    c.damage(d);
    EXPECT_EQ(starts(d), c.expected);
    // Declared inside the loop so that no offset is carried over from an earlier case. Where
    // first_fat is 0, the check of e.offset also demands that a refused lookup leaves the offset
    // at 0.
    partition_extent e;
    EXPECT_EQ(d.locate(std::nullopt, e), c.first_fat ? 0 : 157);
    EXPECT_EQ(e.offset, c.first_fat * 512);
  }
}

TEST(partition_table, not_a_partition_table) {
  // A bad boot flag: the sector is a boot sector of something else, and
  // the disk is one file system for the FAT reader to judge.
  sparse_disk d = standard_disk();
  // This is the boot flag of slot 1; a flag other than 00 or 80 has no meaning in a partition
  // table. One bad flag discredits the whole sector, so even partition 1, whose own entry is
  // intact, must be refused.
  d.sector(0)[446 + 16] = 0x12;
  EXPECT_EQ(starts(d), start_map({{1, 0},
                                  {2, 0},
                                  {3, 0},
                                  {4, 0},
                                  {5, 0},
                                  {6, 0},
                                  {7, 0},
                                  {8, 0},
                                  {9, 0}}));
  partition_extent e;
  // Without a number the answer is the whole disk, as for a floppy, although the sector still ends
  // in 55 AA.
  ASSERT_EQ(d.locate(std::nullopt, e), 0);
  EXPECT_EQ(e.offset, 0u);
  EXPECT_EQ(e.length, d.sectors * 512);
}

TEST(partition_table, a_runaway_chain_ends) {
  // An extended partition with one table per sector pair, each with a
  // one-sector logical drive, far more than are followed.
  sparse_disk d;
  d.sectors = 4096;
  // The extended partition starts at sector 1, so table k lies at 1 + 2k and its drive one sector
  // later. Links are relative to sector 1, hence 2 * (k + 1) for the next table.
  d.entry(0, 0, 0x05, 1, 4000);
  for (std::uint32_t k = 0; k < 1000; ++k) {
    d.entry(1 + 2 * k, 0, 0x01, 1, 1);
    d.entry(1 + 2 * k, 1, 0x05, 2 * (k + 1), 2);
  }
  partition_extent e;
  // Number 105 is the drive of table k = 100: the table is at sector 201 and the drive at 202.
  ASSERT_EQ(d.locate(5 + 100, e), 0);
  EXPECT_EQ(e.offset, (1 + 2 * 100 + 1) * 512u);
  ASSERT_EQ(d.locate(dos_layer::max_partition_number, e), 0);
  // Reset so that the bound covers one lookup: the chain tables allowed, plus one read for the
  // master boot record.
  d.reads = 0;
  EXPECT_EQ(d.locate(dos_layer::max_partition_number + 1, e), 157);
  EXPECT_LE(d.reads, dos_layer::max_chain_tables + 1);

  // Links without drives end the walk too, long before the table limit.
  sparse_disk empty;
  // Sector 1 + k holds just a link to the sector after it, so no number is ever used up and a
  // limit on partition numbers alone would not stop the walk. Of the 1000 linked tables, the
  // reader may fetch no more than about a hundred.
  empty.sectors = 4096;
  empty.entry(0, 0, 0x05, 1, 4000);
  for (std::uint32_t k = 0; k < 1000; ++k)
    empty.entry(1 + k, 0, 0x05, k + 1, 1);
  EXPECT_EQ(empty.locate(5, e), 157);
  EXPECT_LE(empty.reads, 102);
}

TEST(partition_table, read_errors_are_passed_on) {
  const sparse_disk d = standard_disk();
  int calls = 0;
  // Lets the first read through and fails those after it. Partition 5 needs the chain table as
  // well as sector 0, so the error strikes in the middle of the walk and must come back as 154,
  // not as 157 for "no such partition".
  const sector_reader failing_second = [&](std::uint64_t lba,
                                           std::uint8_t* out) {
    if (++calls > 1) return 154;
    return d.reader()(lba, out);
  };
  partition_extent e;
  EXPECT_EQ(locate_partition(failing_second, d.sectors * 512, 5, e), 154);
  // Starting the count at 1 makes the very next read fail, which is that of the master boot
  // record.
  calls = 1;
  EXPECT_EQ(locate_partition(failing_second, d.sectors * 512, 1, e), 154);
}

// The last '#' separates the number, so "a#b.img#12" keeps its first one. Digits alone may follow,
// and the path may not be empty. Leading zeros are decimal (05 is 5), and a number too large
// becomes 0xFFFFFFFF, which locate_partition refuses, and does not wrap round to a partition that
// exists.
TEST(partition_table, suffix) {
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
    // An ASSERT, because the lines below read the result. Cases without a suffix are finished
    // after this check.
    ASSERT_EQ(s.has_value(), c.path != nullptr);
    if (!s) continue;
    EXPECT_EQ(s->path, c.path);
    EXPECT_EQ(s->number, c.number);
  }
}

}  // namespace

namespace {

using dos_layer::crc32;

TEST(crc32, known_values) {
  const auto of = [](const std::string& s) {
    return crc32(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(of(""), 0x00000000u);
  EXPECT_EQ(of("a"), 0xE8B7BE43u);
  EXPECT_EQ(of("123456789"), 0xCBF43926u);
  EXPECT_EQ(of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
  // In pieces, as the entry array is checked sector by sector.
  const std::string text = "The quick brown fox jumps over the lazy dog";
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // The running value is not a CRC until crc32_finish has been applied. The result must not depend
  // on where the data is cut, here after 10 bytes.
  std::uint32_t c = dos_layer::crc32_start;
  c = dos_layer::crc32_update(c, p, 10);
  c = dos_layer::crc32_update(c, p + 10, text.size() - 10);
  EXPECT_EQ(dos_layer::crc32_finish(c), 0x414FA339u);
}

constexpr std::uint8_t basic_data[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9,
                                         0x33, 0x44, 0x87, 0xC0, 0x68, 0xB6,
                                         0xB7, 0x26, 0x99, 0xC7};
// The type GUIDs are given as they lie on disk: the first three groups low byte first, the last
// two in written order. In the Linux type below, 0FC63DAF becomes AF 3D C6 0F, while 8E79 stays 8E
// 79.
constexpr std::uint8_t efi_system[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8,
                                         0xD2, 0x11, 0xBA, 0x4B, 0x00, 0xA0,
                                         0xC9, 0x3E, 0xC9, 0x3B};
// Linux filesystem data, 0FC63DAF-8483-4772-8E79-3D69D8477DE4.
constexpr std::uint8_t linux_data[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84,
                                         0x72, 0x47, 0x8E, 0x79, 0x3D, 0x69,
                                         0xD8, 0x47, 0x7D, 0xE4};

// A GPT disk built in memory as partitioning tools write it: protective
// MBR, header in sector 1 and entries from sector 2, the backup entries
// and header at the end.
struct gpt_disk : sparse_disk {
  std::uint32_t entries = 128, entry_size = 128;

  // Addresses the disk by byte and finds the sector anew for each one, so a field or entry may
  // cross a sector end, as entries of 384 bytes do.
  void put(std::uint64_t byte, const void* from, std::size_t n) {
    const auto* p = static_cast<const std::uint8_t*>(from);
    for (std::size_t i = 0; i < n; ++i, ++byte)
      sector(byte / 512)[byte % 512] = p[i];
  }
  void put_le(std::uint64_t byte, std::uint64_t v, int n) {
    for (int k = 0; k < n; ++k) {
      const auto b = static_cast<std::uint8_t>(v >> (8 * k));
      put(byte + k, &b, 1);
    }
  }
  // Begins with the highest byte and shifts it up, the reverse of put_le. It is not const because
  // sector() creates sectors that do not exist yet.
  std::uint64_t get_le(std::uint64_t byte, int n) {
    std::uint64_t v = 0;
    for (int k = n - 1; k >= 0; --k)
      v = v << 8 | sector((byte + k) / 512)[(byte + k) % 512];
    return v;
  }
  // Rounded up to whole sectors: 128 entries of 128 bytes are 16384 bytes, or 32 sectors.
  std::uint64_t array_sectors() const {
    return (std::uint64_t{entries} * entry_size + 511) / 512;
  }
  // The backup array ends right before the backup header in the last sector. On 65536 sectors with
  // a 32-sector array it starts at 65503. It depends on `entries` and `entry_size`, so these must
  // be set before it is called.
  std::uint64_t backup_array() const { return sectors - 1 - array_sectors(); }

  // Makes a valid disk without partitions. Note the order of the arguments: the entry size comes
  // before the entry count.
  explicit gpt_disk(std::uint64_t n, std::uint32_t size = 128,
                    std::uint32_t count = 128) {
    sectors = n;
    entry_size = size;
    entries = count;
    // The protective entry covers the disk from sector 1 to its end, n - 1 sectors.
    entry(0, 0, 0xEE, 1, static_cast<std::uint32_t>(n - 1));
    for (std::uint64_t h : {std::uint64_t{1}, n - 1}) {
      put(h * 512, "EFI PART", 8);
      put_le(h * 512 + 8, 0x00010000, 4);
      put_le(h * 512 + 12, 92, 4);
      // A header names its own sector and, in the next field, that of the other header. These two
      // and the array's position are what differ between the copies before the CRCs are added.
      put_le(h * 512 + 24, h, 8);
      put_le(h * 512 + 32, h == 1 ? n - 1 : 1, 8);
      // First and last usable sector, both inclusive. On the standard disk they are 2048 and
      // 63488, the limits that the case of an entry at 1000 breaks.
      put_le(h * 512 + 40, 2048, 8);
      put_le(h * 512 + 48, n - 2048, 8);
      put_le(h * 512 + 72, h == 1 ? 2 : backup_array(), 8);
      put_le(h * 512 + 80, entries, 4);
      put_le(h * 512 + 84, entry_size, 4);
    }
    seal();
  }
  // Entry `index` (partition index + 1) in both arrays.
  void add(std::uint32_t index, const std::uint8_t* type, std::uint64_t first,
           std::uint64_t last) {
    // Both arrays get the same entry, so a lookup gives the same result whichever copy is used.
    // Adding to an index already in use replaces that entry.
    for (std::uint64_t a : {std::uint64_t{2}, backup_array()}) {
      const std::uint64_t at = a * 512 + std::uint64_t{index} * entry_size;
      put(at, type, 16);
      // The start of the partition's own identifier, made different for each index.
      put_le(at + 16, 0x1234 + index, 8);
      put_le(at + 32, first, 8);
      // The last sector is part of the partition: 2048 to 6143 is 4096 sectors.
      put_le(at + 40, last, 8);
    }
    seal();
  }
  // The CRCs of the header in sector `h` (and of the array it names) made
  // right again after a change.
  void seal_header(std::uint64_t h) {
    // Position, count and entry size are taken from the header itself and not from the members. A
    // test can therefore alter these fields and seal again, leaving the altered field as the one
    // thing wrong.
    const std::uint64_t array = get_le(h * 512 + 72, 8);
    const std::uint64_t bytes =
        get_le(h * 512 + 80, 4) * get_le(h * 512 + 84, 4);
    std::uint32_t c = dos_layer::crc32_start;
    // Stops at 2 MiB. The case with 0x40000000 entries of 128 bytes would otherwise run over 128
    // GiB; its CRC then covers just the beginning of the array.
    for (std::uint64_t b = 0; b < bytes && b < (1u << 21); ++b) {
      const std::uint8_t v =
          static_cast<std::uint8_t>(get_le(array * 512 + b, 1));
      c = dos_layer::crc32_update(c, &v, 1);
    }
    // The array's CRC goes in first, because it lies at bytes 88 to 91 of the header and so is
    // covered by the header's own CRC. That one is computed with its own field, at byte 16, set to
    // zero.
    put_le(h * 512 + 88, dos_layer::crc32_finish(c), 4);
    put_le(h * 512 + 16, 0, 4);
    const auto size = static_cast<std::size_t>(get_le(h * 512 + 12, 4));
    // The size comes from the header and may have been altered, so it is capped at the 512 bytes
    // the sector buffer holds.
    put_le(h * 512 + 16, crc32(sector(h), std::min<std::size_t>(size, 512)), 4);
  }
  void seal() {
    seal_header(1);
    seal_header(sectors - 1);
  }
};

// Partitions 1 (EFI system), 2 (basic data), 4 (Linux) and 5 (basic data)
// on a disk of 65536 sectors.
gpt_disk standard_gpt(std::uint32_t entry_size = 128,
                      std::uint32_t entries = 128) {
  // The partitions follow one another without gaps, each starting right after the last sector of
  // the one before. Index 2 stays empty, so number 3 does not exist but 4 and 5 keep their
  // numbers.
  gpt_disk d(65536, entry_size, entries);
  d.add(0, efi_system, 2048, 6143);
  d.add(1, basic_data, 6144, 22527);
  d.add(3, linux_data, 22528, 30719);
  d.add(4, basic_data, 30720, 40959);
  return d;
}
const start_map gpt_starts = {{1, 2048}, {2, 6144}, {3, 0}, {4, 0}, {5, 30720},
                              {6, 0},    {7, 0},    {8, 0}, {9, 0}};
start_map gpt_but(std::initializer_list<start_map::value_type> changes) {
  start_map m = gpt_starts;
  for (const auto& [n, start] : changes) m[n] = start;
  return m;
}

TEST(gpt_table, an_sfdisk_disk_is_read_as_partx_lists_it) {
  temp_dir t;
  const std::string img = t / "gpt.img";
  must("truncate -s 24M " + quote(img));
  must(
      "printf 'label: gpt\\nstart=2048, size=4096, "
      "type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\\nstart=6144, size=8192, "
      "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\nstart=16384, size=2048, "
      "type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\\n' | sfdisk -q " +
      quote(img));
  // partx: "NR START SECTORS" lines.
  const auto listed = run("partx -g -o NR,START,SECTORS " + quote(img));
  // partx must have worked, or there would be nothing to compare with. Its -g option leaves out
  // the heading, so the output can be read as plain numbers.
  ASSERT_EQ(listed.status, 0);
  std::istringstream in(listed.out);
  std::uint64_t nr, start, size;
  int seen = 0;
  file_disk disk(img);
  while (in >> nr >> start >> size) {
    SCOPED_TRACE(nr);
    ++seen;
    partition_extent e;
    const int code = locate_partition(disk.reader(), disk.bytes(),
                                      static_cast<std::uint32_t>(nr), e);
    if (nr == 3) {  // the Linux partition holds no FAT
      EXPECT_EQ(code, 157);
      continue;
    }
    ASSERT_EQ(code, 0);
    EXPECT_EQ(e.offset, start * 512);
    EXPECT_EQ(e.length, size * 512);
  }
  // Guards against a loop that ended early on output it could not parse.
  EXPECT_EQ(seen, 3);
  partition_extent e;
  // The EFI system partition counts as FAT, so it is the first drive when no number is given.
  ASSERT_EQ(locate_partition(disk.reader(), disk.bytes(), std::nullopt, e), 0);
  EXPECT_EQ(e.offset, 2048u * 512);
  EXPECT_EQ(locate_partition(disk.reader(), disk.bytes(), 4, e), 157);
}

// One sound copy is enough, so damage to either header or array alone changes nothing. With both
// unusable there is no partition at all. A bad entry costs its own number: one at 6000 to 9000
// overlaps partitions 1 and 2, and all three are refused. An entry ending at the highest 64-bit
// number must not pass because last + 1 wraps to 0.
TEST(gpt_table, headers_and_entries) {
  const struct {
    const char* what;
    void (*change)(gpt_disk&);
    start_map expected;
  } cases[] = {
      {"as built", [](gpt_disk&) {}, gpt_starts},
      {"primary header CRC wrong: the backup is used",
       [](gpt_disk& d) { d.sector(1)[16] ^= 1; }, gpt_starts},
      {"primary entries changed: the backup is used",
       [](gpt_disk& d) { d.put_le(2 * 512 + 32, 100, 8); }, gpt_starts},
      {"primary header gone: the backup is used",
       [](gpt_disk& d) { std::fill(d.sector(1), d.sector(1) + 512, 0); },
       gpt_starts},
      {"backup damaged, primary sound",
       [](gpt_disk& d) { d.sector(d.sectors - 1)[0] = 'X'; }, gpt_starts},
      {"both header CRCs wrong",
       [](gpt_disk& d) {
         // Flips a bit of the stored CRC, not of the data it covers. Both copies are hit, so there
         // is none to fall back on.
         d.sector(1)[16] ^= 1;
         d.sector(d.sectors - 1)[16] ^= 1;
       },
       gpt_but({{1, 0}, {2, 0}, {5, 0}})},
      {"both entry arrays changed",
       [](gpt_disk& d) {
         // Moves the first partition's start in both arrays without sealing. The headers remain
         // valid, but the array CRC they hold no longer matches.
         d.put_le(2 * 512 + 32, 100, 8);
         d.put_le(d.backup_array() * 512 + 32, 100, 8);
       },
       gpt_but({{1, 0}, {2, 0}, {5, 0}})},
      {"an entry size that is not a multiple of 128",
       [](gpt_disk& d) {
         // Both headers are changed and sealed again, so the CRCs are right and the entry size
         // itself must be the ground for refusal.
         for (std::uint64_t h : {std::uint64_t{1}, d.sectors - 1})
           d.put_le(h * 512 + 84, 130, 4);
         d.seal();
       },
       gpt_but({{1, 0}, {2, 0}, {5, 0}})},
      {"a huge entry count",
       [](gpt_disk& d) {
         // 2^30 entries of 128 bytes would take far more sectors than the disk has. The bound on
         // reads after the loop's lookup also shows that such an array is not read through.
         for (std::uint64_t h : {std::uint64_t{1}, d.sectors - 1})
           d.put_le(h * 512 + 80, 0x40000000, 4);
         d.seal();
       },
       gpt_but({{1, 0}, {2, 0}, {5, 0}})},
      {"an entry array past the end of the disk",
       [](gpt_disk& d) {
         // The array would begin at sector 65532 and need 32 sectors, of which the disk has four.
         // The reader fails the test if the array is fetched beyond the end.
         for (std::uint64_t h : {std::uint64_t{1}, d.sectors - 1})
           d.put_le(h * 512 + 72, d.sectors - 4, 8);
         d.seal();
       },
       gpt_but({{1, 0}, {2, 0}, {5, 0}})},
      {"a header naming another sector as its own",
       [](gpt_disk& d) {
         // The primary header, in sector 1, now claims to be in sector 2. Its CRC is made right
         // again, so the position alone gives it away, and the untouched backup supplies the
         // partitions.
         d.put_le(512 + 24, 2, 8);
         d.seal_header(1);
       },
       gpt_starts},
      {"entries of 256 bytes", [](gpt_disk& d) { d = standard_gpt(256, 64); },
       gpt_starts},
      {"entries of 384 bytes, across sector ends",
       [](gpt_disk& d) { d = standard_gpt(384, 40); }, gpt_starts},
      {"an entry past the end of the disk",
       [](gpt_disk& d) { d.add(4, basic_data, 60000, 70000); },
       gpt_but({{5, 0}})},
      {"an entry outside the usable area",
       [](gpt_disk& d) { d.add(4, basic_data, 1000, 2000); },
       gpt_but({{5, 0}})},
      {"an entry ending before it starts",
       [](gpt_disk& d) { d.add(4, basic_data, 40000, 30720); },
       gpt_but({{5, 0}})},
      {"entries that overlap: both refused",
       [](gpt_disk& d) { d.add(4, basic_data, 6000, 9000); },
       gpt_but({{1, 0}, {2, 0}, {5, 0}})},
      {"an entry over the last sector number",
       [](gpt_disk& d) { d.add(4, basic_data, 30720, ~0ull); },
       gpt_but({{5, 0}})},
      {"entry 9 (partition 9) numbered by its index",
       [](gpt_disk& d) { d.add(8, efi_system, 50000, 50999); },
       gpt_but({{9, 50000}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gpt_disk d = standard_gpt();
    c.change(d);
    d.reads = 0;
    EXPECT_EQ(starts(d), c.expected);
    // Two headers, two arrays of 32 sectors and the MBR, nine times.
    EXPECT_LE(d.reads, 9 * (1 + 2 * 33));
  }
}

}  // namespace
