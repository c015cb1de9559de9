// A whole run of the default system recorded with --record, read back by zemra's reader and
// by the format's reference reader (@mcap/core under node), which must agree.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "app/led_pattern_test_util.h"
#include "host/link/operations.h"
#include "host/record/mcap_reader.h"
#include "host/record/recorder.h"
#include "host/record/replay_records.h"
#include "testkit/test_folder.h"

namespace zemra::record {
namespace {

using blinker_testing::kPattern;
// Time between two frames of the pattern; its 8 frames take 8 x 512 ms = 4.096 s.
constexpr uint64_t kFrameNs = 512'000'000;

// The command's exit code, or -1 if it did not exit by itself, as when a signal ended it; so 0
// means that the command itself returned 0.
int Shell(const std::string& command) {
  const int raw = std::system(command.c_str());
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// The run is made once for the suite and the tests only read its file, so they do not depend on
// each other's order. A test that records again must do so in a folder of its own.
class RecordingRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testkit::TestFolder("recording-run");
    ASSERT_TRUE(folder_->ok());
    std::filesystem::create_directories(folder_->Path("fs"));
    // Names are relative to the folder entered by cd, so the repeat run further down can use the
    // very same arguments. Output goes to files, and err.txt is shown if the run fails.
    const int status = Shell("cd '" + folder_->path() +
                             "' && '" ZEMRA_BINARY
                             "' run --virtual-time --for 30s --view none --fs-root fs"
                             " --record run.mcap >out.txt 2>err.txt </dev/null");
    ASSERT_EQ(status, 0) << testkit::ReadWholeFile(folder_->Path("err.txt"));
  }
  static void TearDownTestSuite() { delete folder_; }

  static std::string Path() { return folder_->Path("run.mcap"); }

  // A topic's messages in the order the reader gives them. The error text is asked for only when
  // the read failed, as gtest evaluates what is streamed only then.
  static std::vector<McapMessage> Messages(const McapReader& reader, const std::string& topic) {
    Result<std::vector<McapMessage>> read =
        reader.ReadMessages(0, UINT64_MAX, reader.ChannelOf(topic));
    EXPECT_TRUE(read.ok()) << read.error().Text();
    return read.ok() ? read.value() : std::vector<McapMessage>{};
  }

  static testkit::TestFolder* folder_;
};

testkit::TestFolder* RecordingRunTest::folder_ = nullptr;

nlohmann::json Json(const McapMessage& m) {
  return nlohmann::json::parse(std::string(m.data.begin(), m.data.end()));
}

TEST_F(RecordingRunTest, LedFramesCarryAllSixLedsOfThePatternEvery512ms) {
  Result<McapReader> reader = McapReader::Open(Path());
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  ASSERT_TRUE(reader->VerifyDataSection().ok());
  EXPECT_GT(reader->chunkCount(), 2u);
  const std::vector<McapMessage> frames = Messages(reader.value(), "/leds");
  // 30 s / 0.512 s is about 58 frames; 40 leaves room for the time before the pattern starts.
  ASSERT_GT(frames.size(), 40u);
  // The phase of the pattern is that of the first frame; each frame after it is the next.
  int phase = -1;
  // Compares the first frame with the pattern's 8 columns and keeps the first that matches on all
  // six LEDs; phase stays -1 if none does.
  for (int f = 0; f < 8 && phase < 0; ++f) {
    bool same = true;
    for (int led = 0; led < 6; ++led)
      same = same && Json(frames[0])["leds"][led] == (kPattern[led][f] == 1);
    if (same) phase = f;
  }
  ASSERT_GE(phase, 0) << Json(frames[0]).dump();
  for (size_t i = 0; i < frames.size(); ++i) {
    const nlohmann::json frame = Json(frames[i]);
    ASSERT_EQ(frame["leds"].size(), 6u);
    for (int led = 0; led < 6; ++led) {
      // Wraps around the pattern: with phase 6, frame 3 must show column (6 + 3) % 8 = 1.
      EXPECT_EQ(frame["leds"][led], kPattern[led][(phase + i) % 8] == 1) << i << " " << led;
    }
    if (i > 0) {
      EXPECT_EQ(frames[i].logTime - frames[i - 1].logTime, kFrameNs) << i;
    }
  }
  // Seeking: the frames of a span, and only those, come through the indexes.
  const uint64_t from = frames[10].logTime, to = frames[20].logTime;
  Result<std::vector<McapMessage>> span =
      reader->ReadMessages(from, to, reader->ChannelOf("/leds"));
  ASSERT_TRUE(span.ok());
  // Both ends count: frames 10 to 20 are 20 - 10 + 1 = 11.
  ASSERT_EQ(span->size(), 11u);
  EXPECT_EQ(span->front().logTime, from);
}

TEST_F(RecordingRunTest, ObjectsGoThroughTheirLifecycleAndKnowTheirOwnOids) {
  Result<McapReader> reader = McapReader::Open(Path());
  ASSERT_TRUE(reader.ok());
  std::map<std::string, std::vector<std::string>> states;
  std::map<std::string, uint32_t> oids;
  for (const McapMessage& m : Messages(reader.value(), "/objects/state")) {
    const nlohmann::json state = Json(m);
    // Appended in reading order, so the comparison below fails on a step missing, repeated or out
    // of turn.
    states[state["object"]].push_back(state["state"]);
    oids[state["object"]] = state["oid"];
  }
  const std::vector<std::string> lifecycle = {"loaded",    "initialized", "started", "stopped",
                                              "destroyed", "unloaded",    "ended"};
  // An object absent from the file gets an empty list from states[name] and fails as well.
  for (const char* name : {"OServiceManager", "OVirtualRobot", "lampPulser"}) {
    EXPECT_EQ(states[name], lifecycle) << name;
  }
  // GetOwnOID answered each object with its own OID; look-ups by name with a live object's.
  std::set<uint32_t> known;
  // Filled before the operations are read, since the answers of look-ups are checked against it.
  for (const auto& [name, oid] : oids) known.insert(oid);
  size_t ownOids = 0, lookups = 0;
  for (const McapMessage& m : Messages(reader.value(), "/replay/operations")) {
    const std::optional<ReplayOperation> op = DecodeReplayOperation(m.data);
    ASSERT_TRUE(op.has_value());
    // Operations with a result other than 0 are passed over, so a look-up that failed does not
    // break the test.
    if (op->head.op == static_cast<uint16_t>(link::Op::GetOwnOID) && op->head.result == 0) {
      EXPECT_EQ(op->head.words[0], op->head.oid);
      ++ownOids;
    }
    if (op->head.op == static_cast<uint16_t>(link::Op::FindObjectByName) && op->head.result == 0) {
      EXPECT_EQ(known.count(op->head.words[0]), 1u) << op->head.words[0];
      ++lookups;
    }
  }
  // The counts keep the loop from passing with nothing checked: there must be at least as many
  // GetOwnOID answers as objects.
  EXPECT_GE(ownOids, oids.size());
  EXPECT_GT(lookups, 0u);
}

TEST_F(RecordingRunTest, CommandVectorsReachTheRobotWithTheirRegionsAsDelivered) {
  Result<McapReader> reader = McapReader::Open(Path());
  ASSERT_TRUE(reader.ok());
  std::map<uint32_t, std::string> names;
  for (const McapMessage& m : Messages(reader.value(), "/objects/state")) {
    names[Json(m)["oid"]] = Json(m)["object"];
  }
  size_t withRegion = 0, replies = 0;
  // Gathered from the messages first; the replies, read afterwards, must each carry one of these
  // numbers.
  std::set<uint64_t> seqs;
  for (const McapMessage& m : Messages(reader.value(), "/replay/messages")) {
    const std::optional<ReplayMessage> message = DecodeReplayMessage(m.data);
    ASSERT_TRUE(message.has_value());
    // insert reports false for a number seen before, so each message must have its own.
    EXPECT_TRUE(seqs.insert(message->head.seq).second);
    EXPECT_EQ(message->bytes.size(), message->head.size);
    for (const ReplayRegion& region : message->regions) {
      // A region handed over is one the message names.
      bool named = false;
      // Looks for the handle among the 4-byte words at multiples of 4; a tail of 1 to 3 bytes is
      // not looked at. memcpy reads the word whatever the alignment of the buffer.
      for (size_t at = 0; at + 4 <= message->bytes.size(); at += 4) {
        uint32_t word;
        std::memcpy(&word, message->bytes.data() + at, 4);
        named = named || word == region.handle;
      }
      EXPECT_TRUE(named);
      EXPECT_FALSE(region.bytes.empty());
      if (names[message->head.receiver] == "OVirtualRobot") ++withRegion;
    }
  }
  EXPECT_GT(withRegion, 10u);
  for (const McapMessage& m : Messages(reader.value(), "/replay/replies")) {
    const std::optional<ReplayReply> reply = DecodeReplayReply(m.data);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(seqs.count(reply->head.seq), 1u) << "a reply to a message not recorded";
    ++replies;
  }
  EXPECT_GT(replies, 0u);
}

// The channels of --foxglove ride along, and a second virtual-time run of the same system
// writes every one of them again message for message.
TEST_F(RecordingRunTest, TheViewChannelsAreThoseOfFoxgloveAndRepeatInVirtualTime) {
  // A folder of its own, as the same relative name run.mcap would overwrite the first recording.
  std::filesystem::create_directories(folder_->Path("again/fs"));
  ASSERT_EQ(Shell("cd '" + folder_->Path("again") +
                  "' && '" ZEMRA_BINARY "' run --virtual-time --for 30s --view none --fs-root fs"
                  " --record run.mcap >out.txt 2>err.txt </dev/null"),
            0);
  Result<McapReader> first = McapReader::Open(Path());
  Result<McapReader> second = McapReader::Open(folder_->Path("again/run.mcap"));
  ASSERT_TRUE(first.ok() && second.ok());
  for (const char* topic :
       {"/leds", "/console", "/messages", "/objects", "/connections", "/run", "/stats"}) {
    const std::vector<McapMessage> a = Messages(first.value(), topic);
    const std::vector<McapMessage> b = Messages(second.value(), topic);
    EXPECT_FALSE(a.empty()) << topic;
    // Fatal, because the loop below indexes b by the size of a.
    ASSERT_EQ(a.size(), b.size()) << topic;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].logTime, b[i].logTime) << topic << " " << i;
      EXPECT_EQ(a[i].data, b[i].data) << topic << " " << i;
      // Logged at the fixed date of a virtual run's start plus the run's clock.
      EXPECT_EQ(a[i].logTime, kVirtualTimeEpochNs + Json(a[i])["timeNs"].get<uint64_t>())
          << topic << " " << i;
    }
  }
  // And the whole file, byte for byte: nothing of the wall clock is in it.
  EXPECT_TRUE(testkit::ReadWholeFile(Path()) ==
              testkit::ReadWholeFile(folder_->Path("again/run.mcap")));
  // 30 s of the blinker: a vector every 4 s, each notify answered by a ready.
  const nlohmann::json stats = Json(Messages(first.value(), "/stats").back());
  // stats is the last /stats message, so its counts are those nearest the end of the run.
  bool found = false;
  for (const nlohmann::json& c : stats["connections"]) {
    if (c["subject"] != "lampPulser" || c["observer"] != "OVirtualRobot") continue;
    found = true;
    // 30 s at one vector about every 4 s gives some 7, so more than 5 allows for the start.
    EXPECT_GT(c["notifies"].get<int>(), 5);
    EXPECT_EQ(c["notifies"], c["readies"]);
  }
  EXPECT_TRUE(found) << stats.dump();
}

// zemra's reader and writer could share a mistake about the format and still agree with each
// other; a second, independent reader would not follow them.
TEST_F(RecordingRunTest, TheReferenceReaderAgreesWithOurs) {
  Result<McapReader> reader = McapReader::Open(Path());
  ASSERT_TRUE(reader.ok());
  const std::string out = folder_->Path("reference.json");
  ASSERT_EQ(Shell("node '" ZEMRA_MCAP_CHECK "' '" + Path() + "' >'" + out + "'"), 0)
      << "the reference reader refused the file (is @mcap/core installed? make deps)";
  const nlohmann::json found = nlohmann::json::parse(testkit::ReadWholeFile(out));
  EXPECT_EQ(found["chunks"], reader->chunkCount());
  EXPECT_GT(found["seeked"].get<int>(), 0);
  ASSERT_EQ(found["topics"].size(), reader->channels().size());
  for (const auto& [id, channel] : reader->channels()) {
    const nlohmann::json& topic = found["topics"][channel.topic];
    EXPECT_EQ(topic["count"], Messages(reader.value(), channel.topic).size()) << channel.topic;
    EXPECT_EQ(topic["messageEncoding"], channel.encoding);
  }
  EXPECT_EQ(found["topics"]["/leds"]["schemaEncoding"], "jsonschema");
  // Compared as text: the date, 946684800000000000 ns, is above 2^53 (about 9.0e15), past which a
  // number held as a double can lose digits.
  EXPECT_EQ(found["epochNs"], std::to_string(kVirtualTimeEpochNs));
}

}  // namespace
}  // namespace zemra::record
