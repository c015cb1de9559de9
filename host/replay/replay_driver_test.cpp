// The driver against a recording of the blinker with one thing changed in it at a time: each
// change must be the difference it reports, named where it is.
#include "host/replay/replay_driver.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <functional>

#include "host/link/operations.h"
#include "host/replay/replay_script.h"
#include "testkit/test_folder.h"

namespace zemra::replay {
namespace {

// One recording is made and loaded for the whole suite. The tests share script_, so a test that
// changes anything must do it on a copy, or later replays would compare against the changed
// recording.
class ReplayDriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new testkit::TestFolder("replay-driver");
    ASSERT_TRUE(folder_->ok());
    // The steps are joined with &&, so a failed cd or mkdir also gives a nonzero status.
    const std::string command = "cd '" + folder_->path() +
                                "' && mkdir -p fs && '" ZEMRA_BINARY
                                "' run --virtual-time --for 6s --view none --fs-root fs"
                                " --record run.mcap >/dev/null 2>&1 </dev/null";
    const int raw = std::system(command.c_str());
    // system() returns a wait status, not an exit code: WEXITSTATUS means something only after
    // WIFEXITED holds.
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);
    Result<ReplayScript> script = LoadReplayScript(folder_->Path("run.mcap"), "lampPulser");
    ASSERT_TRUE(script.ok()) << script.error().Text();
    script_ = new ReplayScript(std::move(script).value());
  }
  static void TearDownTestSuite() {
    delete script_;
    delete folder_;
  }

  static ReplayOutcome Replay(const ReplayScript& script) {
    Result<ReplayOutcome> outcome = RunReplay(script, LAMP_PULSER_IMAGE, ZEMRA_OBJHOST);
    EXPECT_TRUE(outcome.ok()) << outcome.error().Text();
    // A replay that could not start has already failed the test; the default outcome, not
    // identical and with an empty difference, only lets the caller go on.
    return outcome.ok() ? outcome.value() : ReplayOutcome{};
  }

  static testkit::TestFolder* folder_;
  static ReplayScript* script_;
};

testkit::TestFolder* ReplayDriverTest::folder_ = nullptr;
ReplayScript* ReplayDriverTest::script_ = nullptr;

TEST_F(ReplayDriverTest, TheRecordingAsItIsReplaysIdentical) {
  // With empty lists the replay would have nothing to compare, and identical would prove nothing.
  ASSERT_FALSE(script_->inputs.empty());
  ASSERT_FALSE(script_->sent.empty());
  ASSERT_FALSE(script_->replies.empty());
  const ReplayOutcome outcome = Replay(*script_);
  EXPECT_TRUE(outcome.identical) << outcome.difference;
}

// The first message to the robot that hands over a region it mapped.
record::ReplayMessage* FirstVector(ReplayScript& script) {
  for (record::ReplayMessage& m : script.sent) {
    for (const record::ReplayRegion& region : m.regions) {
      // A message can list a region its receiver never mapped, and such a one was not handed over.
      // The size keeps offset 100 inside the region.
      if (script.mapped.count({m.head.receiver, region.handle}) && region.bytes.size() > 100) {
        return &m;
      }
    }
  }
  return nullptr;
}

TEST_F(ReplayDriverTest, EachChangeToTheRecordingIsTheDifferenceNamed) {
  struct Case {
    const char* change;
    std::function<bool(ReplayScript&)> apply;  // false: the recording has no place for it
    std::string says;                          // in the difference's line
  };
  // Each change is made to the recording while the object stays as it is, so the difference shows
  // the object's own value against the changed one. Messages and replies are counted from 1 in the
  // line: sent.at(0) is message 1.
  const Case cases[] = {
      {"a word of a sent message",
       [](ReplayScript& s) {
         record::ReplayMessage& m = s.sent.at(0);
         // Byte 4 opens the second word, so two whole words must be there.
         if (m.bytes.size() < 8) return false;
         m.bytes[4] ^= 0x40;
         return true;
       },
       "message 1 of lampPulser (to "},
      {"a sent message's selector",
       [](ReplayScript& s) {
         s.sent.at(1).head.selector += 1;
         return true;
       },
       "message 2 of lampPulser"},
      {"a word of a reply",
       [](ReplayScript& s) {
         if (s.replies.at(0).bytes.empty()) return false;
         s.replies.at(0).bytes[0] ^= 1;
         return true;
       },
       "reply 1 of lampPulser (to the kernel): word 0 (offset 0) is "},
      {"a request's words",
       [](ReplayScript& s) {
         s.operations.at(0).head.args[2] ^= 1;
         return true;
       },
       "lampPulser asked for " +
           std::string(link::FindOperation(script_->operations.at(0).head.op)->name) +
           ": word 2 is "},
      {"the operation asked",
       [](ReplayScript& s) {
         // The line ends with the recording's side, so it names HostNow; this needs a second
         // operation that was not HostNow before.
         s.operations.at(1).head.op = static_cast<uint16_t>(link::Op::HostNow);
         return true;
       },
       ", where the recording has HostNow"},
      {"a byte of a region handed over",
       [](ReplayScript& s) {
         record::ReplayMessage* vector = FirstVector(s);
         if (vector == nullptr) return false;
         vector->regions.at(0).bytes.at(100) ^= 0x80;
         return true;
       },
       "handed to OVirtualRobot: offset 100 is "},
      {"the name looked up",
       [](ReplayScript& s) {
         for (record::ReplayOperation& o : s.operations) {
           if (o.head.op != static_cast<uint16_t>(link::Op::FindObjectByName)) continue;
           // 0x20 is the case bit of an ASCII letter: 'L' (0x4C) would become 'l' (0x6C).
           o.request.at(0) ^= 0x20;
           return true;
         }
         return false;
       },
       "lampPulser asked for FindObjectByName: its payload's word 0 (offset 0) is "},
      {"one more message at the end",
       [](ReplayScript& s) {
         // The copy makes the recording one longer than what the object sends: with 5 messages
         // sent, the sixth is missing. script_ still has the old size, hence the + 1 below.
         s.sent.push_back(s.sent.back());
         return true;
       },
       "lampPulser did not send message " + std::to_string(script_->sent.size() + 1)},
      {"one message fewer",
       [](ReplayScript& s) {
         // The object still sends its last message, which now has no recorded counterpart.
         s.sent.pop_back();
         return true;
       },
       "that the recording does not have"},
      {"one more operation at the end",
       [](ReplayScript& s) {
         s.operations.push_back(s.operations.back());
         return true;
       },
       "lampPulser did not ask for "},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up; the driver stops at the first
    // difference, so an earlier change could hide a later one.
    ReplayScript changed = *script_;
    ASSERT_TRUE(c.apply(changed)) << c.change;
    const ReplayOutcome outcome = Replay(changed);
    EXPECT_FALSE(outcome.identical) << c.change;
    EXPECT_NE(outcome.difference.find(c.says), std::string::npos)
        << c.change << ": " << outcome.difference;
  }
}

}  // namespace
}  // namespace zemra::replay
