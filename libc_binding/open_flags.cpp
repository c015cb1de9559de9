/*
 * Starts from the access mode and ORs in one service bit per known flag, so unlisted flags vanish.
 */
#include "libc_binding/open_flags.h"

#include <fcntl.h>

uint32_t TranslateOpenFlags(int flags) {
  uint32_t out = static_cast<uint32_t>(flags & O_ACCMODE);
  if (flags & O_APPEND) out |= kServiceOpenAppend;
  if (flags & O_CREAT) out |= kServiceOpenCreate;
  if (flags & O_TRUNC) out |= kServiceOpenTruncate;
  if (flags & O_EXCL) out |= kServiceOpenExclusive;
  return out;
}
