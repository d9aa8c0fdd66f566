// Partitioned disks: the master boot record and the extended partition
// chain of a hard disk image or device, read through a sector reader, and
// the `PATH#N` suffix of a drive table entry.
//
// A disk is partitioned when its first sector ends in 55 AA, is not a FAT
// boot sector itself, and every boot flag of its table is 00 or 80.  Its
// partitions are numbered as Linux numbers them: 1 to 4 are the slots of
// the primary table, 5 upwards the logical drives of the extended
// partitions (types 05 and 0F) in chain order.  FAT12 and FAT16 partitions
// have the types 01, 04, 06 and 0E, or 11, 14, 16 and 1E when hidden.
//
// Sector numbers in the tables count 512-byte sectors.  The reader is never
// asked for a sector at or past the end of the disk, and every walk is
// bounded, so no table, however damaged, makes it read outside the disk or
// loop.  Every failure is DOS error 157 (unknown media: the disk cannot be
// read as a FAT disk), except that an error the reader returns is passed on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace dos_layer {

constexpr std::uint32_t mbr_sector_bytes = 512;
// Logical drives followed in one extended partition, at most.
constexpr int max_logical_drives = 128;

// Reads the 512-byte sector `lba` into `sector`; returns 0 or a DOS error
// code (for instance 154 for an I/O error).
using sector_reader =
    std::function<int(std::uint64_t lba, std::uint8_t* sector)>;

// Where a FAT file system lies on the disk, in bytes.
struct partition_extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint8_t type = 0;  // the table's type byte, 0 for a whole disk
};

// True when the sector is a FAT boot sector by the FAT reader's own rules
// (fat::parse_boot_sector), the disk size aside.
bool looks_like_fat_boot_sector(const std::uint8_t* sector);

// True for the FAT12/FAT16 type bytes, hidden forms included.
bool is_fat_partition_type(std::uint8_t type);
// True for the extended partition types 05 and 0F.
bool is_extended_partition_type(std::uint8_t type);

// True when `first_sector` (the disk's sector 0, 512 bytes) is a master
// boot record by the rule above.  Whether its entries make sense is
// locate_partition's business: a damaged table is still a partition table.
bool is_master_boot_record(const std::uint8_t* first_sector);

// Finds the FAT file system of a disk of `disk_bytes` bytes.
//
// Without a number: a disk that is not partitioned is all one file system
// (offset 0, the whole length; the FAT reader then judges its boot sector);
// a partitioned disk gives its first primary partition of a FAT type.
// With a number N: partition N of a partitioned disk, which must be of a
// FAT type.
//
// 157 for: a number on a disk that is not partitioned; a number that does
// not exist (0, an empty slot, past the last logical drive); a partition of
// another type (an extended partition included); no primary FAT partition;
// a primary table whose used entries overlap each other or the table, or
// reach past the end of the disk; a logical drive outside its extended
// partition, overlapping an earlier one or a table; an extended chain that
// loops, leaves its extended partition or runs longer than
// max_logical_drives.  A table of the chain without 55 AA ends the chain
// (as Linux reads it).  In a table of the chain, entries 1 and 2 may be
// logical drives and the first extended entry links to the next table,
// relative to the start of the extended partition.  The whole primary
// table is checked whatever partition is asked for; the chain only as far
// as the logical drive asked for.
int locate_partition(const sector_reader& read, std::uint64_t disk_bytes,
                     std::optional<std::uint32_t> number,
                     partition_extent& out);

// `PATH#N` split into PATH and N, when the text ends in '#' and one or more
// decimal digits after a non-empty PATH; std::nullopt otherwise.  A number
// too large for 32 bits becomes 0xFFFFFFFF (a partition that does not
// exist).  The caller takes the split only when the whole text does not
// name an existing file.
struct partition_suffix {
  std::string path;
  std::uint32_t number = 0;
};
std::optional<partition_suffix> split_partition_suffix(const std::string& text);

}  // namespace dos_layer
