// Making a FAT drive; only the drive table (dos_drives.cpp) makes one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drive_backend.h"

namespace dos_layer {

// The FAT12/FAT16 image or block device at path.  The backend notices on
// every operation when the file at path was replaced (a disk change), drops
// its caches then, and keeps files that were open on their own image; a
// missing path is 152.  On a partitioned disk the drive is its first primary
// FAT partition, or partition `partition` when one is given; every read and
// write stays inside that partition.
// Before the program waits for a key, and at its end: every FAT disk this
// process is changing gets its table written, a block device its data
// onto the medium, and other processes may write it again.  0, or 160 when
// a device failed to take the data.
int settle_fat_drives();

std::unique_ptr<drive_backend> make_fat_drive(
    const std::string& path,
    std::optional<std::uint32_t> partition = std::nullopt);

}  // namespace dos_layer
