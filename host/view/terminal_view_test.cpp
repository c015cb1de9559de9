// The terminal view on a pseudo-terminal: drawing, quit keys, and restoring the settings.
#include "host/view/terminal_view.h"
#include "host/base/result_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "host/view/pseudo_terminal_test_util.h"
#include "host/view/view_test_util.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

// Counts quit requests; Wait gives up after a few seconds.
struct QuitCounter {
  // Guards count: the callback runs on the view's key thread while the test waits on its own.
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  // The closure keeps a plain pointer to this counter, so the counter has to outlive the view. The
  // tests declare it before the view, which destroys the view, and joins its key thread, first.
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++count;
      changed.notify_all();
    };
  }
  // The count is never reset, so n is a total since the start: the test of three quit keys waits
  // for 1, 2 and 3. The predicate is checked before sleeping, so a key handled before this call is
  // not missed.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(5), [&] { return count >= n; });
  }
};

// True only when all three flags are off. They are part of what Start clears, so one of them still
// set already means not raw.
bool IsRaw(const termios& t) {
  return (t.c_lflag & (ECHO | ICANON | ISIG)) == 0;
}

TEST(TerminalView, RefusesAnOutputThatIsNotATerminal) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  // The input here is a real terminal, so only the pipe as output can make Start fail. Start
  // checks the output before it reads or changes the input's settings.
  TerminalView view(HeadLocators(), nullptr,
                    TerminalViewOptions{pty.terminal(), pipeFds[1], false});
  zemra::Status started = view.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message, "not a terminal");
  EXPECT_FALSE(IsRaw(pty.Settings()));
  EXPECT_FALSE(IsTerminal(pipeFds[1]));
  EXPECT_TRUE(IsTerminal(pty.terminal()));
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(TerminalView, DrawsWithoutKeysWhenOnlyTheInputIsNotATerminal) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  QuitCounter quits;
  // With a pipe as input, Start leaves readsKeys_ false: no raw mode and no key thread, while
  // drawing goes on.
  TerminalView view(HeadLocators(), quits.Callback(),
                    TerminalViewOptions{pipeFds[0], pty.terminal(), false});
  ASSERT_TRUE(IsOk(view.Start()));
  EXPECT_FALSE(IsRaw(pty.Settings()));
  ASSERT_EQ(::write(pipeFds[1], "q", 1), 1);  // nobody reads it
  view.OnEvent(Led(8, 5, 1));
  // The LED event only marked the view dirty. Finish draws once more before it stops, and that
  // frame shows the LED.
  view.Finish(16000000);
  ASSERT_TRUE(pty.ReadUntil("(●)")) << pty.screen;
  // Read without the mutex, as no key thread was started.
  EXPECT_EQ(quits.count, 0);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(TerminalView, DrawsLiveQuitsOnKeysAndRestoresTheTerminal) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  const termios before = pty.Settings();
  ASSERT_FALSE(IsRaw(before));
  QuitCounter quits;
  std::mutex keysLock;
  std::string keys;  // the keys that are no quit key, in order
  {
    TerminalView view(HeadLocators(), quits.Callback(),
                      TerminalViewOptions{pty.terminal(), pty.terminal(), false});
    // Set before Start, because the key thread reads onKey_ without a lock. keys and its mutex
    // live outside this block, so they outlast that thread.
    view.SetKeyHandler([&](char key) {
      std::lock_guard<std::mutex> hold(keysLock);
      keys += key;
    });
    ASSERT_TRUE(IsOk(view.Start()));
    EXPECT_TRUE(IsRaw(pty.Settings()));
    // Refused by started_ before anything is changed, so the running view keeps its pipe, thread
    // and saved settings.
    EXPECT_FALSE(view.Start().ok());

    view.OnEvent(Led(512, 0, 1));
    view.OnEvent(Played(512, 1));
    // Events alone need not draw: OnEvent waits for a later event time and the 16 ms gap. Flush
    // draws at once whatever is dirty.
    view.Flush();
    ASSERT_TRUE(pty.ReadUntil("(●) l1")) << pty.screen;
    EXPECT_NE(pty.screen.find("vectors 1"), std::string::npos);

    pty.Type("x");  // not a quit key
    pty.Type(" ");
    pty.Type("q");
    ASSERT_TRUE(quits.WaitFor(1));
    {
      std::lock_guard<std::mutex> hold(keysLock);
      EXPECT_EQ(keys, "x ");  // read before the q, which came after them
    }
    // The quit key only called the callback. The view goes on drawing and reading keys until its
    // owner calls Finish.
    view.OnEvent({600000000, RunStatus{RunStatus::Kind::Paused, "paused"}});
    view.Flush();
    ASSERT_TRUE(pty.ReadUntil("paused")) << pty.screen;
    pty.Type("\x03");  // Ctrl-C arrives as a key, not as a signal
    ASSERT_TRUE(quits.WaitFor(2));
    pty.Type("Q");
    ASSERT_TRUE(quits.WaitFor(3));

    view.Finish(1024000000);
    ASSERT_TRUE(pty.ReadUntil("stopped")) << pty.screen;
    EXPECT_FALSE(IsRaw(pty.Settings()));
  }
  // Finish has joined the key thread, so count and keys can be read without their locks.
  EXPECT_EQ(quits.count, 3);
  EXPECT_EQ(keys, "x ");
  const termios after = pty.Settings();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
}

TEST(TerminalView, ASignalThatEndsTheProcessRestoresTheTerminalFirst) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  const termios before = pty.Settings();
  // The signal ends the process, so the view runs in a child. The settings belong to the terminal,
  // not to the process, so the parent can read what the child left.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TerminalView view(HeadLocators(), nullptr,
                      TerminalViewOptions{pty.terminal(), pty.terminal(), false});
    // Each step has its own exit code, which the parent prints on failure. _exit runs no exit
    // hooks or destructors, so a restored terminal can only be the signal handler's work.
    if (!view.Start().ok()) ::_exit(3);
    if (!IsRaw(pty.Settings())) ::_exit(4);
    ::raise(SIGTERM);
    ::_exit(5);  // not reached: SIGTERM's default action ends the process
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  const termios after = pty.Settings();
  EXPECT_FALSE(IsRaw(after));
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(TerminalView, ASignalWithAHandlerRestoresTheTerminalAndReachesThatHandler) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static volatile sig_atomic_t handled = 0;
    // Installed before Start, which saves it as the previous action. The view's handler then calls
    // it after restoring the terminal.
    std::signal(SIGINT, [](int) { handled = 1; });
    TerminalView view(HeadLocators(), nullptr,
                      TerminalViewOptions{pty.terminal(), pty.terminal(), false});
    if (!view.Start().ok()) ::_exit(3);
    ::raise(SIGINT);
    // raise returns only after the handler has run on this thread, so both results can be checked
    // at once.
    if (!handled) ::_exit(4);
    if (IsRaw(pty.Settings())) ::_exit(5);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(TerminalView, StopKeepsASignalHandlerTheOwnerInstalledMeanwhile) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  // Signal actions belong to the whole process, so this one is kept and put back for the tests
  // that follow.
  struct sigaction original {};
  ::sigaction(SIGHUP, nullptr, &original);
  {
    TerminalView view(HeadLocators(), nullptr,
                      TerminalViewOptions{pty.terminal(), pty.terminal(), false});
    ASSERT_TRUE(IsOk(view.Start()));
    // Replaces the view's handler while it runs. On stopping, the view finds that the current
    // action is not its own and leaves it.
    std::signal(SIGHUP, SIG_IGN);
    view.Finish(0);
  }
  struct sigaction after {};
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);
  ::sigaction(SIGHUP, &original, nullptr);

  // Without a handler of the owner's, the one from before Start comes back.
  {
    // Can start because the first view's Finish cleared saved.active.
    TerminalView view(HeadLocators(), nullptr,
                      TerminalViewOptions{pty.terminal(), pty.terminal(), false});
    ASSERT_TRUE(IsOk(view.Start()));
    view.Finish(0);
  }
  ::sigaction(SIGHUP, nullptr, &after);
  EXPECT_EQ(after.sa_handler, original.sa_handler);
  EXPECT_EQ(after.sa_flags & SA_SIGINFO, original.sa_flags & SA_SIGINFO);
}

TEST(TerminalView, AForkedChildThatEndsLeavesTheOwnersTerminalRaw) {
  PseudoTerminal pty;
  ASSERT_TRUE(pty.ok());
  TerminalView view(HeadLocators(), nullptr,
                    TerminalViewOptions{pty.terminal(), pty.terminal(), false});
  ASSERT_TRUE(IsOk(view.Start()));
  // The child inherits the handlers and the saved settings, but its process id differs from
  // saved.owner, so its handler leaves the terminal alone.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::raise(SIGTERM);  // inherited handler, default action after it
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_TRUE(IsRaw(pty.Settings()));
  // The child's death changed nothing in this process, so the owner's own restore still works.
  view.Finish(0);
  EXPECT_FALSE(IsRaw(pty.Settings()));
}

}  // namespace
}  // namespace zemra::view
