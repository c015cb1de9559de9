// Which views a run gets for its choices, and the errors when one cannot be made.
#include "host/view/run_views.h"
#include "host/base/result_testing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "host/view/pseudo_terminal_test_util.h"
#include "host/view/view_test_util.h"
#include "testkit/test_folder.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

// The options set up here lead to a plain ASCII view on streams that are not terminals, with its
// output caught in a string. A test changes the options its case is about and then calls
// RunViews::Create.
class RunViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The ends of a pipe are open descriptors but not terminals, so what Auto picks does not
    // depend on where the test itself is run.
    ASSERT_EQ(::pipe(pipeFds_), 0);
    options.ledNames = HeadLocators();
    options.plainOut = &plainText;
    options.ascii = true;
    options.terminalInputFd = pipeFds_[0];
    options.terminalOutputFd = pipeFds_[1];  // not a terminal
  }
  void TearDown() override {
    ::close(pipeFds_[0]);
    ::close(pipeFds_[1]);
  }
  std::string ReadVcd() const {
    std::ifstream in(vcdPath);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  RunViewOptions options;
  std::ostringstream plainText;
  const testkit::TestFolder folder{"run-views"};
  // Built from folder, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string vcdPath = folder.Path("leds.vcd");

 private:
  // TearDown also runs when SetUp fails; closing -1 then fails without touching an open
  // descriptor.
  int pipeFds_[2] = {-1, -1};
};

TEST_F(RunViewsTest, AutoOnAStreamThatIsNotATerminalIsThePlainView) {
  Result<std::unique_ptr<RunViews>> created = RunViews::Create(options);
  ASSERT_TRUE(IsOk(created));
  std::unique_ptr<RunViews> views = std::move(created).value();
  EXPECT_EQ(views->main(), MainView::Plain);
  EXPECT_EQ(views->webUrl(), "");
  // The event's time is in milliseconds and Finish's in nanoseconds: 512 prints as 0.512s and
  // 1000000000 as 1.000s. Index 0 lights the first of the six LEDs.
  views->sink()->OnEvent(Led(512, 0, 1));
  views->sink()->Finish(1000000000);
  EXPECT_EQ(plainText.str(), "   0.512s  LEDs *.....\n   1.000s  -- end of run\n");
}

TEST_F(RunViewsTest, AutoOnATerminalIsTheTerminalView) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  options.terminalInputFd = pty.terminal();
  options.terminalOutputFd = pty.terminal();
  Result<std::unique_ptr<RunViews>> created = RunViews::Create(options);
  ASSERT_TRUE(IsOk(created));
  std::unique_ptr<RunViews> views = std::move(created).value();
  EXPECT_EQ(views->main(), MainView::Terminal);
  views->sink()->OnEvent(Led(512, 1, 1));
  views->sink()->Finish(1000000000);
  EXPECT_TRUE(pty.ReadUntil("l1")) << pty.screen;
  EXPECT_EQ(plainText.str(), "");
}

// What the environment asks shows on a real terminal: no colour, ASCII LEDs, or no terminal
// view at all when the terminal has no cursor control.
TEST_F(RunViewsTest, TheTerminalFollowsTheEnvironmentsConventions) {
  struct Case {
    const char* what;
    TerminalConventions conventions;
    MainView main;
    std::vector<std::string> present, absent;
  };
  // The three flags are color, cursorControl and utf8, in that order. Without cursor control the
  // plain view takes over, and its text may hold no escape sequence at all.
  const Case cases[] = {
      {"all of it", {true, true, true}, MainView::Terminal, {"\x1b[1;31m", "●"}, {}},
      {"NO_COLOR", {false, true, true}, MainView::Terminal, {"●", "○"}, {"\x1b[1;31m", "\x1b[2m"}},
      {"no UTF-8", {true, true, false}, MainView::Terminal, {"\x1b[1;31m*"}, {"●", "○"}},
      {"TERM=dumb", {true, false, true}, MainView::Plain, {}, {"\x1b["}},
  };
  for (const Case& c : cases) {
    PseudoTerminal pty;
    ASSERT_TRUE(pty.ok());
    RunViewOptions chosen = options;
    // The fixture asks for ASCII; that must be off here, or the symbols would not show what the
    // conventions choose.
    chosen.ascii = false;
    chosen.conventions = c.conventions;
    chosen.terminalInputFd = pty.terminal();
    chosen.terminalOutputFd = pty.terminal();
    // One stream per case, since the plain text is compared whole and must not hold an earlier
    // case's lines.
    std::ostringstream plain;
    chosen.plainOut = &plain;
    Result<std::unique_ptr<RunViews>> created = RunViews::Create(chosen);
    ASSERT_TRUE(IsOk(created)) << c.what;
    std::unique_ptr<RunViews> views = std::move(created).value();
    EXPECT_EQ(views->main(), c.main) << c.what;
    views->sink()->OnEvent(Led(512, 0, 1));
    views->sink()->Finish(1000000000);
    views.reset();
    std::string shown = plain.str();
    if (c.main == MainView::Terminal) {
      EXPECT_TRUE(pty.ReadUntil("l1")) << c.what;
      pty.ReadAll();  // the view has ended: all it drew is written
      shown = pty.screen;
    } else {
      EXPECT_EQ(shown, "   0.512s  LEDs ●○○○○○\n   1.000s  -- end of run\n") << c.what;
    }
    for (const std::string& part : c.present) {
      EXPECT_NE(shown.find(part), std::string::npos) << c.what << ": " << part;
    }
    for (const std::string& part : c.absent) {
      EXPECT_EQ(shown.find(part), std::string::npos) << c.what << ": " << part;
    }
  }
}

TEST_F(RunViewsTest, OffATerminalTheLedsKeepTheirSymbolsWhateverTheLocale) {
  options.ascii = false;
  // The missing UTF-8 must not switch the plain view to ASCII when its stream is not a terminal.
  options.conventions = {true, true, false};
  Result<std::unique_ptr<RunViews>> created = RunViews::Create(options);
  ASSERT_TRUE(IsOk(created));
  std::unique_ptr<RunViews> views = std::move(created).value();
  views->sink()->OnEvent(Led(512, 0, 1));
  views->sink()->Finish(1000000000);
  EXPECT_EQ(plainText.str(), "   0.512s  LEDs ●○○○○○\n   1.000s  -- end of run\n");
}

TEST_F(RunViewsTest, NoMainViewStillPrintsTheConsoleLinesAsThePlainViewDoes) {
  options.main = MainView::None;
  Result<std::unique_ptr<RunViews>> created = RunViews::Create(options);
  ASSERT_TRUE(IsOk(created));
  std::unique_ptr<RunViews> views = std::move(created).value();
  // Of these events the console line alone may be printed: no LED line, no problem line, and no
  // end-of-run line from Finish.
  views->sink()->OnEvent(Power(0, true));
  views->sink()->OnEvent(Led(512, 0, 1));
  views->sink()->OnEvent(Console(600, "lampPulser", "hello"));
  views->sink()->OnEvent(Status(700, RunStatus::Kind::Problem, "zemra: trouble"));
  views->sink()->Finish(1000000000);
  EXPECT_EQ(plainText.str(), "   0.600s  [lampPulser] hello\n");
}

TEST_F(RunViewsTest, EveryChosenViewGetsTheEvents) {
  options.main = MainView::None;
  options.vcdPath = vcdPath;
  // Port 0 lets the system choose a free port, so the test can compare just the start of the URL.
  options.webPort = 0;
  Result<std::unique_ptr<RunViews>> created = RunViews::Create(options);
  ASSERT_TRUE(IsOk(created));
  std::unique_ptr<RunViews> views = std::move(created).value();
  EXPECT_EQ(views->main(), MainView::None);
  EXPECT_EQ(views->webUrl().rfind("http://127.0.0.1:", 0), 0u);
  views->sink()->OnEvent(Led(512, 4, 1));
  views->sink()->Finish(1024000000);
  EXPECT_EQ(plainText.str(), "");
  // The file is read while views still exists, so the last records must be on disk once Finish has
  // returned.
  const std::string vcd = ReadVcd();
  // The times in the file are microseconds: 512 ms is #512000 and the end at 1024000000 ns is
  // #1024000. Index 4 has the identifier %, the fifth character counting from !.
  EXPECT_NE(vcd.find("#512000\n1%\n#1024000\n"), std::string::npos) << vcd;
}

TEST_F(RunViewsTest, FailsWithOneLineWhenAViewCannotBeMade) {
  // Reads options at the time of the call, so each step below changes them and calls it again. A
  // creation that succeeds gives "(made)", which none of the expected errors matches.
  auto errorOf = [this] {
    Result<std::unique_ptr<RunViews>> views = RunViews::Create(options);
    return views.ok() ? std::string("(made)") : views.error().message;
  };
  options.vcdPath = "/nonexistent-dir/run.vcd";
  std::string error = errorOf();
  EXPECT_EQ(error.rfind("/nonexistent-dir/run.vcd: cannot create: ", 0), 0u) << error;

  // The bad path has to go first, or its error could come up again. On the same pipe where Auto
  // turns to the plain view, asking for Terminal outright is an error.
  options.vcdPath.clear();
  options.main = MainView::Terminal;
  EXPECT_EQ(errorOf(), "terminal view: not a terminal");

  options.main = MainView::Plain;
  // Keeps a port occupied until the test ends, so that listening on it a second time must fail.
  WebView holder(HeadLocators());
  ASSERT_TRUE(IsOk(holder.Start(0)));
  options.webPort = holder.port();
  error = errorOf();
  EXPECT_EQ(error.rfind("cannot listen on 127.0.0.1:", 0), 0u) << error;
}

}  // namespace
}  // namespace zemra::view
