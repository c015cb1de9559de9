// iceoryx_pingpong ROUDI ROUNDS: the anchor beside the kernel's notify/ready figures, a
// publisher/subscriber round trip between two processes through iceoryx, each side waiting in
// a WaitSet. It starts its own RouDi (the path ROUDI), forks the two sides, and prints the
// microseconds of one round trip. Built only where iceoryx is installed; nothing of zemra
// links it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "iceoryx_posh/popo/publisher.hpp"
#include "iceoryx_posh/popo/subscriber.hpp"
#include "iceoryx_posh/popo/wait_set.hpp"
#include "iceoryx_posh/runtime/posh_runtime.hpp"

extern char** environ;

namespace {

struct Sample {
  uint64_t round;
  uint8_t bytes[32];
};

// One side: publishes on `out`, waits for a sample on `in`; the pinger starts each round.
double Side(const char* name, const char* out, const char* in, bool pinger, uint64_t rounds) {
  iox::runtime::PoshRuntime::initRuntime(iox::RuntimeName_t(iox::cxx::TruncateToCapacity, name));
  auto service = [](const char* instance) {
    using Id = iox::capro::IdString_t;
    return iox::capro::ServiceDescription(Id(iox::cxx::TruncateToCapacity, "ZemraBench"),
                                          Id(iox::cxx::TruncateToCapacity, instance),
                                          Id(iox::cxx::TruncateToCapacity, "Sample"));
  };
  iox::popo::Publisher<Sample> publisher(service(out));
  iox::popo::Subscriber<Sample> subscriber(service(in));
  iox::popo::WaitSet<> waitSet;
  waitSet.attachState(subscriber, iox::popo::SubscriberState::HAS_DATA).or_else([](auto) {
    std::exit(3);
  });
  while (!publisher.hasSubscribers()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto send = [&](uint64_t round) {
    publisher.loan().and_then([&](auto& sample) {
      sample->round = round;
      sample.publish();
    });
  };
  auto receive = [&]() -> uint64_t {
    for (;;) {
      uint64_t got = UINT64_MAX;
      subscriber.take().and_then([&](auto& sample) { got = sample->round; });
      if (got != UINT64_MAX) return got;
      waitSet.wait();
    }
  };
  const uint64_t total = rounds + 100;  // the first hundred warm up
  auto start = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < total; ++i) {
    if (i == 100) start = std::chrono::steady_clock::now();
    if (pinger) {
      send(i);
      receive();
    } else {
      send(receive());
    }
  }
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
             .count() /
         static_cast<double>(rounds);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const uint64_t rounds = std::strtoull(argv[2], nullptr, 10);
  pid_t roudi = -1;
  char* roudiArgs[] = {argv[1], nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int spawned = posix_spawn(&roudi, argv[1], &quiet, nullptr, roudiArgs, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) return 4;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const pid_t pong = fork();
  if (pong == 0) {
    Side("zemra-bench-pong", "Pong", "Ping", false, rounds);
    _exit(0);
  }
  const double us = Side("zemra-bench-ping", "Ping", "Pong", true, rounds);
  waitpid(pong, nullptr, 0);
  std::printf("%.3f\n", us);
  std::fflush(stdout);
  // RouDi, going, ends the applications still registered with it: this one among them.
  signal(SIGTERM, SIG_IGN);
  kill(roudi, SIGTERM);
  waitpid(roudi, nullptr, 0);
  return 0;
}
