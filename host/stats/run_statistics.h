// --stats: what a run did, counted exactly from the message tap, never sampled. Per connection
// (subject→observer pair): notifies and readies, the regions and bytes the notifies carried,
// the items the subject dropped for a full buffer (as its runtime reported them), the
// ready→notify latency and the longest time the observer stayed not ready. Per object: the
// messages it received and sent, and the time its handlers ran. Plus the live checks' counts.
//
// A sink on the kernel's loop; Snapshot() may be taken at any moment (at the end of the run
// for the table, or now and then for a live view), and costs a sort of each connection's times.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "host/kernel/message_tap.h"
#include "host/stats/connection_message.h"

namespace zemra::stats {

struct LatencySummary {
  uint64_t samples = 0;
  uint64_t p50Ns = 0;
  uint64_t p99Ns = 0;
  uint64_t maxNs = 0;
};

struct SentAt {
  uint64_t seq;
  uint64_t ns;
};
// The order in which two messages were sent. The kernel numbers a direct message only when it
// drains its tap record (message_tap.h), so the time of sending comes first; the number
// orders what was sent at one instant (virtual time), as it orders the kernel's own road.
inline bool SentBefore(const SentAt& a, const SentAt& b) {
  return a.ns != b.ns ? a.ns < b.ns : a.seq < b.seq;
}

struct ConnectionStats {
  ConnectionKey key;
  std::string subjectName;
  std::string observerName;
  uint64_t notifies = 0;
  uint64_t readies = 0;
  uint64_t regions = 0;
  uint64_t bytes = 0;
  uint64_t dropped = 0;
  LatencySummary readyToNotify;
  uint64_t longestNotReadyNs = 0;  // a wait still open at the snapshot counts up to its time
};

struct ObjectStats {
  OID oid;
  std::string name;
  uint64_t messagesIn = 0;
  uint64_t messagesOut = 0;
  uint64_t handlerNs = 0;
  uint64_t directIn = 0;  // of the messages in, those that came by a direct ring
};

// What the live checks (connection_checks.h) found, counted by kind.
struct CheckCounts {
  uint64_t unjoined = 0;
  uint64_t stalled = 0;
  uint64_t dropping = 0;
};

struct StatsSnapshot {
  uint64_t timeNs = 0;
  std::vector<ConnectionStats> connections;  // by key
  std::vector<ObjectStats> objects;          // by OID
  CheckCounts checks;
};

class RunStatistics final : public kernel::MessageSink {
 public:
  void OnMessage(const kernel::TappedMessage& message) override;
  void OnReply(const kernel::TappedReply&) override {}
  void OnDropped(const kernel::TappedDrop& drop) override;

  // The live checks count here (connection_checks.h).
  CheckCounts* checks() { return &checks_; }
  StatsSnapshot Snapshot(uint64_t nowNs) const;

 private:
  struct Connection {
    ConnectionStats counts;
    // In the order the tap handed them out, not always the order they were sent.
    std::vector<SentAt> readies;
    std::vector<SentAt> notifies;
  };
  Connection& ConnectionOf(const ConnectionKey& key, std::string_view subject,
                           std::string_view observer);
  ObjectStats& ObjectOf(OID oid, std::string_view name);

  std::map<ConnectionKey, Connection> connections_;
  std::map<OID, ObjectStats> objects_;
  CheckCounts checks_;
};

// The ready→notify latencies and the longest not-ready time from when both ends' messages were
// sent, in the kernel's order of sending (seq; times of virtual time are often equal): a notify
// answers the readies sent since the previous notify, timed from the first of them, and leaves
// the observer not ready until its next ready (or nowNs).
void SummariseWaits(std::vector<SentAt> readies, std::vector<SentAt> notifies, uint64_t nowNs,
                    ConnectionStats* out);

}  // namespace zemra::stats
