/*
 * Hands the kernel's tapped messages and replies to each live view at once, and the connection
 * figures and run statistics at a slower pace. Messages and replies also feed the connection
 * table; when it reports a change, Changed marks the figures dirty and sends them if the interval
 * has passed, else they wait for a later change, Flush or Finish. The pacing follows lastNs_, a
 * run time that only moves forward.
 */
#include "host/view/live_tap.h"

#include <string>

#include "host/kernel/message_names.h"
#include "runtime/kernel_abi.h"

namespace zemra::view {
namespace {

constexpr uint64_t kFiguresEveryNs = 100'000'000;
// A snapshot sorts every connection's times, so it is taken less often than the figures.
constexpr uint64_t kStatisticsEveryNs = 1'000'000'000;

}  // namespace

void LiveTap::OnMessage(const kernel::TappedMessage& m) {
  if (views_.empty()) return;
  // Both names go in before the table counts the message, because Changed may send the figures
  // within this same call.
  table_.NameObject(m.sender, m.senderName);
  table_.NameObject(m.receiver, m.receiverName);
  const MessageSeen seen{
      m.startNs,
      m.seq,
      std::string(m.senderName),
      std::string(m.receiverName),
      kernel::MessageName(m.receiverName, m.sender == kKernelOID, m.selector, m.bytes),
      m.selector,
      static_cast<uint32_t>(m.bytes.size()),
      false};
  for (LiveSink* view : views_) view->OnMessageSeen(seen);
  if (table_.OnMessage(m)) Changed(m.startNs);
}

void LiveTap::OnReply(const kernel::TappedReply& r) {
  if (views_.empty()) return;
  // The kind is decoded from the request, not from the reply's own bytes, so the answer to a Start
  // reads "Start reply".
  const MessageSeen seen{
      r.timeNs,
      r.seq,
      std::string(r.fromName),
      std::string(r.toName),
      kernel::MessageName(r.fromName, r.to == kKernelOID, r.selector, r.request) + " reply",
      r.selector,
      static_cast<uint32_t>(r.bytes.size()),
      true};
  for (LiveSink* view : views_) view->OnMessageSeen(seen);
  if (table_.OnReply(r)) Changed(r.timeNs);
}

void LiveTap::Changed(uint64_t timeNs) {
  dirty_ = true;
  if (timeNs > lastNs_) lastNs_ = timeNs;
  // After a send at 100 ms, a change at 190 ms only stays dirty and one at 200 ms goes out.
  if (lastNs_ >= sentNs_ + kFiguresEveryNs) SendFigures();
}

void LiveTap::SendFigures() {
  dirty_ = false;
  sentNs_ = lastNs_;
  const std::vector<ConnectionFigures> figures = table_.Figures();
  for (LiveSink* view : views_) view->OnConnections(lastNs_, figures);
}

void LiveTap::SendStatistics(bool due) {
  if (statistics_ == nullptr || views_.empty()) return;
  // With nothing sent yet the call goes through; after a send at 1.0 s, a call that is not due
  // returns at 1.9 s and sends at 2.0 s. A due send restarts the interval too.
  if (!due && statsSentNs_ && lastNs_ < *statsSentNs_ + kStatisticsEveryNs) return;
  statsSentNs_ = lastNs_;
  const stats::StatsSnapshot snapshot = statistics_->Snapshot(lastNs_);
  for (LiveSink* view : views_) view->OnStatistics(snapshot);
}

void LiveTap::OnEvent(const ViewEvent& event) {
  if (event.timeNs > lastNs_) lastNs_ = event.timeNs;
  // A warning shows in the figures as it comes.
  const auto* line = std::get_if<ConsoleLine>(&event.what);
  if (line != nullptr && IsWarningLine(*line)) SendStatistics(true);
}

void LiveTap::Flush() {
  if (dirty_) SendFigures();
  SendStatistics(false);
}

void LiveTap::Finish(uint64_t endTimeNs) {
  if (endTimeNs > lastNs_) lastNs_ = endTimeNs;
  if (dirty_) SendFigures();
  SendStatistics(true);
}

}  // namespace zemra::view
