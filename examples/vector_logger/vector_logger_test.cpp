// The logger's description of what it is handed, and its registration, with the test kit.
#include "vector_logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/command_vector.h"
#include "platform/command_vector_data.h"
#include "shm/rc_region.h"
#include "testkit/image_messages.h"
#include "testkit/scripted_kernel.h"
#include "testkit/stock_peers.h"
#include "vector_describe.h"

namespace {

// A vector of `leds` commands, each of `frames` LED frames of `period` ticks, in a region of
// the test kit, as another object would share it.
RCRegion* MakeVector(uint32_t leds, int32_t frames, uint16_t period) {
  ORegionHandle handle = 0;
  OCommandVectorData* block = nullptr;
  // A failed allocation comes back as null, which the caller has to check before use.
  if (ZEMRA::NewCommandVectorData(leds, &handle, &block) != StatusOk) return nullptr;
  // This is a copy taken before the count is stored, so it does not show the new count; only its
  // handle, offset and size are used below.
  const OCommandVectorData header = LoadCommandVectorHeader(block);
  StoreCommandCount(block, leds);
  for (uint32_t i = 0; i < leds; ++i) {
    // The record is a copy too: the type and frame count reach the block only through
    // StoreCommandRecord.
    std::optional<OCommandRecord> record = LoadCommandRecord(block, i);
    record->type = kLEDFramesType;
    record->frameCount = frames;
    StoreCommandRecord(block, i, *record);
    for (int32_t k = 0; k < frames; ++k) StoreLEDFrame(block, i, k, OLEDFrame{1, period});
  }
  return new RCRegion(header.handle, header.offset, block, header.size);
}

TEST(DescribeVectorTest, SaysWhatAVectorHoldsAndRefusesWhatIsNotOne) {
  testkit::ScriptedKernel::Get().Reset();
  // The time in an expected line is that of one frame, its period times 8 ms: 64 ticks give 512
  // ms, and the player's 32 give 256 ms.
  RCRegion* blinker = MakeVector(6, 8, 64);
  RCRegion* player = MakeVector(6, 6, 32);
  ASSERT_NE(blinker, nullptr);
  ASSERT_NE(player, nullptr);
  // A header that claims more than the region holds: nothing past the region is read.
  std::vector<uint8_t> lying(kCommandVectorHeaderSize + kCommandRecordSize);
  // The buffer has room for the header and one record, while the copied header still counts 6
  // commands.
  std::memcpy(lying.data(), blinker->Base(), lying.size());
  RCRegion shortRegion(1, 0, lying.data(), static_cast<uint32_t>(lying.size()));
  std::vector<uint8_t> zeros(4096);
  // 4096 zero bytes are long enough for a vector, so this region is refused for its content; tiny
  // holds the same zeros but is refused for its length.
  RCRegion notAVector(2, 0, zeros.data(), static_cast<uint32_t>(zeros.size()));
  RCRegion tiny(3, 0, zeros.data(), 100);
  RCRegion empty;

  const struct {
    const RCRegion* region;
    std::string line;
  } cases[] = {
      {blinker, "6 commands, 8 frames of 512 ms"},
      {player, "6 commands, 6 frames of 256 ms"},
      {&shortRegion, "not a command vector"},
      {&notAVector, "not a command vector"},
      {&tiny, "too short for a vector"},
      {&empty, "no data"},
      {nullptr, "no data"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeVector(c.region), c.line);
}

TEST(VectorLoggerTest, InitialiseRegistersTheObserverUnderItsName) {
  testkit::StartImage();
  testkit::StockServiceManager serviceManager;
  serviceManager.Install();
  testkit::Delivery d =
      testkit::ScriptedKernel::Get().DeliverTo(kInitializeSelector, testkit::LifecycleMessage());
  EXPECT_TRUE(d.exited);
  EXPECT_EQ(d.replies, (std::vector<std::vector<uint8_t>>{testkit::StatusReply(StatusOk)}));
  ASSERT_EQ(serviceManager.Registrations().size(), 1u);
  EXPECT_EQ(serviceManager.Registrations()[0].name, kLoggerObserverName);
  // The service manager is told the connect entry, while the notify entry is set on the observer
  // itself. Both selectors must match the rows of the image's entry table, or messages would not
  // reach OnConnect and OnNotify.
  EXPECT_EQ(serviceManager.Registrations()[0].entry,
            (OEntryAddress{vectorLogger.MyOID(), VectorLogger::kConnectEntry}));
  EXPECT_EQ(vectorLogger.observer.NotifyEntry(),
            (OEntryAddress{vectorLogger.MyOID(), VectorLogger::kNotifyEntry}));
}

}  // namespace
