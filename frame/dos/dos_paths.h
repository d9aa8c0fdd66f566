// Inside the DOS layer: DOS paths resolved to a drive, a directory below
// its root and the last part's name.
#pragma once

#include <string>

#include "drive_backend.h"

namespace dos_layer {

struct resolved {
  int drive = 0;
  dir_path dir;      // directory holding the last part
  std::string name;  // last part, upper-cased and cut to 8.3; may be empty
};

// Resolves a DOS path.  allow_wildcards: the last part may hold ? and *.
int resolve(const std::string& text, bool allow_wildcards, resolved& out);

// Resolves a path whose last part names a directory too (change_dir).
int resolve_directory(const std::string& text, resolved& out);

}  // namespace dos_layer
