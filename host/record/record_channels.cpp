/*
 * Registers JSON channels with an MCAP writer and turns live view items into messages on them. The
 * view writer adds one channel per view definition when it is built; after that each item goes
 * through the encoder, and whatever messages come back are written under the ids kept from the
 * start. Finish must follow the last item, as it collects what the encoder has left to give.
 */
#include "host/record/record_channels.h"

#include <nlohmann/json.hpp>

namespace zemra::record {
namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

}  // namespace

const JsonChannel kObjectStateChannel{"/objects/state", "zemra.ObjectLifecycle", R"({
  "type": "object",
  "properties": {
    "object": {"type": "string"},
    "oid": {"type": "integer"},
    "state": {"type": "string", "enum": ["loaded", "initialized", "started", "stopped",
      "destroyed", "exiting", "unloaded", "ended", "crashed", "failed"]}
  },
  "required": ["object", "oid", "state"]
})"};

// Object names need not be UTF-8; JSON must be.
std::string ObjectStateJson(const std::string& object, uint32_t oid, const std::string& state) {
  // The default handler of dump() throws on invalid UTF-8; this one puts U+FFFD in its place, so
  // an odd name costs only some characters.
  return nlohmann::json{{"object", object}, {"oid", oid}, {"state", state}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

uint16_t AddJsonChannel(McapWriter& writer, const std::string& topic, const std::string& schemaName,
                        const std::string& schema) {
  const uint16_t schemaId = writer.AddSchema(schemaName, "jsonschema", Bytes(schema));
  return writer.AddChannel(schemaId, topic, "json");
}

ViewChannelWriter::ViewChannelWriter(McapWriter& writer, std::vector<std::string> ledNames)
    : writer_(writer), encoder_(std::move(ledNames)) {
  for (const view::ChannelDefinition& c : view::ViewChannels()) {
    // Ids are kept by position: Put indexes them with the channel's enum value, so ViewChannels()
    // must list its definitions in enum order.
    channels_.push_back(AddJsonChannel(writer_, c.topic, c.schemaName, c.schema));
  }
}

void ViewChannelWriter::Put(const std::vector<view::ChannelMessage>& messages) {
  for (const view::ChannelMessage& m : messages) {
    writer_.Write(channels_[static_cast<size_t>(m.channel)], m.timeNs, Bytes(m.json));
  }
}

void ViewChannelWriter::Write(const view::LiveItem& item) {
  std::vector<view::ChannelMessage> out;
  encoder_.Apply(item, out);
  Put(out);
}

void ViewChannelWriter::Finish(uint64_t) {
  std::vector<view::ChannelMessage> out;
  encoder_.Finish(out);
  Put(out);
}

}  // namespace zemra::record
