// GPT partition tables (see gpt_table.h).
#include "gpt_table.h"

#include <algorithm>
#include <cstring>

#include "crc32.h"
#include "dos_types.h"

namespace dos_layer {

namespace {

std::uint64_t le(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int k = bytes - 1; k >= 0; --k) v = v << 8 | p[k];
  return v;
}

// Type GUIDs as they are stored: the first three fields little endian.
constexpr std::uint8_t basic_data_type[16] = {
    0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr std::uint8_t efi_system_type[16] = {
    0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
    0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};

struct gpt_header {
  std::uint64_t lba = 0;
  sector_span usable;
  std::uint64_t array_lba = 0;
  std::uint64_t array_sectors = 0;
  std::uint32_t entries = 0;
  std::uint32_t entry_size = 0;
  std::uint32_t array_crc = 0;
};

// The header in `sector`, read from sector `lba`, when it is sound but for
// its entry array (checked by read_entries).
bool parse_header(std::uint8_t* sector, std::uint64_t lba,
                  std::uint64_t disk_sectors, gpt_header& h) {
  if (std::memcmp(sector, "EFI PART", 8) != 0) return false;
  const auto size = static_cast<std::uint32_t>(le(sector + 12, 4));
  if (size < 92 || size > mbr_sector_bytes) return false;
  const auto stored_crc = static_cast<std::uint32_t>(le(sector + 16, 4));
  std::uint8_t copy[mbr_sector_bytes];
  std::memcpy(copy, sector, size);
  std::memset(copy + 16, 0, 4);
  if (crc32(copy, size) != stored_crc) return false;
  if (le(sector + 24, 8) != lba) return false;
  const std::uint64_t first_usable = le(sector + 40, 8);
  const std::uint64_t last_usable = le(sector + 48, 8);
  if (last_usable < first_usable || last_usable == ~0ull) return false;
  h.lba = lba;
  h.usable = {first_usable, last_usable + 1};
  h.array_lba = le(sector + 72, 8);
  h.entries = static_cast<std::uint32_t>(le(sector + 80, 4));
  h.entry_size = static_cast<std::uint32_t>(le(sector + 84, 4));
  h.array_crc = static_cast<std::uint32_t>(le(sector + 88, 4));
  if (h.entry_size < 128 || h.entry_size % 128 != 0) return false;
  const std::uint64_t bytes = std::uint64_t{h.entries} * h.entry_size;
  if (bytes > max_gpt_array_bytes) return false;
  h.array_sectors = (bytes + mbr_sector_bytes - 1) / mbr_sector_bytes;
  // On the disk, past sector 0 and not over the header itself.
  if (h.array_lba == 0 || h.array_lba >= disk_sectors ||
      h.array_sectors > disk_sectors - h.array_lba)
    return false;
  return !(h.array_lba <= lba && lba < h.array_lba + h.array_sectors);
}

// Reads the entry array of `h` sector by sector, checks its CRC and lists
// its used entries.  Every entry starts at a multiple of 128 bytes, so the
// 48 bytes looked at (type, unique GUID, first and last sector) lie in one
// sector.  Returns 0, 157 for a CRC that does not match, or a read error.
int read_entries(const sector_reader& read, const gpt_header& h,
                 partition_list& out) {
  const std::uint64_t bytes = std::uint64_t{h.entries} * h.entry_size;
  std::uint32_t crc = crc32_start;
  std::uint8_t sector[mbr_sector_bytes];
  std::uint64_t next_entry = 0;  // byte offset in the array
  std::uint32_t index = 0;
  for (std::uint64_t k = 0; k < h.array_sectors; ++k) {
    if (int e = read(h.array_lba + k, sector)) return e;
    const std::uint64_t at = k * mbr_sector_bytes;
    const std::uint64_t here =
        std::min<std::uint64_t>(mbr_sector_bytes, bytes - at);
    crc = crc32_update(crc, sector, here);
    for (; index < h.entries && next_entry < at + here;
         ++index, next_entry += h.entry_size) {
      const std::uint8_t* p = sector + (next_entry - at);
      static constexpr std::uint8_t unused[16] = {};
      if (std::memcmp(p, unused, 16) == 0) continue;
      listed_partition lp;
      lp.number = index + 1;
      lp.type = 0xEE;
      const std::uint64_t first = le(p + 32, 8), last = le(p + 40, 8);
      // A reversed entry, or one ending at the last possible sector, is
      // left empty: judged damaged.
      if (last >= first && last != ~0ull) lp.place = {first, last + 1};
      lp.room = h.usable;
      lp.may_hold_fat = std::memcmp(p, basic_data_type, 16) == 0 ||
                        std::memcmp(p, efi_system_type, 16) == 0;
      out.partitions.push_back(lp);
    }
  }
  if (crc32_finish(crc) != h.array_crc) return err_unknown_media;
  out.tables.push_back({h.lba, h.lba + 1});
  out.tables.push_back({h.array_lba, h.array_lba + h.array_sectors});
  return 0;
}

}  // namespace

int read_gpt(const sector_reader& read, std::uint64_t disk_sectors,
             partition_list& out) {
  std::uint8_t sector[mbr_sector_bytes];
  const std::uint64_t places[] = {1, disk_sectors - 1};
  for (std::uint64_t lba : places) {
    if (lba < 1 || lba >= disk_sectors) continue;
    if (int e = read(lba, sector)) return e;
    gpt_header h;
    if (!parse_header(sector, lba, disk_sectors, h)) continue;
    partition_list found;
    found.tables = out.tables;
    const int e = read_entries(read, h, found);
    if (e == err_unknown_media) continue;
    if (e != 0) return e;
    out = std::move(found);
    return 0;
  }
  return err_unknown_media;
}

}  // namespace dos_layer
