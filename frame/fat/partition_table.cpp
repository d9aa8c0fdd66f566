// Partitioned disks: the MBR, its extended chains and the GPT (see
// partition_table.h).
#include "partition_table.h"

#include <array>
#include <set>
#include <vector>

#include "dos_types.h"
#include "fat_boot.h"
#include "gpt_table.h"
#include "partition_list.h"

namespace dos_layer {

namespace {

// Assembled byte by byte, so neither the host's byte order nor the alignment of p matters. The
// 32-bit result lets le32 shift the upper half by 16 without losing bits.
std::uint32_t le16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
}
std::uint32_t le32(const std::uint8_t* p) {
  return le16(p) | le16(p + 2) << 16;
}

// Four entries of 16 bytes from 446 end at 510, right where has_signature looks for its two bytes.
constexpr std::size_t table_at = 446;
constexpr std::size_t entry_size = 16;

bool has_signature(const std::uint8_t* sector) {
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

struct table_entry {
  std::uint8_t boot = 0;
  std::uint8_t type = 0;
  // Kept in 64 bits although the disk stores 32, so that sums of a base, a start and a length
  // cannot wrap.
  std::uint64_t start = 0;    // in sectors, relative to the table's base
  std::uint64_t sectors = 0;  // 0: the slot is empty
};

std::array<table_entry, 4> read_table(const std::uint8_t* sector) {
  std::array<table_entry, 4> t;
  for (std::size_t i = 0; i < 4; ++i) {
    const std::uint8_t* p = sector + table_at + i * entry_size;
    t[i].boot = p[0];
    t[i].type = p[4];
    t[i].start = le32(p + 8);
    t[i].sectors = le32(p + 12);
  }
  return t;
}

// Lists the logical drives of the extended partition `ext`, numbering them
// from `next_number` on, as Linux's chain walk does; `tables_left` and
// `seen` (the tables read so far) bound the walk over all chains of the
// disk.  Returns 0 or an error the reader returned.
int walk_chain(const sector_reader& read, std::uint64_t disk_sectors,
               const sector_span& ext, std::uint32_t& next_number,
               int& tables_left, std::set<std::uint64_t>& seen,
               partition_list& list) {
  std::uint8_t sector[mbr_sector_bytes];
  std::uint64_t ebr = ext.first;
  // The first table answers for the whole extended partition; each later one for the sector count
  // of the link that led to it.
  std::uint64_t ebr_room = ext.end - ext.first;  // what this table covers
  int without_drive = 0;
  while (next_number <= max_partition_number && tables_left > 0 &&
         without_drive < 100) {
    // The failed insert catches a link back to a table already read, in this chain or an earlier
    // one, which would otherwise list its drives twice.
    if (ebr >= disk_sectors || !seen.insert(ebr).second) return 0;
    --tables_left;
    if (int e = read(ebr, sector)) return e;
    // Listed before the signature is checked, so a partition covering this sector is judged as
    // overlapping even when the chain ends here.
    list.tables.push_back({ebr, ebr + 1});
    if (!has_signature(sector)) return 0;
    const auto t = read_table(sector);
    // Counted up front and reset when a drive is listed, so it holds the length of the current run
    // of tables without one.
    ++without_drive;
    for (std::size_t i = 0; i < 4 && next_number <= max_partition_number; ++i) {
      const table_entry& d = t[i];
      if (d.sectors == 0 || is_extended_partition_type(d.type)) continue;
      // Drives count from their own table, links from the start of the extended partition. With
      // ext.first 2048, a link start of 10000 puts the next table at 12048, and a drive start of
      // 63 there gives sector 12111.
      const sector_span drive{ebr + d.start, ebr + d.start + d.sectors};
      // The last two entries often hold garbage: only a drive that fits
      // counts there.
      if (i >= 2 && (d.start + d.sectors > ebr_room ||
                     drive.first < ext.first || drive.end > ext.end))
        continue;
      // A number is used up only here, so skipped entries leave no gap. A drive from the first two
      // slots is listed even if it lies outside ext; judge_partitions marks it damaged later.
      list.partitions.push_back(
          {next_number++, drive, ext, d.type, is_fat_partition_type(d.type)});
      without_drive = 0;
    }
    const table_entry* link = nullptr;
    for (const table_entry& e : t) {
      if (e.sectors != 0 && is_extended_partition_type(e.type)) {
        link = &e;
        break;
      }
    }
    if (link == nullptr) return 0;
    ebr = ext.first + link->start;
    ebr_room = link->sectors;
  }
  return 0;
}

// Lists the partitions of the master boot record `mbr`.
int read_mbr(const sector_reader& read, const std::uint8_t* mbr,
             std::uint64_t disk_sectors, partition_list& list) {
  const auto t = read_table(mbr);
  const sector_span disk{0, disk_sectors};
  // The number comes from the slot, not from a count of used ones: with slot 2 empty, slot 3 is
  // still partition 3.
  for (std::uint32_t i = 0; i < 4; ++i) {
    if (t[i].sectors == 0 || is_extended_partition_type(t[i].type)) continue;
    list.partitions.push_back({i + 1,
                               {t[i].start, t[i].start + t[i].sectors},
                               disk,
                               t[i].type,
                               is_fat_partition_type(t[i].type)});
  }
  std::uint32_t next_number = 5;
  int tables_left = max_chain_tables;
  std::set<std::uint64_t> seen;
  // A second pass, after all primary slots, keeps the list in number order, which locate_partition
  // relies on. The number, the table budget and the seen set carry over from one chain to the
  // next.
  for (const table_entry& e : t) {
    if (e.sectors == 0 || !is_extended_partition_type(e.type)) continue;
    if (int err = walk_chain(read, disk_sectors, {e.start, e.start + e.sectors},
                             next_number, tables_left, seen, list))
      return err;
  }
  return 0;
}

bool is_gpt_disk(const std::uint8_t* mbr) {
  for (const table_entry& e : read_table(mbr)) {
    if (e.type == 0xEE) return true;
  }
  return false;
}

}  // namespace

bool looks_like_fat_boot_sector(const std::uint8_t* b) {
  fat::geometry g;
  return fat::parse_boot_sector(b, UINT64_MAX, g) == 0;
}

bool is_fat_partition_type(std::uint8_t type) {
  // Clearing bit 4 folds each hidden type onto its plain one: 0x1B becomes 0x0B.
  switch (type & 0xEF) {  // the hidden forms have bit 4 set
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0E:
    case 0x0B:
    case 0x0C:
      return true;
    default:
      return false;
  }
}

bool is_extended_partition_type(std::uint8_t type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

bool is_master_boot_record(const std::uint8_t* first_sector) {
  if (!has_signature(first_sector)) return false;
  // FAT boot sectors commonly end in 55 AA too, so the signature alone does not decide.
  if (looks_like_fat_boot_sector(first_sector)) return false;
  for (const table_entry& e : read_table(first_sector)) {
    if (e.boot != 0x00 && e.boot != 0x80) return false;
  }
  return true;
}

int locate_partition(const sector_reader& read, std::uint64_t disk_bytes,
                     std::optional<std::uint32_t> number,
                     partition_extent& out) {
  out = partition_extent{};
  // Rounds down, so a trailing partial sector is never read or given to a partition.
  const std::uint64_t disk_sectors = disk_bytes / mbr_sector_bytes;
  std::uint8_t sector[mbr_sector_bytes];
  bool partitioned = false;
  if (disk_sectors > 0) {
    if (int e = read(0, sector)) return e;
    partitioned = is_master_boot_record(sector);
  }
  if (!partitioned) {
    if (number) return err_unknown_media;
    out.length = disk_bytes;
    return 0;
  }

  partition_list list;
  // Sector 0 counts as a table, so an entry that starts there overlaps it and is judged damaged.
  list.tables.push_back({0, 1});
  const int e = is_gpt_disk(sector)
                    ? read_gpt(read, disk_sectors, list)
                    : read_mbr(read, sector, disk_sectors, list);
  if (e) return e;
  judge_partitions(list, disk_sectors);

  const listed_partition* chosen = nullptr;
  for (const listed_partition& p : list.partitions) {
    // Without a number the search stops at the first FAT candidate even if it is damaged; the
    // check below then refuses it rather than moving on to a later partition.
    if (number ? p.number == *number : p.may_hold_fat) {
      chosen = &p;
      break;
    }
  }
  if (chosen == nullptr || chosen->damaged || !chosen->may_hold_fat)
    return err_unknown_media;
  // An undamaged place ends within disk_sectors, so neither product exceeds disk_bytes.
  out.offset = chosen->place.first * mbr_sector_bytes;
  out.length = (chosen->place.end - chosen->place.first) * mbr_sector_bytes;
  out.type = chosen->type;
  return 0;
}

std::optional<partition_suffix> split_partition_suffix(
    const std::string& text) {
  // The last '#' splits, so a path may contain others: "a#b#2" gives "a#b" and 2.
  const std::size_t hash = text.rfind('#');
  if (hash == std::string::npos || hash == 0 || hash + 1 == text.size())
    return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = hash + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Clamping at every digit keeps n small enough for the next multiplication; otherwise a long
    // run of digits could wrap round to an existing partition number.
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  }
  return partition_suffix{text.substr(0, hash), static_cast<std::uint32_t>(n)};
}

}  // namespace dos_layer
