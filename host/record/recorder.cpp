#include "host/record/recorder.h"

#include <variant>

#include "host/record/replay_records.h"
#include "runtime/kernel_abi.h"
#include "runtime/lifecycle_event.h"
#include "runtime/status_reply.h"
#include "runtime/wire.h"

namespace zemra::record {
namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

uint16_t AddViewChannel(McapWriter& writer, const ViewChannel& channel) {
  const uint16_t schema = writer.AddSchema(channel.schemaName, "jsonschema", Bytes(channel.schema));
  return writer.AddChannel(schema, channel.topic, "json");
}

const char* LifecycleState(int32_t selector) {
  switch (selector) {
    case kInitializeSelector:
      return "initialized";
    case kStartSelector:
      return "started";
    case kStopSelector:
      return "stopped";
    case kDestroySelector:
      return "destroyed";
    default:
      return nullptr;
  }
}

}  // namespace

Result<std::unique_ptr<Recorder>> Recorder::Open(const std::string& path,
                                                 const std::vector<std::string>& ledNames,
                                                 const McapWriterOptions& options) {
  Result<std::unique_ptr<McapWriter>> writer = McapWriter::Open(path, options);
  if (!writer.ok()) return writer.error();
  return std::unique_ptr<Recorder>(new Recorder(std::move(writer).value(), ledNames));
}

Recorder::Recorder(std::unique_ptr<McapWriter> writer, const std::vector<std::string>& ledNames)
    : writer_(std::move(writer)) {
  leds_ = AddViewChannel(*writer_, kLedChannel);
  console_ = AddViewChannel(*writer_, kConsoleChannel);
  states_ = AddViewChannel(*writer_, kObjectStateChannel);
  // The layout is the channel's documentation; a replay reads replay_records.h.
  messages_ =
      writer_->AddChannel(0, kReplayMessagesTopic, kReplayEncoding,
                          {{"layout", "ReplayMessageHead bytes (ReplayRegionHead bytes)*"}});
  replies_ = writer_->AddChannel(0, kReplayRepliesTopic, kReplayEncoding,
                                 {{"layout", "ReplayReplyHead bytes"}});
  operations_ = writer_->AddChannel(0, kReplayOperationsTopic, kReplayEncoding,
                                    {{"layout", "ReplayOperationHead payload request"}});
  for (const std::string& name : ledNames) ledStates_.push_back({name, 0});
}

void Recorder::OnMessage(const kernel::TappedMessage& m) {
  if (done_) return;
  std::vector<ReplayRegion> regions;
  for (const kernel::TappedRegion& region : m.regions)
    regions.push_back({region.handle, region.bytes});
  ReplayMessageHead head{m.seq,      m.sentNs,   m.startNs, m.endNs, m.sender,
                         m.receiver, m.selector, 0,         0,       m.deliverFlags};
  writer_->Write(messages_, m.startNs, EncodeReplayMessage(head, m.bytes, regions));
}

void Recorder::OnReply(const kernel::TappedReply& r) {
  if (done_) return;
  writer_->Write(replies_, r.timeNs,
                 EncodeReplayReply({r.seq, r.timeNs, r.from, r.to, r.selector, 0}, r.bytes));
  // The kernel's lifecycle calls: a {2, 0} reply is the step done.
  const char* step = LifecycleState(r.selector);
  if (r.to != kKernelOID || step == nullptr || r.request.size() < 8 ||
      ReadSignedWord(r.request.data(), 1) != r.selector) {
    return;
  }
  const bool ok = r.bytes.size() >= sizeof(OStatusReply) &&
                  ReadSignedWord(r.bytes.data(), 0) == kStatusReplyType &&
                  ReadSignedWord(r.bytes.data(), 1) == 0;
  State(r.from, r.fromName, ok ? step : "failed", r.timeNs);
}

void Recorder::OnOperation(const kernel::TappedOperation& o) {
  if (done_) return;
  const uint16_t flags = o.told ? kReplayOperationTold : 0;
  ReplayOperationHead head{o.seq, o.timeNs, o.oid, o.op, flags, o.result, {}, 0, {}, 0, 0};
  std::copy(std::begin(o.words), std::end(o.words), std::begin(head.words));
  std::copy(std::begin(o.args), std::end(o.args), std::begin(head.args));
  writer_->Write(operations_, o.timeNs, EncodeReplayOperation(head, o.payload, o.request));
  if (o.result != 0) return;
  if (o.operation == "FinishStartup") State(o.oid, o.objectName, "loaded", o.timeNs);
  if (o.operation == "ExitProgram") State(o.oid, o.objectName, "exiting", o.timeNs);
  if (o.operation == "EndImage") State(o.oid, o.objectName, "unloaded", o.timeNs);
}

void Recorder::OnObjectEnded(const kernel::TappedEnd& end) {
  if (done_) return;
  State(end.oid, end.objectName, end.expected ? "ended" : "crashed", end.timeNs);
}

void Recorder::State(OID oid, std::string_view name, const std::string& state, uint64_t timeNs) {
  std::string& last = lastState_[oid];
  if (last == state) return;
  last = state;
  writer_->Write(states_, timeNs, Bytes(ObjectStateJson(std::string(name), oid, state)));
}

void Recorder::OnEvent(const view::ViewEvent& event) {
  if (done_) return;
  if (const auto* led = std::get_if<view::LedChange>(&event.what)) {
    if (framePending_ && frameNs_ != event.timeNs) WriteFrame();
    if (led->index < 0) return;
    if (static_cast<size_t>(led->index) >= ledStates_.size()) ledStates_.resize(led->index + 1);
    ledStates_[led->index] = {led->locator, led->value};
    framePending_ = true;
    frameNs_ = event.timeNs;
  } else if (const auto* line = std::get_if<view::ConsoleLine>(&event.what)) {
    writer_->Write(console_, event.timeNs, Bytes(ConsoleLineJson(line->object, line->text)));
  }
}

void Recorder::WriteFrame() {
  framePending_ = false;
  writer_->Write(leds_, frameNs_, Bytes(LedFrameJson(ledStates_)));
}

void Recorder::Flush() {
  if (framePending_) WriteFrame();
}

void Recorder::Finish(uint64_t) {
  closed_ = Close();
}

Status Recorder::Close() {
  if (done_) return closed_;
  Flush();
  done_ = true;
  closed_ = writer_->Close();
  return closed_;
}

}  // namespace zemra::record
