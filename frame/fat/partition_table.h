// Partitioned disks: the master boot record, the extended partition
// chains and the GUID partition table of a hard disk image or device, read
// through a sector reader, and the `PATH#N` suffix of a drive table entry.
//
// A disk is partitioned when its first sector ends in 55 AA, is not a FAT
// boot sector itself, and every boot flag of its table is 00 or 80.  An
// entry of type EE makes it a GPT disk (see gpt_table.h); the other entries
// of such a table are not looked at.  Otherwise its partitions are numbered
// as Linux numbers them: 1 to 4 are the slots of the primary table (an
// empty slot keeps its number), 5 upwards the logical drives of the
// extended partitions (types 05, 0F and 85) in chain order, the extended
// partitions in slot order.  FAT partitions have the types 01, 04, 06, 0E,
// 0B and 0C, or 11, 14, 16, 1E, 1B and 1C when hidden.
//
// In a table of a chain, any entry of another type than the extended ones
// is a logical drive (the third and fourth only when they lie inside the
// table's part of the extended partition, as Linux has it), and the first
// extended entry links to the next table, relative to the start of the
// extended partition.  A table without 55 AA, a link to a table already
// read or off the disk, max_chain_tables tables in all, or 100 tables in a
// row without a logical drive end the chains; no number passes
// max_partition_number.
//
// A damaged entry refuses its own partition only: one that is empty, runs
// past the end of the disk, lies outside its extended partition (a logical
// drive) or the GPT's usable area, or overlaps a table or another partition
// (both of an overlapping pair) gives 157, the others stay usable, as Linux
// keeps them.  A truncated copy of a card thus keeps every partition that
// was copied whole.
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
// Tables of extended partition chains read on one disk, at most.
constexpr int max_chain_tables = 512;
// The highest partition number of an MBR disk (Linux's limit).
constexpr std::uint32_t max_partition_number = 255;

// Reads the 512-byte sector `lba` into `sector`; returns 0 or a DOS error
// code (for instance 154 for an I/O error).
using sector_reader =
    std::function<int(std::uint64_t lba, std::uint8_t* sector)>;

// Where a FAT file system lies on the disk, in bytes.
struct partition_extent {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  // The MBR type byte, EE for a GPT partition, 0 for a whole disk.
  std::uint8_t type = 0;
};

// True when the sector is a FAT boot sector by the FAT reader's own rules
// (fat::parse_boot_sector), the disk size aside.
bool looks_like_fat_boot_sector(const std::uint8_t* sector);

// True for the FAT type bytes, hidden forms included.
bool is_fat_partition_type(std::uint8_t type);
// True for the extended partition types 05, 0F and 85.
bool is_extended_partition_type(std::uint8_t type);

// True when `first_sector` (the disk's sector 0, 512 bytes) is a master
// boot record by the rule above.  Whether its entries make sense is
// locate_partition's business: a damaged table is still a partition table.
bool is_master_boot_record(const std::uint8_t* first_sector);

// Finds the FAT file system of a disk of `disk_bytes` bytes.
//
// Without a number: a disk that is not partitioned is all one file system
// (offset 0, the whole length; the FAT reader then judges its boot sector);
// a partitioned disk gives its lowest-numbered partition of a FAT type (157
// when that one is damaged).  With a number N: partition N of a partitioned
// disk, which must be of a FAT type.
//
// 157 for: a number on a disk that is not partitioned; a number that does
// not exist (0, an empty slot or entry, past the last logical drive); a
// partition of another type (an extended partition included); a damaged
// partition (see above); a GPT disk with no sound header.  The whole disk's
// tables are read and judged whatever partition is asked for.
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
