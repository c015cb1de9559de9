// A pseudo-terminal for the tests of the views that need a real terminal.
#pragma once

#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zemra::view::testing {

// A pseudo-terminal pair: the view gets the terminal side, the test types and reads on the
// other. Reads give up after a few seconds so that a fault fails instead of hanging.
class PseudoTerminal {
 public:
  PseudoTerminal() {
    controller_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (controller_ < 0 || ::grantpt(controller_) != 0 || ::unlockpt(controller_) != 0) return;
    terminal_ = ::open(::ptsname(controller_), O_RDWR | O_NOCTTY | O_CLOEXEC);
    winsize size{};
    size.ws_col = 60;
    size.ws_row = 16;
    ::ioctl(terminal_, TIOCSWINSZ, &size);
  }
  ~PseudoTerminal() {
    if (terminal_ >= 0) ::close(terminal_);
    if (controller_ >= 0) ::close(controller_);
  }
  bool ok() const { return terminal_ >= 0; }
  int terminal() const { return terminal_; }

  void Type(const char* keys) {
    ASSERT_EQ(::write(controller_, keys, std::strlen(keys)),
              static_cast<ssize_t>(std::strlen(keys)));
  }
  bool ReadUntil(const std::string& needle) {
    while (screen.find(needle) == std::string::npos) {
      pollfd wait{controller_, POLLIN, 0};
      if (::poll(&wait, 1, 5000) <= 0) return false;
      char buffer[4096];
      const ssize_t got = ::read(controller_, buffer, sizeof buffer);
      if (got <= 0) return false;
      screen.append(buffer, static_cast<size_t>(got));
    }
    return true;
  }
  // Everything written so far, for a writer that has finished: reads until the terminal stays
  // silent for a moment.
  void ReadAll() {
    for (;;) {
      pollfd wait{controller_, POLLIN, 0};
      if (::poll(&wait, 1, 200) <= 0) return;
      char buffer[4096];
      const ssize_t got = ::read(controller_, buffer, sizeof buffer);
      if (got <= 0) return;
      screen.append(buffer, static_cast<size_t>(got));
    }
  }
  termios Settings() const {
    termios settings{};
    ::tcgetattr(terminal_, &settings);
    return settings;
  }
  std::string screen;

 private:
  int controller_ = -1;
  int terminal_ = -1;
};

}  // namespace zemra::view::testing
