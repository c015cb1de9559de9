// What the user's environment asks of terminal output, by the usual conventions: NO_COLOR set
// to anything but "" turns colours off; TERM unset or "dumb" means no cursor control (the
// plain view instead of the terminal view); a locale (LC_ALL, else LC_CTYPE, else LANG)
// whose character set is not UTF-8 gets ASCII symbols.
#pragma once

#include <functional>

namespace zemra::view {

struct TerminalConventions {
  bool color = true;
  bool cursorControl = true;
  bool utf8 = true;
};

// getenv, or a stand-in for it in tests: the value of a variable, or null when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;
TerminalConventions TerminalConventionsOf(const EnvironmentLookup& getenv);

// The process may change fd's terminal settings without being stopped by SIGTTOU: fd is not
// its controlling terminal, or the process is in the terminal's foreground process group
// (not started in the background, as `timeout` and `cmd &` start it).
bool InForegroundOf(int fd);

}  // namespace zemra::view
