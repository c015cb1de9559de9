// File system error codes: the client's own failures (named below) and the status words the
// service answers with, and the errno each becomes at the C library's entry points. A status
// the table does not know becomes EIO. The errno values are the names of the C library that
// the image runs with (so ENOTSUP, ENOMEDIUM and ETIMEDOUT carry its numbers for them).
#pragma once

#include <cstdint>

enum FileSystemError : int32_t {
  kFileErrorNone = 0,
  kFileErrorBadPathCharacter = 3,  // the path holds a character outside the allowed set
  kFileErrorNegativeHandle = 4,
  kFileErrorServiceNotFound = 7,     // "FileSystemManager" is not known to the kernel
  kFileErrorNegativeOpenHandle = 8,  // open answered success with a handle no descriptor fits
  kFileErrorNullArgument = 9,        // null buffer or null result record
  kFileErrorCallFailed = 13,         // the kernel's Call itself failed
  kFileErrorPathTooLong = 15,        // 128 characters or more
  kFileErrorNullPath = 16,
  kFileErrorBufferRefused = 27,  // the kernel refused to create or share the buffer
  // Codes of our own beyond the table are negative, where no status a service answers is
  // taken (the client stores a negative status as kFileErrorBadReply), so that a service's
  // status is never read as one of them.
  kFileErrorBadReply = -1,   // a reply's status, count or position that cannot be right
  kFileErrorBadOffset = -2,  // an offset that the request's 32-bit word cannot carry
};

// The errno value for a file system error code.
int FileErrorToErrno(int32_t code);
