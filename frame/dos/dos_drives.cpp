// The drive table: DOSDRIVES, the start drive and the backend of each
// drive as its path is now (see dos_drives.h).
#include "dos_drives.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "backend_guard.h"
#include "fat_drive.h"
#include "host_drive.h"
#include "partition_table.h"
#include "program_name.h"

namespace dos_layer {

drive_table the_drives;

namespace {

// How long a look at a drive's path may serve the operations after it: one
// DOS clock tick.
constexpr std::chrono::microseconds look_lifetime{54925};

}  // namespace

int backend_of(int drive, drive_backend*& out, bool reads_files) {
  out = nullptr;
  if (drive < 1 || drive > 26 || !the_drives.slot[drive].present) {
    return err_invalid_drive;
  }
  drive_slot& slot = the_drives.slot[drive];
  if (slot.mounted) {
    out = slot.mounted.get();
    return 0;
  }
  const auto now = std::chrono::steady_clock::now();
  if (slot.looked && slot.looked == slot.fat.get() &&
      now - slot.looked_at < look_lifetime && slot.looked->keeps_look()) {
    flush_held_writes();
    out = slot.looked;
    return 0;
  }
  slot.looked = nullptr;
  struct stat st;
  if (::stat(slot.path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) slot.used_missing = true;
    return err_not_ready;
  }
  // An image is read for every operation, and may be a file being written.
  if (reads_files || !S_ISDIR(st.st_mode)) flush_held_writes();
  if (S_ISDIR(st.st_mode)) {
    if (slot.partition) return err_unknown_media;  // a folder has no table
    if (!slot.host) slot.host = guarded(make_host_drive(slot.path));
    out = slot.host.get();
  } else if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    if (!slot.fat)
      slot.fat = guarded(make_fat_drive(slot.path, slot.partition));
    out = slot.fat.get();
  }
  if (!out) return err_not_ready;
  out->take_look(st);
  slot.looked = out;
  slot.looked_at = now;
  return 0;
}

void mount_backend(int drive, std::unique_ptr<drive_backend> backend) {
  if (drive < 1 || drive > 26) return;
  drive_slot& slot = the_drives.slot[drive];
  slot = drive_slot{};
  slot.present = true;
  slot.mounted = guarded(std::move(backend));
}

bool is_host_backend(int drive, const drive_backend* backend) {
  return drive >= 1 && drive <= 26 && backend != nullptr &&
         backend == the_drives.slot[drive].host.get();
}

namespace {

[[noreturn]] void refuse_drive_table(const std::string& why) {
  std::fprintf(stderr, "%s: DOSDRIVES: %s\n", program_name(), why.c_str());
  std::fflush(stderr);
  ::_exit(2);
}

std::string absolute_host_path(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return path;
  return std::string(buf) + "/" + path;
}

// PATH#N is partition N of the disk at PATH, unless PATH#N itself exists:
// no existing path changes its meaning.
void take_partition_suffix(drive_slot& slot) {
  struct stat st;
  if (::lstat(slot.path.c_str(), &st) == 0 || errno != ENOENT) return;
  auto split = split_partition_suffix(slot.path);
  if (!split) return;
  slot.path = split->path;
  slot.partition = split->number;
}

void read_drive_table() {
  for (auto& slot : the_drives.slot) slot = drive_slot{};
  const char* value = std::getenv("DOSDRIVES");
  if (!value || !*value) {  // set but empty is the same as unset
    char buf[PATH_MAX];
    if (!::getcwd(buf, sizeof buf)) refuse_drive_table("no current folder");
    the_drives.slot[3].present = true;
    the_drives.slot[3].path = buf;
    return;
  }
  std::string table = value;
  std::size_t start = 0;
  int count = 0;
  while (start <= table.size()) {
    std::size_t end = table.find(';', start);
    if (end == std::string::npos) end = table.size();
    std::string item = table.substr(start, end - start);
    start = end + 1;
    if (item.empty()) {
      if (end == table.size()) break;  // a closing ';' is allowed
      refuse_drive_table("empty entry in '" + table + "'");
    }
    if (item.size() < 3 || item[1] != '=') {
      refuse_drive_table("entry '" + item + "' is not LETTER=PATH");
    }
    char letter = upper_char(item[0]);
    if (letter < 'A' || letter > 'Z') {
      refuse_drive_table("'" + item.substr(0, 1) + "' is not a drive letter");
    }
    int drive = letter - 'A' + 1;
    if (the_drives.slot[drive].present) {
      refuse_drive_table(std::string("drive ") + letter + " given twice");
    }
    the_drives.slot[drive].present = true;
    the_drives.slot[drive].path = absolute_host_path(item.substr(2));
    take_partition_suffix(the_drives.slot[drive]);
    ++count;
  }
  if (count == 0) refuse_drive_table("no drive in the table");
}

// The drive whose host-folder root holds the working directory (the deepest
// such root), with its current directory set to match.  The kernel's
// working directory path has no symlinks; a root is found among its
// ancestors by identity, so that a root named through a symlink needs no
// resolving either.
void choose_start_drive() {
  the_drives.current = 0;
  char buf[PATH_MAX];
  std::string here;
  if (::getcwd(buf, sizeof buf) && buf[0] == '/') here = buf;
  // The ancestors of the working directory, itself last: where each one's
  // path ends in `here`, and what it is.
  std::vector<std::size_t> ends;
  std::vector<struct stat> ancestors;
  for (std::size_t end = 1; !here.empty() && end <= here.size(); ++end) {
    // "/", then every path before a separator, then the whole.
    if (end > 1 && end < here.size() && here[end] != '/') continue;
    struct stat st;
    if (::stat(here.substr(0, end).c_str(), &st) != 0) continue;
    ends.push_back(end);
    ancestors.push_back(st);
  }
  std::size_t best_length = 0;
  for (int d = 1; d <= 26; ++d) {
    if (!the_drives.slot[d].present) continue;
    struct stat st;
    if (::stat(the_drives.slot[d].path.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    std::size_t i = ancestors.size();
    while (i > 0 && !(ancestors[i - 1].st_dev == st.st_dev &&
                      ancestors[i - 1].st_ino == st.st_ino)) {
      --i;
    }
    if (i == 0) continue;
    const std::size_t root_end = ends[i - 1];
    if (the_drives.current != 0 && root_end <= best_length) continue;
    the_drives.current = d;
    best_length = root_end;
    std::string relative = root_end < here.size()
                               ? here.substr(root_end == 1 ? 1 : root_end + 1)
                               : "";
    the_drives.slot[d].current.clear();
    if (!relative.empty()) {
      drive_backend* backend = nullptr;
      dir_path path;
      if (backend_of(d, backend) == 0 &&
          backend->dos_path_of(relative, path) == 0) {
        the_drives.slot[d].current = path;
      }
    }
  }
  if (the_drives.current != 0) return;
  the_drives.current = the_drives.slot[3].present ? 3 : 0;
  for (int d = 1; the_drives.current == 0 && d <= 26; ++d) {
    if (the_drives.slot[d].present) the_drives.current = d;
  }
}

}  // namespace

void name_missing_drives() {
  for (int d = 1; d <= 26; ++d) {
    const drive_slot& slot = the_drives.slot[d];
    if (!slot.used_missing) continue;
    std::fprintf(stderr, "%s: drive %c: %s does not exist\n", program_name(),
                 static_cast<char>('A' + d - 1), slot.path.c_str());
  }
  std::fflush(stderr);
}

void start_drives() {
  read_drive_table();
  choose_start_drive();
}

int settle_drives() {
  pause_host_read_ahead();
  return settle_fat_drives();
}

}  // namespace dos_layer
