// Fuzzing the partition table reader, MBR and GPT.  A case is a small
// sparse disk:
//
//   byte 0      bit 0: a partition number is asked for
//               bit 1: the CRCs of every GPT header record are made right
//               before the disk is read (so that changed headers and
//               entries get past the CRC checks)
//   bytes 4-7   the partition number (little endian)
//   bytes 8-15  the disk size in sectors (little endian, cut to 2^33)
//   then        records of a 4-byte sector number and 512 bytes of sector
//
// Sectors without a record read as zeros.  The checks: no read at or past
// the end of the disk, a bounded number of reads, every partition found
// inside the disk, clear of sector 0 and of every other partition found.
//
// As a CTest driver (the default): seeds from disks partitioned by sfdisk
// (MBR, GPT and hybrid) and formatted by mkfs.fat, case k the k-th seed
// mutated by a generator seeded with k, written to case.bin in the work
// folder before it runs:
//
//   partition_fuzz [--seconds S] [--cases N] [--case K]
//   partition_fuzz --seeds DIR    (writes the seeds as cases into DIR)
//
// Built with -DPARTITION_LIBFUZZER (see tests/frame/fat/CMakeLists.txt) it
// is a libFuzzer target over the same format, for instance:
//
//   build/test-bin/partition_fuzz --seeds corpus
//   build-clang/test-bin/partition_libfuzzer -max_total_time=60 corpus
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "crc32.h"
#include "fuzz_driver.h"
#include "gpt_table.h"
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

using sector_map = std::map<std::uint64_t, std::array<std::uint8_t, 512>>;

void put_le(std::uint8_t* p, std::uint64_t v, int n) {
  for (int k = 0; k < n; ++k) p[k] = static_cast<std::uint8_t>(v >> (8 * k));
}

// Makes the CRCs of every GPT header of the disk match its fields and its
// entry array (as far as the array is not too large to be read at all).
void seal_gpt_headers(sector_map& disk) {
  for (auto& [lba, sector] : disk) {
    std::uint8_t* h = sector.data();
    if (std::memcmp(h, "EFI PART", 8) != 0) continue;
    const std::uint64_t array = get_le(h + 72, 8);
    const std::uint64_t bytes = get_le(h + 80, 4) * get_le(h + 84, 4);
    if (bytes <= dos_layer::max_gpt_array_bytes && array < (1ull << 40)) {
      static const std::uint8_t zeros[512] = {};
      std::uint32_t c = dos_layer::crc32_start;
      for (std::uint64_t at = 0; at < bytes; at += 512) {
        const auto it = disk.find(array + at / 512);
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(512, bytes - at));
        c = dos_layer::crc32_update(
            c, it == disk.end() ? zeros : it->second.data(), n);
      }
      put_le(h + 88, dos_layer::crc32_finish(c), 4);
    }
    const std::uint64_t size = get_le(h + 12, 4);
    put_le(h + 16, 0, 4);
    if (size >= 92 && size <= 512) put_le(h + 16, dos_layer::crc32(h, size), 4);
  }
}

// Returns the number of partitions found, for the driver's statistics.
int partition_fuzz_one(const std::uint8_t* data, std::size_t size) {
  if (size < header_bytes) return 0;
  const bool numbered = data[0] & 1;
  const bool sealed = data[0] & 2;
  const auto number = static_cast<std::uint32_t>(get_le(data + 4, 4));
  const std::uint64_t sectors = get_le(data + 8, 8) & ((1ull << 33) - 1);
  sector_map disk;
  for (std::size_t at = header_bytes; at + record_bytes <= size;
       at += record_bytes) {
    auto& sector = disk[get_le(data + at, 4)];
    std::memcpy(sector.data(), data + at + 4, 512);
  }
  if (sealed) seal_gpt_headers(disk);

  int reads = 0;
  const dos_layer::sector_reader read = [&](std::uint64_t lba,
                                            std::uint8_t* out) {
    if (lba >= sectors) fail("read past the end", lba, sectors);
    ++reads;
    const auto it = disk.find(lba);
    if (it == disk.end())
      std::memset(out, 0, 512);
    else
      std::memcpy(out, it->second.data(), 512);
    return 0;
  };
  const std::uint64_t disk_bytes = sectors * 512;
  const auto mbr = disk.find(0);
  const bool partitioned = sectors > 0 && mbr != disk.end() &&
                           dos_layer::is_master_boot_record(mbr->second.data());
  // The MBR and the chains, or the MBR and two headers and their arrays.
  const int most_reads = std::max<int>(
      1 + dos_layer::max_chain_tables,
      1 + 2 * (1 + static_cast<int>(dos_layer::max_gpt_array_bytes / 512)));
  struct extent {
    std::uint64_t first, end;
  };
  std::vector<std::pair<std::optional<std::uint32_t>, extent>> seen;

  int found = 0;
  std::vector<std::optional<std::uint32_t>> asks = {std::nullopt};
  for (std::uint32_t n = 0; n <= 12; ++n) asks.push_back(n);
  if (numbered) asks.push_back(number);
  for (const auto& n : asks) {
    reads = 0;
    dos_layer::partition_extent e;
    const int code = dos_layer::locate_partition(read, disk_bytes, n, e);
    if (reads > most_reads)
      fail("too many reads", static_cast<std::uint64_t>(reads));
    if (code != 0) {
      if (code != 157)
        fail("unexpected code", static_cast<std::uint64_t>(code));
      continue;
    }
    ++found;
    if (e.offset > disk_bytes || e.length > disk_bytes - e.offset)
      fail("partition outside the disk", e.offset, e.length);
    if (partitioned &&
        (e.offset < 512 || e.length == 0 ||
         (e.type != 0xEE && !dos_layer::is_fat_partition_type(e.type))))
      fail("bad partition", e.offset, e.type);
    if (!partitioned && (n || e.offset != 0 || e.length != disk_bytes))
      fail("unpartitioned disk not taken whole", e.offset, e.length);
    // Two numbers may name one partition (no number and its own), but
    // never two partitions that overlap.
    const extent x{e.offset, e.offset + e.length};
    for (const auto& [other_n, y] : seen) {
      const bool same = x.first == y.first && x.end == y.end;
      if (!same && x.first < y.end && y.first < x.end)
        fail("partitions overlap", x.first, y.first);
      if (same && n && other_n && *n != *other_n)
        fail("two numbers for one partition", *n, *other_n);
    }
    seen.emplace_back(n, x);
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

struct seed_disk {
  std::string name;
  std::vector<std::uint8_t> bytes;  // in the case format
  std::vector<std::uint64_t> lbas;  // of the records
  std::uint64_t sectors = 0;
};

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Seeds: the disk of the unit tests (two primaries, FAT12 and FAT16, and
// two logical drives), one with a Linux partition first and a hidden FAT16
// second, a floppy without a table, a GPT disk (EFI system, Linux, basic
// data) and the same with a hybrid MBR.  Every sector ending in 55 AA
// becomes a record, and every sector that is not all zeros among the first
// and the last 64 of the disk (the GPT headers and entry arrays).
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
truncate -s 8M d.img
printf 'label: gpt\nstart=2048, size=4096, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B\nstart=6144, size=2048, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4\nstart=8192, size=6144, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n' | sfdisk -q d.img
mkfs.fat -F 12 --offset 2048 d.img 2048
mkfs.fat -F 16 -s 1 --offset 8192 d.img 3072
cp d.img e.img
printf '\006' | dd of=e.img bs=1 seek=466 conv=notrunc status=none
printf '\000\040\000\000\000\030\000\000' | dd of=e.img bs=1 seek=470 conv=notrunc status=none
)";
  std::ofstream(dir + "/seeds.sh") << script;
  if (!shell("sh " + dir + "/seeds.sh >/dev/null 2>&1")) return false;
  for (const char* name : {"a.img", "b.img", "c.img", "d.img", "e.img"}) {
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
      const bool table_area = lba < 64 || lba + 64 >= s.sectors;
      const bool zeros =
          std::all_of(p, p + 512, [](std::uint8_t v) { return v == 0; });
      if ((p[510] != 0x55 || p[511] != 0xAA) && !(table_area && !zeros))
        continue;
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

// A change to a GPT header or entry, mostly with the CRCs made right again
// (bit 1 of the case), so that the reader gets past them.
void mutate_gpt(const seed_disk& s, std::vector<std::uint8_t>& b, rng& r,
                const std::vector<std::size_t>& headers,
                const std::vector<std::size_t>& arrays,
                const std::vector<std::uint64_t>& values) {
  auto record = [&](std::size_t k) {
    return &b[header_bytes + k * record_bytes] + 4;
  };
  if (r.below(4)) b[0] |= 2;
  static const std::uint8_t basic_data[16] = {
      0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
      0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  std::vector<std::uint64_t> lbas = values;
  for (std::uint64_t v : {std::uint64_t{34}, s.sectors - 34, s.sectors - 33,
                          std::uint64_t{0x10000}, std::uint64_t{0x40000000}})
    lbas.push_back(v);
  if (arrays.empty() || r.below(2)) {
    std::uint8_t* h = record(headers[r.below(headers.size())]);
    switch (r.below(7)) {
      case 0:  // the header's size
        put_le(h + 12, r.below(3) ? 92 + r.below(430) : r.next(), 4);
        break;
      case 1:  // its own sector, or the other header's
        put_le(h + 24 + 8 * r.below(2), lbas[r.below(lbas.size())], 8);
        break;
      case 2:  // the usable area
        put_le(h + 40 + 8 * r.below(2), lbas[r.below(lbas.size())], 8);
        break;
      case 3:  // where the array lies
        put_le(h + 72, lbas[r.below(lbas.size())], 8);
        break;
      case 4:  // how many entries
        put_le(h + 80, r.below(2) ? r.below(300) : lbas[r.below(lbas.size())],
               4);
        break;
      case 5: {  // how large each entry is
        const std::uint32_t sizes[] = {0,   1,   64,  127,  128,        130,
                                       256, 384, 512, 4096, 0x80000000u};
        put_le(h + 84, sizes[r.below(sizeof sizes / sizeof sizes[0])], 4);
        break;
      }
      default:  // any byte
        h[r.below(512)] = static_cast<std::uint8_t>(r.next());
    }
    return;
  }
  std::uint8_t* a = record(arrays[r.below(arrays.size())]);
  std::uint8_t* entry = a + 128 * r.below(4);
  switch (r.below(4)) {
    case 0:
    case 1:  // where the partition starts or ends
      put_le(entry + 32 + 8 * r.below(2), lbas[r.below(lbas.size())], 8);
      break;
    case 2:  // a FAT type, or none
      if (r.below(2))
        std::memcpy(entry, basic_data, 16);
      else
        std::memset(entry, 0, 16);
      break;
    default:
      entry[r.below(128)] = static_cast<std::uint8_t>(r.next());
  }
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
  // The records of GPT headers and of the entry arrays they name.
  std::vector<std::size_t> headers, arrays;
  for (std::size_t k = 0; k < records; ++k) {
    const std::uint8_t* sec = record(k) + 4;
    if (std::memcmp(sec, "EFI PART", 8) == 0) headers.push_back(k);
  }
  for (std::size_t k = 0; k < records; ++k) {
    for (std::size_t h : headers) {
      const std::uint64_t at = get_le(record(h) + 4 + 72, 8);
      if (s.lbas[k] >= at && s.lbas[k] < at + 32) arrays.push_back(k);
    }
  }
  const int rounds = 1 + static_cast<int>(r.below(4));
  for (int k = 0; k < rounds; ++k) {
    if (!headers.empty() && r.below(2)) {
      mutate_gpt(s, b, r, headers, arrays, values);
      continue;
    }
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
  if (argc == 3 && std::strcmp(argv[1], "--seeds") == 0) {
    for (std::size_t k = 0; k < seeds.size(); ++k)
      fuzz_driver::keep_case(
          std::string(argv[2]) + "/seed-" + std::to_string(k) + ".bin",
          seeds[k].bytes);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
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
    // a number), the second one, the floppy is one file system, the GPT
    // disks two FAT partitions (and the first without a number).
    const int expected[] = {5, 2, 1, 3, 3};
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
