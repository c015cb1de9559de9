// The shared-memory ring transport between two processes beside its floors, in the same run,
// each pinned to one core (both processes on it) and to two cores (one each); the ratios are
// printed at the end.
//   BM_BareRing: one-way 40-byte messages through a minimal SPSC ring of fixed slots with no
//     checks and no doorbell (spin, or yield on one core): the throughput floor.
//   BM_CheckedRing: the same through RingWriter/RingReader (every index and length checked).
//   BM_ChannelSend: 40-byte frames through the ring Channel's Send to a reader blocked in
//     Receive (arg mode: 0 the reader sleeps on its futex, 1 in poll, as the kernel would).
//   BM_FutexPingPong: a round trip through a futex word, always woken: a round-trip floor.
//   BM_SpinFutexPingPong: the same, spinning first and waking only a sleeper: the other floor.
//   BM_ChannelRoundTrip: a 40-byte frame to the child and a 24-byte one back through the
//     Channel (arg mode: how the parent waits, 0 futex, 1 poll; the child waits on its futex).
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/link/doorbell.h"
#include "host/link/ring_channel.h"
#include "host/link/shared_memory.h"
#include "host/link/shm_ring.h"

namespace {

using namespace zemra;
using namespace zemra::link;

constexpr uint32_t kBatch = 20000;  // messages per iteration of the throughput benchmarks
constexpr uint32_t kMessageBytes = 40;

// The first two CPUs this process may use; the parent takes the first, the child the first
// (one core) or the second (two cores).
struct Placement {
  Placement() {
    sched_getaffinity(0, sizeof original, &original);
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
      if (CPU_ISSET(cpu, &original)) cpus[found++] = cpu;
    }
  }
  bool Fits(int64_t cores) const { return cores <= found; }
  int Parent() const { return cpus[0]; }
  int Child(int64_t cores) const { return cores == 1 ? cpus[0] : cpus[1]; }
  void Restore() const { sched_setaffinity(0, sizeof original, &original); }
  cpu_set_t original;
  int cpus[2] = {0, 0};
  int found = 0;
};

void Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Runs `work` in a child pinned to the child's CPU; pins the caller to the parent's.
template <typename Work>
pid_t ForkPinned(const Placement& placement, int64_t cores, Work work) {
  const pid_t child = fork();
  if (child == 0) {
    Pin(placement.Child(cores));
    work();
    _exit(0);
  }
  Pin(placement.Parent());
  return child;
}

bool Setup(benchmark::State& state, const Placement& placement) {
  if (!placement.Fits(state.range(0))) {
    state.SkipWithError("fewer CPUs than cores asked for");
    return false;
  }
  return true;
}

void Finish(benchmark::State& state, const Placement& placement, pid_t child, int64_t items) {
  waitpid(child, nullptr, 0);
  placement.Restore();
  state.SetItemsProcessed(items);
  state.SetLabel(state.range(0) == 1 ? "one core" : "two cores");
}

// Waiting in the floors: a pause while the peer may run beside us, a yield when it cannot.
void Idle(int64_t cores) {
  if (cores == 1) {
    sched_yield();
  } else {
    CpuRelax();
  }
}

template <typename T>
T* SharedAnonymous() {
  void* memory =
      mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  return new (memory) T();
}

template <typename T>
void Unmap(T* memory) {
  munmap(memory, sizeof(T));
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

struct BareRing {
  static constexpr uint32_t kSlots = 4096;
  alignas(64) std::atomic<uint64_t> head{0};
  alignas(64) std::atomic<uint64_t> tail{0};
  alignas(64) std::atomic<uint32_t> stop{0};
  alignas(64) uint8_t slots[kSlots][64];
};

void BM_BareRing(benchmark::State& state) {
  Placement placement;
  if (!Setup(state, placement)) return;
  const int64_t cores = state.range(0);
  BareRing* ring = SharedAnonymous<BareRing>();
  const pid_t child = ForkPinned(placement, cores, [&] {
    uint8_t message[kMessageBytes];
    uint64_t tail = 0;
    for (;;) {
      while (ring->head.load(std::memory_order_acquire) == tail) {
        if (ring->stop.load(std::memory_order_relaxed) != 0) return;
        Idle(cores);
      }
      std::memcpy(message, ring->slots[tail % BareRing::kSlots], sizeof message);
      benchmark::DoNotOptimize(message);
      ring->tail.store(++tail, std::memory_order_release);
    }
  });
  uint8_t message[kMessageBytes] = {};
  uint64_t head = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < kBatch; ++n) {
      while (head - ring->tail.load(std::memory_order_acquire) == BareRing::kSlots) Idle(cores);
      message[0] = static_cast<uint8_t>(n);
      std::memcpy(ring->slots[head % BareRing::kSlots], message, sizeof message);
      ring->head.store(++head, std::memory_order_release);
    }
    while (ring->tail.load(std::memory_order_acquire) != head) Idle(cores);
    state.SetIterationTime(Seconds(start));
  }
  ring->stop.store(1);
  Finish(state, placement, child, static_cast<int64_t>(state.iterations()) * kBatch);
  Unmap(ring);
}
BENCHMARK(BM_BareRing)->Arg(1)->Arg(2)->UseManualTime();

void BM_CheckedRing(benchmark::State& state) {
  Placement placement;
  if (!Setup(state, placement)) return;
  const int64_t cores = state.range(0);
  constexpr uint32_t kCapacity = 256 * 1024;
  auto memory = SharedMemory::Create("ring-bench", kRingControlBytes + kCapacity);
  if (!memory.ok()) {
    state.SkipWithError("shared memory");
    return;
  }
  const RingMemory ring{memory->data(), memory->data() + kRingControlBytes, kCapacity};
  std::atomic<uint32_t>* stop = SharedAnonymous<std::atomic<uint32_t>>();
  const pid_t child = ForkPinned(placement, cores, [&] {
    RingReader reader(ring);
    std::vector<uint8_t> message;
    uint32_t tag;
    for (;;) {
      Result<bool> got = reader.TryRead(&message, &tag);
      if (!got.ok()) return;
      if (!got.value()) {
        if (stop->load(std::memory_order_relaxed) != 0) return;
        Idle(cores);
      }
    }
  });
  RingWriter writer(ring);
  uint8_t message[kMessageBytes] = {};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < kBatch; ++n) {
      message[0] = static_cast<uint8_t>(n);
      for (;;) {
        Result<bool> put = writer.TryWrite(0, message, sizeof message);
        if (!put.ok() || put.value()) break;
        Idle(cores);
      }
    }
    while (!writer.HasRoom(MaxRingMessage(kCapacity))) Idle(cores);  // drained
    state.SetIterationTime(Seconds(start));
  }
  stop->store(1);
  Finish(state, placement, child, static_cast<int64_t>(state.iterations()) * kBatch);
  Unmap(stop);
}
BENCHMARK(BM_CheckedRing)->Arg(1)->Arg(2)->UseManualTime();

RingWait WaitOf(int64_t mode) {
  return mode == 0 ? RingWait::Futex : RingWait::Poll;
}

// A ring channel with its second end in a child that runs `serve` on it (opened to wait as
// childWait); the first end, opened to wait as parentWait, is the caller's. Null when it
// cannot be made.
template <typename Serve>
std::unique_ptr<Channel> ChannelToChild(const Placement& placement, int64_t cores,
                                        RingWait childWait, RingWait parentWait, pid_t* child,
                                        Serve serve) {
  auto ends = MakeRingChannelEnds();
  if (!ends.ok()) return nullptr;
  *child = ForkPinned(placement, cores, [&] {
    ends->first.Close();
    auto channel = OpenRingChannel(ends->second, childWait);
    if (channel.ok()) serve(*channel.value());
  });
  ends->second.Close();
  auto channel = OpenRingChannel(ends->first, parentWait);
  return channel.ok() ? std::move(channel).value() : nullptr;
}

void BM_ChannelSend(benchmark::State& state) {
  Placement placement;
  if (!Setup(state, placement)) return;
  const int64_t cores = state.range(0);
  pid_t child = -1;
  auto channel = ChannelToChild(placement, cores, WaitOf(state.range(1)), RingWait::Futex, &child,
                                [](Channel& reader) {
                                  std::vector<uint8_t> frame;
                                  int fd;
                                  uint32_t count = 0;
                                  while (reader.Receive(&frame, &fd)) {
                                    if (++count % kBatch == 0 && !reader.Send(frame, -1)) return;
                                  }
                                });
  if (channel == nullptr) {
    state.SkipWithError("ring channel");
    return;
  }
  std::vector<uint8_t> frame(kMessageBytes);
  int fd;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 0; n < kBatch; ++n) {
      frame[0] = static_cast<uint8_t>(n);
      if (!channel->Send(frame, -1)) state.SkipWithError("send");
    }
    if (!channel->Receive(&frame, &fd)) state.SkipWithError("acknowledgement");
    state.SetIterationTime(Seconds(start));
  }
  channel.reset();
  Finish(state, placement, child, static_cast<int64_t>(state.iterations()) * kBatch);
  state.SetLabel(std::string(cores == 1 ? "one core" : "two cores") +
                 (state.range(1) == 0 ? ", reader on futex" : ", reader in poll"));
}
BENCHMARK(BM_ChannelSend)->ArgsProduct({{1, 2}, {0, 1}})->UseManualTime();

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}

// Words of the ping-pong floors: the turn (1 ping, 2 pong, 3 stop) and who sleeps on it.
struct PingPong {
  alignas(64) std::atomic<uint32_t> turn{0};
  alignas(64) std::atomic<uint32_t> sleeping[2] = {0, 0};
};

// Waits while `turn` holds `value`, spinning for spinNs first, then on the futex.
uint32_t WaitWhile(PingPong* words, uint32_t value, int side, int64_t spinNs) {
  uint32_t now;
  const int64_t end = spinNs == 0 ? 0 : MonotonicNs() + spinNs;
  for (uint32_t round = 1; spinNs != 0; ++round) {
    if ((now = words->turn.load(std::memory_order_acquire)) != value) return now;
    CpuRelax();
    if (round % 16 == 0 && MonotonicNs() >= end) break;
  }
  words->sleeping[side].store(1, std::memory_order_seq_cst);
  while ((now = words->turn.load(std::memory_order_seq_cst)) == value)
    Futex(&words->turn, FUTEX_WAIT, value);
  words->sleeping[side].store(0, std::memory_order_relaxed);
  return now;
}

void Post(PingPong* words, uint32_t value, int peer, bool alwaysWake) {
  words->turn.store(value, std::memory_order_seq_cst);
  if (alwaysWake || words->sleeping[peer].load(std::memory_order_seq_cst) != 0) {
    Futex(&words->turn, FUTEX_WAKE, 1);
  }
}

void PingPongBench(benchmark::State& state, int64_t spins) {
  Placement placement;
  if (!Setup(state, placement)) return;
  const int64_t cores = state.range(0);
  const bool alwaysWake = spins == 0;
  PingPong* words = SharedAnonymous<PingPong>();
  const pid_t child = ForkPinned(placement, cores, [&] {
    uint32_t last = 0;
    while (WaitWhile(words, last, 1, spins) != 3) {
      Post(words, 2, 0, alwaysWake);
      last = 2;
    }
  });
  for (auto _ : state) {
    Post(words, 1, 1, alwaysWake);
    WaitWhile(words, 1, 0, spins);
  }
  Post(words, 3, 1, true);
  Finish(state, placement, child, static_cast<int64_t>(state.iterations()));
  Unmap(words);
}

void BM_FutexPingPong(benchmark::State& state) {
  PingPongBench(state, 0);
}
BENCHMARK(BM_FutexPingPong)->Arg(1)->Arg(2)->UseRealTime();

void BM_SpinFutexPingPong(benchmark::State& state) {
  PingPongBench(state, SpinBudget::kMaxNs);
}
BENCHMARK(BM_SpinFutexPingPong)->Arg(1)->Arg(2)->UseRealTime();

void BM_ChannelRoundTrip(benchmark::State& state) {
  Placement placement;
  if (!Setup(state, placement)) return;
  const int64_t cores = state.range(0);
  pid_t child = -1;
  auto channel = ChannelToChild(placement, cores, RingWait::Futex, WaitOf(state.range(1)), &child,
                                [](Channel& peer) {
                                  std::vector<uint8_t> frame;
                                  const std::vector<uint8_t> answer(24);
                                  int fd;
                                  while (peer.Receive(&frame, &fd) && peer.Send(answer, -1)) {
                                  }
                                });
  if (channel == nullptr) {
    state.SkipWithError("ring channel");
    return;
  }
  const std::vector<uint8_t> request(kMessageBytes);
  std::vector<uint8_t> answer;
  int fd;
  for (auto _ : state) {
    if (!channel->Send(request, -1) || !channel->Receive(&answer, &fd)) {
      state.SkipWithError("round trip");
      break;
    }
  }
  channel.reset();
  Finish(state, placement, child, static_cast<int64_t>(state.iterations()));
  state.SetLabel(std::string(cores == 1 ? "one core" : "two cores") +
                 (state.range(1) == 0 ? ", caller on futex" : ", caller in poll"));
}
BENCHMARK(BM_ChannelRoundTrip)->ArgsProduct({{1, 2}, {0, 1}})->UseRealTime();

// Prints, after the usual table, each figure as a ratio to its floor of the same run (the
// median of the repetitions when there are some).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      auto items = run.counters.find("items_per_second");
      if (items == run.counters.end()) continue;
      rates_[run.run_name.function_name + "/" + run.run_name.args] = items->second.value;
    }
  }

  void PrintRatios() const {
    std::printf("\nRatios in this run (per second; above 1 is faster than the floor):\n");
    for (const char* cores : {"1", "2"}) {
      const std::string c = cores;
      const char* where = c == "1" ? "one core" : "two cores";
      Ratio("checked ring / bare ring", "BM_CheckedRing/" + c, "BM_BareRing/" + c, where);
      for (const char* mode : {"0", "1"}) {
        const std::string m = mode;
        const std::string reader = m == "0" ? "reader on futex" : "reader in poll";
        Ratio("Channel Send (" + reader + ") / bare ring", "BM_ChannelSend/" + c + "/" + m,
              "BM_BareRing/" + c, where);
      }
      for (const char* mode : {"0", "1"}) {
        const std::string m = mode;
        const std::string caller = m == "0" ? "caller on futex" : "caller in poll";
        for (const char* floor : {"BM_FutexPingPong", "BM_SpinFutexPingPong"}) {
          Ratio("Channel round trip (" + caller + ") / " + std::string(floor + 3),
                "BM_ChannelRoundTrip/" + c + "/" + m, std::string(floor) + "/" + c, where);
        }
      }
    }
    for (const auto& [name, rate] : rates_) {
      if (name.rfind("BM_ChannelSend/", 0) == 0) {
        std::printf("  %-40s %8.2f M messages/s (goal: at least 1)\n", name.c_str(), rate / 1e6);
      }
    }
  }

 private:
  void Ratio(const std::string& what, const std::string& measured, const std::string& floor,
             const char* where) const {
    auto a = rates_.find(measured);
    auto b = rates_.find(floor);
    if (a == rates_.end() || b == rates_.end() || b->second == 0) return;
    std::printf("  %-62s %-9s %6.2fx  (%.0f/s vs %.0f/s)\n", what.c_str(), where,
                a->second / b->second, a->second, b->second);
  }

  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
