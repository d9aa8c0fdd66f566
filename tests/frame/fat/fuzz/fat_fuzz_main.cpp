// Deterministic mutation fuzzing of the FAT backend, for CTest: seed images
// are made by mkfs.fat and mtools, and case k is the k-th seed (in turn)
// damaged by mutations drawn from a generator seeded with k, so a failing
// case can be replayed by its number:
//
//   fat_fuzz [--seconds S] [--cases N] [--case K]
//
// Runs cases until S seconds (default 20) or N cases have passed.  Before a
// case runs, its image is written to case.img in the work folder (printed
// at the start), so that a crash leaves it behind.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fat_fuzz_target.h"
#include "fuzz_driver.h"

namespace {

namespace fs = std::filesystem;

using fuzz_driver::rng;

struct seed_image {
  std::string name;
  std::vector<std::uint8_t> bytes;
  // Layout read from the boot sector (plain arithmetic, independent of the
  // reader under test).
  std::size_t bps = 512, fat = 0, fat_bytes = 0, root = 0, data = 0,
              cluster = 512, clusters = 0, fsinfo = 0;
  int fat_bits = 12;
};

std::uint32_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | b[at + 1] << 8;
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  if (at + 1 >= b.size()) return;
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return le16(b, at) | le16(b, at + 2) << 16;
}

void describe(seed_image& s) {
  const auto& b = s.bytes;
  s.bps = le16(b, 11);
  s.cluster = s.bps * b[13];
  s.fat = le16(b, 14) * s.bps;
  const bool wide = le16(b, 22) == 0;
  s.fat_bytes = (wide ? le32(b, 36) : le16(b, 22)) * s.bps;
  s.root = s.fat + b[16] * s.fat_bytes;
  s.data = s.root + le16(b, 17) * 32;
  const std::size_t total = le16(b, 19) ? le16(b, 19) : le32(b, 32);
  s.clusters = (total * s.bps - s.data) / s.cluster;
  s.fat_bits = wide ? 32 : s.clusters < 4085 ? 12 : 16;
  // FAT32: the root is a chain, from cluster 2 in the seed.
  if (wide) s.root = s.data + (le32(b, 44) - 2) * s.cluster;
  s.fsinfo = wide ? le16(b, 48) * s.bps : 0;
}

bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// The seed images: a small FAT12 floppy with a label, long names and a
// subdirectory of several clusters; a fragmented 1.44M floppy; a FAT16 disk;
// a disk of 4096-byte sectors.
bool make_seeds(const std::string& dir, std::vector<seed_image>& seeds) {
  const std::string script = R"(
set -e
cd ")" + dir + R"("
export MTOOLS_SKIP_CHECK=1
mk() { yes "$2" | head -c "$3" > "$1"; touch -d 2000-01-02T03:04:06 "$1"; }
mk small.txt small 100
mk mid.txt middle 3000
mk big.bin big 20000
mk huge.bin huge 60000
mkfs.fat --invariant -i 1234abcd -n SEED -C s160.img 160 >/dev/null
mcopy -m -i s160.img small.txt ::A.TXT
mcopy -m -i s160.img mid.txt "::Long Name File.txt"
mcopy -m -i s160.img big.bin ::BIG.BIN
mmd -i s160.img ::SUB ::SUB/DEEP
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20; do
  mcopy -m -i s160.img small.txt ::SUB/F$i.TXT
done
mcopy -m -i s160.img mid.txt "::SUB/DEEP/inner file.txt"
mkfs.fat --invariant -i 22223333 -C s1440.img 1440 >/dev/null
mcopy -m -i s1440.img mid.txt ::ONE.TXT
mcopy -m -i s1440.img mid.txt ::TWO.TXT
mcopy -m -i s1440.img big.bin ::THREE.BIN
mdel -i s1440.img ::TWO.TXT
mcopy -m -i s1440.img huge.bin ::FRAG.BIN
mattrib -i s1440.img +r ::ONE.TXT
mattrib -i s1440.img +h +s ::THREE.BIN
mkfs.fat --invariant -i 44445555 -F 16 -s 1 -n HARD -C s16.img 2100 >/dev/null
mcopy -m -i s16.img big.bin ::DATA.BIN
mmd -i s16.img "::Folder With Long Name"
mcopy -m -i s16.img mid.txt "::Folder With Long Name/x.txt"
mcopy -m -i s16.img huge.bin ::HUGE.BIN
mkfs.fat --invariant -i 66667777 -S 4096 -C s4k.img 1024 >/dev/null
mcopy -m -i s4k.img big.bin ::BIG.BIN
mmd -i s4k.img ::DIR
mcopy -m -i s4k.img small.txt ::DIR/S.TXT
mkfs.fat --invariant -i 88889999 -F 32 -s 1 -n CARD -C s32.img 34000 >/dev/null
mcopy -m -i s32.img big.bin ::BIG.BIN
mcopy -m -i s32.img mid.txt "::A long name.txt"
mmd -i s32.img ::DIR ::DIR/SUB
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18; do
  mcopy -m -i s32.img small.txt ::F$i.TXT
done
mcopy -m -i s32.img huge.bin ::DIR/SUB/H.BIN
mdel -i s32.img ::F3.TXT
)";
  std::ofstream(dir + "/seeds.sh") << script;
  if (!shell("sh " + dir + "/seeds.sh >/dev/null 2>&1")) return false;
  for (const char* name :
       {"s160.img", "s1440.img", "s16.img", "s4k.img", "s32.img"}) {
    std::ifstream in(dir + "/" + name, std::ios::binary);
    seed_image s;
    s.name = name;
    s.bytes.assign(std::istreambuf_iterator<char>(in), {});
    if (s.bytes.size() < 512) return false;
    describe(s);
    // A large seed keeps only its used part: the case's disk is extended
    // to its full size with a hole (fat_fuzz_target.h).
    const std::size_t used = s.data + 200 * s.cluster;
    if (s.fat_bits == 32 && s.bytes.size() > used) s.bytes.resize(used);
    seeds.push_back(std::move(s));
  }
  return true;
}

void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v);
  put16(b, at + 2, v >> 16);
}

void set_fat_entry(const seed_image& s, std::vector<std::uint8_t>& b,
                   std::size_t c, std::uint32_t v) {
  if (s.fat_bits == 32) {
    // Now and then with the top bits, which are no part of the entry.
    put32(b, s.fat + 4 * c, v);
    return;
  }
  if (s.fat_bits == 16) {
    put16(b, s.fat + 2 * c, v);
    return;
  }
  const std::size_t at = s.fat + c + c / 2;
  if (at + 1 >= b.size()) return;
  std::uint32_t w = le16(b, at);
  w = (c & 1) ? (w & 0x000F) | (v << 4) : (w & 0xF000) | (v & 0xFFF);
  put16(b, at, w);
}

void mutate(const seed_image& s, std::vector<std::uint8_t>& b, rng& r) {
  const std::size_t zone =
      std::min(b.size(), s.data + 16 * s.cluster);  // tables, root, first data
  const std::uint32_t interesting16[] = {
      0,
      1,
      2,
      3,
      0x7F,
      0x80,
      0xFF,
      0x100,
      0x1FF,
      0x200,
      0x400,
      0x1000,
      0x2000,
      0x7FFF,
      0x8000,
      0xFFFF,
      0xFF0,
      0xFF6,
      0xFF7,
      0xFF8,
      0xFFF,
      0xFFF0,
      0xFFF7,
      0xFFF8,
      static_cast<std::uint32_t>(s.clusters),
      static_cast<std::uint32_t>(s.clusters + 1),
      static_cast<std::uint32_t>(s.clusters + 2),
      0x0FFFFFF7,
      0x0FFFFFF8,
      0x0FFFFFFF,
      0xF0000000,
      0xFFFFFFFF};
  const std::size_t bpb_fields[] = {11, 13, 14, 16, 17, 19, 21, 22, 32, 34};
  // FAT32: table size, flags, root cluster, information sector; and the
  // information sector's free count and next-free hint.
  const std::size_t bpb32_fields[] = {36, 38, 40, 44, 46, 48};
  const int rounds = 1 + static_cast<int>(r.below(4));
  for (int k = 0; k < rounds; ++k) {
    if (s.fat_bits == 32 && r.below(4) == 0) {
      const std::size_t at = r.below(3) == 0 ? s.fsinfo + 488 + 4 * r.below(2)
                                             : r.pick(bpb32_fields);
      put16(b, at, r.pick(interesting16));
      if (r.below(2)) put16(b, at + 2, r.pick(interesting16));
      continue;
    }
    switch (r.below(9)) {
      case 0:  // flip bits in the system area
        for (int n = 1 + static_cast<int>(r.below(16)); n > 0; --n)
          b[r.below(zone)] ^= static_cast<std::uint8_t>(1u << r.below(8));
        break;
      case 1: {  // a boot sector field
        const std::size_t at = r.pick(bpb_fields);
        if (at == 13 || at == 16 || at == 21)
          b[at] = static_cast<std::uint8_t>(r.pick(interesting16));
        else
          put16(b, at, r.pick(interesting16));
        break;
      }
      case 2:
      case 3: {  // an allocation table entry
        const std::size_t c =
            2 + r.below(std::min<std::size_t>(s.clusters, 200));
        std::uint32_t v = r.pick(interesting16);
        if (r.below(3) == 0) v = static_cast<std::uint32_t>(c);  // a loop
        if (r.below(4) == 0) v = static_cast<std::uint32_t>(c + 1);
        set_fat_entry(s, b, c, v);
        break;
      }
      case 4:
      case 5: {  // a directory entry field
        const std::size_t slots = (zone - s.root) / 32;
        const std::size_t e = s.root + 32 * r.below(slots);
        const std::uint8_t first[] = {0, 0xE5, 0x05, '.', 'A', 0x20, 0xFF};
        const std::uint8_t attrs[] = {0,    0x01, 0x02, 0x08, 0x0F,
                                      0x10, 0x18, 0x20, 0x3F, 0xFF};
        switch (r.below(4)) {
          case 0:
            b[e] = r.pick(first);
            break;
          case 1:
            b[e + 11] = r.pick(attrs);
            break;
          case 2:
            put16(b, e + 26, r.pick(interesting16));
            if (s.fat_bits == 32) put16(b, e + 20, r.pick(interesting16));
            break;
          default:
            put16(b, e + 28, r.pick(interesting16));
            put16(b, e + 30, r.below(2) ? r.pick(interesting16) : 0);
        }
        break;
      }
      case 6:  // a cut image
        b.resize(r.below(2) ? r.below(zone + 1) : r.below(b.size() + 1));
        return;
      case 7: {  // a block copied over another
        const std::size_t len = 32u << r.below(5);
        if (zone <= len) break;
        const std::size_t from = r.below(zone - len), to = r.below(zone - len);
        std::memmove(&b[to], &b[from], len);
        break;
      }
      default:  // random bytes
        for (std::size_t n = 1 + r.below(64), at = r.below(zone);
             n > 0 && at < zone; --n, ++at)
          b[at] = static_cast<std::uint8_t>(r.next());
    }
  }
}

std::vector<std::uint8_t> make_case(const std::vector<seed_image>& seeds,
                                    std::uint64_t k) {
  const seed_image& s = seeds[k % seeds.size()];
  std::vector<std::uint8_t> b = s.bytes;
  if (k < seeds.size()) return b;  // the seeds themselves come first
  rng r(k);
  if (r.below(50) == 0) {  // now and then plain garbage
    b.resize(512 + r.below(64 * 1024));
    for (auto& x : b) x = static_cast<std::uint8_t>(r.next());
    return b;
  }
  mutate(s, b, r);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const fuzz_driver::run_plan plan(argc, argv, 20);
  const std::string dir = fuzz_driver::make_work_folder("fat_fuzz");
  if (dir.empty()) return 2;
  std::vector<seed_image> seeds;
  if (!make_seeds(dir, seeds)) {
    std::printf("fat_fuzz: could not make the seed images\n");
    return 2;
  }
  const std::string scratch = dir + "/disk.img", keep = dir + "/case.img";
  std::uint64_t k = plan.first(), ran = 0;
  long long ops = 0;
  for (; plan.goes_on(ran); ++k, ++ran) {
    const std::vector<std::uint8_t> image = make_case(seeds, k);
    fuzz_driver::keep_case(keep, image);
    const int ok = fat_fuzz_one(image.data(), image.size(), scratch);
    if (k < seeds.size() && ok < 40) {
      // The undamaged seeds must work, or the fuzzing proves nothing.
      std::printf("fat_fuzz: seed %s: only %d operations worked\n",
                  seeds[k].name.c_str(), ok);
      return 1;
    }
    ops += ok;
  }
  std::printf("fat_fuzz: %llu cases, %lld operations succeeded\n",
              static_cast<unsigned long long>(ran), ops);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
