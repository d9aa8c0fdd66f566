// DOS attributes and times of host files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "dos_types.h"

namespace dos_layer {

// The extended attribute that carries DOS attribute bits on host files.
inline constexpr const char* dos_attrib_xattr = "user.DOSATTRIB";

// The attribute bits held in a user.DOSATTRIB value: the text form "0x20"
// (with or without a closing NUL) or Samba's binary forms (versions 1 to 5,
// whose text part may be empty).  -1 when the value says nothing usable.
int parse_dos_attrib(const void* value, std::size_t size);

// Reads user.DOSATTRIB of the entry `name` in the directory dir_fd (not
// following a symlink), or, with name "", of the file dir_fd itself (an
// O_PATH descriptor will do).  -1 when there is none or the file system
// has no extended attributes.
int read_dos_attrib(int dir_fd, const char* name);

// Writes the text form ("0x" and the bits in lower-case hex) onto an open
// file; quietly does nothing (false) where the file system or the file's
// owner does not allow it.
bool write_dos_attrib(int fd, unsigned bits);
void remove_dos_attrib(int fd);

}  // namespace dos_layer
