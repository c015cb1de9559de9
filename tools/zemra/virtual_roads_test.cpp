// A virtual run is the same on every run and on both roads: the whole default system with the
// blinker, and beside it three probes whose timers make two of them Send to the third through
// direct rings, and that Call each other directly (one Call inside another's entry), run
// several times with the direct road and with the kernel's road alone, bare
// and with every message sink that `zemra run` attaches (the trace, --stats, the live checks,
// the live views' tap, the run control). What a user sees of the run (the plain view, the LED
// record, the message trace, the statistics, the live views' feed, each object's console) must
// be the same byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/kernel/kernel.h"
#include "host/kernel/run_control.h"
#include "host/kernel/test_images/probe_protocol.h"
#include "host/link/shm_ring.h"
#include "host/stats/stats_table.h"
#include "host/view/live_tap.h"
#include "host/view/plain_view.h"
#include "host/view/vcd_writer.h"
#include "runtime/kernel_abi.h"
#include "testkit/test_folder.h"
#include "tools/zemra/run_insight.h"
#include "tools/zemra/system_setup.h"

namespace zemra::tool {
namespace {

constexpr uint64_t kRunNs = 3'000'000'000;

struct RunOutcome {
  std::string plain;  // the plain view without the objects' console lines
  std::string vcd;
  std::string trace;       // empty when the run had no sinks
  std::string stats;       // the --stats table without its line of the direct road
  std::string directLine;  // that line, empty when no message came by a ring
  std::string live;        // what the live views were fed, a line each
  std::string warnings;    // the live checks'
  std::map<std::string, std::vector<std::string>> console;  // by object, in order
  size_t rings = 0;         // direct rings the kernel had mapped at the end of the run
  uint64_t replyBytes = 0;  // what the reply rings had carried by then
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

// What the reply rings that the kernel maps have carried: the sum of their heads.
uint64_t ReplyBytesCarried() {
  std::ifstream maps("/proc/self/maps");
  uint64_t carried = 0;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("zemra-reply") == std::string::npos) continue;
    auto* control = reinterpret_cast<link::RingControl*>(
        std::stoull(line.substr(0, line.find('-')), nullptr, 16));
    carried += std::atomic_ref<uint64_t>(control->head).load();
  }
  return carried;
}

// The lines of `text` for which `keep` holds.
template <class Keep>
std::string LinesWhere(const std::string& text, Keep keep) {
  std::istringstream in(text);
  std::string kept;
  for (std::string line; std::getline(in, line);) {
    if (keep(line)) kept += line + "\n";
  }
  return kept;
}

// One plain view line is an object's console line when it names the object in brackets.
std::string WithoutConsoleLines(const std::string& plain) {
  return LinesWhere(plain,
                    [](const std::string& line) { return line.find("  [") == std::string::npos; });
}

bool DirectRoadLine(const std::string& line) {
  return line.starts_with("direct road: ");
}

// A live view that writes down everything it is fed; the statistics without the line that
// only the direct road has.
class LiveRecord final : public view::LiveSink {
 public:
  void OnEvent(const view::ViewEvent&) override {}
  void Finish(uint64_t endTimeNs) override { text_ << "finish " << endTimeNs << "\n"; }
  void OnMessageSeen(const view::MessageSeen& m) override {
    text_ << (m.reply ? "reply " : "message ") << m.timeNs << " " << m.seq << " " << m.sender << " "
          << m.receiver << " " << m.kind << " " << m.selector << " " << m.size << "\n";
  }
  void OnConnections(uint64_t timeNs, const std::vector<view::ConnectionFigures>& table) override {
    for (const view::ConnectionFigures& c : table) {
      text_ << "connection " << timeNs << " " << c.subject << " " << c.observer << " " << c.name
            << " " << c.joined << " " << c.notifies << " " << c.readies << " " << c.bytes << "\n";
    }
  }
  void OnStatistics(const stats::StatsSnapshot& snapshot) override {
    text_ << LinesWhere(stats::FormatStatsTable(snapshot),
                        [](const std::string& line) { return !DirectRoadLine(line); });
  }
  std::string text() const { return text_.str(); }

 private:
  std::ostringstream text_;
};

RunOutcome VirtualRun(const testkit::TestFolder& folder, const std::string& name, bool directRoad,
                      bool sinks) {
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
  std::ostringstream warnings;
  view::PlainView plainView(plain, setup->ledNames, true);
  view::VcdWriter vcdWriter(vcd, setup->ledNames, {"", "", false});
  kernel::KernelOptions options;
  options.objectHostPath = kernel::DefaultObjectHostPath();
  options.virtualTime = true;
  options.directRoad = directRoad;
  options.views = {&plainView, &vcdWriter};
  // As `zemra run --virtual-time --stats --trace FILE --web PORT` wires them.
  RunConfig config;
  config.virtualTime = true;
  config.stats = true;
  Result<std::unique_ptr<RunInsight>> insight = RunInsight::Create(
      config, {setup->ledNames, setup->connections.connections, nullptr, &warnings, [] {}});
  EXPECT_TRUE(insight.ok());
  if (!insight.ok()) return outcome;
  LiveRecord liveRecord;
  view::LiveTap liveTap;
  kernel::RunControl control;
  if (sinks) {
    options.traceFile = folder.Path(name + ".json");
    options.views = insight.value()->firstViews();
    for (view::ViewSink* view :
         {static_cast<view::ViewSink*>(&plainView), static_cast<view::ViewSink*>(&vcdWriter),
          static_cast<view::ViewSink*>(&liveTap)}) {
      options.views.push_back(view);
    }
    liveTap.Add(&liveRecord);
    liveTap.WatchStatistics(insight.value()->statistics());
    options.sinks = insight.value()->sinks();
    options.sinks.push_back(&liveTap);
    options.sinks.push_back(&control);
  }
  options.console = [&](const std::string& line) {
    const size_t colon = line.find(": ");
    outcome.console[line.substr(0, colon)].push_back(line.substr(colon + 2));
  };
  options.report = [&](const std::string& line) { outcome.problems.push_back(line); };
  uint64_t endNs = 0;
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
    // And C's, every fourth a Call whose reply it awaits, by the reply ring once the first
    // opened it: the replies reach the sinks among the direct messages.
    EXPECT_EQ(kernel.Post(c, probe::kCommandSelector,
                          probe::Command(probe::kOrderedCalls, b, 60, 4, probe::Text("called"))),
              kKernelOk);
    // And A's Calls to C, in each of which C calls B: a direct Call waits inside another.
    EXPECT_EQ(kernel.Post(a, probe::kCommandSelector,
                          probe::Command(probe::kRepeatCall, c, 30, 64,
                                         probe::Command(probe::kCall, b, probe::kCommandSelector,
                                                        16, probe::Command(probe::kEcho)))),
              kKernelOk);
    if (!kernel.InitializeAll() || !kernel.StartAll()) return outcome;
    kernel.RunFor(kRunNs);
    outcome.rings = KernelRings();
    outcome.replyBytes = ReplyBytesCarried();
    kernel.StopAll();
    kernel.DestroyAll();
    kernel.UnloadAll();
    endNs = kernel.NowNs();
  }
  for (view::ViewSink* view : options.views) view->Finish(kRunNs);
  outcome.plain = WithoutConsoleLines(plain.str());
  outcome.vcd = vcd.str();
  if (sinks) {
    outcome.trace = testkit::ReadWholeFile(folder.Path(name + ".json"));
    std::ostringstream table;
    std::ostringstream err;
    EXPECT_EQ(insight.value()->Finish(0, endNs, table, err), 0);
    outcome.stats =
        LinesWhere(table.str(), [](const std::string& l) { return !DirectRoadLine(l); });
    outcome.directLine = LinesWhere(table.str(), DirectRoadLine);
    outcome.live = liveRecord.text();
    outcome.warnings = warnings.str() + err.str();
  }
  return outcome;
}

TEST(VirtualRoadsTest, ARunWithDirectTrafficIsTheSameEveryTimeAndOnBothRoads) {
  const testkit::TestFolder folder("virtual-roads");
  const RunOutcome kernelRoad = VirtualRun(folder, "kernel-road", false, false);
  ASSERT_TRUE(kernelRoad.problems.empty()) << kernelRoad.problems.front();
  EXPECT_EQ(kernelRoad.rings, 0u);
  EXPECT_EQ(kernelRoad.replyBytes, 0u);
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

  // With the sinks on the kernel's road alone: what the sinks give is what the direct road
  // must give too.
  const RunOutcome tapped = VirtualRun(folder, "kernel-road-sinks", false, true);
  ASSERT_TRUE(tapped.problems.empty()) << tapped.problems.front();
  EXPECT_EQ(tapped.rings, 0u);
  EXPECT_EQ(tapped.directLine, "");
  EXPECT_NE(tapped.trace.find("MsgNotify"), std::string::npos);
  EXPECT_NE(tapped.stats.find("probeB"), std::string::npos);
  EXPECT_NE(tapped.live.find("message "), std::string::npos);
  EXPECT_NE(tapped.live.find("reply "), std::string::npos);
  EXPECT_NE(tapped.live.find("connection "), std::string::npos);

  struct Case {
    const char* what;
    bool directRoad;
    bool sinks;
  } cases[] = {
      {"direct-road", true, false},
      {"direct-road-again", true, false},
      {"direct-road-third", true, false},
      {"kernel-road-again", false, false},
      {"sinks-direct-road", true, true},
      {"sinks-direct-road-again", true, true},
      {"sinks-direct-road-third", true, true},
      {"sinks-kernel-road-again", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RunOutcome run = VirtualRun(folder, c.what, c.directRoad, c.sinks);
    EXPECT_TRUE(run.problems.empty()) << run.problems.front();
    // The blinker's and the probes' Sends open rings: the road was taken, and the sinks saw
    // what came by it.
    EXPECT_EQ(run.rings > 0, c.directRoad);
    EXPECT_EQ(run.replyBytes > 0, c.directRoad);  // and the Calls' replies came by their rings
    EXPECT_EQ(run.directLine.starts_with("direct road: "), c.directRoad && c.sinks)
        << run.directLine;
    EXPECT_TRUE(run.plain == kernelRoad.plain) << "the plain views differ";
    EXPECT_TRUE(run.vcd == kernelRoad.vcd) << "the LED records differ";
    EXPECT_TRUE(run.console == kernelRoad.console) << "an object's console differs";
    if (!c.sinks) continue;
    EXPECT_TRUE(run.trace == tapped.trace) << "the traces differ";
    EXPECT_EQ(run.stats, tapped.stats);
    EXPECT_TRUE(run.live == tapped.live) << "the live feeds differ";
    EXPECT_EQ(run.warnings, tapped.warnings);
  }
}

}  // namespace
}  // namespace zemra::tool
