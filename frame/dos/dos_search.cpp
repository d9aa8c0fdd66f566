// Directory searches, disk space and the current drive and directory.
#include <algorithm>
#include <climits>
#include <vector>

#include "dos_drives.h"
#include "dos_names.h"
#include "dos_paths.h"
#include "dos_pending.h"
#include "dos_services.h"

using namespace dos_layer;

// Finds directory entries by pattern, reports disk space and changes or tells the current drive
// and directory. find_first collects all matches at once into a search state kept in the caller's
// dir_entry, and find_next hands them out from there, so later changes on the disk do not alter a
// running search. Both return their code and leave it in dos_error, while change_dir makes its
// code pending and the space calls answer -1 on failure. The current drive and directories live in
// the drive table, where resolve finds them for relative paths.
struct search_state {
  std::vector<dos_layer::entry> matches;
  std::size_t next = 0;
};

namespace {

void fill_entry(dir_entry& entry, const dos_layer::entry& found) {
  entry.attribute = found.attr;
  entry.time = found.time;
  entry.size =
      static_cast<std::int32_t>(std::min<std::int64_t>(found.size, INT32_MAX));
  if (found.attr & (attr_directory | attr_volume)) entry.size = 0;
  entry.name = found.name.substr(0, 12);
}

bool mask_admits(std::uint8_t mask, std::uint8_t attr) {
  // A mask of the label bit alone asks for labels only; with other bits beside it the label is
  // merely let in as well.
  if (mask == attr_volume) return (attr & attr_volume) != 0;
  const std::uint8_t excluding =
      attr_hidden | attr_system | attr_directory | attr_volume;
  // An entry is kept out by any of these four bits that the mask lacks: a hidden directory needs
  // both bits in the mask. Other attributes never keep an entry out.
  return (attr & excluding & ~mask) == 0;
}

}  // namespace

int find_first(const std::string& pattern, std::uint8_t mask,
               dir_entry& entry) {
  // Dropped first, so that after a failed search find_next has no old matches to go on with.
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
                         !is_host_backend(where.drive, backend);
  if (literal && !label_too) {
    // One exact name: no need to list the directory.
    dos_layer::entry found;
    code = backend->find(where.dir, where.name, found);
    // A missing exact name gives the same code as a pattern without matches.
    if (code == err_file_not_found) return dos_error = err_no_more_files;
    if (code != 0) return dos_error = code;
    if (mask_admits(mask, found.attr)) state->matches.push_back(found);
  } else {
    // One exact name with the label: the entries of that name, labels
    // among them (the whole listing where the backend cannot tell).
    std::vector<dos_layer::entry> listing;
    code = literal ? backend->find_all(where.dir, where.name, listing)
                   : backend->list(where.dir, listing);
    if (code != 0) return dos_error = code;
    const std::string form = dos_layer::pattern_form(where.name);
    for (auto& item : listing) {
      if (!mask_admits(mask, item.attr)) continue;
      if (!dos_layer::form_matches(form, dos_layer::name_form(item.name))) {
        continue;
      }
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
  // next is the index of the first match not yet handed out. At the end the state is released, and
  // further calls keep returning the same code.
  if (!entry.state || entry.state->next >= entry.state->matches.size()) {
    entry.state.reset();
    return dos_error = err_no_more_files;
  }
  fill_entry(entry, entry.state->matches[entry.state->next++]);
  return dos_error = 0;
}

namespace {
std::int32_t space_of(int drive, bool total) {
  if (drive == 0) drive = the_drives.current;
  drive_backend* backend = nullptr;
  if (backend_of(drive, backend, false) != 0) return -1;
  std::int64_t free_bytes = 0, total_bytes = 0;
  if (backend->space(free_bytes, total_bytes) != 0) return -1;
  constexpr std::int64_t most = 2147450880;  // 65535 clusters of 32 KiB
  std::int64_t value = total ? total_bytes : free_bytes;
  // Clamping at 0 keeps -1 free as the mark of failure; a disk with 4 GiB free reports 2147450880.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, 0, most));
}
}  // namespace

std::int32_t disk_free(int drive) { return space_of(drive, false); }
std::int32_t disk_size(int drive) { return space_of(drive, true); }

std::int32_t cluster_bytes(int drive) {
  if (drive == 0) drive = the_drives.current;
  drive_backend* backend = nullptr;
  if (backend_of(drive, backend, false) != 0) return -1;
  std::int64_t bytes = 0;
  if (backend->cluster_size(bytes) != 0 || bytes <= 0 || bytes > INT32_MAX) {
    return -1;
  }
  return static_cast<std::int32_t>(bytes);
}

void change_dir(const std::string& text) {
  if (pending()) return;
  std::string path = text.substr(0, 79);
  if (path.size() >= 2 && path[1] == ':') {
    char letter = upper_char(path[0]);
    int drive = letter - 'A' + 1;
    // The letter is tested before the table is read, as a character outside A to Z would give an
    // index beyond the drives.
    if (letter < 'A' || letter > 'Z' || !the_drives.slot[drive].present) {
      set_pending(err_invalid_drive);
      return;
    }
    // The drive changes before the directory is looked at, so it stays changed when the directory
    // is then refused. "X:" alone ends here and keeps that drive's directory.
    the_drives.current = drive;
    if (path.size() == 2) return;
  }
  if (path.empty()) {
    set_pending(err_path_not_found);
    return;
  }
  resolved where;
  int code = resolve_directory(path, where);
  if (code == 0) {
    std::size_t length = 0;
    // Each part counts with one separator: A\BC gives 2 + 3 = 5.
    for (const auto& part : where.dir) length += part.size() + 1;
    // A deeper path is refused, except the current directory itself (a
    // deep start-up folder keeps a working ".").
    if (length > 64 && where.dir != the_drives.slot[where.drive].current) {
      code = err_path_not_found;
    }
  }
  drive_backend* backend = nullptr;
  if (code == 0) code = backend_of(where.drive, backend, false);
  if (code == 0) code = backend->dir_exists(where.dir);
  // Stored only after the backend has confirmed the directory; on any error the old one stays.
  if (code == 0) the_drives.slot[where.drive].current = where.dir;
  set_pending(code);
}

std::string get_current_dir(int drive) {
  if (drive == 0) drive = the_drives.current;
  if (drive < 1 || drive > 26) drive = the_drives.current;
  std::string text(1, static_cast<char>('A' + drive - 1));
  text += ":\\";
  drive_backend* backend = nullptr;
  if (backend_of(drive, backend, false) != 0) return text;
  const dir_path& dir = the_drives.slot[drive].current;
  // The text already ends in the root's backslash, so separators go only between parts: drive 3
  // with A and B gives "C:\A\B", and its root gives "C:\".
  for (std::size_t i = 0; i < dir.size(); ++i) {
    if (i) text += '\\';
    text += dir[i];
  }
  return text;
}

int current_drive() { return the_drives.current; }

bool is_dot_entry(const dir_entry& entry) {
  return entry.name == "." || entry.name == "..";
}

std::string path_prefix(int drive) {
  std::string prefix = get_current_dir(drive);
  if (prefix.empty() || prefix.back() != '\\') prefix += '\\';
  return prefix;
}

int walk_into(const std::string& name, void (*walk)()) {
  change_dir(name);
  // io_result also clears the code, so a directory that cannot be entered leaves nothing pending
  // for the caller.
  if (int code = io_result()) return code;
  walk();
  // The way back is relative: walk must return with the current directory as it found it, or ".."
  // leads elsewhere.
  change_dir("..");
  io_check();
  return 0;
}

bool search_failed(int search) {
  // Running out of matches is how a search normally ends, so it does not count as a failure.
  return search != err_none && search != err_no_more_files &&
         search != err_file_not_found;
}
