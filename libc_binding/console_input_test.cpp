#include "libc_binding/console_input.h"

#include <gtest/gtest.h>

#include <string>

#include "testkit/scripted_kernel.h"

namespace {

using testkit::ScriptedKernel;

// Reads until the console yields nothing.
std::string ReadAvailable(ConsoleInput& console) {
  std::string out;
  char c;
  while (console.ReadByte(&c) == 1) out += c;
  return out;
}

class ConsoleInputTest : public ::testing::Test {
 protected:
  void SetUp() override { kernel.Reset(); }
  ScriptedKernel& kernel = ScriptedKernel::Get();
  ConsoleInput console;
};

TEST_F(ConsoleInputTest, LineEditingKeepsWhatTheBackspacesLeave) {
  struct Case {
    std::string typed;
    std::string read;
  };
  const Case cases[] = {
      {"ab\bc\n", "ac\n"},
      {"\bx\n", "x\n"},  // a backspace at the start removes only itself
      {"a\b\b\b\n", "\n"},
      {"abc\b\b\b", ""},  // input ends with the line empty: nothing
      {"", ""},
      {"no newline", "no newline"},
  };
  for (const Case& c : cases) {
    ConsoleInput fresh;
    kernel.Reset();
    kernel.TypeAtConsole(c.typed);
    EXPECT_EQ(ReadAvailable(fresh), c.read) << "typed " << c.typed;
  }
}

TEST_F(ConsoleInputTest, HandsOutALineBeforeReadingTheNext) {
  kernel.TypeAtConsole("ab\ncd\n");
  char c;
  ASSERT_EQ(console.ReadByte(&c), 1);
  EXPECT_EQ(c, 'a');
  // The whole first line, and nothing of the second, came from the kernel.
  EXPECT_EQ(kernel.CallsTo(KernelSlot::Trap).size(), 3u);
  EXPECT_EQ(ReadAvailable(console), "b\ncd\n");
}

TEST_F(ConsoleInputTest, ALineStopsAt256Characters) {
  kernel.TypeAtConsole(std::string(300, 'x').append("\n"));
  char c;
  ASSERT_EQ(console.ReadByte(&c), 1);
  EXPECT_EQ(kernel.CallsTo(KernelSlot::Trap).size(), 256u);
  EXPECT_EQ(ReadAvailable(console).size(), 300u);  // 255 left of the first line, then 45
}

TEST_F(ConsoleInputTest, AFailedConsoleReadEndsTheLine) {
  kernel.TypeAtConsole("ab\n");
  kernel.FailNextTrap(kTrapClassConsole, kTrapConsoleRead, -5);
  char c;
  EXPECT_EQ(console.ReadByte(&c), 0);
  EXPECT_EQ(ReadAvailable(console), "ab\n");
}

}  // namespace
