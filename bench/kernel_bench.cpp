// The kernel's message paths between two objects, each in its own object host process, and
// the floor under them: a raw socket pair ping-pong between two processes, in the same run.
//   BM_SocketPairPingPong: one round trip of a 40-byte packet to a child process and back.
//   BM_CallRoundTrip: one Call from object A to object B and B's Reply.
//   BM_SendThroughput: one-way Sends from A to B, until B has handled every one.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "host/kernel/kernel.h"
#include "host/kernel/test_images/probe_protocol.h"
#include "runtime/wire.h"

namespace {

using zemra::kernel::Kernel;

constexpr uint32_t kBatch = 1000;  // messages per iteration of the kernel benchmarks

void BM_SocketPairPingPong(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    char packet[64];
    for (;;) {
      ssize_t n = recv(fds[1], packet, sizeof packet, 0);
      if (n <= 0 || send(fds[1], packet, static_cast<size_t>(n), 0) != n) _exit(0);
    }
  }
  close(fds[1]);
  char packet[40] = {};
  for (auto _ : state) {
    if (send(fds[0], packet, sizeof packet, 0) != sizeof packet ||
        recv(fds[0], packet, sizeof packet, 0) != sizeof packet) {
      state.SkipWithError("ping-pong");
      break;
    }
  }
  close(fds[0]);
  waitpid(child, nullptr, 0);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SocketPairPingPong)->UseRealTime();

struct Pair {
  Pair() {
    zemra::kernel::KernelOptions options;
    options.objectHostPath = zemra::kernel::DefaultObjectHostPath();
    kernel = std::make_unique<Kernel>(options);
    a = kernel->Load({ZEMRA_PROBE_IMAGE, "benchA", false}).value_or(kNoOID);
    b = kernel->Load({ZEMRA_PROBE_IMAGE, "benchB", false}).value_or(kNoOID);
  }
  bool Ok() const { return a != kNoOID && b != kNoOID; }
  // One command to A, answered once A is done; false when A reports a failure.
  bool Run(uint32_t op, uint32_t count, const std::vector<uint8_t>& payload, uint32_t reply) {
    auto result = kernel->CallObject(a, probe::kCommandSelector,
                                     probe::Command(op, b, count, reply, payload));
    return result.result == 0 && result.reply.size() >= 4 && ReadWord(result.reply.data(), 0) == 0;
  }

  std::unique_ptr<Kernel> kernel;
  OID a = kNoOID;
  OID b = kNoOID;
};

void BM_CallRoundTrip(benchmark::State& state) {
  Pair pair;
  if (!pair.Ok()) {
    state.SkipWithError("load");
    return;
  }
  std::vector<uint8_t> echo = probe::Command(probe::kEcho);
  for (auto _ : state) {
    if (!pair.Run(probe::kRepeatCall, kBatch, echo, 64)) {
      state.SkipWithError("call");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_CallRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendThroughput(benchmark::State& state) {
  Pair pair;
  if (!pair.Ok()) {
    state.SkipWithError("load");
    return;
  }
  std::vector<uint8_t> note = probe::Command(probe::kNoReply);
  for (auto _ : state) {
    if (!pair.Run(probe::kRepeatSend, kBatch, note, 4)) {
      state.SkipWithError("send");
      break;
    }
    pair.kernel->RunUntilIdle();  // until B has handled every one
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kBatch);
}
BENCHMARK(BM_SendThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
