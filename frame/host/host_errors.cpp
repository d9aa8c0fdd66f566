// The DOS error codes of host errors (see host_errors.h).
#include "host_errors.h"

#include <cerrno>

namespace dos_layer::host {

int dos_code(int e, op kind, int missing) {
  switch (e) {
    case 0:
      return 0;
    case ENOENT:
    case ELOOP:  // a symlink loop leads nowhere
    case EXDEV:  // beneath the root there is no such file
    case ENXIO:
      return missing;
    case ENOTDIR:
    case ENAMETOOLONG:
      return err_path_not_found;
    case EMFILE:
    case ENFILE:
      return err_too_many_open;
    case EROFS:
      return err_write_protected;
    case ENOMEDIUM:
      return err_not_ready;
    case EIO:
      return kind == op::read ? err_data : err_write_fault;
    default:  // EACCES, EPERM, EISDIR, EEXIST, EBUSY, ETXTBSY, ENOSPC, ...
      return err_access_denied;
  }
}

}  // namespace dos_layer::host
