// Inside the DOS layer: the pending error code of file and text operations.
// While it is not 0 every further file and text operation does nothing;
// `operable` is the one guard that says so at the top of each.
#pragma once

#include "dos_types.h"

namespace dos_layer {

// The pending code, 0 when none is.
int pending();
// The result of an operation that ran: its code becomes pending (0: none).
void set_pending(int code);

// The one guard of untyped and text files: the open file of an operation
// that may run (`open`: nullptr when the file is not open), or nullptr when
// it may not: while a code is pending, and for a file that is not open,
// which makes 103 pending.
template <typename State>
State* operable(State* open) {
  if (pending() != 0) return nullptr;
  if (!open) set_pending(err_file_not_open);
  return open;
}

}  // namespace dos_layer
