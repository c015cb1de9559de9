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
    : writer_(std::move(writer)), views_(*writer_, ledNames) {
  tap_.Add(&views_);
  states_ = AddJsonChannel(*writer_, kObjectStateChannel.topic, kObjectStateChannel.schemaName,
                           kObjectStateChannel.schema);
  // The layout is the channel's documentation; a replay reads replay_records.h.
  messages_ =
      writer_->AddChannel(0, kReplayMessagesTopic, kReplayEncoding,
                          {{"layout", "ReplayMessageHead bytes (ReplayRegionHead bytes)*"}});
  replies_ = writer_->AddChannel(0, kReplayRepliesTopic, kReplayEncoding,
                                 {{"layout", "ReplayReplyHead bytes"}});
  operations_ = writer_->AddChannel(0, kReplayOperationsTopic, kReplayEncoding,
                                    {{"layout", "ReplayOperationHead payload request"}});
}

void Recorder::OnMessage(const kernel::TappedMessage& m) {
  if (done_) return;
  tap_.OnMessage(m);
  std::vector<ReplayRegion> regions;
  for (const kernel::TappedRegion& region : m.regions)
    regions.push_back({region.handle, region.bytes});
  ReplayMessageHead head{m.seq,      m.sentNs,   m.startNs, m.endNs, m.sender,
                         m.receiver, m.selector, 0,         0,       m.deliverFlags};
  writer_->Write(messages_, m.startNs, EncodeReplayMessage(head, m.bytes, regions));
}

void Recorder::OnReply(const kernel::TappedReply& r) {
  if (done_) return;
  tap_.OnReply(r);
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

// The tap first, as with the live views: its figures of a moment go out before the moment ends.
void Recorder::OnEvent(const view::ViewEvent& event) {
  if (done_) return;
  tap_.OnEvent(event);
  views_.OnEvent(event);
}

void Recorder::Flush() {
  if (done_) return;
  tap_.Flush();
  views_.Flush();
}

void Recorder::Finish(uint64_t endTimeNs) {
  if (!done_) {
    tap_.Finish(endTimeNs);
    views_.Finish(endTimeNs);
  }
  closed_ = Close();
}

Status Recorder::Close() {
  if (done_) return closed_;
  Flush();
  views_.Finish(0);
  done_ = true;
  closed_ = writer_->Close();
  return closed_;
}

}  // namespace zemra::record
