// Making a host-folder drive; only the drive table (dos_drives.cpp) makes
// one.  And the bytes its files hold back of their writes, and the helpers
// that read ahead of a walk.
#pragma once

#include <memory>
#include <string>

#include "drive_backend.h"

namespace dos_layer {

// The host folder at root (an existing directory).
std::unique_ptr<drive_backend> make_host_drive(const std::string& root);

// Stops the helpers that read host directories ahead of a walk until the
// next listing (before a wait for a key, and at the end).
void pause_host_read_ahead();

// Writes what open host files still hold back of their writes (see
// host_file.h); a failure is told by that file's next call.
void flush_held_writes();

}  // namespace dos_layer
