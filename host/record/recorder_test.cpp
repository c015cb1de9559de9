// The recorder fed as the kernel feeds it, read back with the reader.
#include "host/record/recorder.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/link/frames.h"
#include "host/record/mcap_reader.h"
#include "host/record/replay_records.h"
#include "runtime/kernel_abi.h"
#include "testkit/test_folder.h"

namespace zemra::record {
namespace {

// Every message of a topic, parsed, over the whole time range. A failed read is reported and gives
// an empty list, so the size checks and .at() of the callers fail in turn rather than read past
// the end.
std::vector<nlohmann::json> JsonOf(const McapReader& reader, const std::string& topic) {
  std::vector<nlohmann::json> out;
  Result<std::vector<McapMessage>> messages =
      reader.ReadMessages(0, UINT64_MAX, reader.ChannelOf(topic));
  EXPECT_TRUE(messages.ok());
  if (!messages.ok()) return out;
  for (const McapMessage& m : messages.value()) {
    out.push_back(nlohmann::json::parse(std::string(m.data.begin(), m.data.end())));
  }
  return out;
}

TEST(RecorderTest, WritesOneLedFramePerMomentAndTheReplayChannels) {
  testkit::TestFolder folder("recorder");
  const std::string path = folder.Path("run.mcap");
  // An epoch other than 0 lets the checks tell dates from the run's clock.
  constexpr uint64_t kEpochNs = 1'798'761'600'000'000'000;  // 2027-01-01 00:00:00 UTC
  Result<std::unique_ptr<Recorder>> opened = Recorder::Open(path, {"a", "b"}, kEpochNs);
  ASSERT_TRUE(opened.ok());
  Recorder& recorder = *opened.value();

  // Two LEDs changed at one moment, then one more at the next: two frames.
  recorder.OnEvent({100, view::LedChange{0, "a", 1}});
  recorder.OnEvent({100, view::LedChange{1, "b", 1}});
  // Only LED 0 changes, yet the second frame is expected to be [false, true]: a frame carries
  // every LED, and LED 1 is still on from 100.
  recorder.OnEvent({200, view::LedChange{0, "a", 0}});
  recorder.OnEvent({150, view::ConsoleLine{"obj", "hello"}});
  recorder.Flush();

  // Two little-endian words, 7 and 9; the second is the handle of the region below.
  const uint8_t bytes[8] = {7, 0, 0, 0, 9, 0, 0, 0};
  const kernel::TappedRegion region{9, {1, 2, 3}};
  kernel::TappedMessage message{0x101,
                                0x102,
                                "x",
                                "y",
                                4,
                                bytes,
                                42,
                                290,
                                300,
                                310,
                                std::span<const kernel::TappedRegion>(&region, 1),
                                link::kDeliverWantsReply};
  recorder.OnMessage(message);
  // The second word is 1, as is the reply's selector, and the reply goes to the kernel, so
  // WriteReply takes it for a lifecycle step. okReply reads as type 2, status 0, which makes the
  // step "started".
  const uint8_t request[12] = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  const uint8_t okReply[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  recorder.OnReply({0x102, kKernelOID, "y", "kernel", 1, 43, request, okReply, 320});
  // Its time, 305, lies before that of the reply already handed over, 320, so the traffic does not
  // arrive in time order. The answer, 0x102, is the caller's own OID.
  kernel::TappedOperation operation{
      0x102, "y", "GetOwnOID",        4,       0,   {0x102, 0, 0, 0, 0, 0}, {},
      42,    305, {5, 6, 0, 0, 0, 0}, request, true};
  recorder.OnOperation(operation);
  // An end that was not expected, which gives "crashed".
  recorder.OnObjectEnded({0x102, "y", false, 330});
  // Finish already closes the file; Close then hands back the stored outcome, so a write error
  // would show here.
  recorder.Finish(400);
  ASSERT_TRUE(recorder.Close().ok());

  Result<McapReader> reader = McapReader::Open(path);
  ASSERT_TRUE(reader.ok()) << reader.error().Text();
  ASSERT_TRUE(reader->VerifyDataSection().ok());

  const std::vector<nlohmann::json> frames = JsonOf(reader.value(), "/leds");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["leds"], nlohmann::json::parse("[true, true]"));
  EXPECT_EQ(frames[1]["leds"], nlohmann::json::parse("[false, true]"));
  EXPECT_EQ(frames[1]["names"], nlohmann::json::parse(R"(["a", "b"])"));
  EXPECT_EQ(JsonOf(reader.value(), "/console").at(0)["text"], "hello");
  // Logged at the dates of their moments; their own times stay the run's clock.
  Result<std::vector<McapMessage>> logged =
      reader->ReadMessages(0, UINT64_MAX, reader->ChannelOf("/leds"));
  ASSERT_TRUE(logged.ok() && logged->size() == 2u);
  EXPECT_EQ(logged->at(0).logTime, kEpochNs + 100);
  EXPECT_EQ(logged->at(1).logTime, kEpochNs + 200);
  EXPECT_EQ(frames[1]["timeNs"], 200);
  // The span ends 1 ns before the first frame and is not limited to a channel; a record logged at
  // bare run time, such as 320, would fall inside it and fail the test.
  Result<std::vector<McapMessage>> early = reader->ReadMessages(0, kEpochNs + 99, std::nullopt);
  ASSERT_TRUE(early.ok());
  EXPECT_TRUE(early->empty());
  // The channels of --foxglove, as the Foxglove server encodes them.
  for (const view::ChannelDefinition& c : view::ViewChannels()) {
    EXPECT_TRUE(reader->ChannelOf(c.topic).has_value()) << c.topic;
  }
  const std::vector<nlohmann::json> seen = JsonOf(reader.value(), "/messages");
  // One for the message and one for the reply, both passed on by the live tap.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["sender"], "x");
  EXPECT_EQ(seen[0]["seq"], 42);
  EXPECT_EQ(seen[1]["reply"], true);
  const std::vector<nlohmann::json> states = JsonOf(reader.value(), "/objects/state");
  // From the reply at 320 and the end at 330; GetOwnOID succeeds but is no lifecycle step, so it
  // adds none.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["state"], "started");
  EXPECT_EQ(states[1]["state"], "crashed");

  Result<std::vector<McapMessage>> messages =
      reader->ReadMessages(0, UINT64_MAX, reader->ChannelOf("/replay/messages"));
  ASSERT_TRUE(messages.ok() && messages->size() == 1u);
  const std::optional<ReplayMessage> decoded = DecodeReplayMessage(messages->at(0).data);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->head.seq, 42u);
  EXPECT_EQ(decoded->head.receiver, 0x102u);
  EXPECT_EQ(decoded->bytes, std::vector<uint8_t>(bytes, bytes + 8));
  ASSERT_EQ(decoded->regions.size(), 1u);
  EXPECT_EQ(decoded->regions[0].bytes, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(decoded->head.flags, link::kDeliverWantsReply);

  Result<std::vector<McapMessage>> operations =
      reader->ReadMessages(0, UINT64_MAX, reader->ChannelOf("/replay/operations"));
  ASSERT_TRUE(operations.ok() && operations->size() == 1u);
  const std::optional<ReplayOperation> op = DecodeReplayOperation(operations->at(0).data);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->head.words[0], 0x102u);
  EXPECT_EQ(op->head.seq, 42u);
  EXPECT_EQ(op->head.args[0], 5u);
  EXPECT_EQ(op->head.args[1], 6u);
  // Set because the operation was fed with told as true.
  EXPECT_EQ(op->head.flags, kReplayOperationTold);
  EXPECT_EQ(op->request, std::vector<uint8_t>(request, request + 12));
}

}  // namespace
}  // namespace zemra::record
