// What both floppy backup tools share: the check of the two drive roots,
// the copy of one file into the root directory of the floppy with the
// disk-change prompts before it, and the bad-file prompt.
#pragma once

#include <cstdint>
#include <string>

#include "dos_services.h"

// Parameter 2 unchanged ("a:\"); a file's copy is dest_root + its name.
extern std::string dest_root;
// The destination drive for disk_free and disk_size (A = 1).
extern int dest_drive;

// True when the two parameters name two different drive roots and the
// destination is no larger than a 2.88M floppy.  Reads the destination disk.
bool check_drive_pair();

// Copies one file into the root of the floppy in the destination drive,
// asking for another disk while it does not fit or its name is taken.  A
// file larger than an empty disk is passed over with a line that names it.
// Whatever fails ends in bad_file_prompt; the caller goes on.
void copy_to_floppy(const std::string& open_path, const std::string& name,
                    std::int32_t size, dos_time time);

// Tells the user that a file failed to copy and waits for a keystroke.
void bad_file_prompt();

// A directory of the source that the walk passes over (why: "cannot be
// entered", "cannot be read"): one line on the screen, and the run ends
// with backup_exit_code 1.
void pass_over_directory(const std::string& path, const std::string& why);

// 0, or 1 when the run passed over a directory or a file that no disk can
// take; the rest of the source was backed up.
int backup_exit_code();
