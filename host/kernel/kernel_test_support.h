// The kernel's integration tests share this: every object is the probe image in its own object
// host process, made to perform kernel operations by commands (test_images/probe_protocol.h),
// and a fixture that starts a kernel, loads probes and sends them commands.
#pragma once

#include "host/kernel/kernel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "host/kernel/run_control.h"
#include "host/kernel/test_images/probe_protocol.h"
#include "host/link/frames.h"
#include "host/link/host_services.h"
#include "runtime/kernel_abi.h"
#include "runtime/lifecycle_event.h"
#include "runtime/wire.h"
#include "testkit/test_folder.h"

#include <nlohmann/json.hpp>

namespace zemra::kernel {

using probe::Command;
using Json = nlohmann::json;

// Where this process maps the memory files whose name holds `name` (the kernel's own mappings
// of the direct rings it made, say).
inline std::vector<uint8_t*> MappingsNamed(const std::string& name) {
  std::vector<uint8_t*> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) == std::string::npos) continue;
    found.push_back(
        reinterpret_cast<uint8_t*>(std::stoull(line.substr(0, line.find('-')), nullptr, 16)));
  }
  return found;
}

// Runs the loop until `ready` holds (or a generous bound passes), holds the run through
// `control`, and once the loop has taken the hold calls `look` (from another thread; it may
// sleep) while the run stays held; then lets it go and runs it until idle.
inline void LookWhileHeld(Kernel& kernel, RunControl& control, const std::function<bool()>& ready,
                          const std::function<void()>& look) {
  std::atomic<bool> looked = false;
  std::thread key([&] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!ready() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    control.Pause();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the loop holds the run
    look();
    looked = true;
    control.Resume();
  });
  while (!looked) kernel.RunUntilIdle();
  key.join();
  kernel.RunUntilIdle();
}

// A probe command that prints `text` and a line end.
inline std::vector<uint8_t> PrintCommand(const std::string& text) {
  return Command(probe::kPrint, 0, 0, 0, probe::Text(text + "\n"));
}

inline int32_t Word(const CallResult& result, uint32_t index) {
  if (result.reply.size() < 4 * (index + 1)) return INT32_MIN;
  return ReadSignedWord(result.reply.data(), index);
}

class KernelTest : public ::testing::Test {
 protected:
  // Console lines are compared whole here: the one-line notes of a seal with parts forced off
  // are the sandbox tests' to check (host/objhost/sandbox_test.cpp), so these run it whole.
  void SetUp() override {
    unsetenv("ZEMRA_SANDBOX_NO_LANDLOCK");
    unsetenv("ZEMRA_SANDBOX_NO_USERNS");
  }

  // A folder of this test's own for `name`.
  std::string TempDir(const std::string& name) {
    const std::string dir = folder_.Path(name);
    std::filesystem::create_directories(dir);
    return dir;
  }
  testkit::TestFolder folder_{"kernel-test"};

  KernelOptions Options() {
    KernelOptions options;
    options.objectHostPath = DefaultObjectHostPath();
    options.console = [this](const std::string& line) { console.push_back(line); };
    options.report = [](const std::string&) {};
    return options;
  }
  void Start(KernelOptions options) { kernel = std::make_unique<Kernel>(std::move(options)); }
  // A kernel whose run `control` may hold.
  void StartHeldBy(RunControl& control) {
    KernelOptions options = Options();
    options.control = &control;
    Start(std::move(options));
  }
  OID Load(const std::string& name, bool system = false) {
    if (kernel == nullptr) Start(Options());
    std::optional<OID> oid = kernel->Load({ZEMRA_PROBE_IMAGE, name, system});
    EXPECT_TRUE(oid.has_value()) << name;
    return oid.value_or(kNoOID);
  }
  CallResult Do(OID oid, uint32_t op, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0,
                const std::vector<uint8_t>& payload = {}) {
    return kernel->CallObject(oid, probe::kCommandSelector, Command(op, a0, a1, a2, payload), 4096);
  }
  // probeA and probeB with `sink` attached, the direct road from A to B opened by a Call of
  // `opening` (a probe command).
  std::pair<OID, OID> StartCallRoad(MessageSink& sink, const std::vector<uint8_t>& opening) {
    KernelOptions options = Options();
    options.sinks = {&sink};
    Start(options);
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    EXPECT_EQ(Word(Do(a, probe::kCall, b, probe::kCommandSelector, 64, opening), 0), kKernelOk);
    return {a, b};
  }
  // probeA and probeB in virtual time, on the direct road where it opens or on the kernel's
  // alone.
  std::pair<OID, OID> StartVirtual(bool directRoad) {
    KernelOptions options = Options();
    options.virtualTime = true;
    options.directRoad = directRoad;
    Start(options);
    return {Load("probeA"), Load("probeB")};
  }
  bool HasProblem(const std::string& part) const {
    const auto& problems = kernel->Problems();
    return std::any_of(problems.begin(), problems.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }

  std::vector<std::string> console;
  std::unique_ptr<Kernel> kernel;
};

// What objects printed that starts with `prefix`, the prefix taken off, in order.
inline std::vector<std::string> Lines(const std::vector<std::string>& console,
                                      const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : console) {
    if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
  }
  return lines;
}

inline std::vector<std::string> Numbered(uint32_t count) {
  std::vector<std::string> lines;
  for (uint32_t i = 0; i < count; ++i) lines.push_back(std::to_string(i));
  return lines;
}

// Every view event, and where the kernel flushed and finished the views. The objects' states
// are kept apart, so that the other events can be counted alone.
class RecordingView : public view::ViewSink {
 public:
  void OnEvent(const view::ViewEvent& event) override {
    if (const auto* state = std::get_if<view::ObjectState>(&event.what)) {
      objectStates.push_back(state->object + " " + view::ObjectStateWord(state->kind));
    } else {
      events.push_back(event);
    }
  }
  void Flush() override { flushedAfter.push_back(events.size()); }
  void Finish(uint64_t endTimeNs) override {
    finishedAt = endTimeNs;
    finishedAfter = events.size();
  }
  std::vector<view::ViewEvent> events;
  std::vector<std::string> objectStates;  // "name state"
  std::vector<size_t> flushedAfter;       // how many events had come at each Flush
  std::optional<uint64_t> finishedAt;
  size_t finishedAfter = 0;
};

}  // namespace zemra::kernel
