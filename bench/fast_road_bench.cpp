// fast_road_bench: the kernel's message paths between real object hosts, each figure beside
// its floor measured in the same run (figures.h). Arguments are ignored, so that `make bench`
// may pass the Google Benchmark flags it gives every benchmark. ZEMRA_BENCH_QUICK=1 runs
// each figure once, with fewer rounds; ZEMRA_BENCH_ONLY=pinned|send|call|round|boot|virtual
// runs one group (to count its system calls under strace, say), and virtual-call only the
// virtual group's Calls; ZEMRA_BENCH_ONLY=regimes runs the two-core notify->ready a dozen times,
// each run apart with how often its hosts slept, were put off their core or moved a round
// (host_sched.h); ZEMRA_BENCH_ONLY=call-unpinned runs the unpinned Calls beside idle objects
// alone; ZEMRA_BENCH_ONLY=send-none, send-tap or send-trace runs only the Sends with no sink, the
// tap alone or the trace, once and without floors, and prints how many were sent, so that what
// a run counts (system calls, context switches) divides into what one Send costs with each;
// ZEMRA_BENCH_SENDS=N sends N there instead (whole batches), for a profile long enough to sample.
//   notify->ready: a 40-byte notify naming one region and a 24-byte ready between two pulse
//     images, the whole platform pinned to one core, then to two; floors: futex and
//     spin-then-futex ping-pongs between two processes pinned alike, and across two cores
//     that spinning floor plus the publish/subscribe library's data cycle in one process
//     (data_cycle_floor.h). The figures that hand turns between two hosts also say how often
//     the hosts slept a round: about 0 while they spin for each other, about 2 while they
//     wake each other.
//   Call: probe A calls probe B, against a SEQPACKET socket-pair round trip; with 2, 10, 50
//     and 100 objects, the whole platform pinned to one core and then to two, each against
//     the pinned Call of 2 from the same run; then unpinned with idle objects beside them,
//     loaded after A and B and before them, against the Call with none, the Call with none
//     whose A and B wait asleep as long as the idle ones take to load, alone and beside as
//     many plain sleeping processes (the floor of what the machine's scheduler makes of the
//     sleep: two hosts woken onto one core stay there, each waking the other), and two
//     processes in turn on doorbells, asleep as long, with as many sleeping processes beside
//     them (doorbell_turns_floor.h); each with how often its hosts slept and moved a round,
//     how often they were seen on one core and how many of its runs were mostly on one; and
//     with the trace sink attached.
//   Send: one-way Sends from A to B, against one-way packets over a socket pair and one-way
//     records through a bare ring between two processes, and through the same ring whose
//     reader calls a function through a pointer with each record; and again with the trace sink;
//     then what the kernel's process allocates per Send with no sink, the tap alone and the trace;
//     and apart, the batches' turnaround through the kernel, which the Send figure includes.
//     Then one reading of the clock that stamps each record (host/link/stamp_clock.h), against
//     one reading of CLOCK_MONOTONIC.
//   Each figure "tap alone" has a sink attached that wants every message's bytes and only counts
//     them: what the tap costs apart from what the trace writes.
//   notify round: one notify to each of N observers and all their readies, against one, and
//     against one process waking N by futex (fan_out_floor.h).
//     Then the floor of a round whose wakes are spread over k threads of the waking process,
//     k = 1, 2, 4, 8, flat and as a tree, or left to one FUTEX_WAKE of a word they all sleep on
//     (wake_crew_floor.h), against one waker's fan-out to as many and the fan-out to 1.
//   boot: N probe images loaded, initialised and started, against N object hosts started one
//     after another with the kernel's link, each loading an empty image (objhost_floor.h).
//   virtual time: one hour of robot time with the blinker and the system objects, its
//     messages on the direct road where it opens, against the same hour on the kernel's road;
//     and both again with the trace sink; then probe A's Calls to B in virtual time, on the
//     direct road (the kernel still hands out each turn and wakes the caller) against the
//     kernel's road and the real-time Call, each with the frames the kernel hears a Call and
//     how often the kernel's thread and the two hosts sleep a Call.
//   iceoryx: where it is installed, its WaitSet publisher/subscriber round trip, pinned as the
//     notify->ready figures are, as an anchor to race.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/allocation_count.h"
#include "bench/clock_read.h"
#include "bench/data_cycle_floor.h"
#include "bench/doorbell_turns_floor.h"
#include "bench/fan_out_floor.h"
#include "bench/figures.h"
#include "bench/floors.h"
#include "bench/host_sched.h"
#include "bench/shared_core.h"
#include "bench/sleeping_processes.h"
#include "bench/objhost_floor.h"
#include "bench/quiet_cpus.h"
#include "bench/wake_crew_figures.h"
#include "host/kernel/kernel.h"
#include "host/kernel/message_tap.h"
#include "host/kernel/test_images/probe_protocol.h"
#include "host/kernel/test_images/pulse_protocol.h"
#include "host/link/doorbell.h"
#include "host/link/stamp_clock.h"
#include "runtime/wire.h"
#include "testkit/test_folder.h"
#include "tools/zemra/system_setup.h"

namespace {

using zemra::bench::Median;
using zemra::bench::PrintFigure;
using zemra::kernel::Kernel;
using Clock = std::chrono::steady_clock;

const bool quick = [] {
  const char* value = std::getenv("ZEMRA_BENCH_QUICK");
  return value != nullptr && *value == '1';
}();
const int kRepetitions = quick ? 1 : 5;

bool Asked(const char* group) {
  const char* only = std::getenv("ZEMRA_BENCH_ONLY");
  return only != nullptr && std::string(only) == group;
}

bool Runs(const char* group) {
  const char* only = std::getenv("ZEMRA_BENCH_ONLY");
  return only == nullptr || *only == 0 || Asked(group);
}

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// What a figure's kernel feeds: nothing, a sink that only counts (the tap alone), or the trace.
enum class Sink { None, Count, Trace };

// Wants the bytes, as the trace does, so that the tap carries them.
class CountingSink final : public zemra::kernel::MessageSink {
 public:
  void OnMessage(const zemra::kernel::TappedMessage& message) override {
    ++messages;
    bytes += message.bytes.size();
  }
  void OnReply(const zemra::kernel::TappedReply&) override { ++replies; }
  uint64_t messages = 0;
  uint64_t replies = 0;
  uint64_t bytes = 0;
};

// The clock and the road of a figure's kernel.
struct Road {
  bool virtualTime = false;
  bool direct = true;
};

// A kernel and the sink it feeds, which must outlive it.
struct SinkedKernel {
  SinkedKernel(Sink sink, const testkit::TestFolder& folder, Road road = {}) {
    zemra::kernel::KernelOptions options;
    options.objectHostPath = zemra::kernel::DefaultObjectHostPath();
    options.console = [](const std::string&) {};
    options.virtualTime = road.virtualTime;
    options.directRoad = road.direct;
    if (sink == Sink::Trace) options.traceFile = folder.Path("trace.json");
    if (sink == Sink::Count) options.sinks = {&counter};
    kernel = std::make_unique<Kernel>(options);
  }
  Kernel* operator->() const { return kernel.get(); }
  Kernel& operator*() const { return *kernel; }
  CountingSink counter;
  std::unique_ptr<Kernel> kernel;
};

std::optional<OID> LoadAs(Kernel& kernel, const char* image, const std::string& name) {
  return kernel.Load({image, name, false});
}

// One notify round to `observers` pulse observers: microseconds per round. *sched, when
// given: what the scheduler did with the subject and the first observer over the rounds.
double NotifyRoundUs(uint32_t observers, uint32_t rounds, Sink sink,
                     zemra::bench::SchedCounts* sched = nullptr) {
  testkit::TestFolder folder("fast-road-notify");
  SinkedKernel kernel(sink, folder);
  const std::optional<OID> subject = LoadAs(*kernel, ZEMRA_PULSE_IMAGE, "subject");
  if (!subject) return -1;
  std::vector<uint8_t> setUp(8 + 4 * observers);
  WriteWord(setUp.data(), 0, pulse::kPulseSetUp);
  WriteWord(setUp.data(), 1, observers);
  for (uint32_t i = 0; i < observers; ++i) {
    const std::optional<OID> observer =
        LoadAs(*kernel, ZEMRA_PULSE_IMAGE, "observer" + std::to_string(i));
    if (!observer) return -1;
    WriteWord(setUp.data(), 2 + i, *observer);
  }
  const zemra::kernel::CallResult answer =
      kernel->CallObject(*subject, pulse::kCommandSelector, setUp, 4);
  if (answer.result != 0 || answer.reply.size() < 4 || ReadWord(answer.reply.data(), 0) != 0) {
    return -1;
  }
  auto start = [&](uint32_t count) {
    std::vector<uint8_t> go(8);
    WriteWord(go.data(), 0, pulse::kPulseStart);
    WriteWord(go.data(), 1, count);
    kernel->Post(*subject, pulse::kCommandSelector, go);
    kernel->RunUntilIdle();
  };
  start(10);  // every observer has mapped the region
  const pid_t subjectPid = kernel->Pid(*subject);
  const pid_t observerPid = observers > 0 ? kernel->Pid(ReadWord(setUp.data(), 2)) : -1;
  const auto hosts = [&] { return zemra::bench::ReadSchedCounts({subjectPid, observerPid}); };
  const zemra::bench::SchedCounts before = hosts();
  const auto begin = Clock::now();
  start(rounds);
  const double us = MicrosSince(begin) / rounds;
  if (sched != nullptr) *sched = hosts() - before;
  return us;
}

// The idle objects are loaded after A and B, or (idleFirst) before them, so that A and B do
// not wait asleep while the others load.
struct Probes {
  explicit Probes(uint32_t idle, Sink sink = Sink::None, bool idleFirst = false, Road road = {})
      : kernel(sink, folder, road) {
    const auto loadIdle = [&] {
      for (uint32_t i = 0; i < idle; ++i) {
        if (!LoadAs(*kernel, ZEMRA_PROBE_IMAGE, "idle" + std::to_string(i))) return false;
      }
      return true;
    };
    const bool idleLoaded = !idleFirst || loadIdle();
    a = LoadAs(*kernel, ZEMRA_PROBE_IMAGE, "benchA");
    b = LoadAs(*kernel, ZEMRA_PROBE_IMAGE, "benchB");
    if (!idleLoaded || (!idleFirst && !loadIdle())) a.reset();
  }
  // One command to A, answered once A is done; false when A reports a failure.
  bool Run(uint32_t op, uint32_t count, const std::vector<uint8_t>& payload, uint32_t reply) {
    if (!a || !b) return false;
    auto result = kernel->CallObject(*a, probe::kCommandSelector,
                                     probe::Command(op, *b, count, reply, payload));
    return result.result == 0 && result.reply.size() >= 4 && ReadWord(result.reply.data(), 0) == 0;
  }
  testkit::TestFolder folder{"fast-road-probes"};
  SinkedKernel kernel;
  std::optional<OID> a;
  std::optional<OID> b;
};

// Where a Call's time goes, over the counted Calls: frames the kernel heard from A and B,
// and what the scheduler did with the kernel's thread and with the two hosts.
struct CallCosts {
  uint32_t frames = 0;
  zemra::bench::SchedCounts kernel;
  zemra::bench::SchedCounts hosts;
};

// A figure's run, with what the scheduler did with its two hosts in that run, and how often
// they were seen on one core (-1: not looked at).
struct Run {
  double us = -1;
  zemra::bench::SchedCounts sched;
  double sharedCore = -1;
};

// What stands beside a Call figure's two callers, A and B.
struct Beside {
  uint32_t idle = 0;        // probe images that only wait
  bool idleFirst = false;   // loaded before A and B, not after
  uint32_t sleepers = 0;    // plain processes that only sleep, started after A and B
  double asleepUs = 0;      // A and B wait that long, asleep, before the first Call
  Sink sink = Sink::None;
  Road road = {};
  bool lookWhere = false;   // a thread looks where A and B run (not for a one-core figure)
};

// *observed, when given: what the scheduler did with A and B over the counted Calls, and
// with lookWhere, where they ran; *costs, when given: the frames and sleeps of each Call.
double CallUs(uint32_t calls, const Beside& beside = {}, Run* observed = nullptr,
              CallCosts* costs = nullptr) {
  Probes probes(beside.idle, beside.sink, beside.idleFirst, beside.road);
  const zemra::bench::SleepingProcesses sleepers(beside.sleepers);
  std::this_thread::sleep_for(std::chrono::duration<double, std::micro>(beside.asleepUs));
  const std::vector<uint8_t> echo = probe::Command(probe::kEcho);
  if (!probes.Run(probe::kRepeatCall, 100, echo, 64)) return -1;
  const pid_t a = probes.kernel->Pid(*probes.a);
  const pid_t b = probes.kernel->Pid(*probes.b);
  const auto frames = [&] {
    return probes.kernel->FramesHeard(*probes.a) + probes.kernel->FramesHeard(*probes.b);
  };
  const zemra::bench::SchedCounts kernelBefore = zemra::bench::ReadSchedCounts(getpid());
  const uint32_t framesBefore = frames();
  const zemra::bench::SchedCounts before = zemra::bench::ReadSchedCounts({a, b});
  std::optional<zemra::bench::SharedCoreSampler> sampler;
  if (observed != nullptr && beside.lookWhere) sampler.emplace(a, b);
  const auto begin = Clock::now();
  if (!probes.Run(probe::kRepeatCall, calls, echo, 64)) return -1;
  const double us = MicrosSince(begin) / calls;
  const zemra::bench::SchedCounts after = zemra::bench::ReadSchedCounts({a, b});
  if (observed != nullptr) {
    if (sampler) observed->sharedCore = sampler->Stop();
    observed->sched = after - before;
    observed->us = us;
  }
  if (costs != nullptr) {
    *costs = {frames() - framesBefore, zemra::bench::ReadSchedCounts(getpid()) - kernelBefore,
              after - before};
  }
  return us;
}

Run MedianOf(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.us < b.us; });
  return runs[runs.size() / 2];
}

Run MedianRun(const std::function<double(Run*)>& measure) {
  std::vector<Run> runs;
  for (int i = 0; i < kRepetitions; ++i) {
    Run run;
    run.us = measure(&run);
    runs.push_back(run);
  }
  return MedianOf(std::move(runs));
}

// Sleeps of the two hosts a round: about 0 while they hand each other turns by spinning,
// about 2 while each wakes the other by futex; and, where the run looked, how often they moved
// between cores a round and how often they were seen on one core.
void PrintSleeps(const std::string& name, const Run& run, uint32_t rounds) {
  PrintFigure(name + ", host sleeps a round", static_cast<double>(run.sched.sleeps) / rounds, "",
              "", 0);
  if (run.sharedCore < 0) return;
  PrintFigure(name + ", host moves a round", static_cast<double>(run.sched.migrations) / rounds,
              "", "", 0);
  PrintFigure(name + ", share of looks on one core", run.sharedCore, "", "", 0);
}

constexpr uint32_t kSendBatch = 2000;
// In batches that B's queue holds whole, however far B falls behind. The first batch, in
// which the ring from A to B opens, is not counted, as the Call figure's first calls are not.
// *allocationsPerSend, when given: what the kernel's process allocated per Send meanwhile.
double SendUs(uint32_t sends, Sink sink = Sink::None, double* allocationsPerSend = nullptr) {
  Probes probes(0, sink);
  const std::vector<uint8_t> note = probe::Command(probe::kNoReply);
  if (!probes.Run(probe::kRepeatSend, kSendBatch, note, 4)) return -1;
  probes.kernel->RunUntilIdle();
  const auto begin = Clock::now();
  const uint64_t allocationsBefore = zemra::bench::AllocationsSoFar();
  for (uint32_t sent = 0; sent < sends; sent += kSendBatch) {
    if (!probes.Run(probe::kRepeatSend, kSendBatch, note, 4)) return -1;
    probes.kernel->RunUntilIdle();  // until B has handled every one
  }
  const double us = MicrosSince(begin) / sends;
  if (allocationsPerSend != nullptr) {
    *allocationsPerSend =
        static_cast<double>(zemra::bench::AllocationsSoFar() - allocationsBefore) / sends;
  }
  // The tap alone must have had every one of them, or it measured less than it says.
  if (sink == Sink::Count && probes.kernel.counter.messages < sends) return -1;
  return us;
}

// What each batch of the Send figure includes besides its Sends: the kernel's Call that
// starts A's loop and its wait until B is idle, as a batch of no Sends once the ring from A
// to B is open; microseconds a batch.
double SendTurnaroundUs(uint32_t batches) {
  Probes probes(0);
  const std::vector<uint8_t> note = probe::Command(probe::kNoReply);
  if (!probes.Run(probe::kRepeatSend, kSendBatch, note, 4)) return -1;
  probes.kernel->RunUntilIdle();
  const auto begin = Clock::now();
  for (uint32_t i = 0; i < batches; ++i) {
    if (!probes.Run(probe::kRepeatSend, 0, note, 4)) return -1;
    probes.kernel->RunUntilIdle();
  }
  return MicrosSince(begin) / batches;
}

double BootUs(uint32_t images) {
  const testkit::TestFolder folder("fast-road-boot");
  SinkedKernel kernel(Sink::None, folder);
  std::vector<zemra::kernel::ImageSpec> specs;
  for (uint32_t i = 0; i < images; ++i) {
    specs.push_back({ZEMRA_PROBE_IMAGE, "boot" + std::to_string(i), false});
  }
  const auto begin = Clock::now();
  for (const std::optional<OID>& loaded : kernel->LoadAll(specs)) {
    if (!loaded) return -1;
  }
  if (!kernel->InitializeAll() || !kernel->StartAll()) return -1;
  return MicrosSince(begin);
}

double VirtualHourSeconds(bool directRoad, bool traced = false) {
  const testkit::TestFolder folder("fast-road-virtual");
  zemra::tool::SystemChoices choices;
  choices.fsRoot = folder.Path("fs");
  zemra::Result<zemra::tool::SystemSetup> setup = zemra::tool::PrepareSystem(choices);
  if (!setup.ok()) return -1;
  std::filesystem::create_directories(choices.fsRoot);
  if (!zemra::tool::HoldServedFiles(choices, &setup.value()).ok()) return -1;
  zemra::kernel::KernelOptions options;
  options.objectHostPath = zemra::kernel::DefaultObjectHostPath();
  options.virtualTime = true;
  options.directRoad = directRoad;
  if (traced) options.traceFile = folder.Path("trace.json");
  options.console = [](const std::string&) {};
  Kernel kernel(options);
  for (const std::optional<OID>& loaded : kernel.LoadAll(setup->images)) {
    if (!loaded) return -1;
  }
  if (!kernel.InitializeAll() || !kernel.StartAll()) return -1;
  const auto begin = Clock::now();
  kernel.RunFor(3'600'000'000'000);
  const double seconds = MicrosSince(begin) / 1e6;
  return kernel.Problems().empty() ? seconds : -1;
}

// The iceoryx anchor (iceoryx_pingpong.cpp), where it was built: microseconds per round trip,
// or 0 when there is none.
double IceoryxRoundTripUs(uint32_t rounds) {
#ifdef ZEMRA_ICEORYX_PINGPONG
  const std::string command = std::string(ZEMRA_ICEORYX_PINGPONG) + " " + ZEMRA_IOX_ROUDI + " " +
                              std::to_string(rounds) + " 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double us = 0;
  if (std::fscanf(pipe, "%lf", &us) != 1) us = 0;
  pclose(pipe);
  return us;
#else
  (void)rounds;
  return 0;
#endif
}

// What the second ring floor's reader calls with each record, through a pointer the compiler
// cannot see through, as a host calls an image's entry.
uint32_t recordsTaken = 0;
void TakeRecord(const uint8_t* record, uint32_t size) {
  if (size != 0 && record[0] == 0) ++recordsTaken;
}
void (*volatile takeRecord)(const uint8_t*, uint32_t) = &TakeRecord;

// Spinning only pays while the peer runs on another core: with one core the spinning floor
// is left out. Across cores the notify->ready figure is also set beside the sum of that
// floor and the in-process data cycle (data_cycle_floor.h).
void NotifyReadyPinned(const char* where, const cpu_set_t& cpus, const cpu_set_t& all) {
  const bool spinPays = CPU_COUNT(&cpus) > 1;
  const uint32_t rounds = quick ? 500 : 3000;
  zemra::bench::Pin(cpus);
  zemra::bench::DataCycle dataCycle;
  const double cycle = Median(
      [&] {
        dataCycle = zemra::bench::InProcessDataCycle(rounds * 4);
        return dataCycle.ns / 1e3;
      },
      kRepetitions);
  const double futex =
      Median([&] { return zemra::bench::FutexPingPongNs(rounds * 4) / 1e3; }, kRepetitions);
  const double spin =
      spinPays ? Median([&] { return zemra::bench::SpinFutexPingPongNs(rounds * 4) / 1e3; },
                        kRepetitions)
               : 0;
  const double socketPair =
      Median([&] { return zemra::bench::SocketPairPingPongNs(rounds * 4) / 1e3; }, kRepetitions);
  const Run notifyRun = MedianRun([&](Run* run) {
    return NotifyRoundUs(1, rounds, Sink::None, &run->sched);
  });
  const double notify = notifyRun.us;
  const double tapped = Median([&] { return NotifyRoundUs(1, rounds, Sink::Count); }, kRepetitions);
  const Run tracedRun = MedianRun([&](Run* run) {
    return NotifyRoundUs(1, rounds, Sink::Trace, &run->sched);
  });
  const double traced = tracedRun.us;
  const double iceoryx = Median([&] { return IceoryxRoundTripUs(rounds * 4); }, kRepetitions);
  const Run callRun = MedianRun([&](Run* run) {
    return CallUs(rounds, {}, run);
  });
  const double call = callRun.us;
  const double callTapped = Median([&] { return CallUs(rounds, {.sink = Sink::Count}); }, kRepetitions);
  const double callTraced = Median([&] { return CallUs(rounds, {.sink = Sink::Trace}); }, kRepetitions);
  zemra::bench::Pin(all);
  const std::string at = std::string(" (") + where + ")";
  PrintFigure("futex ping-pong" + at, futex, "us", "", 0);
  if (spinPays) PrintFigure("spin-then-futex ping-pong" + at, spin, "us", "", 0);
  PrintFigure("SEQPACKET ping-pong" + at, socketPair, "us", "", 0);
  PrintFigure("notify->ready" + at, notify, "us", "futex ping-pong", futex);
  if (spinPays) PrintFigure("notify->ready" + at, notify, "us", "spin-then-futex", spin);
  PrintSleeps("notify->ready" + at, notifyRun, rounds);
  if (spinPays) {
    PrintFigure("in-process data cycle (" + std::to_string(dataCycle.notifyBytes) + "+" +
                    std::to_string(dataCycle.readyBytes) + " bytes)" + at,
                cycle, "us", "", 0);
    PrintFigure("notify->ready" + at, notify, "us", "spin-then-futex + data cycle", spin + cycle);
    PrintFigure("notify->ready, trace sink" + at, traced, "us", "spin-then-futex + data cycle",
                spin + cycle);
  }
  PrintFigure("notify->ready, tap alone" + at, tapped, "us", "futex ping-pong", futex);
  PrintFigure("notify->ready, trace sink" + at, traced, "us", "futex ping-pong", futex);
  PrintSleeps("notify->ready, trace sink" + at, tracedRun, rounds);
  if (iceoryx > 0) {
    PrintFigure("iceoryx WaitSet round trip" + at, iceoryx, "us", "", 0);
    PrintFigure("notify->ready" + at, notify, "us", "iceoryx WaitSet", iceoryx);
    PrintFigure("notify->ready, trace sink" + at, traced, "us", "iceoryx WaitSet", iceoryx);
  }
  PrintFigure("Call" + at, call, "us", "SEQPACKET ping-pong", socketPair);
  PrintSleeps("Call" + at, callRun, rounds);
  PrintFigure("Call, tap alone" + at, callTapped, "us", "SEQPACKET ping-pong", socketPair);
  PrintFigure("Call, trace sink" + at, callTraced, "us", "SEQPACKET ping-pong", socketPair);
}

// The Call beside idle objects with the whole platform pinned, so that the machine's
// scheduler cannot put the callers on one core apart from the cores they may use: each
// beside the pinned Call of two objects from the same run. Each repetition measures every
// count in turn, so that the machine's load, which moves, and the first Calls on cores just
// chosen, which ran slower in some runs, weigh on all of them alike.
void CallBesideIdlePinned(const char* where, const cpu_set_t& cpus, const cpu_set_t& all) {
  const uint32_t calls = quick ? 500 : 3000;
  const std::string at = std::string(" (") + where + ")";
  const uint32_t counts[] = {2, 10, 50, 100};
  std::vector<Run> runs[std::size(counts)];
  zemra::bench::Pin(cpus);
  for (int repetition = 0; repetition < kRepetitions; ++repetition) {
    for (size_t i = 0; i < std::size(counts); ++i) {
      Run run;
      CallUs(calls, {.idle = counts[i] - 2}, &run);
      runs[i].push_back(run);
    }
  }
  zemra::bench::Pin(all);
  const Run two = MedianOf(runs[0]);
  PrintFigure("Call, 2 objects" + at, two.us, "us", "", 0);
  PrintSleeps("Call, 2 objects" + at, two, calls);
  for (size_t i = 1; i < std::size(counts); ++i) {
    const std::string name = "Call, " + std::to_string(counts[i]) + " objects" + at;
    const Run call = MedianOf(runs[i]);
    PrintFigure(name, call.us, "us", "Call, 2 objects" + at, two.us);
    PrintSleeps(name, call, calls);
  }
}

// Each run of the two-core notify->ready apart, with what the scheduler did with the two
// hosts meanwhile: which regime each run fell into.
void Regimes(const cpu_set_t& all) {
  const uint32_t rounds = quick ? 500 : 3000;
  const int runs = quick ? 4 : 12;
  for (int run = 0; run < runs; ++run) {
    const cpu_set_t cpus = zemra::bench::QuietestCpus(2);
    zemra::bench::Pin(cpus);
    zemra::bench::SchedCounts sched;
    const double us = NotifyRoundUs(1, rounds, Sink::None, &sched);
    zemra::bench::Pin(all);
    std::printf(
        "notify->ready (two cores: %s), run %2d %8.2f us  sleeps %6.2f  preempted %6.2f  "
        "moved %6.2f a round\n",
        zemra::bench::CpuList(cpus).c_str(), run, us, static_cast<double>(sched.sleeps) / rounds,
        static_cast<double>(sched.preemptions) / rounds,
        static_cast<double>(sched.migrations) / rounds);
    std::fflush(stdout);
  }
}

// A's Calls to B in virtual time, on the direct road (the kernel still hands out each turn and
// wakes the caller) and on the kernel's road, beside the real-time Call of the same run, with
// what one Call costs: frames the kernel hears, and sleeps of the kernel's thread and the hosts.
void VirtualCallFigures() {
  const uint32_t calls = quick ? 500 : 3000;
  const auto measure = [&](Road road, CallCosts* costs) {
    std::vector<std::pair<double, CallCosts>> runs;
    for (int i = 0; i < kRepetitions; ++i) {
      CallCosts one;
      runs.emplace_back(CallUs(calls, {.road = road}, nullptr, &one), one);
    }
    std::sort(runs.begin(), runs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    *costs = runs[runs.size() / 2].second;
    return runs[runs.size() / 2].first;
  };
  CallCosts realCosts;
  CallCosts kernelCosts;
  CallCosts directCosts;
  const double real = measure({false, true}, &realCosts);
  const double byKernel = measure({true, false}, &kernelCosts);
  const double direct = measure({true, true}, &directCosts);
  PrintFigure("Call, 2 objects, virtual time", direct, "us", "the kernel's road alone", byKernel);
  PrintFigure("Call, 2 objects, virtual time", direct, "us", "real time", real);
  PrintFigure("Call, 2 objects, virtual time, kernel's road", byKernel, "us", "real time", real);
  for (const auto& [name, costs] : {std::pair{"virtual time", &directCosts},
                                    std::pair{"virtual time, kernel's road", &kernelCosts},
                                    std::pair{"real time", &realCosts}}) {
    const std::string call = std::string("Call, 2 objects, ") + name;
    const auto each = [&](uint64_t count) { return static_cast<double>(count) / calls; };
    PrintFigure(call + ", frames the kernel hears a Call", each(costs->frames), "", "", 0);
    PrintFigure(call + ", kernel sleeps a Call", each(costs->kernel.sleeps), "", "", 0);
    PrintFigure(call + ", host sleeps a Call", each(costs->hosts.sleeps), "", "", 0);
    PrintFigure(call + ", host switches off core a Call", each(costs->hosts.preemptions), "", "",
                0);
  }
}

}  // namespace

int main() {
  const cpu_set_t all = zemra::bench::FirstCpus(CPU_SETSIZE);
  // Chosen as each pinned group begins: the machine's load moves.
  const auto quietest = [](int count, const char* what) {
    const cpu_set_t cpus = zemra::bench::QuietestCpus(count);
    std::printf("%s: cores %s, the quietest just now\n", what, zemra::bench::CpuList(cpus).c_str());
    return cpus;
  };
  std::printf("%-46s %18s %-28s %18s %9s\n", "figure", "value", "floor", "", "ratio");
  if (Runs("pinned")) {
    NotifyReadyPinned("one core", quietest(1, "one core"), all);
    NotifyReadyPinned("two cores", quietest(2, "two cores"), all);
  }

  if (Asked("regimes")) Regimes(all);

  for (const auto& [group, sink] :
       {std::pair{"send-none", Sink::None}, std::pair{"send-tap", Sink::Count},
        std::pair{"send-trace", Sink::Trace}}) {
    if (!Asked(group)) continue;
    const char* asked = std::getenv("ZEMRA_BENCH_SENDS");
    const uint32_t sends = asked != nullptr && std::atoi(asked) >= static_cast<int>(kSendBatch)
                               ? static_cast<uint32_t>(std::atoi(asked)) / kSendBatch * kSendBatch
                           : quick ? 2000
                                   : 20000;
    // SendUs sends one batch more before it counts, as the ring opens.
    const double us = SendUs(sends, sink);  // in ns, the unit a profile divides into
    PrintFigure(std::string(group) + ", one way", us < 0 ? us : us * 1e3, "ns", "", 0);
    PrintFigure(std::string(group) + ", Sends in all", sends + 2000, "", "", 0);
  }

  if (Runs("send")) {
    const uint32_t sends = quick ? 2000 : 20000;
    const double packet =
        Median([&] { return zemra::bench::SocketPairSendNs(sends) / 1e3; }, kRepetitions);
    const double ring = Median([&] { return zemra::bench::RingSendNs(sends) / 1e3; }, kRepetitions);
    const double ringCall =
        Median([&] { return zemra::bench::RingSendNs(sends, takeRecord) / 1e3; }, kRepetitions);
    const double send = Median([&] { return SendUs(sends); }, kRepetitions);
    PrintFigure("Send, one way", send, "us", "SEQPACKET one way", packet);
    PrintFigure("Send, one way", send, "us", "bare ring one way", ring);
    PrintFigure("Send, one way", send, "us", "bare ring, a call a record", ringCall);
    PrintFigure("Send throughput (messages/s)", 1e6 / send, "", "", 0);
    const double turnaround = Median([&] { return SendTurnaroundUs(20); }, kRepetitions);
    PrintFigure("Send batch turnaround, no Sends", turnaround, "us", "", 0);
    PrintFigure("  its share of a Send", turnaround / kSendBatch, "us", "Send, one way", send);
    const double tapped = Median([&] { return SendUs(sends, Sink::Count); }, kRepetitions);
    PrintFigure("Send, one way, tap alone", tapped, "us", "bare ring one way", ring);
    PrintFigure("Send throughput, tap alone (messages/s)", 1e6 / tapped, "", "", 0);
    const double traced = Median([&] { return SendUs(sends, Sink::Trace); }, kRepetitions);
    PrintFigure("Send, one way, trace sink", traced, "us", "bare ring one way", ring);
    PrintFigure("Send throughput, trace sink (messages/s)", 1e6 / traced, "", "", 0);
    PrintFigure("bare ring throughput (messages/s)", 1e6 / ring, "", "", 0);
    zemra::link::PrepareStampClock();
    const double monotonic = Median(
        [&] { return zemra::bench::ClockReadNs(zemra::link::MonotonicNs, 1000000); }, kRepetitions);
    const double stamp = Median(
        [&] { return zemra::bench::ClockReadNs(zemra::link::StampNs, 1000000); }, kRepetitions);
    PrintFigure(zemra::link::StampClockUsesCounter() ? "record stamp, counter"
                                                     : "record stamp, system clock",
                stamp, "ns", "CLOCK_MONOTONIC read", monotonic);
    for (const auto& [name, sink] :
         {std::pair{"no sink", Sink::None}, std::pair{"tap alone", Sink::Count},
          std::pair{"trace sink", Sink::Trace}}) {
      double allocations = 0;
      if (SendUs(sends, sink, &allocations) < 0) allocations = -1;
      PrintFigure(std::string("Send, kernel allocations a message, ") + name, allocations, "", "",
                  0);
    }
  }

  if (Runs("call") || Asked("call-unpinned")) {
    if (!Asked("call-unpinned")) {
      CallBesideIdlePinned("one core", quietest(1, "one core"), all);
      CallBesideIdlePinned("two cores", quietest(2, "two cores"), all);
    }
    const uint32_t calls = quick ? 500 : 3000;
    // Each figure's median run, and how many of its runs found A and B on one core most of
    // the time: the regime in which each wakes the other on the core they share.
    const auto observed = [&](Beside beside) {
      beside.lookWhere = true;
      std::vector<Run> runs;
      for (int i = 0; i < kRepetitions; ++i) {
        Run run;
        CallUs(calls, beside, &run);
        runs.push_back(run);
      }
      const auto oneCore = std::count_if(runs.begin(), runs.end(),
                                         [](const Run& run) { return run.sharedCore >= 0.5; });
      return std::pair{MedianOf(std::move(runs)), static_cast<double>(oneCore)};
    };
    const auto print = [&](const std::string& name, const std::pair<Run, double>& figure,
                           const std::string& floorName, double floor) {
      PrintFigure(name, figure.first.us, "us", floorName, floor);
      PrintSleeps(name, figure.first, calls);
      PrintFigure(name + ", runs of " + std::to_string(kRepetitions) + " mostly on one core",
                  figure.second, "", "", 0);
    };
    const auto two = observed({});
    const double callTwo = two.first.us;
    const double socketPair =
        Median([&] { return zemra::bench::SocketPairPingPongNs(calls * 4) / 1e3; }, kRepetitions);
    const double traced = Median([&] { return CallUs(calls, {.sink = Sink::Trace}); }, kRepetitions);
    PrintFigure("SEQPACKET ping-pong", socketPair, "us", "", 0);
    print("Call, 2 objects", two, "SEQPACKET ping-pong", socketPair);
    PrintFigure("Call, 2 objects, trace sink", traced, "us", "SEQPACKET ping-pong", socketPair);
    PrintFigure("Call, 2 objects, trace sink", traced, "us", "Call, 2 objects", callTwo);
    // Beside the Call with idle objects: the same Call with them loaded before the two callers;
    // the Call of two objects alone that wait asleep, before it, as long as the idle ones take
    // to load, alone and beside as many plain sleeping processes, started after them: the
    // floor that holds what the machine's scheduler makes of a long sleep and of that many
    // processes, with no idle object host in it; and the floor of two processes in turn on
    // doorbells, with as many sleeping processes started beside them, asleep as long before
    // (doorbell_turns_floor.h).
    const auto turns = [&](uint32_t sleepers, double asleepUs) {
      return Median([&] { return zemra::bench::DoorbellTurnsNs(calls, sleepers, asleepUs) / 1e3; },
                    kRepetitions);
    };
    const double turnsAlone = turns(0, 0);
    PrintFigure("doorbell turns", turnsAlone, "us", "", 0);
    PrintFigure("Call, 2 objects", callTwo, "us", "doorbell turns", turnsAlone);
    for (uint32_t objects : {10u, 50u, 100u}) {
      const uint32_t others = objects - 2;
      const std::string count = std::to_string(objects);
      const std::string sleepers = std::to_string(others) + " sleepers, asleep";
      const std::string name = "Call, " + count + " objects";
      const auto call = observed({.idle = others});
      const auto idleFirst = observed({.idle = others, .idleFirst = true});
      double loadUs = 0;
      {
        const auto loading = Clock::now();
        const Probes loaded(others);
        loadUs = MicrosSince(loading);
      }
      const auto asleep = observed({.asleepUs = loadUs});
      const auto plain = observed({.sleepers = others, .asleepUs = loadUs});
      const double turnsBeside = turns(others, loadUs);
      const std::string asleepName = "Call, 2 objects, asleep while " + std::to_string(others) +
                                     " load";
      const std::string plainName = "Call, 2 objects beside " + sleepers + " as long";
      print(name, call, "Call, 2 objects", callTwo);
      print(name + ", idle loaded first", idleFirst, "Call, 2 objects", callTwo);
      print(asleepName, asleep, "Call, 2 objects", callTwo);
      print(plainName, plain, "Call, 2 objects", callTwo);
      PrintFigure(name, call.first.us, "us", "2 asleep as long", asleep.first.us);
      PrintFigure(name, call.first.us, "us", "2 beside " + sleepers, plain.first.us);
      PrintFigure("doorbell turns, " + sleepers, turnsBeside, "us", "doorbell turns", turnsAlone);
      PrintFigure(name, call.first.us, "us", "turns, " + sleepers, turnsBeside);
    }
  }

  if (Runs("round")) {
    const uint32_t rounds = quick ? 100 : 500;
    auto fanOut = [&](uint32_t processes) {
      return Median([&] { return zemra::bench::FutexFanOutNs(processes, rounds) / 1e3; },
                    kRepetitions);
    };
    const double roundOne =
        Median([&] { return NotifyRoundUs(1, rounds, Sink::None); }, kRepetitions);
    const double fanOne = fanOut(1);
    PrintFigure("notify round, 1 observer", roundOne, "us", "futex fan-out to 1", fanOne);
    for (uint32_t observers : {10u, 50u}) {
      const std::string count = std::to_string(observers);
      const double fan = fanOut(observers);
      const double round =
          Median([&] { return NotifyRoundUs(observers, rounds, Sink::None); }, kRepetitions);
      PrintFigure("notify round, " + count + " observers", round, "us", "1 observer", roundOne);
      PrintFigure("futex fan-out to " + count, fan, "us", "fan-out to 1", fanOne);
      PrintFigure("notify round, " + count + " observers", round, "us", "futex fan-out to " + count,
                  fan);
    }
    zemra::bench::PrintWakeCrewFigures(fanOne, roundOne, rounds, kRepetitions);
  }

  if (Runs("boot")) {
    for (uint32_t images : {10u, 50u, 100u}) {
      const std::string count = std::to_string(images);
      const double hosts = Median(
          [images] {
            return zemra::bench::StartObjectHostsNs(images, zemra::kernel::DefaultObjectHostPath(),
                                                    ZEMRA_EMPTY_IMAGE) /
                   1e3;
          },
          kRepetitions);
      const double boot = Median([&] { return BootUs(images); }, kRepetitions);
      PrintFigure("boot, " + count + " images", boot / 1e3, "ms", count + " hosts, empty image",
                  hosts / 1e3);
    }
  }

  if (Runs("virtual")) {
    const double kernelRoad = Median([] { return VirtualHourSeconds(false); }, quick ? 1 : 3);
    const double hour = Median([] { return VirtualHourSeconds(true); }, quick ? 1 : 3);
    PrintFigure("1 h of robot time, virtual (s)", hour, "s", "the kernel's road alone", kernelRoad);
    PrintFigure("virtual time / real time", 3600.0 / hour, "", "", 0);
    const double kernelTraced =
        Median([] { return VirtualHourSeconds(false, true); }, quick ? 1 : 3);
    const double traced = Median([] { return VirtualHourSeconds(true, true); }, quick ? 1 : 3);
    PrintFigure("1 h of robot time, virtual, trace sink (s)", traced, "s",
                "the kernel's road alone", kernelTraced);
    PrintFigure("virtual time / real time, trace sink", 3600.0 / traced, "", "", 0);
  }
  if (Runs("virtual") || Asked("virtual-call")) VirtualCallFigures();
  return 0;
}
