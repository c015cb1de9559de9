// A recording's JSON channels (as Foxglove reads a "jsonschema" schema with "json" messages):
//   - the view channels of --foxglove, as host/view/view_channels.h defines and encodes them,
//     written by ViewChannelWriter from what the live tap makes of the run (live_tap.h);
//   - /objects/state, the replay's table of objects: each object's OID beside its name, and its
//     every lifecycle step as the kernel's operations and calls show it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/record/mcap_writer.h"
#include "host/view/live_feed.h"
#include "host/view/view_channels.h"

namespace zemra::record {

struct JsonChannel {
  const char* topic;
  const char* schemaName;
  const char* schema;  // JSON Schema text
};

// One message per change of an object's state: {"object", "oid", "state"}.
extern const JsonChannel kObjectStateChannel;
std::string ObjectStateJson(const std::string& object, uint32_t oid, const std::string& state);

// Adds the channel and its schema to the file; the channel's id.
uint16_t AddJsonChannel(McapWriter& writer, const std::string& topic, const std::string& schemaName,
                        const std::string& schema);

// The view channels into an MCAP file, each message logged at its run time (from the writer's
// time origin). Fed on the
// kernel's loop, synchronously; writer must outlive it.
class ViewChannelWriter final : public view::LiveSink {
 public:
  ViewChannelWriter(McapWriter& writer, std::vector<std::string> ledNames);

  void OnEvent(const view::ViewEvent& event) override { Write(event); }
  void Flush() override { Write(view::FlushMark{}); }
  void Finish(uint64_t endTimeNs) override;
  void OnMessageSeen(const view::MessageSeen& message) override { Write(message); }
  void OnConnections(uint64_t timeNs, const std::vector<view::ConnectionFigures>& table) override {
    Write(view::ConnectionsUpdate{timeNs, table});
  }
  void OnStatistics(const stats::StatsSnapshot& snapshot) override { Write(snapshot); }

 private:
  void Write(const view::LiveItem& item);
  void Put(const std::vector<view::ChannelMessage>& messages);

  McapWriter& writer_;
  view::ViewChannelEncoder encoder_;
  std::vector<uint16_t> channels_;  // by ViewChannel
};

}  // namespace zemra::record
