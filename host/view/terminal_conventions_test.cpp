// The environment's conventions for terminal output, read from a stand-in environment.
#include "host/view/terminal_conventions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>

namespace zemra::view {
namespace {

// Each case is a small environment with the three flags expected from it. A variable missing from
// the map counts as unset, while one mapped to "" is set but empty; the NO_COLOR cases need that
// difference.
TEST(TerminalConventionsTest, FollowNoColorTermAndTheLocale) {
  struct Case {
    std::map<std::string, std::string> env;
    bool color, cursorControl, utf8;
  };
  const Case cases[] = {
      {{{"TERM", "xterm"}, {"LANG", "C.UTF-8"}}, true, true, true},
      {{{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"NO_COLOR", "1"}}, false, true, true},
      {{{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"NO_COLOR", ""}}, true, true, true},
      {{{"TERM", "dumb"}, {"LANG", "C.UTF-8"}}, true, false, true},
      {{{"LANG", "C.UTF-8"}}, true, false, true},
      {{{"TERM", "xterm"}, {"LANG", "C"}}, true, true, false},
      {{{"TERM", "xterm"}, {"LANG", "POSIX"}}, true, true, false},
      {{{"TERM", "xterm"}}, true, true, false},
      // Not installed here: the name says what the user's terminal speaks.
      {{{"TERM", "xterm"}, {"LANG", "de_DE.utf8"}}, true, true, true},
      {{{"TERM", "xterm"}, {"LANG", "de_DE.ISO-8859-1"}}, true, true, false},
      {{{"TERM", "xterm"}, {"LANG", "sr_RS.UTF-8@latin"}}, true, true, true},
      // LC_ALL before LC_CTYPE before LANG.
      {{{"TERM", "xterm"}, {"LANG", "C.UTF-8"}, {"LC_ALL", "C"}}, true, true, false},
      {{{"TERM", "xterm"}, {"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}}, true, true, true},
      {{{"TERM", "xterm"}, {"LC_CTYPE", "C.UTF-8"}, {"LC_ALL", "POSIX"}}, true, true, false},
  };
  // The cases have no names, so a failure gives the index, counted from 0: case 3 is the one with
  // TERM=dumb.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const TerminalConventions got = TerminalConventionsOf([&](const char* name) -> const char* {
      // Returns null for a missing name, as getenv does. The pointer otherwise returned belongs to
      // the case's own map, which outlives the call.
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(got.color, c.color) << "case " << i;
    EXPECT_EQ(got.cursorControl, c.cursorControl) << "case " << i;
    EXPECT_EQ(got.utf8, c.utf8) << "case " << i;
  }
}

// On a pipe tcgetpgrp fails and returns -1, and InForegroundOf takes a negative group as
// foreground. The result is therefore the same when the test runs as a background job.
TEST(TerminalConventionsTest, AStreamThatIsNotOurTerminalIsNeverBackground) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(InForegroundOf(fds[1]));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zemra::view
