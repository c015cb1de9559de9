// zemra's commands called in process, with string streams for the standard ones: the status
// and the lines a user would see.
#include "tools/zemra/zemra_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/test_folder.h"

namespace zemra::tool {
namespace {

// The blinker's pattern: LED l1 to l6, frames 0 to 7; each frame lasts 512 ms.
constexpr int kPattern[6][8] = {
    {1, 1, 0, 0, 1, 1, 0, 0}, {0, 1, 1, 0, 0, 1, 1, 0}, {1, 0, 0, 0, 1, 1, 1, 0},
    {0, 1, 0, 1, 0, 1, 1, 0}, {0, 0, 1, 1, 1, 0, 1, 0}, {1, 0, 1, 0, 1, 0, 1, 0},
};
constexpr uint64_t kFrameMs = 512;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome Call(const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int status = Zemra(args, out, err);
  return {status, out.str(), err.str()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ZemraCommandTest, ABadCommandLineOrFileIsStatusTwoAndOneLine) {
  const testkit::TestFolder folder("zemra-command-bad");
  ASSERT_TRUE(folder.ok());
  const std::string missing = folder.Path("missing.txt");
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  };
  const Case cases[] = {
      {{"run", "--bogus"}, "zemra run: unknown option --bogus"},
      {{"run", "--for", "soon"}, "zemra run: --for: bad duration 'soon' (use e.g. 10s, 250ms, 2m)"},
      {{"run", "--robot", missing},
       "zemra run: " + missing + ": cannot read: No such file or directory"},
      {{"run", "--connect", missing},
       "zemra run: " + missing + ": cannot read: No such file or directory"},
      {{"run", folder.Path("nothing.so")},
       "zemra run: " + folder.Path("nothing.so") + ": no such image"},
      {{"frobnicate"}, "zemra: unknown command 'frobnicate'"},
      {{}, "usage: zemra <command> [arguments]"},
  };
  for (const Case& c : cases) {
    const std::string row = c.args.empty() ? "(no arguments)" : c.args.back();
    const Outcome outcome = Call(c.args);
    EXPECT_EQ(outcome.status, 2) << row;
    EXPECT_EQ(outcome.out, "") << row;
    const std::vector<std::string> lines = Lines(outcome.err);
    ASSERT_FALSE(lines.empty()) << row;
    EXPECT_EQ(lines[0], c.firstLine) << row;
  }
}

TEST(ZemraCommandTest, AShortVirtualRunShowsTheBlinkersFramesAndSucceeds) {
  const testkit::TestFolder folder("zemra-command-run");
  ASSERT_TRUE(folder.ok());
  const Outcome outcome = Call({"run", "--virtual-time", "--for", "2s", "--view", "plain",
                                "--ascii", "--fs-root", folder.Path("fs")});
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");

  std::vector<std::string> expected;
  for (uint64_t frame = 0; frame * kFrameMs < 2000; ++frame) {
    char time[32];
    std::snprintf(time, sizeof time, "%8.3fs", static_cast<double>(frame * kFrameMs) / 1000);
    std::string leds;
    for (const auto& led : kPattern) leds += led[frame % 8] != 0 ? '*' : '.';
    expected.push_back(std::string(time) + "  LEDs " + leds);
  }
  std::vector<std::string> ledLines;
  const std::vector<std::string> lines = Lines(outcome.out);
  for (const std::string& line : lines) {
    if (line.find("  LEDs ") != std::string::npos) ledLines.push_back(line);
  }
  EXPECT_EQ(ledLines, expected) << outcome.out;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "   2.000s  -- end of run");
}

}  // namespace
}  // namespace zemra::tool
