#include "partition_table.h"

#include <array>
#include <vector>

#include "dos_types.h"
#include "fat_boot.h"

namespace dos_layer {

namespace {

std::uint32_t le16(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
}
std::uint32_t le32(const std::uint8_t* p) {
  return le16(p) | le16(p + 2) << 16;
}

constexpr std::size_t table_at = 446;
constexpr std::size_t entry_size = 16;

bool has_signature(const std::uint8_t* sector) {
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

struct table_entry {
  std::uint8_t boot = 0;
  std::uint8_t type = 0;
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

// A run of sectors [first, end).
struct span {
  std::uint64_t first = 0, end = 0;
  bool overlaps(const span& o) const { return first < o.end && o.first < end; }
};

int found(const table_entry& e, std::uint64_t base, partition_extent& out) {
  if (!is_fat_partition_type(e.type)) return err_unknown_media;
  out.offset = (base + e.start) * mbr_sector_bytes;
  out.length = e.sectors * mbr_sector_bytes;
  out.type = e.type;
  return 0;
}

// Follows the chain of the extended partition `ext` (absolute sectors) on a
// disk of `disk_sectors`; `next_number` is the number of its first logical
// drive and is advanced past the drives seen.  Returns 0 with `out` set
// when drive `wanted` was found, -1 when the chain ended without it, or a
// DOS error code.
int walk_chain(const sector_reader& read, std::uint64_t disk_sectors,
               const span& ext, std::uint32_t& next_number,
               std::uint32_t wanted, partition_extent& out) {
  std::vector<span> used;  // tables and logical drives seen so far
  std::uint8_t sector[mbr_sector_bytes];
  std::uint64_t ebr = ext.first;
  for (int step = 0;; ++step) {
    if (step >= max_logical_drives) return err_unknown_media;
    // The table must lie inside the extended partition (which lies inside
    // the disk) and not inside anything seen before, itself included: that
    // is what makes a looping chain fail.
    const span here{ebr, ebr + 1};
    if (ebr < ext.first || ebr >= ext.end || ebr >= disk_sectors)
      return err_unknown_media;
    for (const span& s : used) {
      if (s.overlaps(here)) return err_unknown_media;
    }
    used.push_back(here);
    if (int e = read(ebr, sector)) return e;
    if (!has_signature(sector)) return -1;
    const auto t = read_table(sector);
    for (std::size_t i = 0; i < 2; ++i) {
      const table_entry& d = t[i];
      if (d.sectors == 0 || is_extended_partition_type(d.type)) continue;
      const span drive{ebr + d.start, ebr + d.start + d.sectors};
      if (d.start == 0 || drive.end > ext.end) return err_unknown_media;
      for (const span& s : used) {
        if (s.overlaps(drive)) return err_unknown_media;
      }
      used.push_back(drive);
      if (next_number == wanted) return found(d, ebr, out);
      ++next_number;
    }
    const table_entry* link = nullptr;
    for (const table_entry& e : t) {
      if (e.sectors != 0 && is_extended_partition_type(e.type)) {
        link = &e;
        break;
      }
    }
    if (link == nullptr) return -1;
    ebr = ext.first + link->start;
  }
}

}  // namespace

bool looks_like_fat_boot_sector(const std::uint8_t* b) {
  fat::geometry g;
  return fat::parse_boot_sector(b, UINT64_MAX, g) == 0;
}

bool is_fat_partition_type(std::uint8_t type) {
  switch (type & 0xEF) {  // the hidden forms have bit 4 set
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0E:
      return true;
    default:
      return false;
  }
}

bool is_extended_partition_type(std::uint8_t type) {
  return type == 0x05 || type == 0x0F;
}

bool is_master_boot_record(const std::uint8_t* first_sector) {
  if (!has_signature(first_sector)) return false;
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

  const auto t = read_table(sector);
  std::array<span, 4> spans;
  for (std::size_t i = 0; i < 4; ++i) {
    if (t[i].sectors == 0) continue;
    spans[i] = {t[i].start, t[i].start + t[i].sectors};
    if (t[i].start == 0 || spans[i].end > disk_sectors)
      return err_unknown_media;
    for (std::size_t k = 0; k < i; ++k) {
      if (t[k].sectors != 0 && spans[k].overlaps(spans[i]))
        return err_unknown_media;
    }
  }

  if (!number) {
    for (const table_entry& e : t) {
      if (e.sectors != 0 && is_fat_partition_type(e.type))
        return found(e, 0, out);
    }
    return err_unknown_media;
  }
  const std::uint32_t wanted = *number;
  if (wanted == 0) return err_unknown_media;
  if (wanted <= 4) {
    const table_entry& e = t[wanted - 1];
    if (e.sectors == 0) return err_unknown_media;
    return found(e, 0, out);
  }
  std::uint32_t next_number = 5;
  for (std::size_t i = 0; i < 4; ++i) {
    if (t[i].sectors == 0 || !is_extended_partition_type(t[i].type)) continue;
    const int e =
        walk_chain(read, disk_sectors, spans[i], next_number, wanted, out);
    if (e >= 0) return e;
  }
  return err_unknown_media;
}

std::optional<partition_suffix> split_partition_suffix(
    const std::string& text) {
  const std::size_t hash = text.rfind('#');
  if (hash == std::string::npos || hash == 0 || hash + 1 == text.size())
    return std::nullopt;
  std::uint64_t n = 0;
  for (std::size_t i = hash + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  }
  return partition_suffix{text.substr(0, hash), static_cast<std::uint32_t>(n)};
}

}  // namespace dos_layer
