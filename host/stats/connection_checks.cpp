/*
 * Turns tapped events into warnings about connections that fail to join, stall or drop items.
 * Messages, replies and drops bring the clock forward through Check before their own change is
 * recorded, so what was already overdue is still said; an end message first removes the ended
 * object's waits. A notify opens a wait and a later ready closes it. DueNs predicts when Check
 * will next have something to say, so the conditions in the two must stay alike.
 */
#include "host/stats/connection_checks.h"

#include <algorithm>
#include <cstring>

#include "comm/control_messages.h"
#include "host/base/decimal_text.h"
#include "host/kernel/message_names.h"
#include "host/link/host_services.h"
#include "runtime/kernel_abi.h"
#include "runtime/wire.h"

namespace zemra::stats {
ConnectionChecks::ConnectionChecks(std::vector<ServicePair> pairs, uint64_t thresholdNs, Warn warn,
                                   CheckCounts* counts)
    : pairs_(std::move(pairs)),
      joined_(pairs_.size(), false),
      thresholdNs_(thresholdNs),
      warn_(std::move(warn)),
      counts_(counts) {}

void ConnectionChecks::Say(uint64_t timeNs, const std::string& line, uint64_t CheckCounts::*count) {
  if (counts_ != nullptr) ++(counts_->*count);
  if (warn_) warn_(timeNs, "warning: " + line);
}

void ConnectionChecks::OnMessage(const kernel::TappedMessage& m) {
  // An end is told to the objects that watch ends; a connection of an ended object waits for
  // nothing any more.
  if (m.sender == kKernelOID && m.bytes.size() >= sizeof(ObjectEndedMessage) &&
      ReadWord(m.bytes.data(), 0) == kObjectEndedMessageType) {
    const OID ended = ReadWord(m.bytes.data(), 1);
    // Erased before Check runs, so a wait that fell due just as its object ended is not reported.
    std::erase_if(waits_, [ended](const auto& wait) {
      return wait.first.observer == ended || wait.first.subject == ended;
    });
  }
  // Checked against the state before this message: a wait already overdue is reported even if this
  // message is the ready that closes it.
  Check(m.endNs);
  const std::optional<ConnectionMessage> read = ReadConnectionMessage(m);
  if (!read) return;
  Waiting& wait = waits_[read->key];
  const SentAt sent{m.seq, m.sentNs};
  if (read->kind == ConnectionMessage::Kind::Notify) {
    wait.subjectName = m.senderName;
    wait.observerName = m.receiverName;
    // The tap hands messages out as their handlers end, not always in the order they were sent.
    if (!wait.notified || SentBefore(wait.lastNotify, sent)) {
      // A ready came after the previous notify, so this notify opens a new wait that may be
      // reported again. Without one, lastNotify moves on but said stays as it was.
      if (SentBefore(wait.lastNotify, wait.lastReady)) wait.said = false;
      wait.lastNotify = sent;
    }
    wait.notified = true;
  } else if (read->kind == ConnectionMessage::Kind::Ready && SentBefore(wait.lastReady, sent)) {
    wait.lastReady = sent;
  }
}

void ConnectionChecks::OnReply(const kernel::TappedReply& r) {
  Check(r.timeNs);
  // The reply must hold two words, because its status is read from the second.
  if (r.request.size() <= kConnectOrderNameOffset || r.bytes.size() < 8) return;
  kernel::MessageNameRoom room;
  if (kernel::MessageNameIn(room, r.fromName, false, r.selector, r.request) != "MsgConnect") return;
  if (ReadSignedWord(r.bytes.data(), 1) != 0) return;  // the observer refused
  const auto* name = reinterpret_cast<const char*>(r.request.data() + kConnectOrderNameOffset);
  // The name may fill the request without a terminating zero, so the search stops at the request's
  // end.
  const std::string subject(name, strnlen(name, r.request.size() - kConnectOrderNameOffset));
  // One accepted reply joins one pair, so a subject listed with two observers needs two of them.
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (!joined_[i] && pairs_[i].subject == subject) {
      joined_[i] = true;
      break;
    }
  }
}

void ConnectionChecks::OnDropped(const kernel::TappedDrop& d) {
  Check(d.timeNs);
  const ConnectionKey key{d.subject, d.subjectSelector, d.observer, d.observerSelector};
  if (dropping_[key]) return;
  dropping_[key] = true;
  Say(d.timeNs,
      std::string(d.subjectName) + " drops items for " + std::string(d.observerName) +
          ": its buffer is full",
      &CheckCounts::dropping);
}

// A wait is stalled once it has lasted more than the threshold: one nanosecond past it.
std::optional<uint64_t> ConnectionChecks::DueNs() const {
  std::optional<uint64_t> due;
  if (!unjoinedChecked_ && std::find(joined_.begin(), joined_.end(), false) != joined_.end()) {
    due = thresholdNs_;
  }
  for (const auto& [key, wait] : waits_) {
    if (!wait.notified || wait.said || SentBefore(wait.lastNotify, wait.lastReady)) continue;
    // With a notify at 4.9 s and a threshold of 5 s this gives 9,900,000,001 ns, the first moment
    // at which Check's strict comparison holds.
    const uint64_t stalls = wait.lastNotify.ns + thresholdNs_ + 1;
    if (!due || stalls < *due) due = stalls;
  }
  return due;
}

void ConnectionChecks::Check(uint64_t nowNs, bool ending) {
  if (!unjoinedChecked_ && (ending || nowNs >= thresholdNs_)) {
    // Set before the pairs are walked and never cleared, so the pairs are judged once a run.
    unjoinedChecked_ = true;
    for (size_t i = 0; i < pairs_.size(); ++i) {
      if (joined_[i]) continue;
      Say(nowNs,
          pairs_[i].subject + " -> " + pairs_[i].observer +
              (ending && nowNs < thresholdNs_ ? " never joined"
                                              : " not joined after " + SecondsText(thresholdNs_)),
          &CheckCounts::unjoined);
    }
  }
  for (auto& [key, wait] : waits_) {
    if (!wait.notified || wait.said || SentBefore(wait.lastNotify, wait.lastReady)) continue;
    // Events can carry times older than the last notify; the first test keeps the unsigned
    // subtraction from wrapping.
    if (nowNs < wait.lastNotify.ns || nowNs - wait.lastNotify.ns <= thresholdNs_) continue;
    wait.said = true;
    Say(nowNs,
        wait.observerName + " stalled: not ready for " + wait.subjectName + " since " +
            SecondsText(wait.lastNotify.ns) + ", more than " + SecondsText(thresholdNs_),
        &CheckCounts::stalled);
  }
}

void ConnectionChecks::Finish(uint64_t endNs) {
  // Ending early forces the verdict on unjoined pairs, but a wait must still have passed the
  // threshold to count as stalled.
  Check(endNs, true);
}

}  // namespace zemra::stats
