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
