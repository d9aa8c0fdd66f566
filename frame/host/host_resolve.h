// Opening host paths beneath a drive root: neither "..", nor a symlink, nor
// a rename while the path is looked up can lead outside the root.
#pragma once

#include <string>

namespace dos_layer {

// Opens `rel` (host names joined by "/", relative to root_fd; may pass
// symlinks) beneath the root.  Symlinks are followed as long as they stay
// inside; an absolute symlink counts as inside when it names a path under
// root_real (the root's real path, "" to refuse every absolute symlink).
// Uses openat2 with RESOLVE_BENEATH, and the component walk below where the
// kernel lacks openat2 or refuses an absolute symlink.  `flags` are open
// flags (O_CLOEXEC is added); the result is a file descriptor, or -errno
// (EXDEV when the path would leave the root).
int open_beneath(int root_fd, const std::string& root_real,
                 const std::string& rel, int flags);

// The same by walking the path one component at a time from root_fd with
// O_NOFOLLOW, reading each symlink and resolving it by hand.
int open_beneath_walk(int root_fd, const std::string& root_real,
                      const std::string& rel, int flags);

// Follows `rel` beneath the root like open_beneath, symlinks in its last
// component included, and opens the directory that holds what it finally
// names (O_PATH); `last` gets that entry's name there.  For renaming over
// the file behind a symlink.
int open_parent_beneath(int root_fd, const std::string& root_real,
                        const std::string& rel, std::string& last);

}  // namespace dos_layer
