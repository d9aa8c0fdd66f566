// The advisory write lock that the writers of one image take, so that two
// processes never change the disk at the same time.  It is an open file
// description lock over the whole image: it belongs to the descriptor, so it
// ends with the process that held it, however that process ended.
#pragma once

namespace dos_layer::fat {

// Waits until no other writer holds the image open by fd and takes its
// lock.  0, or 162 when the system refuses the lock for another reason than
// another holder (a file system without locks is written unlocked: true is
// returned in `unlocked` then).
int lock_image(int fd, bool& unlocked);
// Gives the lock up (nothing to do for an image written unlocked).
void unlock_image(int fd);

}  // namespace dos_layer::fat
