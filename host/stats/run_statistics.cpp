/*
 * Adds tapped messages and drops to running totals per connection and per object, and keeps the
 * send times of notifies and readies. Waits are not worked out as messages arrive, since they can
 * arrive out of order; Snapshot hands copies of the times to SummariseWaits, which sorts them and
 * leaves the collected state unchanged. The time lists are never trimmed, so memory and the cost
 * of a snapshot grow with the run.
 */
#include "host/stats/run_statistics.h"

#include <algorithm>

namespace zemra::stats {

RunStatistics::Connection& RunStatistics::ConnectionOf(const ConnectionKey& key,
                                                       std::string_view subject,
                                                       std::string_view observer) {
  Connection& connection = connections_[key];
  // An empty subject name marks a record the map has just made.
  if (connection.counts.subjectName.empty()) {
    connection.counts.key = key;
    connection.counts.subjectName = subject;
    connection.counts.observerName = observer;
  }
  return connection;
}

ObjectStats& RunStatistics::ObjectOf(OID oid, std::string_view name) {
  ObjectStats& object = objects_[oid];
  if (object.name.empty()) {
    object.oid = oid;
    object.name = name;
  }
  return object;
}

void RunStatistics::OnMessage(const kernel::TappedMessage& m) {
  ObjectStats& receiver = ObjectOf(m.receiver, m.receiverName);
  ++receiver.messagesIn;
  if (m.direct) ++receiver.directIn;
  // Clamped so that an end before the start adds zero instead of wrapping.
  receiver.handlerNs += m.endNs - std::min(m.startNs, m.endNs);
  ++ObjectOf(m.sender, m.senderName).messagesOut;

  const std::optional<ConnectionMessage> read = ReadConnectionMessage(m);
  if (!read) return;
  const bool notify = read->kind == ConnectionMessage::Kind::Notify;
  // The subject sends a notify but receives a ready or not-ready, so the names swap with the
  // direction.
  Connection& connection = notify ? ConnectionOf(read->key, m.senderName, m.receiverName)
                                  : ConnectionOf(read->key, m.receiverName, m.senderName);
  switch (read->kind) {
    case ConnectionMessage::Kind::Notify:
      ++connection.counts.notifies;
      connection.counts.regions += read->regions;
      connection.counts.bytes += read->bytes;
      connection.notifies.push_back({m.seq, m.sentNs});
      break;
    case ConnectionMessage::Kind::Ready:
      ++connection.counts.readies;
      connection.readies.push_back({m.seq, m.sentNs});
      break;
    // Not counted, though the lookup above has already made a record for the connection.
    case ConnectionMessage::Kind::NotReady:
      break;
  }
}

void RunStatistics::OnDropped(const kernel::TappedDrop& d) {
  const ConnectionKey key{d.subject, d.subjectSelector, d.observer, d.observerSelector};
  ConnectionOf(key, d.subjectName, d.observerName).counts.dropped += d.count;
}

void SummariseWaits(std::vector<SentAt> readies, std::vector<SentAt> notifies, uint64_t nowNs,
                    ConnectionStats* out) {
  // Both walks below move through the two lists side by side and need them in sending order.
  std::sort(readies.begin(), readies.end(), SentBefore);
  std::sort(notifies.begin(), notifies.end(), SentBefore);
  auto since = [](uint64_t later, uint64_t earlier) { return later - std::min(later, earlier); };
  std::vector<uint64_t> latencies;
  size_t answered = 0;
  for (const SentAt& notify : notifies) {
    // answered is the first ready no notify has answered yet. If there is none, or it was sent
    // after this notify, the notify yields no sample.
    if (answered == readies.size() || SentBefore(notify, readies[answered])) continue;
    // Timed from the earliest open ready, after which the loop uses up the others sent before the
    // notify: readies at 0 and 4 with a notify at 10 give one sample of 10.
    latencies.push_back(since(notify.ns, readies[answered].ns));
    while (answered < readies.size() && SentBefore(readies[answered], notify)) ++answered;
  }
  uint64_t longest = 0;
  size_t next = 0;
  for (const SentAt& notify : notifies) {
    while (next < readies.size() && SentBefore(readies[next], notify)) ++next;
    // The wait lasts until the first ready not sent before the notify, or until the snapshot if
    // there is none.
    const uint64_t until = next < readies.size() ? readies[next].ns : nowNs;
    longest = std::max(longest, since(until, notify.ns));
  }
  out->longestNotReadyNs = longest;
  LatencySummary& summary = out->readyToNotify;
  // Reset before the early return, so that out keeps no earlier summary when there are no samples.
  summary = {};
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  // Nearest rank: the smallest sample that at least that share of the samples do not exceed.
  auto rank = [&](uint64_t percent) {
    // Rounds up: for 3 samples, p50 gives (150 + 99) / 100 = 2, the second smallest, and p99 gives
    // (297 + 99) / 100 = 3, the largest.
    const size_t at = (latencies.size() * percent + 99) / 100;
    return latencies[std::max<size_t>(at, 1) - 1];
  };
  summary.samples = latencies.size();
  summary.p50Ns = rank(50);
  summary.p99Ns = rank(99);
  summary.maxNs = latencies.back();
}

StatsSnapshot RunStatistics::Snapshot(uint64_t nowNs) const {
  StatsSnapshot snapshot;
  snapshot.timeNs = nowNs;
  for (const auto& [key, connection] : connections_) {
    ConnectionStats counts = connection.counts;
    SummariseWaits(connection.readies, connection.notifies, nowNs, &counts);
    snapshot.connections.push_back(std::move(counts));
  }
  for (const auto& [oid, object] : objects_) snapshot.objects.push_back(object);
  snapshot.checks = checks_;
  return snapshot;
}

}  // namespace zemra::stats
