// What a partition table lists, before it is judged: every partition with
// its number, where it lies and where its table allows it to lie, and the
// sectors the tables themselves take.  The MBR and GPT readers fill a list;
// judge_partitions then marks the damaged entries, which are refused one by
// one while the others stay usable.
//
// Sector numbers count 512-byte sectors from the start of the disk.
#pragma once

#include <cstdint>
#include <vector>

namespace dos_layer {

// A run of sectors [first, end).
struct sector_span {
  std::uint64_t first = 0, end = 0;
  bool empty() const { return end <= first; }
};

struct listed_partition {
  std::uint32_t number = 0;
  sector_span place;
  // The extended partition of a logical drive, the usable area of a GPT,
  // the whole disk for a primary partition.
  sector_span room;
  std::uint8_t type = 0;  // the MBR type byte, EE for a GPT entry
  bool may_hold_fat = false;
  bool damaged = false;
};

struct partition_list {
  std::vector<listed_partition> partitions;  // in number order
  std::vector<sector_span> tables;
};

// Marks damaged every partition that is empty, does not lie inside its room
// and the disk, or overlaps a table or another partition (both partitions
// of an overlapping pair: which one is wrong cannot be told).  Sorts once,
// so a long list costs no more than its sort.
void judge_partitions(partition_list& list, std::uint64_t disk_sectors);

}  // namespace dos_layer
