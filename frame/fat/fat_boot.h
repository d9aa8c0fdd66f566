// The boot sector of a FAT disk: its geometry and the table width that its
// cluster count gives (FAT12 below 4085 clusters, FAT16 below 65525, FAT32
// from there), and the FAT32 information sector.  The one place that judges
// whether a sector describes a usable FAT disk.
#pragma once

#include <cstdint>

namespace dos_layer::fat {

struct geometry {
  std::uint32_t bytes_per_sector = 0;
  std::uint32_t sectors_per_cluster = 0;
  std::uint32_t reserved_sectors = 0;
  std::uint32_t fat_count = 0;
  std::uint32_t root_entries = 0;  // 0 on FAT32
  std::uint32_t total_sectors = 0;
  std::uint32_t sectors_per_fat = 0;
  std::uint8_t media = 0;

  std::uint64_t fat_offset = 0;   // byte offset of the first table
  std::uint64_t fat_bytes = 0;    // bytes of one table copy
  std::uint64_t root_offset = 0;  // FAT12/16: the fixed root directory
  std::uint32_t root_bytes = 0;   // its entries (its last sector may have more)
  std::uint64_t data_offset = 0;
  std::uint32_t cluster_count = 0;  // data clusters: numbers 2..count+1
  std::uint32_t cluster_bytes = 0;
  int fat_bits = 0;  // 12, 16 or 32

  // FAT32 only.
  std::uint32_t root_cluster = 0;   // first cluster of the root directory
  std::uint32_t fsinfo_sector = 0;  // 0 when the disk has none
  // The table copy that is read, and whether changes go to every copy
  // (mirroring) or to that one only.
  std::uint32_t active_fat = 0;
  bool mirrored = true;

  // Bytes of the table that describe clusters 0..count+1.
  std::uint64_t table_used_bytes() const;
};

// Checks the boot sector (the first 512 bytes of the disk) and derives the
// layout.  157 when it does not describe a FAT disk, when its table cannot
// hold its clusters, or when the disk is too short for its own tables and
// (FAT12/16) root.  A disk cut short in its data area is still readable up
// to the cut.
int parse_boot_sector(const std::uint8_t* sector, std::uint64_t disk_bytes,
                      geometry& g);

// The FAT32 information sector's two hints, each checked against the
// geometry: the free cluster count and the cluster to look from for a free
// one.  `present` is false when the sector's three signatures are not all
// in place (it is then never written).
struct fsinfo {
  bool present = false;
  std::uint32_t stored_free = 0;  // the count as the sector holds it
  bool free_known = false;
  std::uint32_t free_count = 0;
  bool next_known = false;
  std::uint32_t next_free = 0;
};
constexpr std::uint32_t fsinfo_free_offset = 488;  // free count, next free
constexpr std::uint32_t fsinfo_unknown = 0xFFFFFFFFu;

fsinfo parse_fsinfo(const std::uint8_t* sector, const geometry& g);

}  // namespace dos_layer::fat
