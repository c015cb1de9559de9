#include "host/sysobj/virtual_robot/command_vector_check.h"

#include <gtest/gtest.h>

#include <functional>

#include "host/sysobj/virtual_robot/vector_builder_test_util.h"
#include "runtime/wire.h"

namespace zemra::sysobj {
namespace {

constexpr uint32_t kBlock = 4096;

class CommandVectorCheckTest : public ::testing::Test {
 public:
  void SetUp() override {
    block.assign(kBlock, 0);
    testing::FillLedVector(block.data(), kBlock, 6, {{1, 64}, {0, 64}, {1, 32}});
  }
  CheckResult Check(uint32_t size = kBlock) {
    return CheckCommandVector(block.data(), size, robot);
  }
  uint32_t RecordWord(uint32_t record, uint32_t word) {
    return kCommandVectorHeaderSize / 4 + 8 * record + word;
  }

  std::vector<uint8_t> block;
  config::RobotDescription robot = config::DefaultRobotDescription();
};

TEST_F(CommandVectorCheckTest, AcceptsAWellFormedVectorAndCopiesItsFrames) {
  CheckResult result = Check();
  ASSERT_TRUE(result.ok) << result.problem;
  ASSERT_EQ(result.playlist.tracks.size(), 6u);
  EXPECT_EQ(result.playlist.durationTicks, 160u);
  const LedTrack& first = result.playlist.tracks[0];
  EXPECT_EQ(first.ledIndex, 0);
  EXPECT_EQ(first.locator, config::kHeadLedLocators[0]);
  ASSERT_EQ(first.frames.size(), 3u);
  EXPECT_EQ(first.frames[2].value, 1);
  EXPECT_EQ(first.frames[2].period, 32);
  // The copy does not follow later writes of the sender.
  std::memset(block.data(), 0xff, block.size());
  EXPECT_EQ(result.playlist.tracks[5].frames[0].period, 64);
}

TEST_F(CommandVectorCheckTest, RefusesEveryKindOfMalformedVector) {
  struct Case {
    const char* what;
    std::function<void(CommandVectorCheckTest&)> spoil;
    uint32_t size;
  };
  const std::vector<Case> cases = {
      {"block smaller than its header", [](auto&) {}, 100},
      {"type code", [](auto& t) { WriteWord(t.block.data(), 4, 1023); }, kBlock},
      {"record size", [](auto& t) { WriteWord(t.block.data(), 6, 16); }, kBlock},
      {"above 6", [](auto& t) { WriteWord(t.block.data(), 8, 7); }, kBlock},
      {"records outside", [](auto& t) { WriteWord(t.block.data(), 5, 4090); }, kBlock},
      {"records outside", [](auto& t) { WriteWord(t.block.data(), 5, 8); }, kBlock},
      {"records outside",
       [](auto& t) {
         WriteWord(t.block.data(), 7, 0x10000000);
         WriteWord(t.block.data(), 8, 0x10000000);
       },
       kBlock},
      {"type 259", [](auto& t) { WriteWord(t.block.data(), t.RecordWord(2, 0), 259); }, kBlock},
      {"unknown LED primitive 7", [](auto& t) { WriteWord(t.block.data(), t.RecordWord(0, 1), 7); },
       kBlock},
      {"frame count 9", [](auto& t) { WriteWord(t.block.data(), t.RecordWord(0, 3), 9); }, kBlock},
      {"frame count 0", [](auto& t) { WriteWord(t.block.data(), t.RecordWord(0, 3), 0); }, kBlock},
      // The layout holds at most eight frames, whatever maximum the sender wrote beside them.
      {"frame count 9",
       [](auto& t) {
         WriteWord(t.block.data(), t.RecordWord(0, 4), 16);
         WriteWord(t.block.data(), t.RecordWord(0, 3), 9);
       },
       kBlock},
      {"data area outside", [](auto& t) { WriteWord(t.block.data(), t.RecordWord(1, 5), 4000); },
       kBlock},
      {"data area outside",
       [](auto& t) { WriteWord(t.block.data(), t.RecordWord(1, 5), 0xfffffff0); }, kBlock},
      {"frames beyond the data area",
       [](auto& t) { WriteWord(t.block.data(), t.RecordWord(1, 6), 16); }, kBlock},
      {"of no length",
       [](auto& t) {
         uint32_t data = ReadWord(t.block.data(), t.RecordWord(3, 5));
         t.block[data + 8 + 4] = 0;
         t.block[data + 8 + 5] = 0;
       },
       kBlock},
      {"no commands", [](auto& t) { WriteWord(t.block.data(), 8, 0); }, kBlock},
      // A block cut short behind its records: the data areas no longer lie inside it.
      {"data area outside", [](auto&) {}, 1100},
  };
  for (const Case& c : cases) {
    SetUp();
    c.spoil(*this);
    CheckResult result = Check(c.size);
    EXPECT_FALSE(result.ok) << c.what;
    EXPECT_NE(result.problem.find(c.what), std::string::npos) << result.problem;
  }
}

}  // namespace
}  // namespace zemra::sysobj
