// Where `zemra run NAME` finds NAME.so: beside zemra (here, this build's own images), then in
// ZEMRA_IMAGE_PATH's folders in order, then in the current folder; a path is taken as given.
#include "tools/zemra/image_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "testkit/test_folder.h"

namespace zemra::tool {
namespace {

// Gives each test two search folders, first and second, and a current folder, here, that is not on
// the search path.
class ImageLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.ok());
    for (const char* dir : {"first", "second", "here"}) {
      ASSERT_EQ(mkdir(folder.Path(dir).c_str(), 0755), 0);
    }
    // The current folder and the environment belong to the whole process, so TearDown() has to
    // undo both.
    ASSERT_EQ(chdir(folder.Path("here").c_str()), 0);
    const std::string path = folder.Path("first") + ":" + folder.Path("second");
    setenv("ZEMRA_IMAGE_PATH", path.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ZEMRA_IMAGE_PATH");
    // Leaves the folder before the member's destructor removes it, which happens after TearDown().
    ASSERT_EQ(chdir("/"), 0);
  }
  // The content does not matter, as FindImage() asks only for a readable regular file.
  void Make(const std::string& relative) { std::ofstream(folder.Path(relative)) << "image"; }

  testkit::TestFolder folder{"image_lookup"};
};

TEST_F(ImageLookupTest, ANameIsLookedForInOrder) {
  Make("second/mine.so");
  Make("here/mine.so");
  Make("here/local.so");
  Make("first/lampPulser.so");  // the platform's own comes first
  // The image mine is in second and in here, so the search path must win over the current folder.
  // The expected path of lampPulser comes from SystemImagePath(), so the test does not depend on
  // where the build puts it.
  const struct {
    std::string image;
    std::string found;
  } cases[] = {
      {"mine", folder.Path("second/mine.so")},
      {"local", "local.so"},
      {"lampPulser", SystemImagePath("lampPulser")},
      {"./mine.so", "./mine.so"},
      {folder.Path("here/local.so"), folder.Path("here/local.so")},
  };
  for (const auto& c : cases) {
    Result<std::string> found = FindImage(c.image);
    // Stops at a failure, because value() is read next.
    ASSERT_TRUE(found.ok()) << c.image << ": " << found.error().message;
    EXPECT_EQ(found.value(), c.found) << c.image;
  }
}

TEST_F(ImageLookupTest, WhatIsFoundNowhereIsOneLine) {
  Make("first/notAnImage");  // a name is only ever NAME.so
  // A folder with a fitting name must not pass for an image.
  ASSERT_EQ(mkdir(folder.Path("second/folder.so").c_str(), 0755), 0);
  // The last two are paths, one by its slash and one by its ending, so they get the short message
  // and no search.
  const struct {
    std::string image;
    std::string line;
  } cases[] = {
      {"missing",
       "missing: no image missing.so beside zemra, in ZEMRA_IMAGE_PATH or in the current folder"},
      {"notAnImage",
       "notAnImage: no image notAnImage.so beside zemra, in ZEMRA_IMAGE_PATH or in the current "
       "folder"},
      {"folder",
       "folder: no image folder.so beside zemra, in ZEMRA_IMAGE_PATH or in the current folder"},
      {"gone/mine.so", "gone/mine.so: no such image"},
      {"mine.so", "mine.so: no such image"},
  };
  for (const auto& c : cases) {
    Result<std::string> found = FindImage(c.image);
    ASSERT_FALSE(found.ok()) << c.image;
    EXPECT_EQ(found.error().message, c.line);
  }
}

}  // namespace
}  // namespace zemra::tool
