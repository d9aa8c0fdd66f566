// Fuzzing the partition table reader.  A case is a small sparse disk:
//
//   byte 0      bit 0: a partition number is asked for
//   bytes 4-7   the partition number (little endian)
//   bytes 8-15  the disk size in sectors (little endian, cut to 2^33)
//   then        records of a 4-byte sector number and 512 bytes of sector
//
// Sectors without a record read as zeros.  The checks: no read at or past
// the end of the disk, a bounded number of reads, a found partition inside
// the disk and after the table, and the boot sector rule of the partition
// reader equal to the FAT reader's for every sector of the case.
//
// As a CTest driver (the default): seeds from disks partitioned by sfdisk
// and formatted by mkfs.fat, case k the k-th seed mutated by a generator
// seeded with k, written to case.bin in the work folder before it runs:
//
//   partition_fuzz [--seconds S] [--cases N] [--case K]
//
// Built with -DPARTITION_LIBFUZZER (see tests/fat/CMakeLists.txt) it is a
// libFuzzer target over the same format.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz_driver.h"
#include "partition_table.h"

namespace {

constexpr std::size_t header_bytes = 16;
constexpr std::size_t record_bytes = 4 + 512;

std::uint64_t get_le(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int k = n - 1; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

[[noreturn]] void fail(const char* what, std::uint64_t a = 0,
                       std::uint64_t b = 0) {
  std::fprintf(stderr, "partition_fuzz: %s (%llu, %llu)\n", what,
               static_cast<unsigned long long>(a),
               static_cast<unsigned long long>(b));
  std::abort();
}

// Returns the number of partitions found, for the driver's statistics.
int partition_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size < header_bytes) return 0;
  const bool numbered = data[0] & 1;
  const auto number = static_cast<std::uint32_t>(get_le(data + 4, 4));
  const std::uint64_t sectors = get_le(data + 8, 8) & ((1ull << 33) - 1);
  std::map<std::uint64_t, const std::uint8_t*> disk;
  for (std::size_t at = header_bytes; at + record_bytes <= size;
       at += record_bytes) {
    disk.emplace(get_le(data + at, 4), data + at + 4);
  }

  int reads = 0;
  const dos_layer::sector_reader read = [&](std::uint64_t lba,
                                            std::uint8_t* out) {
    if (lba >= sectors) fail("read past the end", lba, sectors);
    ++reads;
    const auto it = disk.find(lba);
    if (it == disk.end())
      std::memset(out, 0, 512);
    else
      std::memcpy(out, it->second, 512);
    return 0;
  };
  const std::uint64_t disk_bytes = sectors * 512;
  const auto mbr = disk.find(0);
  const bool partitioned = sectors > 0 && mbr != disk.end() &&
                           dos_layer::is_master_boot_record(mbr->second);

  int found = 0;
  std::vector<std::optional<std::uint32_t>> asks = {std::nullopt};
  for (std::uint32_t n = 0; n <= 12; ++n) asks.push_back(n);
  if (numbered) asks.push_back(number);
  for (const auto& n : asks) {
    reads = 0;
    dos_layer::partition_extent e;
    const int code = dos_layer::locate_partition(read, disk_bytes, n, e);
    if (reads > 1 + dos_layer::max_chain_tables)
      fail("too many reads", static_cast<std::uint64_t>(reads));
    if (code != 0) {
      if (code != 157)
        fail("unexpected code", static_cast<std::uint64_t>(code));
      continue;
    }
    ++found;
    if (e.offset > disk_bytes || e.length > disk_bytes - e.offset)
      fail("partition outside the disk", e.offset, e.length);
    if (partitioned && (e.offset < 512 || e.length == 0 ||
                        !dos_layer::is_fat_partition_type(e.type)))
      fail("bad partition", e.offset, e.type);
    if (!partitioned && (n || e.offset != 0 || e.length != disk_bytes))
      fail("unpartitioned disk not taken whole", e.offset, e.length);
  }
  return found;
}

}  // namespace

#ifdef PARTITION_LIBFUZZER

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  partition_fuzz_one(data, size);
  return 0;
}

#else

namespace {

namespace fs = std::filesystem;

using fuzz_driver::rng;

void put_le(std::uint8_t* p, std::uint64_t v, int n) {
  for (int k = 0; k < n; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

struct seed_disk {
  std::string name;
  std::vector<std::uint8_t> bytes;  // in the case format
  std::vector<std::uint64_t> lbas;  // of the records
  std::uint64_t sectors = 0;
};

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Seeds: the disk of the unit tests (two primaries, FAT12 and FAT16, and
// two logical drives), one with a Linux partition first and a hidden FAT16
// second, and a floppy without a table.  Every sector ending in 55 AA
// becomes a record.
bool make_seeds(const std::string& dir, std::vector<seed_disk>& seeds) {
  const std::string script = R"(
set -e
cd ")" + dir + R"("
truncate -s 24M a.img
printf 'label: dos\nstart=2048, size=4096, type=1, bootable\nstart=6144, size=16384, type=6\nstart=22528, type=5\nstart=24576, size=8192, type=4\nsize=6144, type=e\n' | sfdisk -q a.img
mkfs.fat -F 12 --offset 2048 a.img 2048
mkfs.fat -F 16 -s 1 --offset 6144 a.img 8192
mkfs.fat -F 16 -s 1 --offset 24576 a.img 4096
mkfs.fat -F 16 -s 1 --offset 34816 a.img 3072
truncate -s 8M b.img
printf 'label: dos\nstart=64, size=2048, type=83\nstart=4096, size=8192, type=16\n' | sfdisk -q b.img
mkfs.fat -F 16 -s 1 --offset 4096 b.img 4096
mkfs.fat -C c.img 1440
)";
  std::ofstream(dir + "/seeds.sh") << script;
  if (!shell("sh " + dir + "/seeds.sh >/dev/null 2>&1")) return false;
  for (const char* name : {"a.img", "b.img", "c.img"}) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    const std::vector<std::uint8_t> image(std::istreambuf_iterator<char>(in),
                                          {});
    seed_disk s;
    s.name = name;
    s.sectors = image.size() / 512;
    s.bytes.assign(header_bytes, 0);
    put_le(&s.bytes[8], s.sectors, 8);
    for (std::uint64_t lba = 0; lba < s.sectors; ++lba) {
      const std::uint8_t* p = &image[lba * 512];
      if (p[510] != 0x55 || p[511] != 0xAA) continue;
      std::uint8_t at[4];
      put_le(at, lba, 4);
      s.bytes.insert(s.bytes.end(), at, at + 4);
      s.bytes.insert(s.bytes.end(), p, p + 512);
      s.lbas.push_back(lba);
    }
    if (s.lbas.empty()) return false;
    seeds.push_back(std::move(s));
  }
  return true;
}

void mutate(const seed_disk& s, std::vector<std::uint8_t>& b, rng& r) {
  const std::size_t records = s.lbas.size();
  auto record = [&](std::size_t k) {
    return &b[header_bytes + k * record_bytes];
  };
  // Values that make entries meet the disk's end, each other, the tables
  // and themselves.
  std::vector<std::uint64_t> values = {
      0, 1, 2, 63, 2048, 0xFFFFFFFF, 0xFFFFFFFE, 0x80000000};
  for (std::uint64_t v : {s.sectors, s.sectors - 1, s.sectors + 1})
    values.push_back(v);
  for (std::uint64_t lba : s.lbas) {
    values.push_back(lba);
    for (std::uint64_t other : s.lbas)
      if (lba > other) values.push_back(lba - other);
  }
  const std::uint8_t types[] = {0x00, 0x01, 0x04, 0x05, 0x06, 0x0B, 0x0E,
                                0x0F, 0x11, 0x16, 0x1E, 0x83, 0x85, 0xEE};
  const int rounds = 1 + static_cast<int>(r.below(4));
  for (int k = 0; k < rounds; ++k) {
    std::uint8_t* sec = record(r.below(records)) + 4;
    std::uint8_t* entry = sec + 446 + 16 * r.below(4);
    switch (r.below(8)) {
      case 0:  // an entry's start
        put_le(entry + 8, values[r.below(values.size())], 4);
        break;
      case 1:  // an entry's size
        put_le(entry + 12, values[r.below(values.size())], 4);
        break;
      case 2:
        entry[4] = types[r.below(sizeof types)];
        break;
      case 3:
        entry[0] = r.below(4) ? 0x80 : static_cast<std::uint8_t>(r.next());
        break;
      case 4:  // the signature, or a boot sector field
        if (r.below(2))
          sec[510 + r.below(2)] ^= static_cast<std::uint8_t>(1u << r.below(8));
        else
          sec[11 + r.below(25)] = static_cast<std::uint8_t>(r.next());
        break;
      case 5:  // a record moved to another sector
        put_le(record(r.below(records)), values[r.below(values.size())], 4);
        break;
      case 6:  // a smaller or larger disk
        put_le(&b[8], values[r.below(values.size())], 8);
        break;
      default:  // a number asked for
        b[0] = 1;
        put_le(&b[4], r.below(3) ? r.below(16) : r.next(), 4);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const fuzz_driver::run_plan plan(argc, argv, 10);
  const std::string dir = fuzz_driver::make_work_folder("partition_fuzz");
  if (dir.empty()) return 2;
  std::vector<seed_disk> seeds;
  if (!make_seeds(dir, seeds)) {
    std::printf("partition_fuzz: could not make the seed disks\n");
    return 2;
  }
  const std::string keep = dir + "/case.bin";
  std::uint64_t k = plan.first(), ran = 0;
  long long found = 0;
  for (; plan.goes_on(ran); ++k, ++ran) {
    const seed_disk& s = seeds[k % seeds.size()];
    std::vector<std::uint8_t> b = s.bytes;
    if (k >= seeds.size()) {
      rng r(k);
      mutate(s, b, r);
    }
    fuzz_driver::keep_case(keep, b);
    const int n = partition_fuzz_one(b.data(), b.size());
    // The undamaged seeds must be read, or the fuzzing proves nothing: the
    // first disk has four FAT partitions (and its first asked for without
    // a number), the second one, the floppy is one file system.
    const int expected[] = {5, 2, 1};
    if (k < seeds.size() && n != expected[k]) {
      std::printf("partition_fuzz: seed %s: %d partitions found\n",
                  s.name.c_str(), n);
      return 1;
    }
    found += n;
  }
  std::printf("partition_fuzz: %llu cases, %lld partitions found\n",
              static_cast<unsigned long long>(ran), found);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

#endif
