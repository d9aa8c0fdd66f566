// Making a host-folder drive; only the drive table (dos_drives.cpp) makes
// one.
#pragma once

#include <memory>
#include <string>

#include "drive_backend.h"

namespace dos_layer {

// The host folder at root (an existing directory).
std::unique_ptr<drive_backend> make_host_drive(const std::string& root);

}  // namespace dos_layer
