// Inside the DOS layer: the one exception guard around every call into a
// drive backend and into its open files, for host folders and FAT disks
// alike.  No exception (an allocation that fails) gets out; it becomes DOS
// error 8, insufficient memory.
#pragma once

#include <memory>

#include "drive_backend.h"

namespace dos_layer {

// The backend behind the guard; nullptr stays nullptr.
std::unique_ptr<drive_backend> guarded(std::unique_ptr<drive_backend> inner);

}  // namespace dos_layer
