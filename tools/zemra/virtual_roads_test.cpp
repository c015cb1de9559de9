// A virtual run is the same on every run and on both roads: the whole default system with the
// blinker, and beside it three probes whose timers make two of them Send to the third through
// direct rings, run several times with the direct road and with the kernel's road alone. What
// a user sees of the run (the plain view, the LED record, the message trace, each object's
// console) must be the same byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/kernel/kernel.h"
#include "host/kernel/test_images/probe_protocol.h"
#include "host/view/plain_view.h"
#include "host/view/vcd_writer.h"
#include "runtime/kernel_abi.h"
#include "testkit/test_folder.h"
#include "tools/zemra/system_setup.h"

namespace zemra::tool {
namespace {

struct RunOutcome {
  std::string plain;  // the plain view without the objects' console lines
  std::string vcd;
  std::string trace;                                        // empty when the run had no trace
  std::map<std::string, std::vector<std::string>> console;  // by object, in order
  size_t rings = 0;  // direct rings the kernel had mapped at the end of the run
  std::vector<std::string> problems;
};

// Where the kernel maps the rings it made.
size_t KernelRings() {
  std::ifstream maps("/proc/self/maps");
  size_t rings = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("zemra-direct") != std::string::npos) ++rings;
  }
  return rings;
}

// One plain view line is an object's console line when it names the object in brackets.
std::string WithoutConsoleLines(const std::string& plain) {
  std::istringstream in(plain);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (line.find("  [") == std::string::npos) kept += line + "\n";
  }
  return kept;
}

RunOutcome VirtualRun(const testkit::TestFolder& folder, const std::string& name, bool directRoad,
                      bool traced) {
  RunOutcome outcome;
  SystemChoices choices;
  choices.fsRoot = folder.Path(name + "-fs");
  Result<SystemSetup> setup = PrepareSystem(choices);
  EXPECT_TRUE(setup.ok());
  if (!setup.ok()) return outcome;
  std::filesystem::create_directories(choices.fsRoot);
  EXPECT_TRUE(HoldServedFiles(choices, &setup.value()).ok());
  std::ostringstream plain;
  std::ostringstream vcd;
  view::PlainView plainView(plain, setup->ledNames, true);
  view::VcdWriter vcdWriter(vcd, setup->ledNames, {"", "", false});
  kernel::KernelOptions options;
  options.objectHostPath = kernel::DefaultObjectHostPath();
  options.virtualTime = true;
  options.directRoad = directRoad;
  options.views = {&plainView, &vcdWriter};
  if (traced) options.traceFile = folder.Path(name + ".json");
  options.console = [&](const std::string& line) {
    const size_t colon = line.find(": ");
    outcome.console[line.substr(0, colon)].push_back(line.substr(colon + 2));
  };
  options.report = [&](const std::string& line) { outcome.problems.push_back(line); };
  {
    kernel::Kernel kernel(options);
    std::vector<kernel::ImageSpec> images = setup->images;
    for (const char* probe : {"probeA", "probeB", "probeC"}) {
      images.push_back({ZEMRA_PROBE_IMAGE, probe, true});  // system objects: they set timers
    }
    for (const std::optional<OID>& loaded : kernel.LoadAll(images)) {
      EXPECT_TRUE(loaded.has_value());
      if (!loaded) return outcome;
    }
    const OID a = *kernel.Find("probeA");
    const OID b = *kernel.Find("probeB");
    const OID c = *kernel.Find("probeC");
    // Every 3 ms and every 5 ms a line to B, from two senders: at every 15 ms both at once.
    EXPECT_EQ(kernel.Post(a, probe::kCommandSelector,
                          probe::Command(probe::kTimedPrints, 3, 600, b, probe::Text("a"))),
              kKernelOk);
    EXPECT_EQ(kernel.Post(c, probe::kCommandSelector,
                          probe::Command(probe::kTimedPrints, 5, 360, b, probe::Text("c"))),
              kKernelOk);
    // And A's run of Sends, every third through the kernel, among them.
    EXPECT_EQ(kernel.Post(a, probe::kCommandSelector,
                          probe::Command(probe::kOrdered, b, 90, 3, probe::Text("ordered"))),
              kKernelOk);
    if (!kernel.InitializeAll() || !kernel.StartAll()) return outcome;
    kernel.RunFor(3'000'000'000);
    outcome.rings = KernelRings();
    kernel.StopAll();
    kernel.DestroyAll();
    kernel.UnloadAll();
  }
  plainView.Finish(3'000'000'000);
  vcdWriter.Finish(3'000'000'000);
  outcome.plain = WithoutConsoleLines(plain.str());
  outcome.vcd = vcd.str();
  if (traced) outcome.trace = testkit::ReadWholeFile(folder.Path(name + ".json"));
  return outcome;
}

TEST(VirtualRoadsTest, ARunWithDirectTrafficIsTheSameEveryTimeAndOnBothRoads) {
  const testkit::TestFolder folder("virtual-roads");
  const RunOutcome kernelRoad = VirtualRun(folder, "kernel-road", false, false);
  ASSERT_TRUE(kernelRoad.problems.empty()) << kernelRoad.problems.front();
  EXPECT_EQ(kernelRoad.rings, 0u);
  // The probe's lines from both senders, and the blinker's frames, are all there.
  const std::vector<std::string>& lines = kernelRoad.console.at("probeB");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("a ", 0) == 0; }),
            600);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) { return line.rfind("c ", 0) == 0; }),
            360);
  EXPECT_NE(kernelRoad.vcd.find("#2"), std::string::npos);
  EXPECT_NE(kernelRoad.plain.find("LEDs"), std::string::npos);

  struct Case {
    const char* what;
    bool directRoad;
  } cases[] = {
      {"direct-road", true},
      {"direct-road-again", true},
      {"direct-road-third", true},
      {"kernel-road-again", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunOutcome run = VirtualRun(folder, c.what, c.directRoad, false);
    EXPECT_TRUE(run.problems.empty());
    // The blinker's and the probes' Sends open rings: the road was taken.
    EXPECT_EQ(run.rings > 0, c.directRoad);
    EXPECT_TRUE(run.plain == kernelRoad.plain) << "the plain views differ";
    EXPECT_TRUE(run.vcd == kernelRoad.vcd) << "the LED records differ";
    EXPECT_TRUE(run.console == kernelRoad.console) << "an object's console differs";
  }

  // A message sink keeps the kernel's road (it sees only that road): the trace is the same
  // every time, and what the run shows the same as without it.
  const RunOutcome traced = VirtualRun(folder, "traced", true, true);
  const RunOutcome tracedAgain = VirtualRun(folder, "traced-again", true, true);
  EXPECT_EQ(traced.rings, 0u);
  EXPECT_FALSE(traced.trace.empty());
  EXPECT_TRUE(traced.trace == tracedAgain.trace) << "the traces differ";
  EXPECT_TRUE(traced.plain == kernelRoad.plain) << "the plain views differ";
  EXPECT_TRUE(traced.vcd == kernelRoad.vcd) << "the LED records differ";
  EXPECT_TRUE(traced.console == kernelRoad.console) << "an object's console differs";
}

}  // namespace
}  // namespace zemra::tool
