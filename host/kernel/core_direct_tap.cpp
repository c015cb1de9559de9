// The tap of the direct road (host/link/tap_ring.h): each receiving host's ring of the direct
// messages it ran and the replies it gave, drained here into the sinks as the kernel's own
// road feeds them. A record is numbered when it is drained, in the order of its sender's stamp
// within one drain; its names come from the kernel's table, its times go to the run's clock.
// A reply record comes right before the record of the Call it answers: it is held until that
// record is drained (in this drain or a later one), then both go into the batch together, and
// the sinks get the reply just before its Call, under the Call's number, as the kernel's road
// gives a reply while its Call still runs. Every record is
// checked against what the kernel knows: a host that lies loses its own tap, with one line,
// and nothing else.
#include <algorithm>
#include <atomic>
#include <utility>

#include "host/kernel/core.h"
#include "host/link/doorbell.h"

namespace zemra::kernel {

bool Core::OpenTap(CoreObject& receiver) {
  if (receiver.tapReader != nullptr) return true;
  if (receiver.tapMemory.data() != nullptr) return false;  // dropped: its host lied once
  Result<link::SharedMemory> ring = link::SharedMemory::Create("zemra-tap", link::kTapRingBytes);
  if (!ring.ok()) return false;
  receiver.tapMemory = std::move(ring).value();
  receiver.link->Direct({link::DirectWhat::TapRing, kNoOID, link::kTapRingCapacity, 0},
                        receiver.tapMemory.fd());
  receiver.tapMemory.CloseFd();
  receiver.tapReader = std::make_unique<link::RingReader>(
      link::DirectRingMemory(receiver.tapMemory, link::kTapRingCapacity));
  if (taps_++ == 0) {
    tapBytes_ = std::any_of(options_.sinks.begin(), options_.sinks.end(),
                            [](const MessageSink* sink) { return sink->WantsBytes(); });
    ends_.SetTapBytes(tapBytes_);
  }
  return true;
}

bool Core::TapPending(const CoreObject& object) const {
  return object.tapReader != nullptr && !object.tapReader->Empty();
}

void Core::DropTap(CoreObject& object, const std::string& why) {
  object.tapReader->Close();  // its writer stops at once
  object.tapReader.reset();
  object.tapReply.reset();
  --taps_;
  Report("zemra: the tap of " + Quoted(object.name) + " is dropped (" + why +
         "): what its rings bring goes unseen");
}

std::optional<std::string> Core::TapReplyLies(const CoreObject& object,
                                              const link::TapReplyHeader& reply) const {
  if (object.tapReply) return "a reply without its Call";
  if (reply.from != object.oid) return "a reply from another object";
  if (object.directPeers.count(reply.to) == 0) return "a reply to an object without a ring";
  return std::nullopt;
}

void Core::ReadTap(CoreObject& object) {
  for (;;) {
    link::TapRecord record;
    Result<bool> taken = link::ReadTap(*object.tapReader, tapBytes_, tapScratch_, &record);
    if (!taken.ok()) return DropTap(object, taken.error().message);
    if (!taken.value()) break;
    if (record.tag == link::kTapReplyTag) {
      if (std::optional<std::string> lie = TapReplyLies(object, record.reply)) {
        return DropTap(object, *lie);
      }
      object.tapReply = std::move(record);
      continue;
    }
    // After the read: the host ended the message before it published the record.
    const auto now = static_cast<uint64_t>(link::MonotonicNs());
    const link::TapRecordHeader& h = record.header;
    if (object.directPeers.count(h.sender) == 0) {
      return DropTap(object, "a sender without a ring to it");
    }
    // One message at a time, each ended before it was written.
    if (h.startNs < object.lastTapEndNs || h.endNs > now) {
      return DropTap(object, "times out of order");
    }
    // A reply answers the Call it stands before, from its caller, given while it ran.
    std::optional<link::TapRecord> reply = std::exchange(object.tapReply, std::nullopt);
    if (reply && (record.tag != link::kTapCallTag || reply->reply.to != h.sender ||
                  reply->reply.selector != h.selector || reply->reply.givenNs < h.startNs ||
                  reply->reply.givenNs > h.endNs)) {
      return DropTap(object, "a reply that is not its Call's");
    }
    object.lastTapEndNs = h.endNs;
    tapBatch_.push_back({object.oid, std::move(record), std::move(reply)});
  }
  // A writer that waits for room is woken once the sinks have had what it wrote (DrainTaps).
  if (object.tapReader->TakeWriterArm() != link::WakeBy::None) tapWake_.push_back(object.oid);
}

void Core::DrainTaps() {
  if (taps_ == 0 || draining_) return;
  draining_ = true;
  for (auto& [oid, object] : objects_) {
    if (object->tapReader == nullptr || object->tapReader->Empty()) continue;
    ReadTap(*object);
  }
  if (!tapBatch_.empty()) StepEndHeard();
  std::stable_sort(tapBatch_.begin(), tapBatch_.end(),
                   [](const TapBatchEntry& a, const TapBatchEntry& b) {
                     return a.record.header.sentNs < b.record.header.sentNs;
                   });
  for (const TapBatchEntry& entry : tapBatch_) {
    const link::TapRecordHeader& h = entry.record.header;
    TappedMessage tapped{
        h.sender,           entry.receiver,     NameOf(h.sender), NameOf(entry.receiver),
        h.selector,         entry.record.bytes, ++seq_,           RunNsOf(h.sentNs),
        RunNsOf(h.startNs), RunNsOf(h.endNs)};
    tapped.direct = true;
    if (entry.record.tag == link::kTapCallTag) tapped.deliverFlags = link::kDeliverWantsReply;
    if (entry.reply) {
      const link::TapReplyHeader& r = entry.reply->reply;
      const TappedReply reply{r.from,
                              r.to,
                              NameOf(r.from),
                              NameOf(r.to),
                              r.selector,
                              tapped.seq,
                              entry.record.bytes,
                              entry.reply->bytes,
                              RunNsOf(r.givenNs)};
      for (MessageSink* sink : options_.sinks) sink->OnReply(reply);
    }
    for (MessageSink* sink : options_.sinks) sink->OnMessage(tapped);
  }
  tapBatch_.clear();
  for (const OID oid : tapWake_) {
    if (CoreObject* object = Get(oid); object != nullptr && object->link != nullptr) {
      object->link->Wake();
    }
  }
  tapWake_.clear();
  draining_ = false;
}

uint64_t Core::RunNsOf(uint64_t monotonicNs) const {
  // The run's clock counts from start_ on the steady clock, which is CLOCK_MONOTONIC here.
  const auto startNs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count());
  const uint64_t sinceStart = monotonicNs - std::min(monotonicNs, startNs);
  return std::min(sinceStart - std::min(sinceStart, heldNs_), NowNs());
}

}  // namespace zemra::kernel
