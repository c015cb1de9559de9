// `zemra run` as users run it: the whole default system in its own processes, checked through
// what a user sees of it (exit status, the LED record, the message trace).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/led_pattern_test_util.h"
#include "testkit/test_folder.h"

namespace {

using zemra::blinker_testing::kPattern;
constexpr uint64_t kFrameUs = 512'000;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ZemraRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    dir_ = folder_.path();
    std::filesystem::create_directories(dir_ + "/fs");  // the runs' --fs-root, which must exist
  }

  Outcome Zemra(const std::string& args) {
    std::string command = "cd '" + dir_ + "' && env -u SOURCE_DATE_EPOCH '" ZEMRA_BINARY "' " +
                          args + " >out.txt 2>err.txt </dev/null";
    int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testkit::ReadWholeFile(dir_ + "/out.txt"),
            testkit::ReadWholeFile(dir_ + "/err.txt")};
  }

  testkit::TestFolder folder_{"zemra-run"};
  std::string dir_;
};

// The LED record read back: per wire (in declaration order), its value changes in time order.
struct Waveform {
  std::vector<std::string> names;
  std::vector<std::vector<std::pair<uint64_t, int>>> changes;
  uint64_t endUs = 0;

  int ValueAt(size_t led, uint64_t us) const {
    int value = 0;
    for (const auto& [time, v] : changes[led]) {
      if (time > us) break;
      value = v;
    }
    return value;
  }
};

Waveform ParseVcd(const std::string& text) {
  Waveform wave;
  std::map<std::string, size_t> ids;
  std::istringstream in(text);
  std::string line;
  uint64_t now = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == "$var") {
      std::string type, width, id, name;
      words >> type >> width >> id >> name;
      ids[id] = wave.names.size();
      wave.names.push_back(name);
      wave.changes.emplace_back();
    } else if (!first.empty() && first[0] == '#') {
      now = std::stoull(first.substr(1));
      wave.endUs = now;
    } else if (!first.empty() && (first[0] == '0' || first[0] == '1') &&
               ids.count(first.substr(1))) {
      wave.changes[ids[first.substr(1)]].emplace_back(now, first[0] - '0');
    }
  }
  return wave;
}

TEST_F(ZemraRunTest, BlinkerInVirtualTimeShowsThePatternFrameByFrameAndTheSameTwice) {
  const std::string args =
      "run --virtual-time --for 60s --view plain --fs-root fs --vcd leds.vcd --trace trace.json"
      " --record run.mcap";
  Outcome first = Zemra(args);
  ASSERT_EQ(first.status, 0) << first.err;
  std::string vcd = testkit::ReadWholeFile(dir_ + "/leds.vcd");
  std::string trace = testkit::ReadWholeFile(dir_ + "/trace.json");
  std::string recording = testkit::ReadWholeFile(dir_ + "/run.mcap");
  Outcome second = Zemra(args);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(testkit::ReadWholeFile(dir_ + "/leds.vcd"), vcd);
  EXPECT_FALSE(recording.empty());
  // Byte for byte, kernel answers included: nothing of the wall clock goes into it.
  EXPECT_TRUE(testkit::ReadWholeFile(dir_ + "/run.mcap") == recording) << "the recordings differ";
  EXPECT_EQ(vcd.find("$date"), std::string::npos);  // no wall date in a record of virtual time
  EXPECT_EQ(testkit::ReadWholeFile(dir_ + "/trace.json"), trace);
  // The LED lines too; an object's console lines come through a pipe of their own, so where
  // they fall between the kernel's own lines may differ.
  auto ledLines = [](const std::string& out) {
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
      if (line.find("LEDs") != std::string::npos) lines.push_back(line);
    }
    return lines;
  };
  EXPECT_EQ(ledLines(second.out), ledLines(first.out));
  EXPECT_GE(ledLines(first.out).size(), 110u);

  Waveform wave = ParseVcd(vcd);
  ASSERT_EQ(wave.names.size(), 6u);
  EXPECT_EQ(wave.names[0], "PRM__r1_c1_c2_c3_l1_LED2_l1");
  EXPECT_EQ(wave.endUs, 60'000'000u);
  // The first frame begins where the first LED goes on; from there every frame lasts 512 ms,
  // one after the other, with no change anywhere but on a frame's edge.
  uint64_t start = UINT64_MAX;
  for (const auto& led : wave.changes) {
    if (!led.empty()) start = std::min(start, led.front().first);
  }
  ASSERT_LT(start, 1'000'000u);
  uint64_t frames = (wave.endUs - start) / kFrameUs;
  ASSERT_GE(frames, 110u);
  for (uint64_t k = 0; k < frames; ++k) {
    for (size_t j = 0; j < 6; ++j) {
      ASSERT_EQ(wave.ValueAt(j, start + k * kFrameUs + kFrameUs / 2), kPattern[j][k % 8])
          << "LED " << j + 1 << " frame " << k;
    }
  }
  for (const auto& led : wave.changes) {
    for (const auto& [time, value] : led) EXPECT_EQ((time - start) % kFrameUs, 0u) << time;
  }

  // The trace: the connect order, one control message, then ready and notify in turn.
  const nlohmann::json json = nlohmann::json::parse(trace, nullptr, false);
  ASSERT_TRUE(json.is_object());
  ASSERT_TRUE(json.contains("traceEvents"));
  const nlohmann::json& events = json["traceEvents"];
  // Messages in the order they were sent: flow starts by time, then by flow id, which the
  // kernel hands out as it queues each message.
  std::vector<std::tuple<double, double, std::string>> sent;
  double controlSize = -1;
  double controlCommand = -1;
  for (const nlohmann::json& event : events) {
    if (!event.contains("name") || !event.contains("ph")) continue;
    const std::string name = event["name"];
    const std::string phase = event["ph"];
    if (name.rfind("Msg", 0) != 0) continue;
    if (phase == "s") {
      sent.emplace_back(event.at("ts").get<double>(), event.at("id").get<double>(), name);
    }
    if (phase == "X" && name == "MsgControl" && event.contains("args")) {
      const nlohmann::json& eventArgs = event["args"];
      controlSize = eventArgs.at("size").get<double>();
      if (eventArgs.contains("command")) controlCommand = eventArgs["command"].get<double>();
    }
  }
  std::sort(sent.begin(), sent.end());
  std::vector<std::string> sequence;
  for (const auto& [ts, id, name] : sent) sequence.push_back(name);
  ASSERT_GE(sequence.size(), 4u);
  EXPECT_EQ(sequence[0], "MsgConnect");
  EXPECT_EQ(sequence[1], "MsgControl");
  EXPECT_EQ(controlSize, 156);
  EXPECT_EQ(controlCommand, 7);  // a region-protocol connection
  size_t notifies = 0;
  for (size_t i = 2; i < sequence.size(); ++i) {
    EXPECT_EQ(sequence[i], (i % 2 == 0) ? "MsgReady" : "MsgNotify") << i;
    notifies += sequence[i] == "MsgNotify";
  }
  // The first notify carries both vectors; one more comes as each vector (4.096 s) ends.
  EXPECT_EQ(notifies, static_cast<size_t>(60'000'000 / (8 * kFrameUs)) + 1);
}

// The robot's frames go to the kernel ahead of the clock: a run that ends in the middle of a
// vector shows none of them past its end, nor once the robot has stopped.
TEST_F(ZemraRunTest, ARunThatEndsInTheMiddleOfAVectorShowsNoFrameAfterItsEnd) {
  Outcome o = Zemra("run --virtual-time --for 1300ms --view plain --fs-root fs");
  ASSERT_EQ(o.status, 0) << o.err;
  std::vector<std::string> leds;
  bool stopping = false;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("-- stopping") != std::string::npos) stopping = true;
    if (line.find("LEDs") == std::string::npos) continue;
    EXPECT_FALSE(stopping) << line;
    leds.push_back(line);
  }
  ASSERT_EQ(leds.size(), 3u) << o.out;  // the frames at 0, 0.512 and 1.024 s
  EXPECT_EQ(leds.back().substr(0, 10), "   1.024s ") << o.out;
  EXPECT_NE(o.out.find("   1.300s  -- end of run"), std::string::npos) << o.out;
}

TEST_F(ZemraRunTest, ARobotWithoutL5PlaysTheOtherFiveLedsAndSaysSoOnce) {
  std::ofstream robot(dir_ + "/no-l5.robot");
  for (int led : {1, 2, 3, 4, 6}) {
    robot << "PRM:/r1/c1/c2/c3/l" << led << "-LED2:l" << led << "\n";
  }
  robot.close();
  Outcome o = Zemra("run --virtual-time --for 10s --view plain --fs-root fs --robot no-l5.robot");
  ASSERT_EQ(o.status, 0) << o.err;
  const size_t shown[] = {0, 1, 2, 3, 5};
  std::vector<std::string> skipping;
  uint64_t frame = 0;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find("skipping records") != std::string::npos) skipping.push_back(line);
    size_t leds = line.find("  LEDs ");
    if (leds == std::string::npos) continue;
    // Every frame changes some LED, so each has its line, 512 ms after the one before.
    EXPECT_EQ(std::llround(std::stod(line.substr(0, leds)) * 1e6), frame * kFrameUs) << line;
    std::string expected;
    for (size_t j : shown) expected += kPattern[j][frame % 8] ? "\u25cf" : "\u25cb";
    EXPECT_EQ(line.substr(leds + 7), expected) << line;
    ++frame;
  }
  EXPECT_EQ(frame, 10'000'000 / kFrameUs + 1);
  ASSERT_EQ(skipping.size(), 1u) << o.out;
  EXPECT_NE(skipping[0].find("[OVirtualRobot] command vectors from (OID:"), std::string::npos);
  EXPECT_NE(skipping[0].find(": skipping records without a primitive: 4 (ID -1)"),
            std::string::npos)
      << skipping[0];
}

TEST_F(ZemraRunTest, BadOptionOrFileIsOneClearLineAndStatusTwo) {
  std::ofstream(dir_ + "/bad.connect") << "# one word is not a pair\nLampPulser.Blink.S\n";
  std::ofstream(dir_ + "/bad.robot") << "PRM:/r1/l1 wheel\n";
  struct Case {
    std::string args;
    std::string said;
  };
  for (const Case& c :
       {Case{"run --bogus", "unknown option --bogus"}, Case{"run --for ten", "bad duration"},
        Case{"run --view fancy", "'fancy' is not one of"},
        Case{"run --connect missing.connect", "missing.connect"},
        Case{"run --connect bad.connect", "bad.connect:2:"},
        Case{"run --robot bad.robot", "bad.robot:1:"},
        Case{"run no-such-image.so", "no-such-image.so: no such image"},
        Case{"frobnicate", "unknown command"}}) {
    Outcome o = Zemra(c.args);
    EXPECT_EQ(o.status, 2) << c.args;
    std::string firstLine = o.err.substr(0, o.err.find('\n'));
    EXPECT_NE(firstLine.find(c.said), std::string::npos) << c.args << ": " << o.err;
  }
}

TEST_F(ZemraRunTest, PinsInAConnectionFileDecideWhoMayRegisterAName) {
  const std::string pair = "LampPulser.Blink.OCommandVectorData.S OVirtualRobot.CommandVector.O\n";
  std::ofstream(dir_ + "/own.connect")
      << pair << "pin LampPulser.Blink.OCommandVectorData.S lampPulser\n";
  std::ofstream(dir_ + "/other.connect")
      << pair << "pin LampPulser.Blink.OCommandVectorData.S someoneElse\n";
  std::ofstream(dir_ + "/twice.connect") << pair << "pin A.S x\npin A.S y\n";

  Outcome own = Zemra("run --virtual-time --for 2s --view plain --connect own.connect");
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_NE(own.out.find("[OServiceManager] joined OVirtualRobot.CommandVector.O to "
                         "LampPulser.Blink.OCommandVectorData.S (status 0)"),
            std::string::npos)
      << own.out;
  EXPECT_EQ(own.out.find("refused"), std::string::npos) << own.out;

  Outcome other = Zemra("run --virtual-time --for 2s --view plain --connect other.connect");
  EXPECT_NE(other.out.find("[OServiceManager] service name LampPulser.Blink.OCommandVectorData.S "
                           "refused to lampPulser: pinned to someoneElse"),
            std::string::npos)
      << other.out;
  EXPECT_EQ(other.out.find("] joined"), std::string::npos) << other.out;
  EXPECT_EQ(other.out.find("LEDs"), std::string::npos) << other.out;

  Outcome twice = Zemra("run --virtual-time --for 2s --view plain --connect twice.connect");
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err.substr(0, twice.err.find('\n')),
            "zemra run: twice.connect:3: A.S is already pinned on line 2")
      << twice.err;
}

TEST_F(ZemraRunTest, HelpAndVersionAnswerAndSucceed) {
  for (const char* args : {"--help", "run --help", "--version"}) {
    Outcome o = Zemra(args);
    EXPECT_EQ(o.status, 0) << args;
    EXPECT_FALSE(o.out.empty()) << args;
  }
  EXPECT_NE(Zemra("run --help").out.find("--vcd FILE"), std::string::npos);
}

TEST_F(ZemraRunTest, ACrashIsOneLineAndStatusOneWhileTheRestShutsDown) {
  Outcome o = Zemra("run '" CRASH_IMAGE "' --virtual-time --for 2s --view plain --fs-root fs");
  EXPECT_EQ(o.status, 1);
  std::string all = o.out + o.err;
  EXPECT_NE(all.find("crash_on_start"), std::string::npos) << all;
  EXPECT_NE(all.find("SIGSEGV"), std::string::npos) << all;
  EXPECT_NE(o.out.find("end of run"), std::string::npos) << o.out;
}

// In real time the blinker and the virtual robot send each other their notifies and readies
// through direct rings, although every run taps its messages for the live checks; a recording
// for replay needs region contents at each delivery, and keeps the kernel's road.
TEST_F(ZemraRunTest, ARealTimeRunTakesTheDirectRoadUnlessItRecords) {
  struct Case {
    const char* what;
    const char* options;
    bool direct;
  } cases[] = {
      {"the live checks and --stats", "", true},
      {"a recording", " --record run.mcap", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Two of the robot's 4.096 s waits for a vector: its second ready and the notify it asks
    // for find their rings open.
    const Outcome o =
        Zemra(std::string("run --for 9s --view none --fs-root fs --stats") + c.options);
    EXPECT_EQ(o.status, 0) << o.err;
    // Said only when some messages came that way.
    EXPECT_EQ(o.out.find("direct road: ") != std::string::npos, c.direct) << o.out;
    EXPECT_NE(o.out.find("checks: 0 not joined, 0 stalled, 0 dropping"), std::string::npos)
        << o.out;
  }
}

// A fault made at a chosen step of the data cycle: the virtual robot ended after a notify and
// before its ready (its third Send) stops playing at that frame; the kernel and the blinker
// go on to the end of the run, and the fault is its one problem line.
TEST_F(ZemraRunTest, AnObjectEndedAtAChosenStepLeavesTheRunToItsEnd) {
  Outcome o =
      Zemra("run --virtual-time --for 10s --view plain --fs-root fs --fault OVirtualRobot:Send:3");
  EXPECT_EQ(o.status, 1) << o.err;
  std::vector<std::string> problems;
  std::vector<std::string> leds;
  std::istringstream in(o.out);
  for (std::string line; std::getline(in, line);) {
    if (line.find(" !! ") != std::string::npos) problems.push_back(line);
    if (line.find("LEDs") != std::string::npos) leds.push_back(line);
  }
  ASSERT_EQ(problems.size(), 1u) << o.out;
  EXPECT_NE(problems[0].find("zemra: fault: ended \"OVirtualRobot\" at its request 3 for Send"),
            std::string::npos)
      << problems[0];
  ASSERT_FALSE(leds.empty());
  const std::string faultTime = problems[0].substr(0, problems[0].find("s ") + 1);
  EXPECT_EQ(leds.back().substr(0, faultTime.size()), faultTime) << o.out;  // none after it
  EXPECT_NE(o.out.find("  10.000s  -- end of run"), std::string::npos) << o.out;
}

// The object hosts of a run whose zemra is killed outright end with it.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> children;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces, so read after its last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') children.push_back(std::stoi(name));
  }
  return children;
}

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  return line.substr(line.rfind(')') + 2, 1) == "Z";
}

// An image that never returns (here: its static constructor) never looks for the kernel, so
// only the kernel's end can end it. Without Landlock each object host has its open supervisor
// (host/objhost/open_vetting.h), which ends with it.
TEST_F(ZemraRunTest, KillingZemraOutrightLeavesNoObjectHostBehind) {
  for (const bool landlock : {true, false}) {
    SCOPED_TRACE(landlock ? "with Landlock" : "without Landlock");
    const pid_t zemra = fork();
    ASSERT_GE(zemra, 0);
    if (zemra == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      freopen("/dev/null", "w", stdout);
      if (!landlock) setenv("ZEMRA_SANDBOX_NO_LANDLOCK", "1", 1);
      execl(ZEMRA_BINARY, ZEMRA_BINARY, "run", "--view", "none", "--for", "1h", "--fs-root", "fs",
            "--watchdog", "1h", ZEMRA_SPINNING_IMAGE, static_cast<char*>(nullptr));
      _exit(127);
    }
    // The platform's six object hosts and the spinning image's, once it is loading.
    std::vector<pid_t> hosts;
    for (int tries = 0; tries < 600 && hosts.size() < 7; ++tries) {
      usleep(50'000);
      hosts = ChildrenOf(zemra);
    }
    ASSERT_EQ(hosts.size(), 7u);
    usleep(100'000);  // the last one well into its static constructor
    std::vector<pid_t> supervisors;
    for (pid_t host : hosts) {
      for (pid_t child : ChildrenOf(host)) supervisors.push_back(child);
    }
    EXPECT_EQ(supervisors.size(), landlock ? 0u : 7u);
    ASSERT_EQ(kill(zemra, SIGKILL), 0);
    ASSERT_EQ(waitpid(zemra, nullptr, 0), zemra);
    hosts.insert(hosts.end(), supervisors.begin(), supervisors.end());
    for (pid_t host : hosts) {
      bool gone = false;
      for (int tries = 0; tries < 100 && !gone; ++tries) {
        gone = Gone(host);
        if (!gone) usleep(20'000);
      }
      EXPECT_TRUE(gone) << "process " << host << " outlived zemra";
      if (!gone) kill(host, SIGKILL);  // nothing of this test outlives it
    }
  }
}

}  // namespace
