// The front end of the DOS layer: the drive table, DOS paths, handles and
// pending codes, text files, directory searches, the command line, numbers
// and the random generator.  Drive backends (host folders, FAT images) only
// see exact 8.3 names below a drive root.
#include "dos_services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "console.h"
#include "dos_paths.h"
#include "drive_backend.h"
#include "run_error.h"

using dos_layer::dir_path;
using dos_layer::drive_backend;
using dos_layer::open_file_impl;

// Gives a program DOS-style drives, files, searches and console calls on a POSIX system. dos_init
// comes first: it builds the drive table, picks the current drive and sets up the standard text
// files. A DOS name goes through resolve, which splits it into drive, directory and 8.3 name, and
// backend_of supplies the backend that acts on it; text files add a buffer on top of the same
// file_state. Reads and writes on untyped and text files report through `pending` and do nothing
// while it holds a code, searches and file times report through dos_error, and handle calls return
// their code.
int dos_error = 0;

namespace {

// ---------------------------------------------------------------------------
// Drive table

struct drive_slot {
  // A drive in the table stays present even when nothing can be found at its path; callers then
  // get err_not_ready rather than err_invalid_drive.
  bool present = false;
  std::string path;  // host path: a folder, an image, or nothing yet
  // Each backend is made on first use and then kept, one per kind. Their addresses also tell
  // callers such as find_first and same_file which kind of drive they were given.
  std::unique_ptr<drive_backend> host;
  std::unique_ptr<drive_backend> fat;
  dir_path current;  // current directory below the root
};

// Slot 0 is never marked present, so a current drive of 0 (no drive found) fails the same presence
// test as an unknown letter and needs no check of its own.
std::array<drive_slot, 27> drives;  // 1 = A .. 26 = Z
int current = 3;                    // C:

// The backend for a drive as its path is now: a folder, an image (regular
// file or block device), or no disk.  0 or a DOS error code.
int backend_of(int drive, drive_backend*& out) {
  // Cleared first, so that a caller never sees a backend from an earlier call when this one fails.
  out = nullptr;
  if (drive < 1 || drive > 26 || !drives[drive].present) {
    return err_invalid_drive;
  }
  drive_slot& slot = drives[drive];
  struct stat st;
  // The path is looked at on every call, not just once, so an image or folder that appears or goes
  // away while the program runs is noticed, much like a changed floppy.
  if (::stat(slot.path.c_str(), &st) != 0) return err_not_ready;
  if (S_ISDIR(st.st_mode)) {
    if (!slot.host) slot.host = dos_layer::make_host_drive(slot.path);
    out = slot.host.get();
  } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (!slot.fat) slot.fat = dos_layer::make_fat_drive(slot.path);
    out = slot.fat.get();
  }
  // Still null when the path is neither a folder, a regular file nor a block device, or when no
  // backend could be made for it.
  return out ? 0 : err_not_ready;
}

// ---------------------------------------------------------------------------
// Pending code, exit routines

int pending = 0;
// Kept in order of registration; close_everything runs them from last to first.
std::vector<void (*)()> exit_routines;

// ---------------------------------------------------------------------------
// Command line

std::string command_tail;
std::vector<std::string> params;

// Blanks and all control characters separate parameters. The argument is unsigned so that bytes
// from 128 up count as part of a word instead of turning negative and passing as separators.
bool is_separator(unsigned char c) { return c <= 32; }

// Cuts the command tail into words by skipping a run of separators and then taking a run of other
// characters. The tail "A  /B" gives "A" and "/B".
void split_tail() {
  params.clear();
  std::size_t i = 0;
  while (i < command_tail.size()) {
    while (i < command_tail.size() &&
           is_separator(static_cast<unsigned char>(command_tail[i]))) {
      ++i;
    }
    std::size_t start = i;
    while (i < command_tail.size() &&
           !is_separator(static_cast<unsigned char>(command_tail[i]))) {
      ++i;
    }
    // Nothing is added when the tail ends in separators, since start and i then both stand at its
    // end.
    if (i > start) params.push_back(command_tail.substr(start, i - start));
  }
}

// ---------------------------------------------------------------------------
// Paths

struct resolved {
  int drive = 0;
  dir_path dir;      // directory holding the last part
  std::string name;  // last part, upper-cased and cut to 8.3; may be empty
};

// Resolves a DOS path.  allow_wildcards: the last part may hold ? and *.
int resolve(const std::string& text, bool allow_wildcards, resolved& out) {
  // Longer paths are cut without an error, drive letter and colon included in the 79 characters.
  std::string path = text.substr(0, 79);
  out = resolved{};
  std::size_t at = 0;
  if (path.size() >= 2 && path[1] == ':') {
    char letter = upper_char(path[0]);
    if (letter < 'A' || letter > 'Z') return err_invalid_drive;
    out.drive = letter - 'A' + 1;
    at = 2;
  } else {
    // Without a letter the path belongs to the current drive, which may be 0; the test below then
    // refuses it.
    out.drive = current;
  }
  if (!drives[out.drive].present) return err_invalid_drive;
  std::string rest = path.substr(at);
  if (!rest.empty() && (rest[0] == '\\' || rest[0] == '/')) {
    rest.erase(0, 1);
  } else {
    // A path without a leading slash starts from the current directory of its own drive, so "D:X"
    // depends on where drive D stands, not on the current drive. With a leading slash, out.dir
    // stays empty, which means the root.
    out.dir = drives[out.drive].current;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The loop runs one step past the end to store the last part as well. So `parts` holds at least
  // one item, possibly an empty one, and parts.back() below is valid even for "C:" alone. From the
  // root, "WORK\..\DATA\a.txt" ends as directory DATA and name A.TXT.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\\' || rest[i] == '/') {
      parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last part is the name; the others are directories.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    if (part == ".") continue;
    if (part == "..") {
      // Going above the root is an error here, not a step that stays at the root.
      if (out.dir.empty()) return err_path_not_found;
      out.dir.pop_back();
      continue;
    }
    std::string name;
    if (!dos_layer::dos_name_part(part, false, name)) return err_path_not_found;
    out.dir.push_back(name);
  }
  const std::string& last = parts.back();
  // A final "." or ".." is handed on as the name, not applied to the directory. Callers differ
  // here: resolve_directory follows it, a search lists by it, and opening or erasing refuses it.
  if (last == "." || last == "..") {
    if (last == ".." && out.dir.empty()) return err_path_not_found;
    out.name = last;
    return 0;
  }
  // Reached for "C:", "C:\" or a path with a trailing slash. It counts as success with an empty
  // name, so each caller must decide what an empty name means.
  if (last.empty()) {
    out.name.clear();
    return 0;
  }
  if (!dos_layer::dos_name_part(last, allow_wildcards, out.name)) {
    return err_path_not_found;
  }
  return 0;
}

// Resolves a path whose last part names a directory too (change_dir).
int resolve_directory(const std::string& text, resolved& out) {
  int code = resolve(text, false, out);
  if (code != 0) return code;
  // Folds the last part into the directory: ".." removes one level, "." and an empty name add
  // nothing, and another name goes one level deeper. Afterwards the whole path is in out.dir and
  // the name is empty. Whether the directory exists is not checked here.
  if (out.name == "..") {
    if (out.dir.empty()) return err_path_not_found;
    out.dir.pop_back();
  } else if (!out.name.empty() && out.name != ".") {
    out.dir.push_back(out.name);
  }
  out.name.clear();
  return 0;
}

}  // namespace

// One open file, shared through shared_ptr by a dos_file, a text file or the handle table. The
// position lives here and is passed to the backend on each transfer. For the null device `impl`
// stays null, so code must test null_device before it uses `impl`.
struct file_state {
  std::unique_ptr<open_file_impl> impl;
  bool open = false;
  bool null_device = false;
  std::int64_t position = 0;
  // A file that nothing refers to any more is closed by its backend; it
  // leaves the files that exit_program closes.
  ~file_state();
};

namespace {

// Closed by exit_program, as DOS does.  Never destroyed, so that files that
// outlive it at the very end still find it.
std::set<file_state*>& open_files() {
  static auto* files = new std::set<file_state*>;
  return *files;
}

// The set holds plain pointers that own nothing, so a state has to leave it before its memory
// goes; close_state and the destructor both see to that.
void mark_open(file_state* state) { open_files().insert(state); }
void mark_closed(file_state* state) { open_files().erase(state); }

// Opens (create = false) or creates a file for a dos_file or a handle.
int open_state(const std::string& name, bool create, bool for_write,
               std::shared_ptr<file_state>& state) {
  resolved where;
  int code = resolve(name, false, where);
  if (code != 0) return code;
  // An empty name means the path named just a drive or directory, which is reported as a path
  // error, while "." and ".." name a directory and give access denied.
  if (where.name.empty() || where.name == "." || where.name == "..") {
    return where.name.empty() ? err_path_not_found : err_access_denied;
  }
  state = std::make_shared<file_state>();
  std::string device = dos_layer::device_name_of(where.name);
  drive_backend* backend = nullptr;
  // NUL is the one device that can be opened this way; the other device names are refused. It has
  // no backend object, so it is not entered among the open files either.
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
  // Drops whatever a failed backend call may have left behind, so that a failed open leaves no
  // half-opened file.
  if (code != 0) {
    state->impl.reset();
    return code;
  }
  if (!state->impl) return err_general_failure;
  state->open = true;
  // Entered after success only, since close_everything closes each state it finds in the set.
  mark_open(state.get());
  return 0;
}

}  // namespace

// Defined after mark_closed, which it needs. Erasing a pointer that is no longer in the set does
// nothing, so a file closed earlier is no problem.
file_state::~file_state() { mark_closed(this); }

namespace {

// The state is marked closed and leaves the set before the backend is asked, so it ends closed
// even when the backend reports an error. A second close gives err_file_not_open.
int close_state(file_state& state) {
  if (!state.open) return err_file_not_open;
  state.open = false;
  mark_closed(&state);
  int code = 0;
  if (state.impl) {
    code = state.impl->close();
    state.impl.reset();
  }
  return code;
}

// Reads at the state's own position. A short count is no error here: the caller compares `done`
// with what it wanted. The null device gives 0 bytes, which reads as the end of the file.
int read_state(file_state& state, void* buffer, std::uint32_t count,
               std::uint32_t& done) {
  done = 0;
  if (!state.open) return err_file_not_open;
  if (state.null_device || count == 0) return 0;
  int code = state.impl->read(state.position, buffer, count, done);
  // Moved by the bytes really read, also when the backend returns an error after part of them.
  state.position += done;
  return code;
}

// The null device claims every byte as written, so exact writes to it succeed. A count of 0 does
// nothing here; the meaning of truncation that DOS gives it is handled in file_write.
int write_state(file_state& state, const void* buffer, std::uint32_t count,
                std::uint32_t& done) {
  done = 0;
  if (!state.open) return err_file_not_open;
  if (state.null_device) {
    done = count;
    return 0;
  }
  if (count == 0) return 0;
  int code = state.impl->write(state.position, buffer, count, done);
  state.position += done;
  return code;
}

// Null for a dos_file that was never opened as well as for one that was closed, so callers need
// one test for both.
file_state* live(dos_file& file) {
  return file.state && file.state->open ? file.state.get() : nullptr;
}

// ---------------------------------------------------------------------------
// Raw standard input and output (handles 0 and 1)

int write_fd(int fd, const char* data, std::size_t size) {
  // The system may take a part of the data, so the loop goes on with the rest. Of 4096 bytes with
  // 1000 taken, the next call offers the remaining 3096.
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // A signal broke in before anything was written, so the same piece is tried again.
      if (errno == EINTR) continue;
      return errno == EIO ? err_write_fault : err_short_write;
    }
    if (n == 0) return err_short_write;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// In a console program, standard output is the console device when it is
// the terminal, as on a PC where both are the screen.
bool console_program = false;
bool stdout_is_terminal() {
  // Asked once and remembered; a later change of descriptor 1 is not seen.
  static const bool answer = ::isatty(1) == 1;
  return answer;
}
bool stdout_is_console() { return console_program && stdout_is_terminal(); }
// Keys of a console program come from the console when standard input is
// the terminal, and also when there is no terminal at all (the console then
// reads standard input itself).
bool stdin_is_console() {
  // Just the terminal test is remembered. console_program is read at each call, so
  // dos_console_program takes effect even after the first question.
  static const bool answer = ::isatty(0) == 1;
  return console_program && (answer || !console_has_terminal());
}

}  // namespace

// ---------------------------------------------------------------------------
// Text files

struct text_state {
  // The direction is fixed when the file is opened and decides what `start` and `end` mean.
  // live_text refuses a call for the other direction.
  bool input = false;
  bool open = false;
  bool standard = false;  // handle 0 or 1 instead of a file
  std::shared_ptr<file_state> file;
  std::vector<char> buffer;
  // The limit that counts for reading and writing. The vector itself may be larger: it is grown
  // when needed but not shrunk, and input adds scan_slack bytes.
  std::size_t buffer_size = 4096;
  std::size_t start = 0;   // input: next character; output: unused
  std::size_t end = 0;     // input: end of valid data; output: fill
  // Once set, the source is not asked again, so an end of input at a terminal or a read error
  // stays final for this text file.
  bool exhausted = false;  // input: the source gave its last byte
};

namespace {

text_file std_out_file;
text_file std_in_file;

int flush_text(text_state& t) {
  // Safe to call on input files and empty buffers: both return 0 without touching anything.
  if (t.input || t.end == 0) return 0;
  int code = 0;
  if (t.standard) {
    if (stdout_is_console()) {
      console_write(std::string(t.buffer.data(), t.end));
    } else {
      code = write_fd(1, t.buffer.data(), t.end);
    }
  } else {
    std::uint32_t done = 0;
    code = write_state(*t.file, t.buffer.data(),
                       static_cast<std::uint32_t>(t.end), done);
    // The backend may write less than asked without an error code, for example on a full disk;
    // here that becomes an error, as the text would otherwise vanish without notice.
    if (code == 0 && done < t.end) code = err_short_write;
  }
  // The buffer is emptied even after a failure. The failed text is dropped rather than written
  // again by a later flush, and the returned code is the one report of it.
  t.end = 0;
  return code;
}

// Room behind the data of an input buffer: a CR stands right after the data
// so that the line scan stops there without counting, and the scan may read
// a whole group of bytes past it.
constexpr std::size_t scan_group = 16;
constexpr std::size_t scan_slack = scan_group;

// Reads the next piece of the source into the input buffer, from its start.
bool refill_text(text_state& t) {
  if (t.exhausted) return false;
  // Shows a prompt that is still in the buffer before the program waits for input. It relies on
  // init_standard_files having set up both standard files.
  if (t.standard) flush_text(*std_out_file.state);
  t.start = t.end = 0;
  // An input buffer gets its memory here, at the first read, and grows here after set_text_buffer
  // raised the size. The extra room is what find_line_end may read beyond the data.
  if (t.buffer.size() < t.buffer_size + scan_slack) {
    t.buffer.resize(t.buffer_size + scan_slack);
  }
  if (t.standard) {
    ssize_t n;
    do {
      n = ::read(0, t.buffer.data(), t.buffer_size);
    } while (n < 0 && errno == EINTR);
    // An end of input and a failed read are treated alike for standard input: the text ends and no
    // code becomes pending.
    if (n <= 0) {
      t.exhausted = true;
      return false;
    }
    t.end = static_cast<std::size_t>(n);
    // The mark lies at index `end`, outside the valid data, so it is not taken for a character of
    // the text.
    t.buffer[t.end] = 13;
    return true;
  }
  std::uint32_t done = 0;
  int code = read_state(*t.file, t.buffer.data(),
                        static_cast<std::uint32_t>(t.buffer_size), done);
  if (code != 0) {
    pending = code;
    t.exhausted = true;
    return false;
  }
  if (done == 0) {
    t.exhausted = true;
    return false;
  }
  t.end = done;
  t.buffer[t.end] = 13;
  return true;
}

// Fills the input buffer when it is used up; false at the end of the source
// (or on an error, which becomes pending).
inline bool fill_text(text_state& t) {
  return t.start < t.end || refill_text(t);
}

// Looks at the next character without taking it. The result is 0 to 255, or -1 at the end, so byte
// 255 cannot be mistaken for the end.
int peek_text(text_state& t) {
  if (!fill_text(t)) return -1;
  return static_cast<unsigned char>(t.buffer[t.start]);
}

text_state* live_text(text_file& file, bool input) {
  if (!file.state || !file.state->open || file.state->input != input) {
    return nullptr;
  }
  return file.state.get();
}

// Each state is made once, so further calls change nothing. standard_output and standard_input
// call this too, and thus also work before dos_init.
void init_standard_files() {
  if (!std_out_file.state) {
    std_out_file.state = std::make_shared<text_state>();
    std_out_file.state->open = true;
    std_out_file.state->standard = true;
    std_out_file.state->buffer_size = 4096;
    std_out_file.state->buffer.resize(4096);
  }
  if (!std_in_file.state) {
    std_in_file.state = std::make_shared<text_state>();
    std_in_file.state->open = true;
    std_in_file.state->standard = true;
    std_in_file.state->input = true;
    std_in_file.state->buffer_size = 4096;
  }
}

// ---------------------------------------------------------------------------
// Searches

}  // namespace

// The matches are collected in full by find_first, and find_next just walks through them. Files
// made or erased between two calls therefore do not disturb a running search.
struct search_state {
  std::vector<dos_layer::entry> matches;
  std::size_t next = 0;
};

namespace {

// DOS sizes are 32-bit signed here, so a larger file is shown as 2147483647 bytes. Twelve
// characters are the longest 8.3 name: 8, the dot and 3.
void fill_entry(dir_entry& entry, const dos_layer::entry& found) {
  entry.attribute = found.attr;
  entry.time = found.time;
  entry.size =
      static_cast<std::int32_t>(std::min<std::int64_t>(found.size, INT32_MAX));
  if (found.attr & (attr_directory | attr_volume)) entry.size = 0;
  entry.name = found.name.substr(0, 12);
}

// A mask of exactly the volume bit asks for labels alone. Otherwise hidden, system, directory and
// volume entries appear only when the mask names each such bit they carry: a hidden directory
// needs both bits. Other attributes, such as read-only, never keep an entry out.
bool mask_admits(std::uint8_t mask, std::uint8_t attr) {
  if (mask == attr_volume) return (attr & attr_volume) != 0;
  const std::uint8_t excluding =
      attr_hidden | attr_system | attr_directory | attr_volume;
  return (attr & excluding & ~mask) == 0;
}

// ---------------------------------------------------------------------------
// Record pool

constexpr std::size_t pool_size = 200000;
alignas(16) unsigned char pool[pool_size];
// Grows in multiples of 8 and never falls. Since the pool starts on a 16-byte boundary, each
// record starts on an 8-byte one.
std::size_t pool_used = 0;

// ---------------------------------------------------------------------------
// Handles of the direct calls

std::map<int, std::shared_ptr<file_state>> handles;

// Takes the lowest free number from 5 up, as DOS does, where 0 to 4 are the standard devices. A
// closed handle's number is used again.
int new_handle(std::shared_ptr<file_state> state) {
  int handle = 5;
  while (handles.count(handle)) ++handle;
  handles[handle] = std::move(state);
  return handle;
}

// ---------------------------------------------------------------------------
// Random generator

std::uint32_t rand_state = 0;

// One step of a linear congruential generator; unsigned arithmetic wraps at 32 bits, which is part
// of the sequence. Starting from 0 the states are 1 and then 134775814.
std::uint32_t advance() {
  rand_state = rand_state * 134775813u + 1u;
  return rand_state;
}

// ---------------------------------------------------------------------------
// Start-up

// The name a line on standard error starts with, as Linux tools do: the
// last part of the name the program was started by.
std::string program_name = "dos";

void take_program_name(int argc, char** argv) {
  if (argc < 1 || !argv[0] || !*argv[0]) return;
  std::string name = argv[0];
  std::size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  if (!name.empty()) program_name = name;
}

// Ends the process at once with status 2. No exit routines or flushes are needed, as dos_init
// reads the table before it sets up the standard files.
[[noreturn]] void refuse_drive_table(const std::string& why) {
  std::fprintf(stderr, "%s: DOSDRIVES: %s\n", program_name.c_str(),
               why.c_str());
  std::fflush(stderr);
  ::_exit(2);
}

// Makes a relative path independent of later changes of the working directory. When that directory
// cannot be found the path stays as given.
std::string absolute_host_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

void read_drive_table() {
  // Starts from an empty table, so a repeated dos_init keeps no drive, backend or current
  // directory from before.
  for (auto& slot : drives) slot = drive_slot{};
  const char* value = std::getenv("DOSDRIVES");
  if (!value || !*value) {  // set but empty is the same as unset
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) refuse_drive_table("no current folder");
    // Without a table the working directory becomes the root of drive C, the single drive.
    drives[3].present = true;
    drives[3].path = buf;
    return;
  }
  std::string table = value;
  std::size_t start = 0;
  int count = 0;
  // Takes the entries between semicolons one by one. "A=/img/a;C=/work" gives drives 1 and 3.
  // `start` is moved past the separator before the checks, so after the last entry it lies beyond
  // the end and stops the loop.
  while (start <= table.size()) {
    std::size_t end = table.find(';', start);
    if (end == std::string::npos) end = table.size();
    std::string item = table.substr(start, end - start);
    start = end + 1;
    if (item.empty()) {
      if (end == table.size()) break;  // a closing ';' is allowed
      refuse_drive_table("empty entry in '" + table + "'");
    }
    // The shortest entry is a letter, "=" and one character of path. Any further "=" belongs to
    // the path.
    if (item.size() < 3 || item[1] != '=') {
      refuse_drive_table("entry '" + item + "' is not LETTER=PATH");
    }
    char letter = upper_char(item[0]);
    if (letter < 'A' || letter > 'Z') {
      refuse_drive_table("'" + item.substr(0, 1) + "' is not a drive letter");
    }
    int drive = letter - 'A' + 1;
    if (drives[drive].present) {
      refuse_drive_table(std::string("drive ") + letter + " given twice");
    }
    drives[drive].present = true;
    drives[drive].path = absolute_host_path(item.substr(2));
    ++count;
  }
  if (count == 0) refuse_drive_table("no drive in the table");
}

// The drive whose host-folder root holds the working directory (the deepest
// such root), with its current directory set to match.
void choose_start_drive() {
  // Zero means that no root has been found yet; the loop and the fallback after it both test for
  // that.
  current = 0;
  char buf[PATH_MAX];
  std::string here;
  if (::getcwd(buf, sizeof buf)) here = buf;
  char real_here[PATH_MAX];
  // Both sides are compared with symbolic links resolved, as two spellings of one folder would not
  // match as text.
  if (!here.empty() && ::realpath(here.c_str(), real_here)) here = real_here;
  std::size_t best_length = 0;
  for (int d = 1; d <= 26; ++d) {
    if (!drives[d].present) continue;
    char real_root[PATH_MAX];
    if (!::realpath(drives[d].path.c_str(), real_root)) continue;
    struct stat st;
    if (::stat(real_root, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string root = real_root;
    // The character after the root must be a slash, so with root /srv/dos the folder /srv/dos/work
    // is inside and /srv/dosx is not. The root "/" already ends in its slash and needs an
    // exception.
    bool inside = here == root || (here.size() > root.size() &&
                                   here.compare(0, root.size(), root) == 0 &&
                                   (root == "/" || here[root.size()] == '/'));
    if (inside && (current == 0 || root.size() > best_length)) {
      current = d;
      best_length = root.size();
      // The part below the root without the slash between them: root /srv/dos and folder
      // /srv/dos/work give "work". The root "/" has no extra slash to skip, hence the 1.
      std::string relative =
          here.size() > root.size()
              ? here.substr(root == "/" ? 1 : root.size() + 1)
              : "";
      drives[d].current.clear();
      // The host names may have no equal in 8.3 form, so the backend translates them. When it
      // cannot, the drive is still chosen but starts at its root.
      if (!relative.empty()) {
        drive_backend* backend = nullptr;
        dir_path path;
        if (backend_of(d, backend) == 0 &&
            backend->dos_path_of(relative, path) == 0) {
          drives[d].current = path;
        }
      }
    }
  }
  if (current != 0) return;
  // The working directory lies on no drive, so C is taken if it is there, otherwise the first
  // drive present.
  current = drives[3].present ? 3 : 0;
  for (int d = 1; current == 0 && d <= 26; ++d) {
    if (drives[d].present) current = d;
  }
}

}  // namespace

void dos_console_program(bool yes) { console_program = yes; }

// The order matters: the program name must be known before the drive table may be refused with a
// message, and the start drive is chosen from the finished table.
void dos_init(int argc, char** argv) {
  take_program_name(argc, argv);
  read_drive_table();
  choose_start_drive();
  command_tail.clear();
  // The arguments are joined into one tail as under DOS and split again afterwards, so an argument
  // that holds a blank comes back as two parameters.
  for (int i = 1; i < argc; ++i) {
    if (i > 1) command_tail += ' ';
    command_tail += argv[i];
  }
  // A DOS command tail holds at most 127 characters. The cut comes before the split, so the last
  // parameter may be shortened.
  if (command_tail.size() > 127) command_tail.resize(127);
  split_tail();
  init_standard_files();
  pending = 0;
  dos_error = 0;
}

int param_count() { return static_cast<int>(params.size()); }

// Parameters count from 1. Any other number, 0 included, gives an empty string rather than an
// error.
std::string param_str(int n) {
  if (n < 1 || n > param_count()) return {};
  return params[static_cast<std::size_t>(n - 1)];
}

void at_program_exit(void (*routine)()) { exit_routines.push_back(routine); }

namespace {
// Files are closed before the exit routines run, so a routine finds the program's files already
// closed.
void close_everything() {
  if (std_out_file.state) flush_text(*std_out_file.state);
  // A copy is needed because close_state removes each file from the set that would otherwise be
  // walked.
  std::vector<file_state*> still_open(open_files().begin(), open_files().end());
  for (file_state* state : still_open) close_state(*state);
  std::vector<void (*)()> routines;
  // The list is emptied before the first routine runs. A routine that ends the program itself
  // comes back through here and does not start the same routines again.
  routines.swap(exit_routines);
  for (auto it = routines.rbegin(); it != routines.rend(); ++it) (*it)();
}
}  // namespace

void exit_program(int code) {
  // Text still held for standard output is written now; when that fails,
  // a normal end becomes the run-time error report, as any failed write.
  int flushed = std_out_file.state ? flush_text(*std_out_file.state) : 0;
  if (flushed != 0 && code == 0) {
    // Goes straight to the descriptor, as the buffered way has just failed. A code other than 0
    // given by the caller is kept and not replaced by the flush error.
    std::string text = run_error_text(flushed);
    write_fd(1, text.data(), text.size());
    code = flushed;
  }
  close_everything();
  // Needed for text written through C stdio, since _exit does not flush it. _exit also skips
  // static destructors. The status keeps the low 8 bits: a code of 256 would end as 0.
  std::fflush(stdout);
  ::_exit(code & 0xFF);
}

// The flush comes first so that the report stands after the text the program wrote before it. Its
// result is not looked at, as an error is being reported anyway.
void run_error(int code) {
  if (std_out_file.state) flush_text(*std_out_file.state);
  std::string text = run_error_text(code);
  write_fd(1, text.data(), text.size());
  exit_program(code);
}

// ---------------------------------------------------------------------------
// Pending codes

int io_result() {
  // Reading the code also clears it, and that is what lets file calls work again after an error. A
  // second call in a row returns 0.
  int code = pending;
  pending = 0;
  return code;
}

void io_check() {
  // io_result clears the code before the program ends, so that file calls made by the exit
  // routines are not skipped because of it.
  if (pending != 0) run_error(io_result());
}

bool io_pending() { return pending != 0; }

void set_io_error(int code) { pending = code; }

// ---------------------------------------------------------------------------
// Untyped files

namespace {
// Opens or creates an untyped file; a file still open in `file` is closed
// first.
void open_untyped(dos_file& file, const std::string& name, bool create,
                  bool for_write) {
  // An earlier error that nobody has asked for blocks the call, and the first code is the one that
  // stays.
  if (pending) return;
  if (live(file)) close_state(*file.state);
  std::shared_ptr<file_state> state;
  int code = open_state(name, create, for_write, state);
  // After a failure the dos_file refers to nothing, so later calls on it report err_file_not_open
  // instead of reaching the old file.
  file.state = code == 0 ? state : nullptr;
  pending = code;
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

// Returns the bytes really read, which may be fewer than asked near the end of the file without
// any code pending.
std::uint32_t block_read(dos_file& file, void* buffer, std::uint32_t count) {
  if (pending) return 0;
  file_state* state = live(file);
  if (!state) {
    pending = err_file_not_open;
    return 0;
  }
  std::uint32_t done = 0;
  pending = read_state(*state, buffer, count, done);
  return done;
}

void block_read_exact(dos_file& file, void* buffer, std::uint32_t count) {
  std::uint32_t done = block_read(file, buffer, count);
  // Turns a short transfer into an error. The bytes that did arrive are in the buffer, and the
  // position has moved past them.
  if (!pending && done < count) pending = err_short_read;
}

std::uint32_t block_write(dos_file& file, const void* buffer,
                          std::uint32_t count) {
  if (pending) return 0;
  file_state* state = live(file);
  if (!state) {
    pending = err_file_not_open;
    return 0;
  }
  std::uint32_t done = 0;
  pending = write_state(*state, buffer, count, done);
  return done;
}

void block_write_exact(dos_file& file, const void* buffer,
                       std::uint32_t count) {
  std::uint32_t done = block_write(file, buffer, count);
  if (!pending && done < count) pending = err_short_write;
}

void seek_file(dos_file& file, std::int64_t offset) {
  if (pending) return;
  file_state* state = live(file);
  if (!state) {
    pending = err_file_not_open;
    return;
  }
  // Positions past the end are accepted here; only negative ones are refused.
  if (offset < 0) {
    pending = err_seek;
    return;
  }
  state->position = offset;
}

namespace {
// Shared by the size, end and seek calls. The null device has no `impl` to ask and counts as an
// empty file.
std::int64_t raw_size(file_state& state, int& code) {
  code = 0;
  if (state.null_device) return 0;
  std::int64_t bytes = 0;
  code = state.impl->size(bytes);
  return bytes;
}
}  // namespace

std::int32_t file_size(dos_file& file) {
  if (pending) return 0;
  file_state* state = live(file);
  if (!state) {
    pending = err_file_not_open;
    return 0;
  }
  int code = 0;
  std::int64_t bytes = raw_size(*state, code);
  pending = code;
  // Larger files are reported as 2147483647 bytes, the most the result can hold.
  return static_cast<std::int32_t>(std::min<std::int64_t>(bytes, INT32_MAX));
}

// Neither looks at nor sets the pending code; a file that is not open gives 0.
std::int64_t file_position(dos_file& file) {
  file_state* state = live(file);
  return state ? state->position : 0;
}

// True also after an error, so that a loop reading until the end stops. The null device has size 0
// and is therefore at its end from the start.
bool at_end_of_file(dos_file& file) {
  if (pending) return true;
  file_state* state = live(file);
  if (!state) {
    pending = err_file_not_open;
    return true;
  }
  int code = 0;
  std::int64_t bytes = raw_size(*state, code);
  pending = code;
  return state->position >= bytes;
}

void truncate_file(dos_file& file) {
  if (pending) return;
  file_state* state = live(file);
  if (!state) {
    pending = err_file_not_open;
    return;
  }
  if (!state->null_device) pending = state->impl->truncate(state->position);
}

void close_file(dos_file& file) {
  if (pending) return;
  if (!file.state) {
    pending = err_file_not_open;
    return;
  }
  // The dos_file keeps its closed state, so closing it once more gets err_file_not_open from
  // close_state.
  pending = close_state(*file.state);
}

// The two time calls answer through dos_error and ignore the pending code. The null device accepts
// a time without storing it and gives back 0.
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
  dos_error = state->null_device ? 0 : state->impl->get_time(time);
  return time;
}

void erase_file(const std::string& name) {
  if (pending) return;
  resolved where;
  int code = resolve(name, false, where);
  // Each check runs only while the code is still 0, so the first error found is the one reported
  // and the backend is reached with a plain file name alone.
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
  pending = code;
}

void replace_file(const std::string& from, const std::string& to) {
  if (pending) return;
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
  // The backend's replace takes one directory and two names, so source and target must lie in the
  // same directory of the same drive letter.
  if (code == 0 && (a.drive != b.drive || a.dir != b.dir)) {
    code = err_access_denied;
  }
  drive_backend* backend = nullptr;
  if (code == 0) code = backend_of(a.drive, backend);
  if (code == 0) code = backend->replace(a.dir, a.name, b.name);
  pending = code;
}

namespace {
// Two drive paths that name one folder or one image.
bool same_host_object(const std::string& p, const std::string& q) {
  struct stat sp, sq;
  // Device and inode together identify a host object, whatever path leads to it. A path that
  // cannot be looked up matches nothing.
  return ::stat(p.c_str(), &sp) == 0 && ::stat(q.c_str(), &sq) == 0 &&
         sp.st_dev == sq.st_dev && sp.st_ino == sq.st_ino;
}
}  // namespace

bool same_file(const std::string& a, const std::string& b) {
  resolved x, y;
  // Any path, drive or entry that cannot be found gives false: the answer is true only when both
  // names lead to existing entries.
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
  bool one_disk = x.drive == y.drive ||
                  same_host_object(drives[x.drive].path, drives[y.drive].path);
  if (one_disk && x.dir == y.dir && ex.name == ey.name) return true;
  // An identity of 0 says nothing about the entry, so two zeros must not count as a match.
  if (ex.identity == 0 || ey.identity == 0) return false;
  // Host folders know a file by device and inode, whatever folders and
  // letters lead to it (links, nested roots); an image knows an entry by
  // its place on that image.
  bool both_host =
      bx == drives[x.drive].host.get() && by == drives[y.drive].host.get();
  return (both_host || one_disk) && ex.identity == ey.identity;
}

// ---------------------------------------------------------------------------
// Text files

namespace {
// Opens a text file for reading (input) or creates it for writing; the
// buffer size given before stays.  An empty name is standard input or
// output.
void open_text(text_file& file, const std::string& name, bool input) {
  if (pending) return;
  if (name.empty()) {
    // The program's variable shares the state of the standard file, buffer included. Text written
    // through either one therefore comes out in the order of the calls.
    file = input ? std_in_file : std_out_file;
    return;
  }
  // Keeps a size that set_text_buffer stored before the opening. The size of a standard file is
  // not carried over to a real one.
  std::size_t size =
      file.state && !file.state->standard ? file.state->buffer_size : 4096;
  std::shared_ptr<file_state> state;
  // Input opens an existing file for reading; output creates the file and needs write access.
  int code = open_state(name, !input, !input, state);
  if (code != 0) {
    pending = code;
    file.state.reset();
    return;
  }
  file.state = std::make_shared<text_state>();
  file.state->input = input;
  file.state->open = true;
  file.state->file = state;
  file.state->buffer_size = size;
  if (!input) file.state->buffer.resize(size);
}
}  // namespace

void open_text_input(text_file& file, const std::string& name) {
  open_text(file, name, true);
}

void create_text(text_file& file, const std::string& name) {
  open_text(file, name, false);
}

void set_text_buffer(text_file& file, std::size_t size) {
  // A buffer of 0 would never offer room, and the loop in write_text could not advance.
  if (size == 0) size = 1;
  // Lets the size be set before the file is opened. The new state is not open, so reading or
  // writing through it still fails until open_text takes the size over.
  if (!file.state) file.state = std::make_shared<text_state>();
  text_state& t = *file.state;
  if (t.standard) return;
  if (t.open && !t.input) flush_text(t);
  t.buffer_size = size;
  if (t.buffer.size() < size && (t.start >= t.end)) t.buffer.resize(size);
}

std::string read_text_line(text_file& file, std::size_t width) {
  std::string line;
  read_text_line(file, line, width);
  return line;
}

namespace {
// The first CR or Ctrl-Z at or after `from` in the input buffer; the CR
// behind the data ends the scan at the latest.
const char* find_line_end(const char* from) {
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8(13);
  const __m128i eof = _mm_set1_epi8(26);
  for (;; from += scan_group) {
    const __m128i group =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(group, cr), _mm_cmpeq_epi8(group, eof)));
    // Bit k of `hits` stands for byte k of the group, so the lowest set bit is the first match:
    // hits of binary 1001000 lead to offset 3.
    if (hits != 0) return from + __builtin_ctz(static_cast<unsigned>(hits));
  }
#else
  while (*from != 13 && *from != 26) ++from;
  return from;
#endif
}

// Characters of the line at `from` before its end: a CR, a Ctrl-Z or (from a
// terminal) an LF; all `count` when the end is not among them.
std::size_t line_span(const char* from, std::size_t count, bool terminal) {
  if (terminal) {
    std::size_t n = 0;
    while (n < count && from[n] != 13 && from[n] != 26 && from[n] != 10) ++n;
    return n;
  }
  // The scan ignores `count`; the CR behind the data makes the result equal to `count` when the
  // line has no end in this buffer.
  return static_cast<std::size_t>(find_line_end(from) - from);
}
}  // namespace

// Reads one line, over as many buffers as it takes, and removes its end. With width 5 the line
// "ABCDEFG" gives "ABCDE"; the rest is read past, so the next call starts at the next line.
void read_text_line(text_file& file, std::string& line, std::size_t width) {
  line.clear();
  if (pending) return;
  text_state* t = live_text(file, true);
  if (!t) {
    pending = err_file_not_open;
    return;
  }
  // Only typed input ends a line at a lone LF. In files and redirected input an LF without a CR
  // stays in the line as a character.
  const bool terminal = t->standard && ::isatty(0) == 1;
  while (fill_text(*t)) {
    const char* from = t->buffer.data() + t->start;
    const std::size_t count = t->end - t->start;
    const std::size_t n = line_span(from, count, terminal);
    if (line.size() < width) {
      line.append(from, std::min(n, width - line.size()));
    }
    t->start += n;
    if (n == count) continue;  // the line goes on in the next buffer
    const char c = from[n];
    if (c == 26) return;  // ends the text and stays there
    ++t->start;
    // The LF of a pair may lie in the next buffer, so peek_text may refill here. `from` no longer
    // points at this line afterwards and must not be used again.
    if (c == 13 && peek_text(*t) == 10) ++t->start;
    return;
  }
}

// A Ctrl-Z counts as the end of the text even when bytes follow it. read_text_line leaves it in
// place, so the answer stays true from then on.
bool text_end_reached(text_file& file) {
  if (pending) return true;
  text_state* t = live_text(file, true);
  if (!t) {
    pending = err_file_not_open;
    return true;
  }
  int c = peek_text(*t);
  return c < 0 || c == 26;
}

void write_text(text_file& file, const std::string& text) {
  if (pending) return;
  text_state* t = live_text(file, false);
  if (!t) {
    pending = err_file_not_open;
    return;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    // The size may have been raised since the last write, so the memory is brought up to it before
    // copying.
    if (t->buffer.size() < t->buffer_size) t->buffer.resize(t->buffer_size);
    std::size_t room = t->buffer_size - t->end;
    std::size_t n = std::min(room, text.size() - at);
    std::memcpy(t->buffer.data() + t->end, text.data() + at, n);
    t->end += n;
    at += n;
    // A full buffer is written at once, so the next round always has room. With 10 bytes free and
    // 25 to write, 10 are copied, the buffer is flushed and the other 15 follow.
    if (t->end == t->buffer_size) {
      int code = flush_text(*t);
      if (code != 0) {
        pending = code;
        return;
      }
    }
  }
  // A user at the terminal sees the text at once.
  if (t->standard && stdout_is_terminal()) pending = flush_text(*t);
}

void write_text_line(text_file& file, const std::string& text) {
  write_text(file, text + "\r\n");
}

void close_text(text_file& file) {
  if (pending) return;
  if (!file.state || !file.state->open) {
    pending = err_file_not_open;
    return;
  }
  text_state& t = *file.state;
  int code = flush_text(t);
  // A standard file is flushed but stays open, because the program's variable shares its state
  // with later users of standard input and output.
  if (t.standard) {
    pending = code;
    return;
  }
  t.open = false;
  int close_code = close_state(*t.file);
  // The file is closed even when the flush failed; the flush error comes first, as it tells of the
  // lost text.
  pending = code != 0 ? code : close_code;
}

text_file& standard_output() {
  init_standard_files();
  return std_out_file;
}

text_file& standard_input() {
  init_standard_files();
  return std_in_file;
}

// ---------------------------------------------------------------------------
// Directories and disks

int find_first(const std::string& pattern, std::uint8_t mask,
               dir_entry& entry) {
  // An earlier search is given up before anything can fail, so find_next after a failed find_first
  // does not go on with old matches.
  entry.state.reset();
  resolved where;
  int code = resolve(pattern, true, where);
  if (code != 0) return dos_error = code;
  if (where.name.empty()) return dos_error = err_path_not_found;
  drive_backend* backend = nullptr;
  code = backend_of(where.drive, backend);
  if (code != 0) return dos_error = code;
  auto state = std::make_shared<search_state>();
  const bool literal = where.name.find_first_of("?*") == std::string::npos &&
                       where.name != "." && where.name != "..";
  // The root of a disk may hold the volume label under the name of a file
  // as well: with the label in the mask the listing returns both, in
  // directory order.  Host folders have no label.
  const bool label_too = (mask & attr_volume) && where.dir.empty() &&
                         backend != drives[where.drive].host.get();
  if (literal && !label_too) {
    // One exact name: no need to list the directory.
    dos_layer::entry found;
    code = backend->find(where.dir, where.name, found);
    // A search that matches nothing reports "no more files", the same code that ends a longer
    // search, so callers need one test.
    if (code == err_file_not_found) return dos_error = err_no_more_files;
    if (code != 0) return dos_error = code;
    if (mask_admits(mask, found.attr)) state->matches.push_back(found);
  } else {
    std::vector<dos_layer::entry> listing;
    code = backend->list(where.dir, listing);
    if (code != 0) return dos_error = code;
    const std::string form = dos_layer::pattern_form(where.name);
    for (auto& item : listing) {
      if (!mask_admits(mask, item.attr)) continue;
      if (!dos_layer::form_matches(form, dos_layer::name_form(item.name))) {
        continue;
      }
      // Matches keep the order in which the backend lists the directory.
      state->matches.push_back(std::move(item));
    }
  }
  if (state->matches.empty()) return dos_error = err_no_more_files;
  fill_entry(entry, state->matches[0]);
  state->next = 1;
  entry.state = state;
  return dos_error = 0;
}

int find_next(dir_entry& entry) {
  if (!entry.state || entry.state->next >= entry.state->matches.size()) {
    // The matches are released once the search is over; further calls keep returning the same
    // code.
    entry.state.reset();
    return dos_error = err_no_more_files;
  }
  fill_entry(entry, entry.state->matches[entry.state->next++]);
  return dos_error = 0;
}

namespace {
std::int32_t space_of(int drive, bool total) {
  // Drive 0 means the current drive, 1 is A. A drive that cannot be read gives -1, which differs
  // from a full disk with 0 free.
  if (drive == 0) drive = current;
  drive_backend* backend = nullptr;
  if (backend_of(drive, backend) != 0) return -1;
  std::int64_t free_bytes = 0, total_bytes = 0;
  if (backend->space(free_bytes, total_bytes) != 0) return -1;
  constexpr std::int64_t most = 2147450880;  // 65535 clusters of 32 KiB
  std::int64_t value = total ? total_bytes : free_bytes;
  // Larger disks are shown as the limit, 65535 * 32768 = 2147450880 bytes, which still fits the
  // 32-bit result.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, most));
}
}  // namespace

std::int32_t disk_free(int drive) { return space_of(drive, false); }
std::int32_t disk_size(int drive) { return space_of(drive, true); }

std::int32_t cluster_bytes(int drive) {
  if (drive == 0) drive = current;
  drive_backend* backend = nullptr;
  if (backend_of(drive, backend) != 0) return -1;
  std::int64_t bytes = 0;
  if (backend->cluster_size(bytes) != 0 || bytes <= 0 || bytes > INT32_MAX) {
    return -1;
  }
  return static_cast<std::int32_t>(bytes);
}

void change_dir(const std::string& text) {
  if (pending) return;
  std::string path = text.substr(0, 79);
  if (path.size() >= 2 && path[1] == ':') {
    char letter = upper_char(path[0]);
    int drive = letter - 'A' + 1;
    if (letter < 'A' || letter > 'Z' || !drives[drive].present) {
      pending = err_invalid_drive;
      return;
    }
    // The drive changes before the directory is looked at, so a path on another drive that turns
    // out not to exist still leaves that drive current.
    current = drive;
    if (path.size() == 2) return;
  }
  if (path.empty()) {
    pending = err_path_not_found;
    return;
  }
  resolved where;
  int code = resolve_directory(path, where);
  if (code == 0) {
    std::size_t length = 0;
    // Counts one separator for each part, so WORK\DATA has length 10. The limit applies to the
    // resolved path, not to the text as typed.
    for (const auto& part : where.dir) length += part.size() + 1;
    if (length > 64) code = err_path_not_found;
  }
  drive_backend* backend = nullptr;
  if (code == 0) code = backend_of(where.drive, backend);
  if (code == 0) code = backend->dir_exists(where.dir);
  // Stored only after the backend found the directory; a failed call leaves the old one in place.
  if (code == 0) drives[where.drive].current = where.dir;
  pending = code;
}

// With no disk in the drive the answer is just the root, such as "A:\". Drive 0 and numbers
// outside 1 to 26 stand for the current drive.
std::string get_current_dir(int drive) {
  if (drive == 0) drive = current;
  if (drive < 1 || drive > 26) drive = current;
  std::string text(1, static_cast<char>('A' + drive - 1));
  text += ":\\";
  drive_backend* backend = nullptr;
  if (backend_of(drive, backend) != 0) return text;
  const dir_path& dir = drives[drive].current;
  for (std::size_t i = 0; i < dir.size(); ++i) {
    if (i) text += '\\';
    text += dir[i];
  }
  return text;
}

int current_drive() { return current; }

void* allocate_record(std::size_t size) {
  // Tested before rounding up, so that a huge size cannot overflow in size + 7 and pass as a small
  // one.
  if (size > pool_size - pool_used) run_error(err_pool_exhausted);
  // Rounds up to a multiple of 8: 13 bytes take 16. A size of 0 takes nothing, so the next record
  // gets the same address.
  std::size_t step = (size + 7) / 8 * 8;
  if (step > pool_size - pool_used) run_error(err_pool_exhausted);
  void* record = pool + pool_used;
  pool_used += step;
  return record;
}

// ---------------------------------------------------------------------------
// Direct handle calls

int file_open(const std::string& name, int& handle) {
  std::shared_ptr<file_state> state;
  int code = open_state(name, false, true, state);
  if (code != 0) return code;
  handle = new_handle(state);
  return 0;
}

int file_create(const std::string& name, int& handle) {
  std::shared_ptr<file_state> state;
  int code = open_state(name, true, true, state);
  if (code != 0) return code;
  handle = new_handle(state);
  return 0;
}

namespace {
// The pointer belongs to the handle table and is good until file_close removes the handle.
file_state* handle_state(int handle) {
  auto it = handles.find(handle);
  return it == handles.end() ? nullptr : it->second.get();
}
}  // namespace

// Any value of `from` other than start or end counts from the present position. The file keeps the
// full 64-bit position, while the one handed back stops at 2147483647.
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
    base = state->position;
  }
  std::int64_t target = base + offset;
  if (target < 0) return err_seek;
  state->position = target;
  position =
      static_cast<std::int32_t>(std::min<std::int64_t>(target, INT32_MAX));
  return 0;
}

int file_read(int handle, void* buffer, std::uint32_t count,
              std::uint32_t& done) {
  done = 0;
  // Handle 0 reads the descriptor itself, past the buffer that the standard input text file keeps.
  // A `done` of 0 with code 0 means the end of the input.
  if (handle == 0) {
    ssize_t n;
    do {
      n = ::read(0, buffer, count);
    } while (n < 0 && errno == EINTR);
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
    // Buffered text goes out first, so that direct output appears after text written earlier. The
    // state exists once dos_init has run.
    flush_text(*std_out_file.state);
    if (stdout_is_console()) {
      console_write(std::string(static_cast<const char*>(buffer), count));
    } else {
      int code = write_fd(1, static_cast<const char*>(buffer), count);
      if (code != 0) return code;
    }
    done = count;
    return 0;
  }
  file_state* state = handle_state(handle);
  if (!state) return err_invalid_handle;
  // As in DOS, writing 0 bytes to a file cuts or extends it to the present position.
  if (count == 0) {
    if (!state->open) return err_invalid_handle;
    return state->null_device ? 0 : state->impl->truncate(state->position);
  }
  return write_state(*state, buffer, count, done);
}

int file_close(int handle) {
  auto it = handles.find(handle);
  if (it == handles.end()) return err_invalid_handle;
  // Closed through the state before the entry goes, as the entry may hold the last reference. The
  // handle is gone even when closing reports an error.
  int code = close_state(*it->second);
  handles.erase(it);
  return code;
}

int file_commit(int handle) {
  file_state* state = handle_state(handle);
  if (!state || !state->open) return err_invalid_handle;
  return state->null_device ? 0 : state->impl->commit();
}

namespace {
[[noreturn]] void dos_break() {
  // Goes through console_write_char, so the mark lands behind the text already held, and
  // exit_program writes whatever is still in the buffer.
  console_write_char('^');
  console_write_char('C');
  console_write_char('\r');
  console_write_char('\n');
  exit_program(255);
}

// Takes one byte per call with no buffer of its own, so what follows stays available to other
// readers of descriptor 0. An end and an error both give -1.
int read_stdin_byte() {
  unsigned char c;
  ssize_t n;
  do {
    n = ::read(0, &c, 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? c : -1;
}
}  // namespace

int console_read_char() {
  flush_text(*std_out_file.state);
  int c = stdin_is_console() ? read_key() : read_stdin_byte();
  // Ctrl-C and the end of the input both end the program with code 255, so a caller always gets a
  // real character.
  if (c < 0 || c == 3) dos_break();
  return c;
}

namespace {
// DOS buffered input at the keyboard: the typing is echoed, a character
// beyond the maximum is refused with a beep, Backspace takes back one,
// Esc the whole line, F1 (or Right) and F3 copy from the line typed
// before; Enter ends the line and echoes CR alone.
std::string dos_line_template;

void echo_typing(const std::string& text) {
  if (stdout_is_console()) {
    console_write(text);
  } else {
    write_fd(1, text.data(), text.size());
  }
}

std::string read_keyboard_line(std::size_t most) {
  std::string line;
  // Returns false when the line is full, which also stops the F3 loop below from beeping for each
  // remaining character.
  auto take = [&](char c) {
    if (line.size() >= most) {
      echo_typing("\a");
      return false;
    }
    line += c;
    echo_typing(std::string(1, c));
    return true;
  };
  for (;;) {
    int key = read_key();
    if (key == 3) dos_break();
    if (key == 13 || key == 10) break;
    if (key == 8 || key == 127) {
      if (!line.empty()) {
        line.pop_back();
        // Steps back, overwrites the character with a blank and steps back again, as a backspace
        // alone would leave it on the screen.
        echo_typing("\b \b");
      }
    } else if (key == 27) {
      echo_typing(std::string(line.size(), '\b') +
                  std::string(line.size(), ' ') +
                  std::string(line.size(), '\b'));
      line.clear();
    } else if (key == 0) {
      // A key code of 0 announces a special key whose scan code comes with the next read; it must
      // be taken here, or it would be typed as a character.
      int scan = read_key();
      if (scan == 59 || scan == 77) {  // F1, Right: one character
        // Copies from the column reached so far: with "DIR" typed before and "D" in the line, F1
        // adds "I" and F3 adds "IR".
        if (line.size() < dos_line_template.size())
          take(dos_line_template[line.size()]);
      } else if (scan == 61) {  // F3: the rest of the line
        while (line.size() < dos_line_template.size() &&
               take(dos_line_template[line.size()])) {
        }
      }
    } else if (key >= 32) {
      take(static_cast<char>(key));
    }
  }
  echo_typing("\r");
  dos_line_template = line;
  return line;
}
}  // namespace

void console_read_line(std::uint8_t* buffer) {
  flush_text(*std_out_file.state);
  // The first byte gives the room including the final CR, so one less is left for characters. With
  // 5 there and "ABCDEF" on redirected input, "ABCD" is kept, the second byte becomes 4 and the CR
  // goes to buffer[6].
  std::size_t most = buffer[0] > 0 ? buffer[0] - 1u : 0u;
  std::string line;
  if (stdin_is_console()) {
    line = read_keyboard_line(most);
  } else {
    for (;;) {
      int c = read_stdin_byte();
      if (c < 0) {
        // An end of input before any character counts as a break; after some characters it just
        // ends the line.
        if (line.empty()) dos_break();
        break;
      }
      if (c == 3) dos_break();
      if (c == 13) break;
      if (c == 10) {
        if (line.empty()) continue;  // the LF of a CR LF pair
        break;
      }
      if (line.size() < most) line += static_cast<char>(c);
    }
    // Redirected input is echoed in one piece after the line is complete, with a CR alone, like
    // the line typed at the keyboard.
    std::string echo = line + "\r";
    if (stdout_is_console()) {
      console_write(echo);
    } else {
      write_fd(1, echo.data(), echo.size());
    }
  }
  if (line.size() > most) line.resize(most);
  // The count leaves out the CR that is stored behind the characters.
  buffer[1] = static_cast<std::uint8_t>(line.size());
  std::memcpy(buffer + 2, line.data(), line.size());
  buffer[2 + line.size()] = 13;
}

bool standard_input_is_console() { return stdin_is_console(); }

void console_write_char(char c) {
  if (stdout_is_console()) {
    // Text held for standard output comes first, or the direct character would overtake it on the
    // screen.
    flush_text(*std_out_file.state);
    console_write(std::string(1, c));
    return;
  }
  // A direct DOS call: it neither waits for nor takes the pending code.
  const int kept = pending;
  pending = 0;
  write_text(std_out_file, std::string(1, c));
  pending = kept;
}

// ---------------------------------------------------------------------------
// Numbers and letters

std::int32_t number_from_text(const std::string& text, int& error_pos) {
  // Skips leading blanks, then takes a sign and digits, or "$" and hex digits. error_pos is 0 on
  // success, otherwise the position of the first bad character counted from 1: "12x" gives 3. A
  // text that ends too early gives the position just after its end.
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  auto fail = [&](std::size_t at) {
    error_pos = static_cast<int>(at + 1);
    return 0;
  };
  if (i >= text.size()) return fail(i);
  if (text[i] == '$') {
    ++i;
    if (i >= text.size()) return fail(i);
    std::uint32_t value = 0;
    for (; i < text.size(); ++i) {
      char c = text[i];
      int v;
      if (c >= '0' && c <= '9')
        v = c - '0';
      else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
      else
        return fail(i);
      if (value > 0x0FFFFFFF) return fail(i);  // more than 32 bits
      value = value * 16 + static_cast<std::uint32_t>(v);
    }
    error_pos = 0;
    // Hex digits fill all 32 bits, so $FFFFFFFF gives -1, and a minus sign negates modulo 2^32.
    std::uint32_t result = negative ? 0u - value : value;
    return static_cast<std::int32_t>(result);
  }
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return fail(i);
    value = value * 10 + (c - '0');
    // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
    // 2147483648 fails at its last digit, position 10.
    if (value > INT32_MAX) return fail(i);
  }
  error_pos = 0;
  return static_cast<std::int32_t>(negative ? -value : value);
}

// Checks the form by hand before converting, because strtod alone would also accept things such as
// "inf" or hex numbers and stop quietly at trailing characters.
double real_from_text(const std::string& text, int& error_pos) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  std::size_t begin = i;
  auto fail = [&](std::size_t at) {
    error_pos = static_cast<int>(at + 1);
    return 0.0;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  auto digits = [&]() {
    std::size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (digits() == 0) return fail(i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Digits are required on both sides of the dot: "1." fails at position 3 and ".5" at position
    // 1.
    if (digits() == 0) return fail(i);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return fail(i);
  }
  // Anything left over is an error, trailing blanks included.
  if (i != text.size()) return fail(i);
  error_pos = 0;
  return std::strtod(text.substr(begin).c_str(), nullptr);
}

// Changes a to z alone; bytes from 128 up stay as they are, whatever the locale.
char upper_char(char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

std::string upper_case(std::string text) {
  for (char& c : text) c = upper_char(c);
  return text;
}

// ---------------------------------------------------------------------------
// Random generator

void randomize() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  time_t seconds = now.tv_sec;
  struct tm local;
  ::localtime_r(&seconds, &local);
  std::uint32_t hundredths = static_cast<std::uint32_t>(now.tv_nsec / 10000000);
  // Packs the local time as the DOS clock call returns it in two registers: hour and minute in the
  // low word, second and hundredth in the high word. 14:05:30.25 gives 3589 and 7705, so the seed
  // is 504958469.
  std::uint32_t low = static_cast<std::uint32_t>(local.tm_hour) * 256u +
                      static_cast<std::uint32_t>(local.tm_min);
  std::uint32_t high =
      static_cast<std::uint32_t>(local.tm_sec) * 256u + hundredths;
  rand_state = (high << 16) | (low & 0xFFFF);
}

int random_below(int n) {
  // The state advances even when n is 0 or negative, so such a call still uses up one step of the
  // sequence.
  std::uint32_t state = advance();
  if (n <= 0) return 0;
  // Uses the upper 16 bits of the state, so results stay below 65536 even for a larger n. From
  // state 1 the next state is 134775814, its upper half 2056, and n = 100 gives 56.
  return static_cast<int>((state >> 16) % static_cast<std::uint32_t>(n));
}

// Divides by 2^32, so the result is at least 0 and always below 1.
double random_real() { return advance() / 4294967296.0; }

std::uint32_t random_state() { return rand_state; }

// Setting a state taken from random_state repeats the sequence from that point.
void set_random_state(std::uint32_t state) { rand_state = state; }
