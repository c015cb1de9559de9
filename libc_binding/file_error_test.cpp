/*
 * Checks FileErrorToErrno against a table of codes and expected values that mixes mapped codes,
 * gaps such as 2 and 5, and numbers far outside the switch.
 */
#include "libc_binding/file_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(FileErrorTest, EveryCodeBecomesItsErrno) {
  struct Case {
    int32_t code;
    int expected;
  };
  const Case cases[] = {
      {0, 0},
      {1, EACCES},
      {2, EIO},
      {3, EINVAL},
      {4, EBADF},
      {5, EIO},
      {6, EEXIST},
      {7, EIO},
      {8, EIO},
      {9, EINVAL},
      {10, EINVAL},
      {11, EIO},
      {12, EISDIR},
      {13, EIO},
      {14, EMFILE},
      {15, EINVAL},
      {16, ENOENT},
      {17, ENOMEDIUM},
      {18, ENOSPC},
      {19, ENOTDIR},
      {20, EIO},
      {21, ENOTSUP},
      {22, EIO},
      {26, EROFS},
      {27, EIO},
      {28, ETIMEDOUT},
      {29, EIO},
      {30, EIO},
      {-1, EIO},
      {4104, EIO},
      {kFileErrorBadReply, EIO},
      {kFileErrorBadOffset, EINVAL},
  };
  // One loop covers every row, so the message names the code, and EXPECT_EQ lets the remaining
  // rows run after a mismatch.
  for (const Case& c : cases) {
    EXPECT_EQ(FileErrorToErrno(c.code), c.expected) << "code " << c.code;
  }
}

}  // namespace
