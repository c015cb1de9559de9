// Where a started object host's standard output and error go: into the pipe whose read end
// the caller gets, or to /dev/null with no read end at all.
#include "host/launch/object_host_start.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace zemra::launch {
namespace {

// Where descriptor fd of process pid leads, as /proc names it.
std::string Target(pid_t pid, int fd) {
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  char target[PATH_MAX];
  const ssize_t size = readlink(link.c_str(), target, sizeof target);
  return size < 0 ? "unreadable: " + link : std::string(target, static_cast<size_t>(size));
}

TEST(ObjectHostStartTest, OutputGoesToTheCallersPipeOrNowhere) {
  for (const bool discard : {false, true}) {
    SCOPED_TRACE(discard ? "discarded" : "kept");
    sigset_t signals;
    pthread_sigmask(SIG_SETMASK, nullptr, &signals);
    HostLaunch launch{ZEMRA_OBJHOST, {ZEMRA_PROBE_IMAGE}, -1, discard};
    Result<StartedHost> started = StartHost(launch, signals);
    ASSERT_TRUE(started.ok()) << started.error().message;
    ASSERT_NE(started->channel, nullptr);
    std::string expected = "/dev/null";
    if (discard) {
      EXPECT_EQ(started->outFd, -1);
    } else {
      ASSERT_GE(started->outFd, 0);
      struct stat pipe {};
      ASSERT_EQ(fstat(started->outFd, &pipe), 0);
      expected = "pipe:[" + std::to_string(pipe.st_ino) + "]";
    }
    EXPECT_EQ(Target(started->pid, STDOUT_FILENO), expected);
    EXPECT_EQ(Target(started->pid, STDERR_FILENO), expected);
  }
}

}  // namespace
}  // namespace zemra::launch
