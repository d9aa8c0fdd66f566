// One fuzz case: the bytes of a disk image, written to `scratch` and then
// read, searched and changed through the FAT backend.  Returns the number of
// operations that succeeded (only for the driver's statistics): what counts
// is that nothing crashes, hangs or touches memory it should not.  Where
// the boot sector gives the disk a length beyond the bytes (at most 64 MiB),
// the rest is a hole: a FAT32 disk needs 33 MB, of which a seed keeps the
// used start only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

int fat_fuzz_one(const std::uint8_t* data, std::size_t size,
                 const std::string& scratch);
