// The boot sector and the FAT32 information sector (see fat_boot.h).
#include "fat_boot.h"

#include "byte_order.h"
#include "dos_types.h"

namespace dos_layer::fat {

namespace {

bool power_of_two(std::uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

constexpr std::uint32_t fat16_limit = 65525;
constexpr std::uint32_t fat12_limit = 4085;
// The most clusters 28-bit entries can number (values from 0x0FFFFFF7 on
// are the bad and end marks).
constexpr std::uint32_t fat32_limit = 0x0FFFFFF5;

}  // namespace

std::uint64_t geometry::table_used_bytes() const {
  const std::uint64_t entries = std::uint64_t{cluster_count} + 2;
  if (fat_bits == 12) return (entries * 3 + 1) / 2;
  return entries * (fat_bits / 8);
}

int parse_boot_sector(const std::uint8_t* b, std::uint64_t disk_bytes,
                      geometry& g) {
  g = geometry{};
  g.bytes_per_sector = le16(b + 11);
  g.sectors_per_cluster = b[13];
  g.reserved_sectors = le16(b + 14);
  g.fat_count = b[16];
  g.root_entries = le16(b + 17);
  g.total_sectors = le16(b + 19) != 0 ? le16(b + 19) : le32(b + 32);
  g.media = b[21];
  g.sectors_per_fat = le16(b + 22);

  const std::uint32_t bps = g.bytes_per_sector;
  if (!power_of_two(bps) || bps < 512 || bps > 4096) return err_unknown_media;
  if (!power_of_two(g.sectors_per_cluster)) return err_unknown_media;
  if (g.reserved_sectors < 1 || g.fat_count < 1) return err_unknown_media;
  if (g.media != 0xF0 && g.media < 0xF8) return err_unknown_media;

  // A 16-bit table size of 0 announces the FAT32 layout: a 32-bit table
  // size, no fixed root, the root's first cluster.
  const bool wide = g.sectors_per_fat == 0;
  if (wide) {
    g.sectors_per_fat = le32(b + 36);
    if (g.sectors_per_fat < 1 || g.root_entries != 0) return err_unknown_media;
    const std::uint32_t flags = le16(b + 40);
    g.mirrored = (flags & 0x80) == 0;
    g.active_fat = g.mirrored ? 0 : flags & 0x0F;
    if (g.active_fat >= g.fat_count) return err_unknown_media;
    g.root_cluster = le32(b + 44);
    g.fsinfo_sector = le16(b + 48);
    if (g.fsinfo_sector == 0xFFFF || g.fsinfo_sector >= g.reserved_sectors)
      g.fsinfo_sector = 0;
  } else if (g.root_entries == 0) {
    return err_unknown_media;
  }
  g.root_bytes = g.root_entries * 32;
  // The root may end inside its last sector; that sector is the root's.
  const std::uint64_t root_sectors = (g.root_bytes + bps - 1) / bps;

  const std::uint64_t system_sectors =
      std::uint64_t{g.reserved_sectors} +
      std::uint64_t{g.fat_count} * g.sectors_per_fat + root_sectors;
  if (g.total_sectors <= system_sectors) return err_unknown_media;
  const std::uint64_t clusters =
      (g.total_sectors - system_sectors) / g.sectors_per_cluster;
  if (clusters < 1) return err_unknown_media;
  // The width follows from the cluster count; a layout that does not fit
  // it (a FAT32 layout with few clusters, a fixed root with many) is no
  // disk that DOS or Linux would take.
  if (wide != (clusters >= fat16_limit) || clusters > fat32_limit)
    return err_unknown_media;
  g.cluster_count = static_cast<std::uint32_t>(clusters);
  g.fat_bits = wide ? 32 : g.cluster_count < fat12_limit ? 12 : 16;
  g.cluster_bytes = bps * g.sectors_per_cluster;

  g.fat_offset = std::uint64_t{g.reserved_sectors} * bps;
  g.fat_bytes = std::uint64_t{g.sectors_per_fat} * bps;
  g.root_offset = g.fat_offset + g.fat_count * g.fat_bytes;
  g.data_offset = g.root_offset + root_sectors * bps;

  if (g.table_used_bytes() > g.fat_bytes) return err_unknown_media;
  if (wide && (g.root_cluster < 2 || g.root_cluster >= g.cluster_count + 2))
    return err_unknown_media;
  if (disk_bytes < g.data_offset) return err_unknown_media;
  return 0;
}

fsinfo parse_fsinfo(const std::uint8_t* s, const geometry& g) {
  fsinfo info;
  info.present = le32(s) == 0x41615252 && le32(s + 484) == 0x61417272 &&
                 le32(s + 508) == 0xAA550000;
  if (!info.present) return info;
  const std::uint32_t free_count = le32(s + fsinfo_free_offset);
  info.stored_free = free_count;
  const std::uint32_t next = le32(s + fsinfo_free_offset + 4);
  // An unknown value (all ones) or one the disk cannot have is no hint.
  if (free_count <= g.cluster_count) {
    info.free_known = true;
    info.free_count = free_count;
  }
  if (next >= 2 && next < g.cluster_count + 2) {
    info.next_known = true;
    info.next_free = next;
  }
  return info;
}

}  // namespace dos_layer::fat
