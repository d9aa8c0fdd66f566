// Placeholder; the FAT image backend replaces it.
#include "drive_backend.h"

namespace dos_layer {
std::unique_ptr<drive_backend> make_fat_drive(const std::string&) {
  return nullptr;
}
}  // namespace dos_layer
