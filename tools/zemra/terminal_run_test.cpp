// `zemra run` on a real (pseudo-)terminal, started the way a shell starts a job: what it does
// there must never stop it for good.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "testkit/test_folder.h"

namespace {

// Every process of the session, for a test that failed with something still running in it.
void KillSession(pid_t session) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line) || line.rfind(')') == std::string::npos) continue;
    // After "pid (name) ": state ppid pgrp session ...
    char state;
    int ppid, pgrp, sid;
    if (std::sscanf(line.c_str() + line.rfind(')') + 2, "%c %d %d %d", &state, &ppid, &pgrp,
                    &sid) == 4 &&
        sid == session) {
      ::kill(std::stoi(entry.path().filename()), SIGKILL);
    }
  }
}

// `timeout 3 zemra run` from a shell on a terminal: timeout puts zemra in a process group of
// its own, in the terminal's background, and ends it with SIGTERM after three seconds.
TEST(ZemraTerminalTest, ARunUnderTimeoutOnATerminalEnds) {
  testkit::TestFolder folder("zemra-terminal");
  ASSERT_TRUE(folder.ok());
  std::filesystem::create_directories(folder.Path("fs"));
  const int controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(controller, 0);
  ASSERT_EQ(::grantpt(controller), 0);
  ASSERT_EQ(::unlockpt(controller), 0);
  const std::string terminal = ::ptsname(controller);

  // The session leader stands in for the shell: it owns the terminal and waits for the job.
  const pid_t shell = ::fork();
  ASSERT_GE(shell, 0);
  if (shell == 0) {
    ::setsid();
    const int tty = ::open(terminal.c_str(), O_RDWR);
    if (tty < 0 || ::ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
    ::dup2(tty, 0);
    ::dup2(tty, 1);
    ::dup2(tty, 2);
    if (::chdir(folder.path().c_str()) != 0) _exit(126);
    ::setenv("TERM", "xterm", 1);
    const pid_t job = ::fork();
    if (job == 0) {
      ::execlp("timeout", "timeout", "3", ZEMRA_BINARY, "run", "--fs-root", "fs",
               static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }

  // The terminal is read all along, so that nothing blocks on a full terminal.
  std::string screen;
  bool ended = false;
  int raw = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd wait{controller, POLLIN, 0};
    if (::poll(&wait, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t got = ::read(controller, buffer, sizeof buffer);
      if (got > 0) screen.append(buffer, static_cast<size_t>(got));
    }
    if (::waitpid(shell, &raw, WNOHANG) == shell) {
      ended = true;
      break;
    }
  }
  if (!ended) {
    KillSession(shell);
    ::waitpid(shell, nullptr, 0);
  }
  ::close(controller);
  ASSERT_TRUE(ended) << "zemra did not end within a minute of its three seconds:\n" << screen;
  ASSERT_TRUE(WIFEXITED(raw)) << "the job's session ended by signal " << WTERMSIG(raw) << ":\n"
                              << screen;
  EXPECT_EQ(WEXITSTATUS(raw), 124) << screen;  // timeout's status for a command it had to end
  // In the background it shows the plain view, which never touches the terminal's settings.
  EXPECT_NE(screen.find("LEDs"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos) << screen;
}

}  // namespace
