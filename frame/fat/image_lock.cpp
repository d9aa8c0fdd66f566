// The writers' advisory lock of an image (see image_lock.h).
#include "image_lock.h"

#include <fcntl.h>

#include <cerrno>

#include "dos_types.h"

namespace dos_layer::fat {

namespace {

int set_lock(int fd, short type, int command) {
  struct flock l = {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = 0;  // the whole image, however it grows
  l.l_pid = 0;  // open file description locks want 0 here
  return ::fcntl(fd, command, &l);
}

}  // namespace

int lock_image(int fd, bool& unlocked) {
  unlocked = false;
  for (;;) {
    if (set_lock(fd, F_WRLCK, F_OFD_SETLKW) == 0) return 0;
    if (errno == EINTR) continue;
    // A file system that keeps no locks (some network mounts): the image
    // is written as before, unprotected against another writer.
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL) {
      unlocked = true;
      return 0;
    }
    return err_general_failure;
  }
}

void unlock_image(int fd) { set_lock(fd, F_UNLCK, F_OFD_SETLK); }

}  // namespace dos_layer::fat
