// The directories of a FAT disk as read from it, and the one codec of the
// 32-byte directory entry.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "dos_types.h"

namespace dos_layer::fat {

constexpr std::uint32_t entry_bytes = 32;
constexpr std::uint32_t no_index = 0xFFFFFFFFu;
// DOS never lets a subdirectory grow past 65536 entries.
constexpr std::uint32_t max_dir_entries = 65536;

// A directory as read from the disk: all its entries in order.
struct directory {
  std::uint32_t first = 0;              // first cluster, 0 for the root
  std::vector<std::uint32_t> clusters;  // empty for a fixed (FAT12/16) root
  bool wide = false;  // FAT32: first clusters have a high half
  std::vector<std::uint8_t> bytes;
  std::uint32_t end = 0;  // index of the end marker, or slots()
  std::uint32_t free_hint = 0;
  bool indexed = false;
  bool duplicates = false;
  std::unordered_map<std::string, std::uint32_t> names;   // files and dirs
  std::unordered_map<std::string, std::uint32_t> labels;  // root only

  std::uint32_t slots() const {
    return static_cast<std::uint32_t>(bytes.size() / entry_bytes);
  }
  std::uint8_t* at(std::uint32_t index) {
    return bytes.data() + std::size_t{index} * entry_bytes;
  }
  const std::uint8_t* at(std::uint32_t index) const {
    return bytes.data() + std::size_t{index} * entry_bytes;
  }
};

// What one directory entry says, with the name in its 11-character form
// (a first byte 05 already turned into E5).
struct entry_view {
  std::string key;
  std::uint8_t attr = 0;
  dos_time time = 0;
  std::uint32_t cluster = 0;
  std::uint32_t size = 0;
};

enum class slot_kind { used, label, long_name, deleted, end };

// What a stored entry says (a first byte 05 turned into E5); `wide` takes
// the first cluster's high half (FAT32) as well.
entry_view decode_entry(const std::uint8_t* p, bool wide);
// Stores the 11-character form of a name (a first E5 as 05).
void encode_name(std::uint8_t* p, const std::string& key);
// Stores time, first cluster (both halves) and size.
void encode_place(std::uint8_t* p, dos_time time, std::uint32_t cluster,
                  std::uint32_t size);
// Stores a new entry's creation time and date and its access date, all from
// one stamp, as Linux and mtools write them.
void encode_created(std::uint8_t* p, dos_time stamp);
// Stores the access date (the date part of the stamp).
void encode_accessed(std::uint8_t* p, dos_time stamp);

}  // namespace dos_layer::fat
