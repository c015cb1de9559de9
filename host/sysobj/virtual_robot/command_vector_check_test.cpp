/*
 * Runs CheckCommandVector on a block with six LED records of three frames, and tests the accepted
 * copy, the refusals and the skipping of unknown primitives. The fixture owns the block and the
 * robot description; most cases overwrite a few 32-bit words of the block and then call Check. The
 * table tests call SetUp again for each case, so that one case's damage does not reach the next.
 */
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
  // Has to restore whatever a case can change, since the table tests rely on it between cases:
  // assign brings back both the content and the length of a block that was resized.
  void SetUp() override {
    block.assign(kBlock, 0);
    testing::FillLedVector(block.data(), kBlock, 6, {{1, 64}, {0, 64}, {1, 32}});
    robot = config::DefaultRobotDescription();
  }
  // The size is what the check is told, not the length of the block, so a case can pretend that
  // fewer bytes are mapped.
  Result<Playlist> Check(uint32_t size = kBlock) {
    return CheckCommandVector(block.data(), size, robot);
  }
  // Index of a 32-bit word in the block, as WriteWord takes it. A record has eight words, of which
  // the cases use 0 type, 1 primitive ID, 3 frame count, 4 its maximum, 5 data offset and 6 data
  // size.
  uint32_t RecordWord(uint32_t record, uint32_t word) {
    return kCommandVectorHeaderSize / 4 + 8 * record + word;
  }

  std::vector<uint8_t> block;
  config::RobotDescription robot = config::DefaultRobotDescription();
};

TEST_F(CommandVectorCheckTest, AcceptsAWellFormedVectorAndCopiesItsFrames) {
  Result<Playlist> checked = Check();
  ASSERT_TRUE(checked.ok()) << checked.error().Text();
  const Playlist& playlist = checked.value();
  ASSERT_EQ(playlist.tracks.size(), 6u);
  // The periods 64, 64 and 32 add up to 160; the six records run side by side, so their times are
  // not summed.
  EXPECT_EQ(playlist.durationTicks, 160u);
  const LedTrack& first = playlist.tracks[0];
  EXPECT_EQ(first.ledIndex, 0);
  EXPECT_EQ(first.locator, config::kHeadLedLocators[0]);
  ASSERT_EQ(first.frames.size(), 3u);
  EXPECT_EQ(first.frames[2].value, 1);
  EXPECT_EQ(first.frames[2].period, 32);
  // The copy does not follow later writes of the sender.
  std::memset(block.data(), 0xff, block.size());
  // A period read from the overwritten block would be 65535.
  EXPECT_EQ(playlist.tracks[5].frames[0].period, 64);
}

TEST_F(CommandVectorCheckTest, RefusesEveryKindOfMalformedVector) {
  struct Case {
    // Part of the expected message, so a vector refused for another reason fails the case.
    const char* what;
    std::function<void(CommandVectorCheckTest&)> spoil;
    uint32_t size;
  };
  // The header words written here are 4 type code, 5 records offset, 6 record size, 7 maximum
  // count and 8 count. A case must get past the checks that come before its own, which is why some
  // raise a maximum together with the count.
  const std::vector<Case> cases = {
      {"block smaller than its header", [](auto&) {}, 100},
      {"type code", [](auto& t) { WriteWord(t.block.data(), 4, 1023); }, kBlock},
      {"record size", [](auto& t) { WriteWord(t.block.data(), 6, 16); }, kBlock},
      {"above 6", [](auto& t) { WriteWord(t.block.data(), 8, 7); }, kBlock},
      {"records outside", [](auto& t) { WriteWord(t.block.data(), 5, 4090); }, kBlock},
      {"records outside", [](auto& t) { WriteWord(t.block.data(), 5, 8); }, kBlock},
      {"268435456 records, more than the 256 this robot takes",
       [](auto& t) {
         WriteWord(t.block.data(), 7, 0x10000000);
         WriteWord(t.block.data(), 8, 0x10000000);
       },
       kBlock},
      // Under the cap but past the block: the record table's end is checked without overflow.
      {"records outside",
       [](auto& t) {
         // 256 records of 32 bytes need 8192 bytes, twice the block.
         WriteWord(t.block.data(), 7, 256);
         WriteWord(t.block.data(), 8, 256);
       },
       kBlock},
      {"type 259", [](auto& t) { WriteWord(t.block.data(), t.RecordWord(2, 0), 259); }, kBlock},
      {"primitive 7 is not an LED",
       [](auto& t) {
         std::string text;
         for (const char* led : config::kHeadLedLocators) text += std::string(led) + "\n";
         // IDs follow the order of the lines from 1 on, so the joint after the six LEDs is
         // primitive 7.
         t.robot = config::ParseRobotDescription(text + "PRM:/r1/c1/j1 joint\n", "t").value();
         WriteWord(t.block.data(), t.RecordWord(0, 1), 7);
       },
       kBlock},
      // A record without a primitive is still checked before it is skipped.
      {"frame count 9",
       [](auto& t) {
         WriteWord(t.block.data(), t.RecordWord(4, 1), static_cast<uint32_t>(-1));
         WriteWord(t.block.data(), t.RecordWord(4, 3), 9);
       },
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
         // The second frame begins 8 bytes into the data area and its period 4 bytes further on;
         // clearing both bytes makes the period 0.
         t.block[data + 8 + 4] = 0;
         t.block[data + 8 + 5] = 0;
       },
       kBlock},
      {"no commands", [](auto& t) { WriteWord(t.block.data(), 8, 0); }, kBlock},
      // Every record's frames in one large data area: each record is bounded by the layout.
      {"record 0: frame count 1500",
       [](auto& t) {
         // The larger block has room for 1500 frames behind the first 4096 bytes, so that just the
         // layout's limit is left to refuse them.
         t.block.resize(16 * kBlock);
         for (uint32_t r = 0; r < 6; ++r) {
           WriteWord(t.block.data(), t.RecordWord(r, 3), 1500);
           WriteWord(t.block.data(), t.RecordWord(r, 4), 1500);
           WriteWord(t.block.data(), t.RecordWord(r, 5), kBlock);
           WriteWord(t.block.data(), t.RecordWord(r, 6), 1500 * kLEDFrameSize);
         }
         // Sets one byte of each period, so that no frame has length 0.
         for (uint32_t k = 0; k < 1500; ++k) t.block[kBlock + kLEDFrameSize * k + 4] = 1;
       },
       16 * kBlock},
      // A block cut short behind its records: the data areas no longer lie inside it.
      {"data area outside", [](auto&) {}, 1100},
  };
  for (const Case& c : cases) {
    SetUp();
    c.spoil(*this);
    Result<Playlist> result = Check(c.size);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_NE(result.error().message.find(c.what), std::string::npos) << result.error().message;
  }
}

TEST_F(CommandVectorCheckTest, RecordsWithoutAPrimitiveAreSkippedAndTheOthersPlay) {
  struct Case {
    const char* what;
    std::vector<int32_t> ids;  // primitive ID of records 0 to 5
    // An LED index is the ID less one here: ID 6 plays LED 5.
    std::vector<int> ledsPlayed;
    std::vector<std::pair<uint32_t, int32_t>> skipped;
  };
  const std::vector<Case> cases = {
      {"all known", {1, 2, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 5}, {}},
      {"refused locator", {1, 2, 3, 4, -1, 6}, {0, 1, 2, 3, 5}, {{4, -1}}},
      {"unknown ID", {99, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5}, {{0, 99}}},
      {"zero-filled ID", {1, 2, 0, 4, 5, 6}, {0, 1, 3, 4, 5}, {{2, 0}}},
      {"two of them", {1, -1, 3, 4, 5, 7}, {0, 2, 3, 4}, {{1, -1}, {5, 7}}},
      {"none known",
       {-1, -1, -1, -1, -1, -1},
       {},
       {{0, -1}, {1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    for (uint32_t i = 0; i < 6; ++i) {
      // An ID of -1 is written as 0xffffffff and read back by the check as a signed number.
      WriteWord(block.data(), RecordWord(i, 1), static_cast<uint32_t>(c.ids[i]));
    }
    Result<Playlist> checked = Check();
    ASSERT_TRUE(checked.ok()) << checked.error().Text();
    std::vector<int> played;
    for (const LedTrack& track : checked.value().tracks) {
      played.push_back(track.ledIndex);
      EXPECT_EQ(track.locator, config::kHeadLedLocators[track.ledIndex]);
      EXPECT_EQ(track.frames.size(), 3u);
    }
    EXPECT_EQ(played, c.ledsPlayed);
    std::vector<std::pair<uint32_t, int32_t>> skipped;
    for (const SkippedRecord& s : checked.value().skipped)
      skipped.emplace_back(s.index, s.primitiveId);
    EXPECT_EQ(skipped, c.skipped);
    // Skipped records keep their time, so that the sender is paced as usual.
    EXPECT_EQ(checked.value().durationTicks, 160u);
  }
}

}  // namespace
}  // namespace zemra::sysobj
