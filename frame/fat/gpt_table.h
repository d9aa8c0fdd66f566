// The GUID partition table of a disk whose master boot record has an entry
// of type EE (protective, or hybrid beside other entries: either way the
// GPT is what counts, as Linux reads it).
//
// The primary header (sector 1) is used when it is sound, else the backup
// header in the disk's last sector.  A header is sound when it has the
// "EFI PART" signature, a size of 92 to 512 bytes and a matching CRC32,
// names its own sector, has a usable area that is not reversed, an entry
// size that is a multiple of 128 and an entry array of at most
// max_gpt_array_bytes that lies on the disk clear of sector 0 and of the
// header, and the CRC32 of that array matches.  Partition N is entry N-1;
// entries with a zero type GUID are unused.  Basic-data and EFI-system
// partitions may hold FAT.
#pragma once

#include <cstdint>

#include "partition_list.h"
#include "partition_table.h"

namespace dos_layer {

// 8192 entries of 128 bytes: 64 times what partitioning tools write.
constexpr std::uint64_t max_gpt_array_bytes = 1u << 20;

// Lists the partitions of the GPT into `out`; 157 when neither header is
// sound, or an error the reader returned.
int read_gpt(const sector_reader& read, std::uint64_t disk_sectors,
             partition_list& out);

}  // namespace dos_layer
