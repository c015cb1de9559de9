/*
 * Turns a recording into the script of one object. LoadReplayScript opens the file, checks the
 * three replay channels, finds the object's OID by its name and decodes the channels in full; then
 * it keeps what concerns that OID and puts the messages in order. Errors come back as values
 * through Result and Status, and the first one ends the load, so a caller gets a whole script or
 * none.
 */
#include "host/replay/replay_script.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <tuple>

#include "host/link/operations.h"
#include "host/record/mcap_reader.h"
#include "host/record/record_channels.h"
#include "host/record/recorder.h"
#include "runtime/kernel_abi.h"

namespace zemra::replay {
namespace {

using record::McapMessage;
using record::McapReader;

Result<std::vector<McapMessage>> Channel(const McapReader& reader, const char* topic) {
  const std::optional<uint16_t> id = reader.ChannelOf(topic);
  if (!id) return Error(std::string("no channel ") + topic);
  return reader.ReadMessages(0, UINT64_MAX, *id);
}

// The run's objects by the names its object-state channel gives them.
Status ReadNames(const McapReader& reader, std::map<OID, std::string>* names) {
  // Without this channel the names stay empty, which the caller then reports as an object it
  // cannot find.
  const std::optional<uint16_t> id = reader.ChannelOf(record::kObjectStateChannel.topic);
  if (!id) return Status();
  Result<std::vector<McapMessage>> states = reader.ReadMessages(0, UINT64_MAX, *id);
  if (!states.ok()) return states.error();
  for (const McapMessage& m : states.value()) {
    // With exceptions turned off, text that is not JSON parses to a discarded value, which
    // is_object() refuses below.
    const nlohmann::json state =
        nlohmann::json::parse(m.data.begin(), m.data.end(), nullptr, false);
    // contains() must come before the lookups: operator[] on a const json does not allow a missing
    // key. A state that fails a check is skipped, and a later one for the same OID overwrites the
    // earlier name.
    if (!state.is_object() || !state.contains("object") || !state.contains("oid") ||
        !state["object"].is_string() || !state["oid"].is_number_unsigned()) {
      continue;
    }
    (*names)[state["oid"].get<OID>()] = state["object"].get<std::string>();
  }
  return Status();
}

// Stops at the first record that does not decode, leaving the earlier ones in `out`; Record is
// deduced from `out`.
template <class Record, class Decode>
Status DecodeAll(const McapReader& reader, const char* topic, Decode decode,
                 std::vector<Record>* out) {
  Result<std::vector<McapMessage>> messages = Channel(reader, topic);
  if (!messages.ok()) return messages.error();
  for (const McapMessage& m : messages.value()) {
    std::optional<Record> decoded = decode(m.data);
    if (!decoded) return Error(std::string("a record of ") + topic + " does not add up");
    out->push_back(std::move(*decoded));
  }
  return Status();
}

}  // namespace

std::string ReplayScript::NameOf(OID of) const {
  if (of == kKernelOID) return "the kernel";
  auto it = names.find(of);
  return it != names.end() ? it->second : "object " + std::to_string(of);
}

Result<ReplayScript> LoadReplayScript(const std::string& path, const std::string& object) {
  std::error_code error;
  // The error_code overload reports instead of throwing; a directory is refused here too.
  if (!std::filesystem::is_regular_file(path, error)) {
    return Error(path, 0, "no such recording");
  }
  Result<McapReader> reader = McapReader::Open(path);
  if (!reader.ok()) return reader.error();
  for (const char* topic : {record::kReplayMessagesTopic, record::kReplayRepliesTopic,
                            record::kReplayOperationsTopic}) {
    const std::optional<uint16_t> id = reader->ChannelOf(topic);
    // The id is tested first, as at(*id) needs one.
    if (!id || reader->channels().at(*id).encoding != record::kReplayEncoding) {
      return Error(path, 0,
                   std::string("no replay channels of this version (") + record::kReplayEncoding +
                       "): record it again with this zemra");
    }
  }
  ReplayScript script;
  script.name = object;
  if (Status read = ReadNames(reader.value(), &script.names); !read.ok()) return read.error();
  // The map is keyed by OID, so a name needs a scan; if two objects share it, the lowest OID is
  // taken.
  auto named = std::find_if(script.names.begin(), script.names.end(),
                            [&](const auto& entry) { return entry.second == object; });
  if (named == script.names.end()) {
    std::string known;
    for (const auto& [oid, name] : script.names) known += (known.empty() ? "" : ", ") + name;
    return Error(path, 0, "no object '" + object + "' in this recording (it has: " + known + ")");
  }
  script.oid = named->first;

  std::vector<record::ReplayMessage> messages;
  std::vector<record::ReplayOperation> operations;
  std::vector<record::ReplayReply> replies;
  Status decoded = DecodeAll(reader.value(), record::kReplayMessagesTopic,
                             record::DecodeReplayMessage, &messages);
  if (decoded.ok()) {
    decoded = DecodeAll(reader.value(), record::kReplayOperationsTopic,
                        record::DecodeReplayOperation, &operations);
  }
  if (decoded.ok()) {
    decoded =
        DecodeAll(reader.value(), record::kReplayRepliesTopic, record::DecodeReplayReply, &replies);
  }
  if (!decoded.ok()) return Error(path, 0, decoded.error().message);

  for (record::ReplayMessage& m : messages) {
    // A message the object sent to itself belongs in both lists, so it is copied here before the
    // next line may move it away.
    if (m.head.receiver == script.oid) script.inputs.push_back(m);
    if (m.head.sender == script.oid) script.sent.push_back(std::move(m));
  }
  // One message at a time per object: its deliveries follow each other; among equal times
  // (virtual time) they came in arrival order.
  std::stable_sort(script.inputs.begin(), script.inputs.end(), [](const auto& a, const auto& b) {
    // Start times 5, 5, 3 with seq 2, 1, 9 come out as seq 9, 1, 2.
    return std::tie(a.head.startNs, a.head.seq) < std::tie(b.head.startNs, b.head.seq);
  });
  std::stable_sort(script.sent.begin(), script.sent.end(),
                   [](const auto& a, const auto& b) { return a.head.seq < b.head.seq; });
  // Log time is the answer's time, so the channel's order is the order they were given.
  for (record::ReplayOperation& o : operations) {
    const auto op = static_cast<link::Op>(o.head.op);
    // Gathered for every object, before the filter on the script's own OID, because the receivers
    // of its messages do their own mapping. A request that failed mapped nothing.
    if (o.head.result == kKernelOk &&
        (op == link::Op::AttachMemoryRegion || op == link::Op::NewSharedMemoryRegion)) {
      script.mapped.insert({o.head.oid, o.head.words[0]});
    }
    if (o.head.oid != script.oid) continue;
    if (o.head.op == static_cast<uint16_t>(link::Op::EndImage)) script.unloaded = true;
    script.operations.push_back(std::move(o));
  }
  for (record::ReplayReply& r : replies) {
    // Replies are not sorted: they keep the channel's order.
    if (r.head.from == script.oid) script.replies.push_back(std::move(r));
  }
  return script;
}

}  // namespace zemra::replay
