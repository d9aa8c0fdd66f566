// Untyped files and the files they share with text files and handles:
// opening, reading and writing at a position, closing; erasing, renaming
// and telling whether two names lead to one file.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <set>
#include <vector>

#include "dos_drives.h"
#include "dos_file_state.h"
#include "dos_names.h"
#include "dos_paths.h"
#include "dos_pending.h"
#include "dos_services.h"

using namespace dos_layer;

namespace dos_layer {

namespace {

// Turns names into open files and moves bytes at a position kept here, not in the backend.
// open_state resolves a name, picks the drive's backend and fills a file_state; read_state,
// write_state and close_state then work on that state and return codes. The dos_file calls wrap
// them and put the code into the pending error, except the file time calls, which set dos_error.
// The set holds each state with an open backend file, so that close_open_files can reach it; the
// null device is left out, having nothing to close.
struct files_state {
  std::set<file_state*> open;  // the files that are open
};

// Never destroyed, so that files that outlive the static objects at the
// very end still find it.
files_state& files = *new files_state;

void mark_open(file_state* state) { files.open.insert(state); }
// Erasing a pointer that is not in the set does nothing, so a file closed earlier can be marked
// again by its destructor.
void mark_closed(file_state* state) { files.open.erase(state); }

}  // namespace

// The returned code decides, not the pointer: after some failures `state` holds a new object that
// is not open. A state enters the set only once its backend file exists.
int open_state(const std::string& name, bool create, bool for_write,
               std::shared_ptr<file_state>& state) {
  resolved where;
  int code = resolve(name, false, where);
  if (code != 0) return code;
  if (where.name.empty() || where.name == "." || where.name == "..") {
    // An empty last part, as when the name ends at a folder, is a path error; "." and ".." name
    // directories, which cannot be opened as files.
    return where.name.empty() ? err_path_not_found : err_access_denied;
  }
  state = std::make_shared<file_state>();
  std::string device = dos_layer::device_name_of(where.name);
  drive_backend* backend = nullptr;
  if (!device.empty()) {
    if (device != "NUL") return err_access_denied;
    // A device is in every directory, but only in one that exists.
    if (!where.dir.empty()) {
      code = backend_of(where.drive, backend);
      if (code == 0) code = backend->dir_exists(where.dir);
      if (code != 0) return code;
    }
    state->null_device = true;
    state->open = true;
    return 0;
  }
  code = backend_of(where.drive, backend);
  if (code != 0) return code;
  code = create ? backend->create(where.dir, where.name, state->impl)
                : backend->open(where.dir, where.name, for_write, state->impl);
  if (code != 0) {
    state->impl.reset();
    return code;
  }
  // A backend that reports success without handing over a file must not yield an open state, since
  // reads and writes use impl unchecked.
  if (!state->impl) return err_general_failure;
  state->open = true;
  mark_open(state.get());
  return 0;
}

void close_open_files() {
  // Works on a copy, because close_state erases from the set and would invalidate an iterator
  // running over it.
  std::vector<file_state*> still_open(files.open.begin(), files.open.end());
  for (file_state* file : still_open) close_state(*file);
}

int close_state(file_state& state) {
  if (!state.open) return err_file_not_open;
  // The state counts as closed before the backend is asked, so a failing close is reported once
  // and a second call gets err_file_not_open.
  state.open = false;
  mark_closed(&state);
  int code = 0;
  if (state.impl) {
    code = state.impl->close();
    state.impl.reset();
  }
  return code;
}

int read_state(file_state& state, void* buffer, std::uint32_t count,
               std::uint32_t& done) {
  done = 0;
  if (!state.open) return err_file_not_open;
  if (state.null_device || count == 0) return 0;
  int code = state.impl->read(state.position, buffer, count, done);
  // Advances by what was really transferred, even on an error: 100 of 512 bytes read from position
  // 0 leave it at 100.
  state.position += done;
  return code;
}

int write_state(file_state& state, const void* buffer, std::uint32_t count,
                std::uint32_t& done) {
  done = 0;
  if (!state.open) return err_file_not_open;
  if (state.null_device) {
    // The null device accepts everything, so an exact write to it succeeds; its position does not
    // move.
    done = count;
    return 0;
  }
  if (count == 0) return 0;
  int code = state.impl->write(state.position, buffer, count, done);
  state.position += done;
  return code;
}

// Needs an open state, as impl is gone after closing. `code` is set on each call, to 0 as well, so
// callers need not clear it.
std::int64_t raw_size(file_state& state, int& code) {
  code = 0;
  if (state.null_device) return 0;
  std::int64_t bytes = 0;
  code = state.impl->size(bytes);
  return bytes;
}

}  // namespace dos_layer

file_state::~file_state() { dos_layer::mark_closed(this); }

namespace {

// Gives nullptr both for a file never opened and for one closed since, whose state object stays in
// the dos_file.
file_state* live(dos_file& file) {
  return file.state && file.state->open ? file.state.get() : nullptr;
}

}  // namespace

namespace {
// Opens or creates an untyped file; a file still open in `file` is closed
// first.
void open_untyped(dos_file& file, const std::string& name, bool create,
                  bool for_write) {
  if (pending()) return;
  // The old file is closed before the new name is tried, so a failed open leaves neither; the code
  // of this close is dropped.
  if (live(file)) close_state(*file.state);
  std::shared_ptr<file_state> state;
  int code = open_state(name, create, for_write, state);
  // A failed open clears the state, so that a later close_file reports err_file_not_open.
  file.state = code == 0 ? state : nullptr;
  set_pending(code);
}
}  // namespace

void open_file(dos_file& file, const std::string& name) {
  open_untyped(file, name, false, true);
}

void open_file_read_only(dos_file& file, const std::string& name) {
  open_untyped(file, name, false, false);
}

void create_file(dos_file& file, const std::string& name) {
  open_untyped(file, name, true, true);
}

std::uint32_t block_read(dos_file& file, void* buffer, std::uint32_t count) {
  file_state* state = operable(live(file));
  if (!state) return 0;
  std::uint32_t done = 0;
  set_pending(read_state(*state, buffer, count, done));
  return done;
}

void block_read_exact(dos_file& file, void* buffer, std::uint32_t count) {
  std::uint32_t done = block_read(file, buffer, count);
  // A backend error already pending takes precedence; err_short_read is for a read that went well
  // but ended early, such as 100 bytes where 128 were asked for.
  if (!pending() && done < count) set_pending(err_short_read);
}

std::uint32_t block_write(dos_file& file, const void* buffer,
                          std::uint32_t count) {
  file_state* state = operable(live(file));
  if (!state) return 0;
  std::uint32_t done = 0;
  set_pending(write_state(*state, buffer, count, done));
  return done;
}

void block_write_exact(dos_file& file, const void* buffer,
                       std::uint32_t count) {
  std::uint32_t done = block_write(file, buffer, count);
  // Same order as in block_read_exact: the backend's own error is kept, and only a clean but
  // partial write becomes err_short_write.
  if (!pending() && done < count) set_pending(err_short_write);
}

void seek_file(dos_file& file, std::int64_t offset) {
  file_state* state = operable(live(file));
  if (!state) return;
  if (offset < 0) {
    set_pending(err_seek);
    return;
  }
  // The flush comes first and the position moves only if it succeeded, so a failed seek leaves the
  // file where it was. An offset beyond the end is not refused here.
  if (!state->null_device) set_pending(state->impl->flush());
  if (pending() == 0) state->position = offset;
}

std::int32_t file_size(dos_file& file) {
  file_state* state = operable(live(file));
  if (!state) return 0;
  int code = 0;
  std::int64_t bytes = raw_size(*state, code);
  set_pending(code);
  // The result has 32 bits: a file of 3,000,000,000 bytes is reported as 2147483647 instead of
  // turning negative.
  return static_cast<std::int32_t>(std::min<std::int64_t>(bytes, INT32_MAX));
}

// Neither looks at nor changes the pending error; a file that is not open gives 0.
std::int64_t file_position(dos_file& file) {
  file_state* state = live(file);
  return state ? state->position : 0;
}

bool at_end_of_file(dos_file& file) {
  file_state* state = operable(live(file));
  // Answers true when the file cannot be used, so that a loop reading until the end stops.
  if (!state) return true;
  if (state->null_device) return true;
  bool at_end = true;
  set_pending(state->impl->ends_by(state->position, at_end));
  return at_end;
}

void truncate_file(dos_file& file) {
  file_state* state = operable(live(file));
  if (!state) return;
  // Cuts at the current position, so a caller seeks to the wanted length first.
  if (!state->null_device) set_pending(state->impl->truncate(state->position));
}

void close_file(dos_file& file) {
  if (pending()) return;
  if (!file.state) {
    set_pending(err_file_not_open);
    return;
  }
  // The state object is kept after closing; closing again finds it not open and sets
  // err_file_not_open.
  set_pending(close_state(*file.state));
}

// Reports through dos_error alone, so it runs even while an error is pending and leaves that one
// untouched.
void set_file_time(dos_file& file, dos_time time) {
  file_state* state = live(file);
  if (!state) {
    dos_error = err_invalid_handle;
    return;
  }
  dos_error = state->null_device ? 0 : state->impl->set_time(time);
}

dos_time get_file_time(dos_file& file) {
  file_state* state = live(file);
  if (!state) {
    dos_error = err_invalid_handle;
    return 0;
  }
  dos_time time = 0;
  // The null device has no time: it gives 0 with no error, so 0 alone does not mean failure.
  dos_error = state->null_device ? 0 : state->impl->get_time(time);
  return time;
}

void erase_file(const std::string& name) {
  if (pending()) return;
  resolved where;
  int code = resolve(name, false, where);
  // Each step runs only while code is 0, so the first failure is the one reported and the backend
  // is reached only with a plain file name.
  if (code == 0 &&
      (where.name.empty() || where.name == "." || where.name == "..")) {
    code = err_path_not_found;
  }
  if (code == 0 && !dos_layer::device_name_of(where.name).empty()) {
    code = err_access_denied;
  }
  drive_backend* backend = nullptr;
  if (code == 0) code = backend_of(where.drive, backend);
  if (code == 0) code = backend->erase(where.dir, where.name);
  set_pending(code);
}

void replace_file(const std::string& from, const std::string& to) {
  if (pending()) return;
  resolved a, b;
  int code = resolve(from, false, a);
  if (code == 0) code = resolve(to, false, b);
  if (code == 0 && (a.name.empty() || b.name.empty() || a.name == "." ||
                    a.name == ".." || b.name == "." || b.name == "..")) {
    code = err_path_not_found;
  }
  if (code == 0 && (!dos_layer::device_name_of(a.name).empty() ||
                    !dos_layer::device_name_of(b.name).empty())) {
    code = err_access_denied;
  }
  // Only a rename within one directory is passed on, since the backend gets a single directory.
  // Letters are compared, not disks: two letters for one folder are refused as well.
  if (code == 0 && (a.drive != b.drive || a.dir != b.dir)) {
    code = err_access_denied;
  }
  drive_backend* backend = nullptr;
  if (code == 0) code = backend_of(a.drive, backend);
  if (code == 0) code = backend->replace(a.dir, a.name, b.name);
  set_pending(code);
}

namespace {
// Two drive paths that name one folder or one image.
bool same_host_object(const std::string& p, const std::string& q) {
  // stat follows symbolic links, so a link and its target match; a path that cannot be examined
  // matches nothing.
  struct stat sp, sq;
  return ::stat(p.c_str(), &sp) == 0 && ::stat(q.c_str(), &sq) == 0 &&
         sp.st_dev == sq.st_dev && sp.st_ino == sq.st_ino;
}
}  // namespace

// Any failure means false and no error is set. Two existing files are the same if they share disk,
// directory and entry name, or else if their identities agree.
bool same_file(const std::string& a, const std::string& b) {
  resolved x, y;
  if (resolve(a, false, x) != 0 || resolve(b, false, y) != 0) return false;
  if (x.name.empty() || y.name.empty()) return false;
  drive_backend* bx = nullptr;
  drive_backend* by = nullptr;
  if (backend_of(x.drive, bx) != 0 || backend_of(y.drive, by) != 0) {
    return false;
  }
  dos_layer::entry ex, ey;
  if (bx->find(x.dir, x.name, ex) != 0 || by->find(y.dir, y.name, ey) != 0) {
    return false;
  }
  // One disk: the same folder or image, under one letter or two.
  bool one_disk =
      x.drive == y.drive || same_host_object(the_drives.slot[x.drive].path,
                                             the_drives.slot[y.drive].path);
  // Compares the names the backends found, not the ones the caller typed.
  if (one_disk && x.dir == y.dir && ex.name == ey.name) return true;
  // An unknown identity proves nothing, so two of them must not count as equal.
  if (!ex.identity.known() || !ey.identity.known()) return false;
  // Host folders know a file by device and inode, whatever folders and
  // letters lead to it (links, nested roots); an image knows an entry by
  // its place on that image.
  bool both_host = is_host_backend(x.drive, bx) && is_host_backend(y.drive, by);
  return (both_host || one_disk) && ex.identity == ey.identity;
}
