// The pending error code (see dos_pending.h) and the program's view of it
// (dos_services.h).
#include "dos_pending.h"

#include "dos_services.h"
#include "run_error.h"

int dos_error = 0;

namespace dos_layer {

namespace {

struct pending_state {
  int code = 0;
};

pending_state now;

}  // namespace

int pending() { return now.code; }

void set_pending(int code) { now.code = code; }

}  // namespace dos_layer

int io_result() {
  const int code = dos_layer::pending();
  dos_layer::set_pending(0);
  return code;
}

void io_check() {
  if (dos_layer::pending() != 0) run_error(io_result());
}

bool io_pending() { return dos_layer::pending() != 0; }

void set_io_error(int code) { dos_layer::set_pending(code); }
