/*
 * Runs the translation over a table whose expected words are plain numbers, so a changed service
 * constant fails here too.
 */
#include "libc_binding/open_flags.h"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

TEST(OpenFlagsTest, AccessModePassesAndFlagsMoveBitByBit) {
  struct Case {
    int flags;
    uint32_t expected;
  };
  // For example, 0x301 is write-only 0x1 with create 0x100 and truncate 0x200.
  const Case cases[] = {
      {O_RDONLY, 0x0},
      {O_WRONLY, 0x1},
      {O_RDWR, 0x2},
      {O_WRONLY | O_CREAT | O_TRUNC, 0x301},
      {O_RDWR | O_APPEND, 0xa},
      {O_WRONLY | O_CREAT | O_EXCL, 0x501},
      {O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0x0},  // dropped: the service has none
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranslateOpenFlags(c.flags), c.expected) << "flags 0" << std::oct << c.flags;
  }
}

}  // namespace
