// Inside the DOS layer: the drive table and the backend of each drive.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "drive_backend.h"

namespace dos_layer {

struct drive_slot {
  bool present = false;
  std::string path;  // host path: a folder, an image, or nothing yet
  // N of PATH#N: partition N of the disk at path (see start_drives).
  std::optional<std::uint32_t> partition;
  std::unique_ptr<drive_backend> host;
  std::unique_ptr<drive_backend> fat;
  // A backend given by mount_backend, in place of the path's.
  std::unique_ptr<drive_backend> mounted;
  dir_path current;  // current directory below the root
  // The backend the last look at the path chose, and when that look was
  // taken (see backend_of).
  drive_backend* looked = nullptr;
  std::chrono::steady_clock::time_point looked_at;
  bool used_missing = false;  // an operation found no path there
};

struct drive_table {
  std::array<drive_slot, 27> slot;  // 1 = A .. 26 = Z
  int current = 3;                  // C:
};

extern drive_table the_drives;

// The backend for a drive as its path is now: a folder, an image (regular
// file or block device), or no disk.  0 or a DOS error code.  The one look
// at the path of an operation: the backend is handed what it showed.
// Bytes that open host files hold back go to the disk first, so that the
// operation finds them; an operation that looks at no file's contents
// (free space, a directory's existence) on a host folder leaves them held
// (their space is reserved already).  Within a tick (1/18.2 s) of the last
// look, a backend that keeps that look (drive_backend::keeps_look) is used
// without another.
int backend_of(int drive, drive_backend*& out, bool reads_files = true);

// Puts a backend of the caller's into a drive, behind the exception guard,
// in place of a path: the drive is present, its current directory the root,
// and every operation on it goes to that backend (an in-memory drive).
void mount_backend(int drive, std::unique_ptr<drive_backend> backend);

// True when the backend is the drive's host-folder backend.
bool is_host_backend(int drive, const drive_backend* backend);

// Reads the drive table (DOSDRIVES) and picks the start drive and its
// directory; a malformed table ends the process with exit code 2.  An entry
// PATH#N whose whole path does not exist at start-up is partition N of the
// disk at PATH.
void start_drives();

// One line on standard error for each drive that an operation of the run
// found without its path (the program's name, the letter and the path), so
// that a mistyped drive table is easy to see; for the end of the run.
void name_missing_drives();

// Before the program waits for a key, and at its end: the disk images and
// devices it changed are brought up to date and left to other processes
// (see settle_fat_drives).  0 or 160.
int settle_drives();

}  // namespace dos_layer
