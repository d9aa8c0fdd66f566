// The handle calls a program makes directly (the game's editor): each
// returns 0 or a DOS error code and leaves nothing pending.
#include <algorithm>
#include <climits>
#include <map>

#include "dos_file_state.h"
#include "dos_services.h"
#include "dos_stdio.h"
#include "dos_text_state.h"
#include "posix_io.h"

using namespace dos_layer;

namespace {

// Gives open files numbers and serves the calls on them, returning each code directly instead of
// setting the pending error. A number leads through the table to a file_state, on which the
// functions shared with untyped files do the work. Reading handle 0 and writing handle 1 bypass
// the table and go to standard input and output. A handle stays valid until file_close removes its
// entry.
struct handles_state {
  std::map<int, std::shared_ptr<file_state>> open;  // given out, from 5 up
};

// Never destroyed: a file still held here at the very end would otherwise
// reach its backend while the static objects are destroyed, in whatever
// order they go.
handles_state& handles = *new handles_state;

// Takes the lowest free number: with 5 and 7 given out the next is 6, and a closed handle's number
// is used again.
int new_handle(std::shared_ptr<file_state> state) {
  int handle = 5;
  while (handles.open.count(handle)) ++handle;
  handles.open[handle] = std::move(state);
  return handle;
}

}  // namespace

namespace {
int open_handle(const std::string& name, bool create, int& handle) {
  std::shared_ptr<file_state> state;
  int code = open_state(name, create, true, state);
  if (code != 0) return code;
  handle = new_handle(state);
  return 0;
}
}  // namespace

int file_open(const std::string& name, int& handle) {
  return open_handle(name, false, handle);
}

int file_create(const std::string& name, int& handle) {
  return open_handle(name, true, handle);
}

namespace {
// The pointer is borrowed from the table and ends with the entry. The state may already be closed,
// as close_open_files leaves entries here.
file_state* handle_state(int handle) {
  auto it = handles.open.find(handle);
  return it == handles.open.end() ? nullptr : it->second.get();
}
}  // namespace

int file_seek(int handle, std::int32_t offset, int from,
              std::int32_t& position) {
  file_state* state = handle_state(handle);
  if (!state) return err_invalid_handle;
  std::int64_t base = 0;
  if (from == seek_from_end) {
    int code = 0;
    base = raw_size(*state, code);
    if (code != 0) return code;
  } else if (from != seek_from_start) {
    // Any other value of `from` counts from the current position.
    base = state->position;
  }
  // The sum is made in 64 bits. In a file of 1000 bytes, -10 from the end gives 990, while -1001
  // gives -1 and err_seek.
  std::int64_t target = base + offset;
  if (target < 0) return err_seek;
  if (state->open && !state->null_device) {
    // A failed flush returns before the position changes.
    if (int code = state->impl->flush()) return code;
  }
  state->position = target;
  position =
      static_cast<std::int32_t>(std::min<std::int64_t>(target, INT32_MAX));
  return 0;
}

int file_read(int handle, void* buffer, std::uint32_t count,
              std::uint32_t& done) {
  done = 0;
  if (handle == 0) {
    ssize_t n = read_retrying(0, buffer, count);
    if (n < 0) return err_read_fault;
    done = static_cast<std::uint32_t>(n);
    return 0;
  }
  file_state* state = handle_state(handle);
  if (!state) return err_invalid_handle;
  return read_state(*state, buffer, count, done);
}

int file_write(int handle, const void* buffer, std::uint32_t count,
               std::uint32_t& done) {
  done = 0;
  if (handle == 1) {
    // Text held for standard output goes first, so that these bytes appear after it; `done` stays
    // 0 if either step fails.
    int code = flush_standard_output();
    if (code == 0) code = echo_standard_output(buffer, count);
    if (code != 0) return code;
    done = count;
    return 0;
  }
  file_state* state = handle_state(handle);
  if (!state) return err_invalid_handle;
  // As in DOS, writing zero bytes sets the file's length to the current position.
  if (count == 0) {
    if (!state->open) return err_invalid_handle;
    return state->null_device ? 0 : state->impl->truncate(state->position);
  }
  return write_state(*state, buffer, count, done);
}

int file_close(int handle) {
  auto it = handles.open.find(handle);
  if (it == handles.open.end()) return err_invalid_handle;
  int code = close_state(*it->second);
  // The entry goes even when closing failed: the code is returned, but the handle is no longer
  // valid.
  handles.open.erase(it);
  return code;
}

int file_commit(int handle) {
  file_state* state = handle_state(handle);
  if (!state || !state->open) return err_invalid_handle;
  return state->null_device ? 0 : state->impl->commit();
}
