/*
 * Maps file system codes to errno values through one switch, in which several codes share a result
 * and unlisted ones fall to the default.
 */
#include "libc_binding/file_error.h"

#include <cerrno>

int FileErrorToErrno(int32_t code) {
  switch (code) {
    case 0:
      return 0;
    case 1:
      return EACCES;
    case 3:
      return EINVAL;
    case 4:
      return EBADF;
    case 6:
      return EEXIST;
    case 9:
      return EINVAL;
    case 10:
      return EINVAL;
    case 12:
      return EISDIR;
    case 14:
      return EMFILE;
    case 15:
      return EINVAL;
    case 16:
      return ENOENT;
    case 17:
      return ENOMEDIUM;
    case 18:
      return ENOSPC;
    case 19:
      return ENOTDIR;
    case 21:
      return ENOTSUP;
    case 26:
      return EROFS;
    case 28:
      return ETIMEDOUT;
    // The client itself sets this code, when Seek gets an offset outside the signed 32-bit range.
    case kFileErrorBadOffset:
      return EINVAL;
    default:
      return EIO;  // 7, 8, 13, 27, kFileErrorBadReply and every code the table does not know
  }
}
