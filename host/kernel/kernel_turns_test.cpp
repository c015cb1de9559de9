// Turns on the direct road in virtual time (core_turns.cpp): a record the receiver has no entry
// for is said as on the kernel's road and holds up nothing after it, and a ring its writer
// scribbles on costs only that writer's records, without stalling the clock.
#include <atomic>

#include "host/kernel/kernel_test_support.h"
#include "host/link/direct_ring.h"

namespace zemra::kernel {
namespace {

std::vector<uint8_t*> KernelRings() {
  std::vector<uint8_t*> rings;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("zemra-direct") == std::string::npos) continue;
    rings.push_back(
        reinterpret_cast<uint8_t*>(std::stoull(line.substr(0, line.find('-')), nullptr, 16)));
  }
  return rings;
}

std::vector<uint8_t> Print(const std::string& text) {
  return Command(probe::kPrint, 0, 0, 0, probe::Text(text + "\n"));
}

KernelOptions VirtualOptions(KernelOptions options, bool directRoad) {
  options.virtualTime = true;
  options.directRoad = directRoad;
  return options;
}

TEST_F(KernelTest, InVirtualTimeARecordWithoutEntryIsSaidAsOnTheKernelsRoadAndSkipped) {
  std::vector<std::string> seen[2];
  std::vector<std::string> problems[2];
  for (const bool directRoad : {false, true}) {
    SCOPED_TRACE(directRoad ? "the direct road" : "the kernel's road");
    Start(VirtualOptions(Options(), directRoad));
    const OID a = Load("probeA");
    const OID b = Load("probeB");
    ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, Print("first")), 0),
              kKernelOk);
    kernel->RunUntilIdle();
    EXPECT_EQ(KernelRings().size(), directRoad ? 1u : 0u);
    ASSERT_EQ(Word(Do(a, probe::kSend, b, 99, 0, Print("none")), 0), kKernelOk);
    ASSERT_EQ(Word(Do(a, probe::kSend, b, probe::kCommandSelector, 0, Print("after")), 0),
              kKernelOk);
    kernel->RunUntilIdle();
    EXPECT_EQ(Word(Do(b, probe::kEcho), 0), kKernelOk);
    seen[directRoad] = console;
    problems[directRoad] = kernel->Problems();
    kernel.reset();
    console.clear();
  }
  EXPECT_EQ(seen[1], seen[0]);
  EXPECT_EQ(std::count(seen[1].begin(), seen[1].end(), "probeB: after"), 1);
  EXPECT_EQ(problems[1], problems[0]);
  ASSERT_EQ(problems[1].size(), 1u);
  EXPECT_NE(problems[1][0].find("has no entry for selector 99"), std::string::npos);
}

// The kernel finds the scribble when it looks for records, before any host reads it: the ring
// closes, its writer goes back to the kernel's road, and the run goes on.
TEST_F(KernelTest, InVirtualTimeAScribbledRingCostsOnlyItsWritersRecords) {
  Start(VirtualOptions(Options(), true));
  const OID a = Load("probeA");
  const OID b = Load("probeB");
  const OID c = Load("probeC");
  ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 2, 0, Print("a")), 0), kKernelOk);
  kernel->RunUntilIdle();
  const std::vector<uint8_t*> rings = KernelRings();
  ASSERT_EQ(rings.size(), 1u);
  auto& control = *reinterpret_cast<link::RingControl*>(rings[0]);
  const uint64_t tail = std::atomic_ref<uint64_t>(control.tail).load();
  std::atomic_ref<uint64_t>(control.head).store(tail + 12);  // splits a record
  // The clock still moves, before the writer runs again: what lies in its ring holds nothing.
  const uint64_t before = kernel->NowNs();
  kernel->RunFor(50'000'000);
  EXPECT_EQ(kernel->NowNs(), before + 50'000'000);
  ASSERT_EQ(Word(Do(c, probe::kRepeatSend, b, 3, 0, Print("c")), 0), kKernelOk);
  ASSERT_EQ(Word(Do(a, probe::kRepeatSend, b, 2, 0, Print("a again")), 0), kKernelOk);
  kernel->RunUntilIdle();
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: a"), 2);
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: c"), 3);
  EXPECT_EQ(std::count(console.begin(), console.end(), "probeB: a again"), 2);
  for (const OID oid : {a, b, c}) EXPECT_EQ(Word(Do(oid, probe::kEcho), 0), kKernelOk);
  EXPECT_TRUE(kernel->Problems().empty());
}

}  // namespace
}  // namespace zemra::kernel
