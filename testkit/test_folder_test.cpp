/*
 * Checks TestFolder against the disk and the environment. The second test changes TMPDIR for the
 * whole process and puts it back at its end.
 */
#include "testkit/test_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace testkit {
namespace {

namespace fs = std::filesystem;

TEST(TestFolder, EachIsItsOwnAndGoesWithEverythingInIt) {
  std::string kept;
  {
    TestFolder one("same");
    TestFolder two("same");
    ASSERT_TRUE(one.ok());
    ASSERT_TRUE(two.ok());
    EXPECT_NE(one.path(), two.path());
    EXPECT_TRUE(fs::is_directory(one.path()));
    EXPECT_TRUE(fs::is_empty(one.path()));
    fs::create_directories(one.Path("deep/er"));
    std::ofstream(one.Path("deep/er/file.txt")) << "x";
    EXPECT_EQ(one.Path("a.txt"), one.path() + "/a.txt");
    // Copied out, because the path is needed after the folder object is gone.
    kept = one.path();
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TestFolder, LivesUnderTmpdirAndSaysWhenItCannotBeMade) {
  const char* before = getenv("TMPDIR");
  // A copy, since setenv may invalidate the pointer that getenv gave.
  const std::string saved = before != nullptr ? before : "";
  {
    TestFolder base("base");
    ASSERT_TRUE(base.ok());
    setenv("TMPDIR", base.path().c_str(), 1);
    TestFolder inner("inner/label");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(inner.path().rfind(base.path() + "/zemra-inner_label-", 0), 0u) << inner.path();
    // mkdtemp makes only the last part of a path, so a missing parent makes it fail.
    setenv("TMPDIR", base.Path("missing").c_str(), 1);
    TestFolder nowhere;
    EXPECT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.path(), "");
  }
  // A variable that was unset is unset again, not left empty.
  if (before != nullptr) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace testkit
