// Host files as the front end sees them: their entries, DOS attributes
// and identities.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "drive_backend.h"

namespace dos_layer::host {

// A host path below the root: rel and name joined by "/".
std::string join(const std::string& rel, std::string_view name);

bool owner_may_write(const struct stat& st);

// Read-only for DOS: the owner write bit clear, or bit 0 of user.DOSATTRIB
// set (dos_bits, -1 when there is none), where Samba keeps it.
bool is_read_only(const struct stat& st, int dos_bits);

// Attribute bits of an entry from its file type, mode and user.DOSATTRIB
// (-1 when it has none).  `shown_name` is the entry's own host name.
std::uint8_t attributes(std::string_view shown_name, const struct stat& st,
                        int dos_bits);

// What a host file stands for, the same for every name that leads to it.
file_identity identity_of(const struct stat& st);

entry make_entry(std::string_view dos_name, std::string_view host_name,
                 const struct stat& st, int dos_bits);
// "." or ".." of a subdirectory, from the directory's own stat.
entry dot_entry(const char* name, const struct stat& st);

}  // namespace dos_layer::host
