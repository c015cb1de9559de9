// The host starter on its own: what it says of a host it cannot start, and that no host it
// started outlives it unreaped, whether it was taken, dropped, cancelled or never asked for.
#include "host/kernel/host_starter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "host/kernel/kernel.h"

namespace zemra::kernel {
namespace {

HostLaunch Probe() {
  return {DefaultObjectHostPath(), {ZEMRA_PROBE_IMAGE}, -1};
}

// True when this process has no child left, running or a zombie.
bool NoChildLeft() {
  return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(HostStarterTest, AHostThatCannotBeStartedSaysWhyInItsTurn) {
  HostStarter starter;
  const uint64_t good = starter.Queue(Probe());
  const uint64_t bad = starter.Queue({"/nonexistent/zemra-objhost", {ZEMRA_PROBE_IMAGE}, -1});
  Result<StartedHost> first = starter.Take(good);
  ASSERT_TRUE(first.ok());
  EXPECT_GT(first->pid, 0);
  EXPECT_GE(first->outFd, 0);
  EXPECT_NE(first->channel, nullptr);
  Result<StartedHost> second = starter.Take(bad);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message,
            "cannot start the object host /nonexistent/zemra-objhost: No such file or directory");
  // A descriptor to hold that cannot be handed over: not a host started without it.
  HostLaunch unheld = Probe();
  unheld.heldFd = 1 << 20;  // above any descriptor table's size
  Result<StartedHost> third = starter.Take(starter.Queue(unheld));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message,
            "cannot hand the object host its descriptor: Bad file descriptor");
}

TEST(HostStarterTest, NoHostOutlivesTheStarterUnreaped) {
  struct Case {
    const char* what;
    size_t queued;
    size_t takenBeforeCancel;  // the rest are cancelled, then taken
    bool takeAtAll;
  } cases[] = {
      {"taken and dropped", 3, 3, true},
      {"some cancelled while the starter works", 12, 1, true},
      {"never asked for", 4, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      HostStarter starter;
      std::vector<uint64_t> tickets;
      for (size_t i = 0; i < c.queued; ++i) tickets.push_back(starter.Queue(Probe()));
      if (c.takeAtAll) {
        size_t started = 0;
        for (size_t i = 0; i < tickets.size(); ++i) {
          if (i == c.takenBeforeCancel) starter.CancelQueued();
          Result<StartedHost> host = starter.Take(tickets[i]);
          if (i < c.takenBeforeCancel) {
            ASSERT_TRUE(host.ok());
          }
          if (host.ok()) {
            ++started;
          } else {
            EXPECT_EQ(host.error().message, "not started");
          }
        }
        EXPECT_GE(started, c.takenBeforeCancel);
      }
    }
    EXPECT_TRUE(NoChildLeft());
  }
}

}  // namespace
}  // namespace zemra::kernel
