// The tap of the direct road (host/link/tap_ring.h): each receiving host's ring of the direct
// messages it ran and the replies it gave, drained here into the sinks as the kernel's own
// road feeds them. A record is numbered when it is drained, in the order of its sender's stamp
// within one drain but for one receiver's, which keep the order it ran them in; one that ran
// after a Deliver whose end the kernel has not yet heard waits in its ring until it has
// (tap_ring.h). Its names come from the kernel's table, its times go to the run's clock.
// The kernel drains on its wake-ups, one of which the host gives once its tap passes half full
// (tap_ring.h). A drain keeps its records and their bytes in storage it reuses, and the sinks
// read the bytes there for as long as their call lasts.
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
#include "host/link/stamp_clock.h"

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
  // Its host wakes the kernel once the ring passes half full (tap_ring.h).
  receiver.tapReader->Arm(link::WakeBy::Event);
  if (tapped_.empty()) {
    tapBytes_ = std::any_of(options_.sinks.begin(), options_.sinks.end(),
                            [](const MessageSink* sink) { return sink->WantsBytes(); });
    ends_.SetTapBytes(tapBytes_);
  }
  // By OID, the order the drain reads them in.
  tapped_.insert(std::upper_bound(tapped_.begin(), tapped_.end(), receiver.oid,
                                  [](OID oid, const CoreObject* o) { return oid < o->oid; }),
                 &receiver);
  return true;
}

void Core::EndTap(CoreObject& object) {
  object.tapReader.reset();
  object.tapReply.reset();
  std::erase(tapped_, &object);
}

bool Core::TapPending(const CoreObject& object) const {
  return object.tapReader != nullptr && !object.tapReader->Empty();
}

// Its arm alone is the host's word: with nothing to drain it waits on nobody.
bool Core::WaitsForTapRoom(const CoreObject& object) const {
  return TapPending(object) && object.tapReader->WriterWaits();
}

void Core::DropTap(CoreObject& object, const std::string& why) {
  object.tapReader->Close();  // its writer stops at once
  EndTap(object);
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

std::optional<std::string_view> Core::TapSenderName(const CoreObject& object, OID sender) {
  for (const auto& [oid, name] : tapSenders_) {
    if (oid == sender) return name;
  }
  if (object.directPeers.count(sender) == 0) return std::nullopt;
  tapSenders_.emplace_back(sender, NameOf(sender));
  return tapSenders_.back().second;
}

void Core::ReadTap(CoreObject& object) {
  const std::string_view receiverName = NameOf(object.oid);
  tapSenders_.clear();
  // The host ended each message before it published the record: a record that ends after the
  // last look at the clock is looked at again, after its read.
  uint64_t now = 0;
  // Where the bytes of the reply held for the next Call lie when it came in this drain.
  bool replyDrained = false;
  uint32_t replyAt = 0;
  uint32_t replyCount = 0;
  // A ring's worth at most: a host that publishes as fast as the kernel reads would otherwise
  // hold it here, its batch growing, for as long as it liked. What is left is pending direct
  // work, which the loop looks at again soon.
  uint64_t ringBytes = 0;
  while (ringBytes < link::kTapRingCapacity) {
    link::TapRecord record;
    Result<link::TapRead> taken =
        link::ReadTap(*object.tapReader, tapBytes_, object.deliversEnded, tapDrainBytes_, &record);
    if (!taken.ok()) return DropTap(object, taken.error().message);
    if (taken.value() == link::TapRead::Empty) break;
    if (record.tag == link::kTapDeliversTag) {
      const uint64_t delivers = record.delivers;
      if (delivers > object.deliversSent) return DropTap(object, "Delivers it was never handed");
      if (delivers < object.lastTapDelivers) return DropTap(object, "Delivers counted back");
      // What follows ran after a Deliver whose end comes on the link (tap_ring.h): it goes
      // once that has.
      if (taken.value() == link::TapRead::Waits) break;
      object.lastTapDelivers = delivers;
      ringBytes += link::RingRecordBytes(sizeof delivers);
      continue;
    }
    const size_t words =
        record.tag == link::kTapReplyTag ? sizeof record.reply : sizeof record.header;
    ringBytes += link::RingRecordBytes(static_cast<uint32_t>(words + record.byteCount));
    if (record.tag == link::kTapReplyTag) {
      if (std::optional<std::string> lie = TapReplyLies(object, record.reply)) {
        return DropTap(object, *lie);
      }
      object.tapReply = record.reply;
      replyDrained = true;
      replyAt = record.bytesAt;
      replyCount = record.byteCount;
      continue;
    }
    const link::TapRecordHeader& h = record.header;
    const std::optional<std::string_view> senderName = TapSenderName(object, h.sender);
    if (!senderName) return DropTap(object, "a sender without a ring to it");
    if (h.endNs > now) now = static_cast<uint64_t>(link::MonotonicNs());
    // One message at a time, each ended before it was written (as the host's stamps tell).
    if (h.startNs < object.lastTapEndNs || h.endNs > now + link::kStampSlackNs) {
      return DropTap(object, "times out of order");
    }
    TapBatchEntry entry{object.oid, *senderName, receiverName, record};
    // A reply answers the Call it stands before, from its caller, given while it ran.
    if (const std::optional<link::TapReplyHeader> reply = std::exchange(object.tapReply, {})) {
      if (record.tag != link::kTapCallTag || reply->to != h.sender ||
          reply->selector != h.selector || reply->givenNs < h.startNs || reply->givenNs > h.endNs) {
        return DropTap(object, "a reply that is not its Call's");
      }
      if (!replyDrained) {  // it came in an earlier drain
        replyAt = static_cast<uint32_t>(tapDrainBytes_.size());
        replyCount = static_cast<uint32_t>(object.tapReplyBytes.size());
        tapDrainBytes_.insert(tapDrainBytes_.end(), object.tapReplyBytes.begin(),
                              object.tapReplyBytes.end());
      }
      entry.replied = true;
      entry.reply = *reply;
      entry.replyAt = replyAt;
      entry.replyCount = replyCount;
      replyDrained = false;
    }
    object.lastTapEndNs = h.endNs;
    object.lastTapStartNs = h.startNs;
    tapBatch_.push_back(entry);
  }
  if (object.tapReply && replyDrained) {
    const auto from = tapDrainBytes_.begin() + replyAt;
    object.tapReplyBytes.assign(from, from + replyCount);
  }
  // A writer that waits for room is woken once the sinks have had what it wrote (DrainTaps).
  if (object.tapReader->TakeWriterArm() != link::WakeBy::None) tapWake_.push_back(object.oid);
}

void Core::DrainTaps() {
  if (tapped_.empty() || draining_) return;
  draining_ = true;
  for (size_t i = 0; i < tapped_.size();) {
    CoreObject& object = *tapped_[i];
    link::RingReader& reader = *object.tapReader;
    if (!reader.Empty() || !reader.Armed()) {
      // Before the look at the head (shm_ring.h, the fill mark): its writer took the arm.
      if (!reader.Armed()) reader.Arm(link::WakeBy::Event);
      ReadTap(object);
    }
    if (i < tapped_.size() && tapped_[i] == &object) ++i;  // else the read dropped its tap
  }
  // Any end but those the step needs ends it, before the sinks hear of any.
  bool stepEnds = false;
  for (TapBatchEntry& entry : tapBatch_) {
    const link::TapRecordHeader& h = entry.record.header;
    entry.stepGoesOn = step_ != 0 && StepOwnsRecord(h.sender, entry.receiver, h.pairSeq, h.startNs,
                                                    entry.record.tag == link::kTapCallTag);
    stepEnds = stepEnds || !entry.stepGoesOn;
  }
  if (stepEnds) StepEndHeard();
  tapOrder_.clear();
  // By the sender's stamp, and in the order drained among equal stamps; but one receiver's
  // records keep the order it ran them in (drained in that order, one receiver after
  // another): a stamp older than the one before it of its receiver sorts as that one.
  uint64_t key = 0;
  for (size_t i = 0; i < tapBatch_.size(); ++i) {
    const uint64_t sentNs = tapBatch_[i].record.header.sentNs;
    const bool sameReceiver = i > 0 && tapBatch_[i - 1].receiver == tapBatch_[i].receiver;
    key = sameReceiver ? std::max(key, sentNs) : sentNs;
    tapOrder_.emplace_back(key, static_cast<uint32_t>(i));
  }
  std::sort(tapOrder_.begin(), tapOrder_.end());
  const uint64_t startNs = RunStartMonotonicNs();
  const uint64_t nowNs = tapBatch_.empty() ? 0 : NowNs();
  const uint8_t* drained = tapDrainBytes_.data();
  for (const auto& [sentNs, index] : tapOrder_) {
    const TapBatchEntry& entry = tapBatch_[index];
    const link::TapRecordHeader& h = entry.record.header;
    const std::span<const uint8_t> bytes(drained + entry.record.bytesAt, entry.record.byteCount);
    TappedMessage tapped{h.sender,
                         entry.receiver,
                         entry.senderName,
                         entry.receiverName,
                         h.selector,
                         bytes,
                         ++seq_,
                         RunNsAt(h.sentNs, startNs, nowNs),
                         RunNsAt(h.startNs, startNs, nowNs),
                         RunNsAt(h.endNs, startNs, nowNs)};
    tapped.direct = true;
    tapped.stepGoesOn = entry.stepGoesOn;
    if (entry.record.tag == link::kTapCallTag) tapped.deliverFlags = link::kDeliverWantsReply;
    if (entry.replied) {
      const link::TapReplyHeader& r = entry.reply;
      // The replier is the receiver and the waiter the sender, as ReadTap checked.
      const TappedReply reply{r.from,
                              r.to,
                              entry.receiverName,
                              entry.senderName,
                              r.selector,
                              tapped.seq,
                              bytes,
                              {drained + entry.replyAt, entry.replyCount},
                              RunNsAt(r.givenNs, startNs, nowNs)};
      FeedSinks([&](MessageSink& sink) { sink.OnReply(reply); });
    }
    FeedSinks([&](MessageSink& sink) { sink.OnMessage(tapped); });
  }
  tapBatch_.clear();
  tapDrainBytes_.clear();
  for (const OID oid : tapWake_) {
    if (CoreObject* object = Get(oid); object != nullptr && object->link != nullptr) {
      object->link->Wake();
    }
  }
  tapWake_.clear();
  draining_ = false;
}

void Core::EndDirectEntry(CoreObject& object) {
  if (options_.virtualTime) return;  // a turn is a message of the kernel's own, ended as one
  const std::optional<DirectEntry> entry = InDirectEntry(object);
  // A host writes the tap record before its page says the entry is over: it may have died
  // in between, and the drain before this heard that end.
  if (!entry || (object.lastTapStartNs != 0 && entry->sinceNs == object.lastTapStartNs)) return;
  // Its number is gone with it: a record the step needs is known by its start, or by a Call
  // let run.
  const bool stepGoesOn =
      step_ != 0 && StepOwnsRecord(entry->sender, object.oid, std::nullopt, entry->sinceNs, false);
  if (!stepGoesOn) StepEndHeard();
  // A sender it had no ring from is a word it made up: nothing to tell.
  if (options_.sinks.empty() || object.directPeers.count(entry->sender) == 0) return;
  const uint64_t startNs = RunNsOf(entry->sinceNs);
  TappedMessage tapped{entry->sender, object.oid,      NameOf(entry->sender),
                       object.name,   entry->selector, {},
                       ++seq_,        startNs,         startNs,
                       NowNs()};
  tapped.direct = true;
  tapped.stepGoesOn = stepGoesOn;
  FeedSinks([&](MessageSink& sink) { sink.OnMessage(tapped); });
}

uint64_t Core::RunStartMonotonicNs() const {
  // The run's clock counts from start_ on the steady clock, which is CLOCK_MONOTONIC here.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count());
}

uint64_t Core::RunNsAt(uint64_t monotonicNs, uint64_t startNs, uint64_t nowNs) const {
  const uint64_t sinceStart = monotonicNs - std::min(monotonicNs, startNs);
  return std::min(sinceStart - std::min(sinceStart, heldNs_), nowNs);
}

uint64_t Core::RunNsOf(uint64_t monotonicNs) const {
  return RunNsAt(monotonicNs, RunStartMonotonicNs(), NowNs());
}

}  // namespace zemra::kernel
