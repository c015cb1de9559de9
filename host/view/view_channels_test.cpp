// The view channels: every message carries exactly the fields its schema requires, and LED
// changes of one moment make one frame.
#include "host/view/view_channels.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "host/view/view_test_util.h"

namespace zemra::view {
namespace {

using namespace zemra::view::testing;

// Each call starts with a new encoder, so all LEDs are off and no warnings are kept. Finish is
// included, so the frame of the last moment is in the result.
std::vector<ChannelMessage> Encode(const std::vector<LiveItem>& items) {
  ViewChannelEncoder encoder(HeadLocators());
  std::vector<ChannelMessage> out;
  for (const LiveItem& item : items) encoder.Apply(item, out);
  encoder.Finish(out);
  return out;
}

TEST(ViewChannels, EachItemMakesAMessageWithTheFieldsItsSchemaRequires) {
  const std::vector<ChannelMessage> out = Encode({
      Led(512, 0, 1),
      Console(600, "lampPulser", "hi"),
      MessageSeen{700, 9, "a", "b", "MsgNotify", 4, 256, false},
      Object(800, "lampPulser", ObjectState::Kind::Started),
      ConnectionsUpdate{900, {{"s", "o", "n", true, 1, 2, 3}}},
      Status(1000, RunStatus::Kind::Problem, "zemra: crashed"),
      Console(1100, "zemra", "warning: o stalled"),
      StatsAt(1200),
  });
  // Eight items make eight messages: two on the console channel and one on each of the other six.
  ASSERT_EQ(out.size(), ViewChannels().size() + 1);  // the warning is a console line too
  for (const ChannelMessage& m : out) {
    // Indexing by the enum's value works only while the definitions keep its order, which the next
    // assertion checks.
    const ChannelDefinition& definition = ViewChannels()[static_cast<size_t>(m.channel)];
    ASSERT_EQ(definition.channel, m.channel);
    const nlohmann::json schema = nlohmann::json::parse(definition.schema);
    const nlohmann::json message = nlohmann::json::parse(m.json);
    EXPECT_EQ(schema["title"], definition.schemaName);
    std::vector<std::string> keys;
    for (const auto& [key, value] : message.items()) keys.push_back(key);
    std::vector<std::string> required = schema["required"];
    // Order does not matter here, but the sets must be equal: a missing field fails as well as an
    // extra one.
    std::sort(keys.begin(), keys.end());
    std::sort(required.begin(), required.end());
    EXPECT_EQ(keys, required) << definition.topic;
    EXPECT_EQ(message["timeNs"], m.timeNs) << definition.topic;
  }
  // The statistics carry the warnings so far beside the figures.
  const nlohmann::json stats = nlohmann::json::parse(out.back().json);
  // The console line at 600 ms already ended the LED frame, so Finish adds nothing and the
  // statistics come last. The line "hi" is not among the warnings.
  EXPECT_EQ(stats["warnings"], nlohmann::json::parse(R"(["warning: o stalled"])"));
  EXPECT_EQ(stats["connections"][0]["p99Ns"], 2000);
  EXPECT_EQ(stats["objects"][0]["messagesOut"], 31);
  EXPECT_EQ(stats["checks"]["stalled"], 1);
}

// LED 0 goes off and on at 1024 ms, which leaves the states as framed at 512 ms, so the event at
// 1536 ms ends that moment without a frame.
TEST(ViewChannels, TheChangesOfOneMomentMakeOneFrameWithAllSixStates) {
  const std::vector<ChannelMessage> out = Encode({
      Led(512, 0, 1),
      Led(512, 3, 1),
      FlushMark{},
      Led(1024, 0, 0),
      Led(1024, 0, 1),  // back where it was: no frame
      Led(1536, 5, 1),
  });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].timeNs, 512'000'000u);
  EXPECT_EQ(nlohmann::json::parse(out[0].json)["leds"],
            nlohmann::json::parse("[true,false,false,true,false,false]"));
  // No later event follows this change, so its frame comes from Finish and still bears the
  // change's own time.
  EXPECT_EQ(out[1].timeNs, 1536'000'000u);
  EXPECT_EQ(nlohmann::json::parse(out[1].json)["leds"],
            nlohmann::json::parse("[true,false,false,true,false,true]"));
}

}  // namespace
}  // namespace zemra::view
