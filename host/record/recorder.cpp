/*
 * Records a run into one MCAP file from two inputs, kernel traffic and view events. Traffic is
 * copied and queued in order_; when its turn comes, the queued call writes it to a replay channel,
 * messages and replies passing through tap_ on the way. tap_ feeds views_, which writes the JSON
 * view channels. Object states are derived from replies, operations and ends. Once done_ is set,
 * further input is ignored.
 */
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
                                                 uint64_t epochNs) {
  // The epoch becomes the writer's time origin, so the Write calls below pass plain run time: with
  // an epoch of 1000, a record at 20 is logged at 1020.
  Result<std::unique_ptr<McapWriter>> writer =
      McapWriter::Open(path, {"", "zemra", kRecordingChunkBytes, epochNs});
  if (!writer.ok()) return writer.error();
  return std::unique_ptr<Recorder>(new Recorder(std::move(writer).value(), ledNames));
}

Recorder::Recorder(std::unique_ptr<McapWriter> writer, const std::vector<std::string>& ledNames)
    : writer_(std::move(writer)), views_(*writer_, ledNames) {
  // tap_ is given the address of views_, so the recorder must stay where it was built; views_ is
  // declared before tap_ and therefore outlives it.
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

// The tap's records live only for the call: a held one keeps its own copy of what it points at.
void Recorder::OnMessage(const kernel::TappedMessage& m) {
  if (done_) return;
  struct Owned {
    kernel::TappedMessage message;
    std::string senderName, receiverName;
    std::vector<uint8_t> bytes;
    std::vector<kernel::TappedRegion> regions;
  };
  // Shared, so that a copy of the queued call copies the pointer and leaves the strings and
  // vectors where they are; the views set below point into them.
  auto owned = std::make_shared<Owned>(Owned{m,
                                             std::string(m.senderName),
                                             std::string(m.receiverName),
                                             {m.bytes.begin(), m.bytes.end()},
                                             {m.regions.begin(), m.regions.end()}});
  // Until it is turned to the owned copy, each view still points at the tap's memory; a view
  // member added to TappedMessage needs the same treatment.
  owned->message.senderName = owned->senderName;
  owned->message.receiverName = owned->receiverName;
  owned->message.bytes = owned->bytes;
  owned->message.regions = owned->regions;
  // Queued under its end time but logged at its start: a message that ran from 300 to 310 waits
  // under 310 and gets log time 300.
  order_.Add(m.endNs, m.receiver, [this, owned] { WriteMessage(owned->message); });
}

void Recorder::WriteMessage(const kernel::TappedMessage& m) {
  tap_.OnMessage(m);
  std::vector<ReplayRegionView> regions;  // the bytes stay where the tap's copy holds them
  for (const kernel::TappedRegion& region : m.regions)
    regions.push_back({region.handle, region.bytes});
  ReplayMessageHead head{m.seq,      m.sentNs,   m.startNs, m.endNs, m.sender,
                         m.receiver, m.selector, 0,         0,       m.deliverFlags};
  writer_->Write(messages_, m.startNs, EncodeReplayMessage(head, m.bytes, regions));
}

void Recorder::OnReply(const kernel::TappedReply& r) {
  if (done_) return;
  struct Owned {
    kernel::TappedReply reply;
    std::string fromName, toName;
    std::vector<uint8_t> request, bytes;
  };
  auto owned = std::make_shared<Owned>(Owned{r,
                                             std::string(r.fromName),
                                             std::string(r.toName),
                                             {r.request.begin(), r.request.end()},
                                             {r.bytes.begin(), r.bytes.end()}});
  owned->reply.fromName = owned->fromName;
  owned->reply.toName = owned->toName;
  owned->reply.request = owned->request;
  owned->reply.bytes = owned->bytes;
  order_.Add(r.timeNs, r.from, [this, owned] { WriteReply(owned->reply); });
}

void Recorder::WriteReply(const kernel::TappedReply& r) {
  tap_.OnReply(r);
  writer_->Write(replies_, r.timeNs,
                 EncodeReplayReply({r.seq, r.timeNs, r.from, r.to, r.selector, 0}, r.bytes));
  // The kernel's lifecycle calls: a {2, 0} reply is the step done.
  const char* step = LifecycleState(r.selector);
  // The selector number alone is not enough, since other calls may use the same one: the reply
  // must go to the kernel and the request must repeat the selector in its second word. The size is
  // tested first because that word ends at byte 8.
  if (r.to != kKernelOID || step == nullptr || r.request.size() < 8 ||
      ReadSignedWord(r.request.data(), 1) != r.selector) {
    return;
  }
  // A reply too short to hold a status counts as failed, and its words are not read.
  const bool ok = r.bytes.size() >= sizeof(OStatusReply) &&
                  ReadSignedWord(r.bytes.data(), 0) == kStatusReplyType &&
                  ReadSignedWord(r.bytes.data(), 1) == 0;
  State(r.from, r.fromName, ok ? step : "failed", r.timeNs);
}

void Recorder::OnOperation(const kernel::TappedOperation& o) {
  if (done_) return;
  struct Owned {
    kernel::TappedOperation operation;
    std::string objectName, name;
    std::vector<uint8_t> payload, request;
  };
  auto owned = std::make_shared<Owned>(Owned{o,
                                             std::string(o.objectName),
                                             std::string(o.operation),
                                             {o.payload.begin(), o.payload.end()},
                                             {o.request.begin(), o.request.end()}});
  owned->operation.objectName = owned->objectName;
  owned->operation.operation = owned->name;
  owned->operation.payload = owned->payload;
  owned->operation.request = owned->request;
  order_.Add(o.timeNs, o.oid, [this, owned] { WriteOperation(owned->operation); });
}

void Recorder::WriteOperation(const kernel::TappedOperation& o) {
  const uint16_t flags = o.told ? kReplayOperationTold : 0;
  ReplayOperationHead head{o.seq, o.timeNs, o.oid, o.op, flags, o.result, {}, 0, {}, 0, 0};
  std::copy(std::begin(o.words), std::end(o.words), std::begin(head.words));
  std::copy(std::begin(o.args), std::end(o.args), std::begin(head.args));
  writer_->Write(operations_, o.timeNs, EncodeReplayOperation(head, o.payload, o.request));
  // An operation that failed is recorded for the replay but changes no state.
  if (o.result != 0) return;
  if (o.operation == "FinishStartup") State(o.oid, o.objectName, "loaded", o.timeNs);
  if (o.operation == "ExitProgram") State(o.oid, o.objectName, "exiting", o.timeNs);
  if (o.operation == "EndImage") State(o.oid, o.objectName, "unloaded", o.timeNs);
}

void Recorder::OnObjectEnded(const kernel::TappedEnd& end) {
  if (done_) return;
  order_.Add(end.timeNs, end.oid,
             [this, oid = end.oid, name = std::string(end.objectName),
              state = std::string(end.expected ? "ended" : "crashed"),
              timeNs = end.timeNs] { State(oid, name, state, timeNs); });
}

void Recorder::State(OID oid, std::string_view name, const std::string& state, uint64_t timeNs) {
  // A new OID starts with an empty string, which equals no state, so its first one is written.
  // Only a direct repeat is dropped: failed, failed, started gives two messages.
  std::string& last = lastState_[oid];
  if (last == state) return;
  last = state;
  writer_->Write(states_, timeNs, Bytes(ObjectStateJson(std::string(name), oid, state)));
}

// The tap first, as with the live views: its figures of a moment go out before the moment ends.
void Recorder::OnEvent(const view::ViewEvent& event) {
  if (done_) return;
  // order_ learns the time before the tap and the views see the event, so traffic it releases here
  // is written ahead of the event.
  order_.Reach(event.timeNs);
  tap_.OnEvent(event);
  views_.OnEvent(event);
}

void Recorder::Flush() {
  if (done_) return;
  // order_ is left alone: a flush does not force out traffic that still waits for its place.
  tap_.Flush();
  views_.Flush();
}

void Recorder::Finish(uint64_t endTimeNs) {
  if (done_) return;
  // The queued calls feed tap_, and tap_ feeds views_, so they are emptied in that order; End
  // closes the file and must come last.
  order_.FlushAll();
  tap_.Finish(endTimeNs);
  views_.Finish(endTimeNs);
  End();
}

Status Recorder::Close() {
  // After Finish, or when called again, this just reports the outcome kept by End.
  if (done_) return closed_;
  order_.FlushAll();
  Flush();
  // No end time is known here; views_ ignores the value.
  views_.Finish(0);
  End();
  return closed_;
}

void Recorder::End() {
  done_ = true;
  closed_ = writer_->Close();
}

}  // namespace zemra::record
