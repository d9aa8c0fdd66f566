// Inside the DOS layer: the pending error code of file and text operations.
// While it is not 0 every further file and text operation does nothing.
#pragma once

namespace dos_layer {

int& pending_code();

}  // namespace dos_layer
