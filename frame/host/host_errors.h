// The DOS error codes of host errors.
#pragma once

#include "dos_types.h"

namespace dos_layer::host {

enum class op { read, write };

// The DOS error code of an errno value.  `missing` is the code for ENOENT
// (2 for a file, 3 for a directory of the path).
int dos_code(int e, op kind = op::read, int missing = err_file_not_found);

}  // namespace dos_layer::host
