// The one place where an object's end is handled.
#include <string.h>

#include "host/kernel/core.h"
#include "host/kernel/message_names.h"
#include "host/link/host_services.h"
#include "runtime/wire.h"

namespace zemra::kernel {

// Every rule for an object's end: a crash or unexpected exit is reported in one line, its
// callers and its waiters fail at once, its timers and names go, its regions are reclaimed
// (mappings held elsewhere stay valid), and last every other object that watches ends is
// told, so that what a watcher asks next finds the object gone.
void Core::ObjectEnded(OID oid, const ProcessEnd& end) {
  CoreObject* found = Get(oid);
  if (found == nullptr) return;
  CoreObject& object = *found;
  // What its host tapped goes to the sinks before its end does.
  DrainTaps();
  const ObjectPhase phase = object.phase;
  object.phase = ObjectPhase::Dead;
  object.link.reset();
  DropCredit(object);
  CloseDirect(object);
  if (options_.virtualTime) LookForReply(object, true);  // the reply it wrote before it went
  CloseReplies(object);
  ForgetRecordsOf(object);

  std::string doing = "while idle";
  if (phase == ObjectPhase::Loading) doing = "while starting up";
  if (phase == ObjectPhase::Unloading) doing = "while unloading";
  if (object.handling) {
    const QueuedMessage& m = object.current;
    doing = "while handling selector " + std::to_string(m.selector) + " (" +
            MessageName(object.name, m.sender == kKernelOID, m.selector, m.bytes) + ")";
  } else if (const std::optional<DirectEntry> entry = InDirectEntry(object)) {
    // Its own page says so; a sender it had no ring from is a word it made up, left unnamed.
    doing = "while handling selector " + std::to_string(entry->selector) + " (a direct message";
    if (object.directPeers.count(entry->sender) != 0)
      doing += " from " + Quoted(std::string(NameOf(entry->sender)));
    doing += ")";
  }
  // Only an exit the unloading asked for is a plain end; the kernel's own ending is a fault too.
  const bool expected =
      end.kind == ProcessEnd::Kind::Exited && end.code == 0 && object.exitExpected;
  Publish({NowNs(), view::ObjectState{object.name, expected ? view::ObjectState::Kind::Ended
                                                            : view::ObjectState::Kind::Crashed}});
  if (end.kind == ProcessEnd::Kind::Ended) {
    // said where the kernel decided it
  } else if (end.kind == ProcessEnd::Kind::Signalled) {
    const char* abbrev = sigabbrev_np(end.code);
    Report("zemra: " + Quoted(object.name) + " crashed with signal " + std::to_string(end.code) +
           " (SIG" + (abbrev != nullptr ? abbrev : "?") + ") " + doing);
  } else if (end.code != 0) {
    Report("zemra: " + Quoted(object.name) + " exited with status " + std::to_string(end.code) +
           " " + doing);
  } else if (!object.exitExpected) {
    Report("zemra: " + Quoted(object.name) + " ended unexpectedly " + doing);
  }

  if (object.handling) {
    object.handling = false;
    if (object.current.replySlot != 0 && !object.replied) {
      Fail(object.current.replySlot, kKernelPeerGone);
    }
    EndMessage(object);
  } else {
    EndDirectEntry(object);
  }
  // Records that wait for the ends of Delivers it was handed ahead: those ends went with its
  // host, and they go now. Its tap is over; its Call's record, if a reply waits for one, never
  // came: it ended in between.
  object.deliversEnded = object.deliversSent;
  if (TapPending(object)) DrainTaps();
  EndTap(object);
  // What it was handed ahead and never began (its link was drained before this) is its queue
  // by another name: like the queue's, it never ran, so no sink hears of it; its Calls fail.
  for (QueuedMessage& m : object.ahead) {
    if (m.replySlot != 0) Fail(m.replySlot, kKernelPeerGone);
  }
  object.ahead.clear();
  FeedSinks([&](MessageSink& sink) { sink.OnObjectEnded({oid, object.name, expected, NowNs()}); });
  for (QueuedMessage& m : object.queue) {
    if (m.replySlot != 0) Fail(m.replySlot, kKernelPeerGone);
  }
  object.queue.clear();
  for (auto& [id, slot] : slots_) {
    if (slot.target == object.oid) Fail(id, kKernelPeerGone);
  }
  for (auto it = slots_.begin(); it != slots_.end();) {
    // Slots that only the gone object could collect; the kernel's own stay for its callers.
    it = it->second.waiter == object.oid ? slots_.erase(it) : std::next(it);
  }
  object.blockedOn = 0;
  for (auto it = timers_.begin(); it != timers_.end();) {
    it = it->second.oid == object.oid ? timers_.erase(it) : std::next(it);
  }
  DropAhead(object.oid);
  regions_.DropObject(object.oid);

  // The kernel's own notice, outside the queue limit: at most one per watcher and end.
  const ObjectEndedMessage notice{kObjectEndedMessageType, object.oid};
  uint8_t bytes[sizeof notice];
  StoreLayout(bytes, notice);
  for (OID other : order_) {
    CoreObject* watcher = Get(other);  // never the ended object: it is Dead already
    if (watcher == nullptr || !watcher->endsSelector || watcher->phase == ObjectPhase::Unloading) {
      continue;
    }
    Enqueue(kKernelOID, other, *watcher->endsSelector, bytes, false, false, 0);
  }
}

}  // namespace zemra::kernel
