// zemra's commands called in process, with string streams for the standard ones: the status
// and the lines a user would see.
#include "tools/zemra/zemra_command.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/led_pattern_test_util.h"
#include "testkit/test_folder.h"
#include "tools/zemra/system_setup.h"

namespace zemra::tool {
namespace {

// A root folder for the file system service in the test's folder: a root must exist.
std::string Root(const testkit::TestFolder& folder) {
  // The result of mkdir is ignored on purpose of reuse: a test may call this once per case with
  // the same folder, and from the second call on mkdir fails because the folder is there, while
  // the path returned stays right.
  const std::string root = folder.Path("fs");
  ::mkdir(root.c_str(), 0755);
  return root;
}

using zemra::blinker_testing::kPattern;  // each frame lasts 512 ms
// Frame n starts at n * 512 ms, so the first starts fall at 0, 512, 1024 and 1536 ms. The expected
// time stamps are computed from this number.
constexpr uint64_t kFrameMs = 512;

// Call fills this by position, so the order of the members has to stay status, out, err.
struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Each call gets fresh streams, so text from one run cannot show up in the checks of the next. The
// strings are taken after Zemra has returned and hold all that it wrote to them.
Outcome Call(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Zemra(args, out, err);
  return {status, out.str(), err.str()};
}

// Newlines are dropped, and a final newline adds no empty line at the end. Empty text gives an
// empty vector, which is why callers check for that before they use lines[0] or lines.back().
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The match is a plain substring anywhere in the line, and the order of the text is kept. Tests
// compare the whole result with an expected vector, which also fixes how many such lines there
// are: an extra or repeated one fails.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The plain view's LED lines of the blinker, from its first frame on, for as long as the run.
std::vector<std::string> BlinkerLines(uint64_t runMs) {
  std::vector<std::string> expected;
  // The bound is strict: a frame that would start exactly at the end of the run is not expected. A
  // run of 2000 ms gives four lines (0, 512, 1024, 1536) and one of 3000 ms gives six, the last at
  // 2560, since the next would start at 3072.
  for (uint64_t frame = 0; frame * kFrameMs < runMs; ++frame) {
    char time[32];
    // The time is padded to eight characters with three decimals, so 1536 ms becomes "   1.536s".
    // The padding is part of the comparison, as whole lines are matched.
    std::snprintf(time, sizeof time, "%8.3fs", static_cast<double>(frame * kFrameMs) / 1000);
    std::string leds;
    // The outer index of the pattern is the LED and the inner one the frame, so this reads one
    // column across all LEDs. The column wraps after eight frames: frame 9 would show column 1
    // again.
    for (const auto& led : kPattern) leds += led[frame % 8] != 0 ? '*' : '.';
    expected.push_back(std::string(time) + "  LEDs " + leds);
  }
  return expected;
}

// The index of the first line that holds part, or the number of lines when none does.
size_t IndexOfLineWith(const std::vector<std::string>& lines, const std::string& part) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(part) != std::string::npos) return i;
  }
  // With this result an absent line compares as later than every line that is present.
  return lines.size();
}

TEST(ZemraCommandTest, ABadCommandLineOrFileIsStatusTwoAndOneLine) {
  const testkit::TestFolder folder("zemra-command-bad");
  ASSERT_TRUE(folder.ok());
  // Only the name is built; the file is never created, so reading it gives the "No such file or
  // directory" of the expected lines.
  const std::string missing = folder.Path("missing.txt");
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"run", "--bogus"}, "zemra run: unknown option --bogus"},
      {{"run", "--for", "soon"}, "zemra run: --for: bad duration 'soon' (use e.g. 10s, 250ms, 2m)"},
      {{"run", "--robot", missing},
       "zemra run: --robot " + missing + ": cannot read: No such file or directory"},
      {{"run", "--connect", missing},
       "zemra run: --connect " + missing + ": cannot read: No such file or directory"},
      {{"run", folder.Path("nothing.so")},
       "zemra run: " + folder.Path("nothing.so") + ": no such image"},
      {{"frobnicate"}, "zemra: unknown command 'frobnicate'"},
      {{}, "usage: zemra <command> [arguments]"},
  };
  for (const Case& c : cases) {
    // The last argument labels the case in failure messages. The case without arguments needs its
    // own label, because back() on an empty vector is undefined.
    const std::string row = c.args.empty() ? "(no arguments)" : c.args.back();
    const Outcome outcome = Call(c.args);
    EXPECT_EQ(outcome.status, 2) << row;
    EXPECT_EQ(outcome.out, "") << row;
    const std::vector<std::string> lines = Lines(outcome.err);
    ASSERT_FALSE(lines.empty()) << row;
    // Only the first line is compared, since some of these errors are followed by a hint, which
    // the next test checks.
    EXPECT_EQ(lines[0], c.firstLine) << row;
  }
}

TEST(ZemraCommandTest, AUsageErrorIsItsLineAndAHintToHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string hint;
  };
  const Case cases[] = {
      {{"run", "--bogus"}, "see 'zemra run --help' for the options"},
      {{"run", "--for"}, "see 'zemra run --help' for the options"},
      {{"run", "--view", "fancy"}, "see 'zemra run --help' for the options"},
      {{"frobnicate"}, "see 'zemra --help' for the commands"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Call(c.args);
    EXPECT_EQ(outcome.status, 2) << c.args.back();
    const std::vector<std::string> lines = Lines(outcome.err);
    // This has to be an ASSERT: it stops the test before lines[1] is read from a shorter vector.
    // It also fixes the length, so the whole usage text may not follow the error.
    ASSERT_EQ(lines.size(), 2u) << outcome.err;
    EXPECT_EQ(lines[1], c.hint);
  }
}

TEST(ZemraCommandTest, HelpInEveryUsualSpellingGoesToTheStandardOutput) {
  const std::vector<std::vector<std::string>> commands = {
      {"-h"}, {"--help"}, {"help"}, {"run", "-h"}, {"run", "--help"}};
  for (const std::vector<std::string>& args : commands) {
    const Outcome outcome = Call(args);
    EXPECT_EQ(outcome.status, 0) << args.back();
    EXPECT_EQ(outcome.err, "") << args.back();
    const std::string expected = args[0] == "run" ? "usage: zemra run" : "usage: zemra <command>";
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the result is 0 when the output begins with the expected words and npos otherwise.
    EXPECT_EQ(outcome.out.rfind(expected, 0), 0u) << outcome.out;
  }
}

TEST(ZemraCommandTest, NoMainViewPrintsTheConsoleLinesInThePlainViewsForm) {
  const testkit::TestFolder folder("zemra-command-none");
  ASSERT_TRUE(folder.ok());
  const Outcome outcome = Call(
      {"run", "--virtual-time", "--for", "1s", "--view", "none", "--fs-root", Root(folder)});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(LinesWith(outcome.out, "OPowerManager"),
            std::vector<std::string>{"   0.000s  [OPowerManager] power on"});
  // The blinker's frames belong to the main view, so with "none" they must be missing even though
  // the console line above is printed.
  EXPECT_TRUE(LinesWith(outcome.out, "LEDs").empty()) << outcome.out;
}

TEST(ZemraCommandTest, AShortVirtualRunShowsTheBlinkersFramesAndSucceeds) {
  const testkit::TestFolder folder("zemra-command-run");
  ASSERT_TRUE(folder.ok());
  const Outcome outcome = Call({"run", "--virtual-time", "--for", "2s", "--view", "plain",
                                "--ascii", "--fs-root", Root(folder)});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");

  // The part searched for includes the spaces around "LEDs", as in the lines that BlinkerLines
  // builds. Exact times can be expected here because the run uses virtual time.
  EXPECT_EQ(LinesWith(outcome.out, "  LEDs "), BlinkerLines(2000)) << outcome.out;
  const std::vector<std::string> lines = Lines(outcome.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "   2.000s  -- end of run");
}

TEST(ZemraCommandTest, AUserImageThatFailsToLoadIsOneLineAndTheRestRunsToStatusOne) {
  const testkit::TestFolder folder("zemra-command-load");
  ASSERT_TRUE(folder.ok());
  // The failing image is named before lampPulser, so the blinker's lines further down show that a
  // failed load does not keep a later image from starting.
  const Outcome outcome =
      Call({"run", "--virtual-time", "--for", "3s", "--view", "plain", "--ascii", "--fs-root",
            Root(folder), EXIT_IN_STATIC_IMAGE, SystemImagePath("lampPulser")});
  EXPECT_EQ(outcome.status, 1);
  // The failure is told in the view's "!!" line, so the error stream stays empty although the
  // status is 1.
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(LinesWith(outcome.out, "!!"),
            std::vector<std::string>{
                "   0.000s  !! zemra: \"exit_in_static\" exited with status 3 while starting up"})
      << outcome.out;
  EXPECT_EQ(LinesWith(outcome.out, "  LEDs "), BlinkerLines(3000)) << outcome.out;
  ASSERT_FALSE(outcome.out.empty());
  EXPECT_EQ(Lines(outcome.out).back(), "   3.000s  -- end of run");
}

// A folder of images where one system object is an image that cannot load: ZEMRA_IMAGE_DIR
// makes the run take every image from there.
class ImageFolder {
 public:
  // Fills the folder with one symbolic link per image, named as the run looks it up, and points
  // the one named by broken at the image that exits while loading. The links must all exist before
  // the variable is of use, since the run then finds no image elsewhere.
  ImageFolder(const testkit::TestFolder& folder, const std::string& broken) {
    for (const char* name : {"OServiceManager", "OObjectManager", "OSystemLogger", "OPowerManager",
                             "FileSystemManager", "OVirtualRobot", "lampPulser"}) {
      const std::string target = name == broken ? EXIT_IN_STATIC_IMAGE : SystemImagePath(name);
      // The call to symlink stands before ok_ in the condition, so every link is attempted even
      // after one has failed, and a single failure keeps ok_ false for good.
      ok_ = ::symlink(target.c_str(), folder.Path(std::string(name) + ".so").c_str()) == 0 && ok_;
    }
    ::setenv("ZEMRA_IMAGE_DIR", folder.path().c_str(), 1);
  }
  // The environment belongs to the whole process, so the variable has to go before another test
  // runs. An ImageFolder must therefore live until the Call that depends on it has returned.
  ~ImageFolder() { ::unsetenv("ZEMRA_IMAGE_DIR"); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = true;
};

TEST(ZemraCommandTest, ASystemObjectThatFailsToLoadStopsTheRunInOneLine) {
  const testkit::TestFolder folder("zemra-command-system");
  ASSERT_TRUE(folder.ok());
  const ImageFolder images(folder, "OPowerManager");
  ASSERT_TRUE(images.ok());
  const Outcome outcome = Call({"run", "--virtual-time", "--for", "3s", "--view", "plain",
                                "--ascii", "--fs-root", Root(folder)});
  EXPECT_EQ(outcome.status, 1);
  // Unlike a user image that fails, a system object ends the run, and the reason goes to the error
  // stream as well as to the view's "!!" line below.
  EXPECT_EQ(Lines(outcome.err),
            std::vector<std::string>{
                "zemra: the system object OPowerManager did not load; nothing can run without it"});
  EXPECT_EQ(LinesWith(outcome.out, "!!"),
            std::vector<std::string>{
                "   0.000s  !! zemra: \"OPowerManager\" exited with status 3 while starting up"})
      << outcome.out;
  // The run was asked for 3 s, yet not even the frame at 0 ms may appear: the run stops before the
  // blinker shows anything.
  EXPECT_EQ(LinesWith(outcome.out, "  LEDs "), std::vector<std::string>{}) << outcome.out;
}

TEST(ZemraCommandTest, ACrashIsSaidInThePlainViewWhenItHappensAndOnlyThere) {
  const testkit::TestFolder folder("zemra-command-crash");
  ASSERT_TRUE(folder.ok());
  const Outcome outcome = Call({"run", "--virtual-time", "--for", "2s", "--view", "plain",
                                "--fs-root", Root(folder), CRASH_IMAGE});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "");  // said once, in the view
  const std::vector<std::string> lines = Lines(outcome.out);
  const std::vector<std::string> crashes = LinesWith(outcome.out, "!!");
  // One line: the start step that the crash cut short says nothing more.
  ASSERT_EQ(crashes.size(), 1u) << outcome.out;
  EXPECT_EQ(crashes[0],
            "   0.000s  !! zemra: \"crash_on_start\" crashed with signal 11 (SIGSEGV) while "
            "handling selector 1 (Start)");
  const size_t crash = IndexOfLineWith(lines, "!!");
  EXPECT_LT(crash, IndexOfLineWith(lines, "-- stopping")) << outcome.out;
  EXPECT_LT(crash, IndexOfLineWith(lines, "-- end of run")) << outcome.out;
  // The crash does not shorten the run: it still ends at the full 2 s, and the crash shows only in
  // the status and the one line.
  EXPECT_EQ(lines.back(), "   2.000s  -- end of run");
}

TEST(ZemraCommandTest, ABadPathIsOneLineNamingTheOptionAndStatusTwoBeforeAnythingBoots) {
  const testkit::TestFolder folder("zemra-command-paths");
  ASSERT_TRUE(folder.ok());
  const std::string file = folder.Path("file");
  std::ofstream(file) << "a regular file\n";
  const std::string locked = folder.Path("locked");
  // Mode 0500 lets the owner list and enter the folder but not write in it, which yields the
  // "Permission denied" cases.
  ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
  const std::string absent = folder.Path("absent");
  // A path below a regular file fails with "Not a directory", a different error from a missing
  // parent, so both are covered for most options.
  const std::string under = file + "/x";
  struct Case {
    std::string option;
    std::string path;
    std::string why;
    bool needsNonRoot = false;  // root writes into any folder
  };
  const std::string noFolder = "No such file or directory";
  const std::string notFolder = "Not a directory";
  const Case cases[] = {
      {"--log-dir", absent + "/logs", "cannot make the folder: " + noFolder},
      {"--log-dir", file, "not a folder"},
      {"--log-dir", under, "cannot make the folder: " + notFolder},
      {"--log-dir", locked, "cannot write there: Permission denied", true},
      {"--log-dir", locked + "/logs", "cannot make the folder: Permission denied", true},
      {"--fs-root", "/nonexistent-zemra/fs", "no such folder (the root must exist)"},
      {"--fs-root", absent, "no such folder (the root must exist)"},
      {"--fs-root", file, "not a folder"},
      {"--fs-root", under + "/fs", "cannot reach it: " + notFolder},
      {"--fs-root", locked, "cannot write there: Permission denied", true},
      {"--trace", absent + "/trace.json", "cannot create the file: " + noFolder},
      {"--trace", under, "cannot create the file: " + notFolder},
      {"--trace", folder.path(), "a folder, not a file"},
      {"--trace", locked + "/trace.json", "cannot create the file: Permission denied", true},
      {"--vcd", absent + "/leds.vcd", "cannot create the file: " + noFolder},
      {"--vcd", under, "cannot create the file: " + notFolder},
      {"--vcd", folder.path(), "a folder, not a file"},
      {"--connect", absent + "/my.connect", "cannot read: " + noFolder},
      {"--connect", under, "cannot read: " + notFolder},
      {"--connect", folder.path(), "a folder, not a file"},
      {"--robot", absent + "/my.robot", "cannot read: " + noFolder},
      {"--robot", under, "cannot read: " + notFolder},
      {"--robot", folder.path(), "a folder, not a file"},
  };
  for (const Case& c : cases) {
    // Root passes the permission checks, so the cases that rely on the locked folder would not
    // fail as expected and are skipped.
    if (c.needsNonRoot && ::geteuid() == 0) continue;
    // The label doubles as part of the expected message, which names the option and the path just
    // as they were given.
    const std::string row = c.option + " " + c.path;
    // A good --fs-root first, so that only the case's own path is wrong; a second one wins.
    const Outcome outcome = Call({"run", "--virtual-time", "--for", "1s", "--view", "plain",
                                  "--fs-root", Root(folder), c.option, c.path});
    EXPECT_EQ(outcome.status, 2) << row;
    EXPECT_EQ(outcome.out, "") << row;
    // Comparing the whole vector means that exactly one line is allowed: no usage hint follows a
    // bad path.
    EXPECT_EQ(Lines(outcome.err), std::vector<std::string>{"zemra run: " + row + ": " + c.why})
        << row;
  }
  // Nothing was made on the way.
  struct stat info {};
  // Several cases name a path below this folder. Had one of them created missing parents on the
  // way, the folder would now exist.
  EXPECT_NE(::stat(absent.c_str(), &info), 0);
}

// Without --fs-root the run makes ./zemra-fs when it is missing, and removes it at the end
// when nothing was written to it; what was written stays.
TEST(ZemraCommandTest, TheDefaultRootIsMadeForTheRunAndGoesWhenLeftEmpty) {
  const testkit::TestFolder folder("zemra-command-default-root");
  ASSERT_TRUE(folder.ok());
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  // The default root is relative to the working directory, so the test moves into its own folder
  // first. The working directory is shared by the whole process, which is why the old one was
  // saved and is restored at the end.
  ASSERT_EQ(::chdir(folder.path().c_str()), 0);
  const Outcome empty = Call({"run", "--virtual-time", "--for", "1s", "--view", "plain"});
  EXPECT_EQ(empty.status, 0) << empty.err;
  // Making the default root is silent, unlike making a folder for --log-dir, which prints a note.
  EXPECT_EQ(LinesWith(empty.out, "zemra: "), std::vector<std::string>{}) << empty.out;
  struct stat info {};
  EXPECT_NE(::stat("zemra-fs", &info), 0) << "an unused default root stayed";
  // mkdir fails if the folder is still there, so this step also depends on the first run having
  // removed it. The file put inside then stands for the user's data that the second run must leave
  // alone.
  ASSERT_EQ(::mkdir("zemra-fs", 0755), 0);
  std::ofstream("zemra-fs/kept.txt") << "the user's";
  const Outcome used = Call({"run", "--virtual-time", "--for", "1s", "--view", "plain"});
  EXPECT_EQ(used.status, 0) << used.err;
  EXPECT_EQ(::stat("zemra-fs/kept.txt", &info), 0);
  ASSERT_EQ(::chdir(here), 0);
}

TEST(ZemraCommandTest, GoodPathsAreTakenAndAMissingFolderIsMadeWithANote) {
  const testkit::TestFolder folder("zemra-command-good-paths");
  ASSERT_TRUE(folder.ok());
  const std::string logs = folder.Path("logs");
  const std::string fs = Root(folder);
  const std::string existing = folder.Path("kept");
  ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
  // The trace file exists beforehand with known text, so its check at the end is by content, not
  // by existence as for the files in madeFiles.
  std::ofstream(folder.Path("old.json")) << "replaced by the run";
  std::ofstream(folder.Path("my.connect"))
      << "LampPulser.Blink.OCommandVectorData.S OVirtualRobot.CommandVector.O\n";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> notes;
    std::vector<std::string> madeFiles;
  };
  // The order matters: the first case creates the logs folder and expects the note, and the second
  // uses the same folder, now present, with a trailing slash and expects none.
  const Case cases[] = {
      {{"--fs-root", fs, "--log-dir", logs},
       {"zemra: made the folder " + logs + " for --log-dir"},
       {logs + "/lampPulser.log"}},
      {{"--fs-root", fs, "--log-dir", logs + "/"}, {}, {logs + "/OVirtualRobot.log"}},
      {{"--fs-root", existing, "--trace", folder.Path("old.json"), "--vcd", folder.Path("leds.vcd"),
        "--connect", folder.Path("my.connect")},
       {},
       {folder.Path("leds.vcd")}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"run", "--virtual-time", "--for", "1s", "--view", "plain"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The label takes the values of the first two options, so each case needs at least two option
    // and value pairs.
    const std::string row = c.args[1] + " " + c.args[3];
    const Outcome outcome = Call(args);
    EXPECT_EQ(outcome.status, 0) << row << ": " << outcome.err;
    EXPECT_EQ(outcome.err, "") << row;
    EXPECT_EQ(LinesWith(outcome.out, "zemra: "), c.notes) << row;
    for (const std::string& made : c.madeFiles) {
      EXPECT_EQ(::access(made.c_str(), R_OK), 0) << row << ": " << made;
    }
  }
  std::ifstream trace(folder.Path("old.json"));
  std::string first;
  std::getline(trace, first);
  EXPECT_NE(first, "replaced by the run");
}

// A file of the run that did not take every byte (a full disk) fails the run and says which.
TEST(ZemraCommandTest, ARecordOrTraceThatCannotBeWrittenWholeFailsTheRun) {
  const testkit::TestFolder folder("zemra-command-full-disk");
  ASSERT_TRUE(folder.ok());
  // /dev/full opens without trouble but refuses every write with "No space left on device". The
  // path therefore passes the checks made before the boot, and the failure comes from the run
  // itself: status 1, not 2.
  const struct {
    const char* option;
    const char* line;
  } cases[] = {
      {"--trace", "zemra run: --trace /dev/full: cannot write: No space left on device"},
      {"--vcd", "zemra run: --vcd /dev/full: cannot write the whole record"},
  };
  for (const auto& c : cases) {
    const Outcome outcome = Call({"run", "--virtual-time", "--for", "1s", "--view", "plain",
                                  "--fs-root", Root(folder), c.option, "/dev/full"});
    EXPECT_EQ(outcome.status, 1) << c.option << ": " << outcome.err;
    // The line is searched for, not compared with the whole text, so other lines may stand beside
    // it. The added newline makes the match reach the end of the line, so a longer message would
    // not pass.
    EXPECT_NE(outcome.err.find(std::string(c.line) + "\n"), std::string::npos)
        << c.option << ": " << outcome.err;
  }
}

}  // namespace
}  // namespace zemra::tool
