// `zemra new` in process: what it makes, and what it refuses without writing anything. The
// project it makes is built and run against the installed package by package_test/.
#include "tools/zemra/new_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/test_folder.h"
#include "tools/zemra/zemra_command.h"

namespace zemra::tool {
namespace {

namespace fs = std::filesystem;

// Moves the whole process into a fresh folder, because NewProject makes its project relative to
// the current one. The current folder belongs to the process, so these tests cannot share it with
// others running at the same time in other threads.
class NewCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder.ok());
    ASSERT_EQ(chdir(folder.path().c_str()), 0);
  }
  // The folder member is destroyed after TearDown, so the process has to leave it here first.
  void TearDown() override { ASSERT_EQ(chdir("/"), 0); }

  // Goes through Zemra with "new" in front, so the choice of the subcommand is tested along with
  // it. Both streams are emptied first, so out and err hold the text of the latest call only.
  int New(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    std::vector<std::string> full = {"new"};
    full.insert(full.end(), args.begin(), args.end());
    return Zemra(full, out, err);
  }
  // The order is whatever the file system gives; sort the names before comparing them with a list.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder.path())) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  testkit::TestFolder folder{"new_command"};
  std::ostringstream out;
  std::ostringstream err;
};

TEST_F(NewCommandTest, MakesTheProjectNamedAfterTheImage) {
  // A name with a digit and an underscore shows that both are kept in file names, in the class
  // name and in the target.
  ASSERT_EQ(New({"blinky_2"}), 0) << err.str();
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder.Path("blinky_2"))) {
    files.push_back(entry.path().filename());
  }
  // The iterator promises no order. After sorting by bytes, capitals come before small letters and
  // '.' before '_', which is the order of the list below.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"CMakeLists.txt", "README.md", "blinky_2.connect",
                                             "blinky_2.cpp", "blinky_2.h", "blinky_2_test.cpp",
                                             "blinky_2_unit.cpp"}));
  const std::string cmake = testkit::ReadWholeFile(folder.Path("blinky_2/CMakeLists.txt"));
  // ${sources} must come through unchanged: it is CMake's own variable, and Fill replaces only the
  // two @ placeholders.
  EXPECT_NE(cmake.find("zemra_add_image(blinky_2 SOURCES ${sources})"), std::string::npos);
  const std::string unit = testkit::ReadWholeFile(folder.Path("blinky_2/blinky_2_unit.cpp"));
  EXPECT_NE(unit.find("Blinky_2 blinky_2Object;"), std::string::npos);
  // This works because the templates use @ for nothing but placeholders; a template that needs a
  // real @ would fail here.
  for (const std::string& file : files) {
    EXPECT_EQ(testkit::ReadWholeFile(folder.Path("blinky_2/" + file)).find('@'), std::string::npos)
        << file << " keeps a placeholder";
  }
}

TEST_F(NewCommandTest, RefusesWhatIsNotANameAndWritesNothing) {
  // Between them the cases cover an empty name, a wrong first character (digit, dot, underscore),
  // a forbidden character further on, and a length of 49, one over the limit.
  const struct {
    std::string name;
    std::string line;
  } cases[] = {
      {"", "zemra new: '' is not a NAME (a letter, then letters, digits or _, at most 48)"},
      {"2fast",
       "zemra new: '2fast' is not a NAME (a letter, then letters, digits or _, at most 48)"},
      {"a-b", "zemra new: 'a-b' is not a NAME (a letter, then letters, digits or _, at most 48)"},
      {"../up",
       "zemra new: '../up' is not a NAME (a letter, then letters, digits or _, at most 48)"},
      {"_x", "zemra new: '_x' is not a NAME (a letter, then letters, digits or _, at most 48)"},
      {std::string(49, 'a'),
       "zemra new: '" + std::string(49, 'a') +
           "' is not a NAME (a letter, then letters, digits or _, at most 48)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(New({c.name}), 2) << c.name;
    // The whole of err is compared, so a bad name must give this one line without the usage text,
    // which a wrong number of arguments does print.
    EXPECT_EQ(err.str(), c.line + "\n");
  }
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(New({}), 2);
  EXPECT_EQ(New({"one", "two"}), 2);
  EXPECT_TRUE(Entries().empty());
  // 48 letters are just allowed. This comes last because it makes a folder, which would spoil the
  // checks for an empty one above.
  EXPECT_EQ(New({std::string(48, 'a')}), 0);
}

TEST_F(NewCommandTest, LeavesAnExistingNameAlone) {
  std::ofstream(folder.Path("taken")) << "mine";
  fs::create_directory(folder.Path("folder"));
  // The link's target does not exist, so a check that followed links would take the name for free.
  fs::create_symlink("nowhere", folder.Path("dangling"));
  for (const char* name : {"taken", "folder", "dangling"}) {
    EXPECT_EQ(New({name}), 2);
    EXPECT_EQ(err.str(),
              std::string("zemra new: ") + name + " already exists; nothing was written\n");
  }
  EXPECT_EQ(testkit::ReadWholeFile(folder.Path("taken")), "mine");
  EXPECT_TRUE(fs::is_empty(folder.Path("folder")));
}

TEST(NewCommandEndTest, TheBuildCommandNamesAPrefixThatCMakeWouldNotSearch) {
  // The line that runs the project is the same for each prefix; only the cmake line changes.
  const std::string run = "  zemra run hi/build/hi.so --connect hi/hi.connect\n";
  const struct {
    std::string prefix;
    std::string setting;
  } cases[] = {
      {"", ""},
      {"/usr", ""},
      {"/usr/local", ""},
      {"/", ""},
      {"/opt/zemra", " -DCMAKE_PREFIX_PATH=/opt/zemra"},
      {"/usr/local/zemra-1.0", " -DCMAKE_PREFIX_PATH=/usr/local/zemra-1.0"},
      {"/home/a b/zemra", " '-DCMAKE_PREFIX_PATH=/home/a b/zemra'"},
      {"/tmp/it's", " '-DCMAKE_PREFIX_PATH=/tmp/it'\\''s'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildAndRunCommands("hi", c.prefix),
              "  cmake -S hi -B hi/build" + c.setting +
                  " && cmake --build hi/build && ctest --test-dir hi/build\n" + run)
        << "prefix " << c.prefix;
  }
}

TEST(NewCommandEndTest, TheInstallIsKnownByItsPackageBesideTheProgram) {
  testkit::TestFolder folder{"new_command_prefix"};
  ASSERT_TRUE(folder.ok());
  // InstallPrefixOf returns a path with its links resolved, so the expected one must be resolved
  // too, or a temporary folder reached through a link would compare as different.
  const fs::path prefix = fs::canonical(folder.path()) / "install";
  const fs::path bin = prefix / "bin";
  fs::create_directories(bin);
  EXPECT_EQ(InstallPrefixOf(bin.string()), "") << "a bin/ without the package is a build tree";
  // The path climbs out of bin/ with "..", which is why bin/ had to be made first.
  fs::create_directories(bin / kPackageFromBin);
  // Only the presence of a regular file with this name counts; its text is not looked at.
  std::ofstream(bin / kPackageFromBin / "ZemraConfig.cmake") << "# the package\n";
  EXPECT_EQ(InstallPrefixOf(bin.string()), prefix.string());
  EXPECT_EQ(InstallPrefixOf(""), "");
}

TEST_F(NewCommandTest, HelpSaysWhatItMakes) {
  // Help that was asked for is a success and goes to standard output, unlike the usage text after
  // a mistake, which goes to err with status 2.
  EXPECT_EQ(New({"--help"}), 0);
  EXPECT_EQ(out.str().rfind("usage: zemra new NAME\n", 0), 0u);
  EXPECT_TRUE(err.str().empty());
}

}  // namespace
}  // namespace zemra::tool
