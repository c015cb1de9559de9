// Runs of the default system recorded with `zemra run --record` and replayed with `zemra
// replay`: the blinker replays identical to a virtual-time and to a real-time recording (logged
// at the run's dates), a
// build of it with one LED frame changed is reported at that frame's place in its region,
// and bad inputs are one line and status 2.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "app/led_pattern_test_util.h"
#include "host/base/wall_clock.h"
#include "host/record/mcap_reader.h"
#include "host/record/mcap_writer.h"
#include "host/record/record_channels.h"
#include "host/record/recorder.h"
#include "host/record/replay_records.h"
#include "testkit/test_folder.h"

namespace zemra::replay {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

class ReplayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testkit::TestFolder("replay");
    ASSERT_TRUE(folder_->ok());
    std::filesystem::create_directories(folder_->Path("fs"));
    ASSERT_EQ(
        Zemra("run --virtual-time --for 6s --view none --fs-root fs --record virtual.mcap").status,
        0);
    realFromNs_ = WallClockNs();
    ASSERT_EQ(Zemra("run --for 1500ms --view none --fs-root fs --record real.mcap").status, 0);
    realToNs_ = WallClockNs();
  }
  static void TearDownTestSuite() { delete folder_; }

  // zemra with `arguments` in the suite's folder; each call has output files of its own.
  static Outcome Zemra(const std::string& arguments) {
    const std::string out = folder_->Path("out" + std::to_string(++calls_) + ".txt");
    const std::string err = out + ".err";
    const std::string command = "cd '" + folder_->path() + "' && '" ZEMRA_BINARY "' " + arguments +
                                " >'" + out + "' 2>'" + err + "' </dev/null";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testkit::ReadWholeFile(out),
            testkit::ReadWholeFile(err)};
  }

  static testkit::TestFolder* folder_;
  static int calls_;
  static uint64_t realFromNs_, realToNs_;  // the wall clock around the real-time run
};

testkit::TestFolder* ReplayTest::folder_ = nullptr;
int ReplayTest::calls_ = 0;
uint64_t ReplayTest::realFromNs_ = 0;
uint64_t ReplayTest::realToNs_ = 0;

TEST_F(ReplayTest, TheBlinkerReplaysIdenticalToAVirtualTimeRecording) {
  const Outcome replayed = Zemra("replay virtual.mcap lampPulser");
  EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
  EXPECT_EQ(replayed.out, "identical\n");
}

TEST_F(ReplayTest, TheBlinkerReplaysIdenticalToARealTimeRecording) {
  const Outcome replayed = Zemra("replay real.mcap lampPulser");
  EXPECT_EQ(replayed.status, 0) << replayed.out << replayed.err;
  EXPECT_EQ(replayed.out, "identical\n");
  // Logged at the dates of the run: each LED frame's log time less its run time is one epoch,
  // taken while the run went.
  Result<record::McapReader> reader = record::McapReader::Open(folder_->Path("real.mcap"));
  ASSERT_TRUE(reader.ok());
  Result<std::vector<record::McapMessage>> frames =
      reader->ReadMessages(0, UINT64_MAX, reader->ChannelOf("/leds"));
  ASSERT_TRUE(frames.ok() && !frames->empty());
  std::set<uint64_t> epochs;
  for (const record::McapMessage& m : frames.value()) {
    const nlohmann::json frame = nlohmann::json::parse(std::string(m.data.begin(), m.data.end()));
    epochs.insert(m.logTime - frame["timeNs"].get<uint64_t>());
  }
  ASSERT_EQ(epochs.size(), 1u);
  EXPECT_GE(*epochs.begin(), realFromNs_);
  EXPECT_LE(*epochs.begin(), realToNs_);
}

// Where LED l1's frame `frame` keeps its value in a command vector region: its frames are
// (value, period) pairs of words, the blinker's pattern with one period throughout.
std::optional<size_t> LedOneFrameValueOffset(const std::vector<uint8_t>& region, int frame) {
  auto word = [&](size_t at) {
    int32_t value;
    std::memcpy(&value, region.data() + at, sizeof value);
    return value;
  };
  for (size_t at = 0; at + 64 <= region.size(); at += 4) {
    bool matches = word(at + 4) > 0;
    for (int k = 0; k < 8 && matches; ++k) {
      matches =
          word(at + 8 * k) == blinker_testing::kPattern[0][k] && word(at + 8 * k + 4) == word(at + 4);
    }
    if (matches) return at + 8 * frame;
  }
  return std::nullopt;
}

TEST_F(ReplayTest, ABlinkerWithOneLedFrameChangedIsReportedAtThatFramesPlace) {
  const Outcome first = Zemra("replay virtual.mcap lampPulser --image '" CHANGED_FRAME_IMAGE "'");
  EXPECT_EQ(first.status, 1) << first.err;
  const std::regex line(
      R"(([0-9]+\.[0-9]{3})s: region 0x([0-9a-f]{8}) handed to OVirtualRobot: offset ([0-9]+) is 0x01, recorded 0x00\n)");
  std::smatch found;
  ASSERT_TRUE(std::regex_match(first.out, found, line)) << first.out;

  // The region as the recording has it when the robot got it, with LED l1's frame 3 off.
  Result<record::McapReader> reader = record::McapReader::Open(folder_->Path("virtual.mcap"));
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  Result<std::vector<record::McapMessage>> messages =
      reader->ReadMessages(0, UINT64_MAX, reader->ChannelOf(record::kReplayMessagesTopic));
  ASSERT_TRUE(messages.ok());
  const uint32_t handle = static_cast<uint32_t>(std::stoul(found[2].str(), nullptr, 16));
  std::optional<size_t> place;
  std::string handedAt;
  for (const record::McapMessage& m : messages.value()) {
    const std::optional<record::ReplayMessage> message = record::DecodeReplayMessage(m.data);
    ASSERT_TRUE(message.has_value());
    for (const record::ReplayRegion& region : message->regions) {
      if (region.handle != handle || place) continue;
      place = LedOneFrameValueOffset(region.bytes, 3);
      handedAt = std::to_string(message->head.startNs / 1'000'000'000) + "." +
                 std::to_string(message->head.startNs / 1'000'000 % 1000 + 1000).substr(1);
    }
  }
  ASSERT_TRUE(place.has_value()) << "no region " << found[2] << " with the blinker's frames";
  EXPECT_EQ(found[3].str(), std::to_string(*place));
  EXPECT_EQ(found[1].str(), handedAt);

  // Deterministic: the same difference again.
  const Outcome second = Zemra("replay virtual.mcap lampPulser --image '" CHANGED_FRAME_IMAGE "'");
  EXPECT_EQ(second.out, first.out);
  const Outcome real = Zemra("replay real.mcap lampPulser --image '" CHANGED_FRAME_IMAGE "'");
  EXPECT_EQ(real.status, 1);
  EXPECT_TRUE(std::regex_match(real.out, line)) << real.out;
}

TEST_F(ReplayTest, BadInputsAreOneLineAndStatusTwo) {
  {
    Result<std::unique_ptr<record::McapWriter>> opened =
        record::McapWriter::Open(folder_->Path("views-only.mcap"));
    ASSERT_TRUE(opened.ok());
    record::McapWriter* writer = opened.value().get();
    const std::string schema = record::kObjectStateChannel.schema;
    const uint16_t states = writer->AddChannel(
        writer->AddSchema(record::kObjectStateChannel.schemaName, "jsonschema",
                          {reinterpret_cast<const uint8_t*>(schema.data()), schema.size()}),
        record::kObjectStateChannel.topic, "json");
    const std::string state = record::ObjectStateJson("lampPulser", 262, "loaded");
    writer->Write(states, 0, {reinterpret_cast<const uint8_t*>(state.data()), state.size()});
    ASSERT_TRUE(writer->Close().ok());
  }
  struct Case {
    const char* arguments;
    const char* says;  // in the one line on the error stream
  };
  const Case cases[] = {
      {"replay missing.mcap lampPulser", "missing.mcap: no such recording"},
      {"replay virtual.mcap nobody", "no object 'nobody' in this recording (it has: "},
      {"replay views-only.mcap lampPulser", "views-only.mcap: no replay channels"},
      {"replay out1.txt lampPulser", "out1.txt: "},
      {"replay virtual.mcap OVirtualRobot", "OVirtualRobot is a system object"},
      {"replay virtual.mcap lampPulser --image missing.so", "missing.so: no such image"},
      {"replay virtual.mcap", "give a recording and an OBJECT"},
      {"replay virtual.mcap lampPulser --image", "--image needs an IMAGE"},
      {"replay virtual.mcap lampPulser --bogus", "unknown option --bogus"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Zemra(c.arguments);
    EXPECT_EQ(outcome.status, 2) << c.arguments;
    EXPECT_EQ(outcome.out, "") << c.arguments;
    const std::string firstLine = outcome.err.substr(0, outcome.err.find('\n'));
    EXPECT_EQ(firstLine.rfind("zemra replay: ", 0), 0u) << c.arguments << ": " << outcome.err;
    EXPECT_NE(firstLine.find(c.says), std::string::npos) << c.arguments << ": " << outcome.err;
  }
}

TEST_F(ReplayTest, HelpShowsTheCommandAndTheMainHelpNamesIt) {
  const Outcome help = Zemra("replay --help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("usage: zemra replay REC.mcap OBJECT [--image IMAGE]\n", 0), 0u);
  EXPECT_NE(Zemra("--help").out.find("  replay REC.mcap OBJECT "), std::string::npos);
}

}  // namespace
}  // namespace zemra::replay
