// Reading a walk's directories ahead.  When a program lists a directory of
// a host-folder drive, its subdirectories are queued in the order a depth
// first walk needs them, and helper threads read them (entries, stats, DOS
// attributes) before the program asks.  Only the program's own thread gives
// out DOS names: a helper's reading is used when the directory is still as
// it was read (its stamp), and is read again by the program otherwise, so a
// walk lists exactly what a walk without helpers lists.
//
// There are helpers only where the program may use at least three
// processors (one less than those, at most four), and only once it lists a
// second directory; what is read ahead is bounded (a window of entries),
// and no helper runs while the program waits for a key.
#pragma once

#include <sys/stat.h>

#include <ctime>
#include <string>

#include "host_dir_reader.h"

namespace dos_layer::host {

// The reading of the directory `rel` (host path beneath the drive root
// root_fd), now looked at as `st`: true when a helper has it (after waiting
// for one that is reading it), false when the program is to read it itself
// and then offer it.  A call for a directory the walk did not queue starts a
// new walk there.
bool read_ahead_take(int root_fd, const std::string& rel, const struct stat& st,
                     dir_reading& out, struct timespec& read_at);

// The program read `rel` itself: its subdirectories are queued.
void read_ahead_offer(const std::string& rel, const dir_reading& reading);

// No helper runs until the next take (a wait for a key); returns once none
// is reading.
void read_ahead_pause();

// Forgets the walk over a root descriptor about to be closed.
void read_ahead_forget(int root_fd);

}  // namespace dos_layer::host
