// --record FILE.mcap: a recording of the run as an MCAP file. It is a view and a message sink:
// the view channels of --foxglove (the LEDs, one message per frame; console lines; messages;
// objects; connections; the run; the statistics), made as the live views make them
// (record_channels.h), and what a replay needs: every message with the regions it handed over,
// every reply, every kernel operation's answer (binary, replay_records.h), and the objects'
// OIDs and lifecycle derived from them (/objects/state). Fed on the kernel's loop; Finish() or
// Close() ends the file. In virtual time the same run makes the same file.
//
// Log times are dates, so that a tool's timeline shows when things happened: the run's clock
// plus the epoch given, which is the wall clock at the run's start in real time and
// kVirtualTimeEpochNs in virtual time (a virtual run's file then stays the same from run to
// run). The records' own times ("timeNs", the replay heads) stay the run's clock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/base/result.h"
#include "host/kernel/message_tap.h"
#include "host/record/instant_order.h"
#include "host/record/mcap_writer.h"
#include "host/record/record_channels.h"
#include "host/view/live_tap.h"
#include "host/view/view_event.h"

namespace zemra::record {

inline constexpr char kReplayMessagesTopic[] = "/replay/messages";
inline constexpr char kReplayRepliesTopic[] = "/replay/replies";
inline constexpr char kReplayOperationsTopic[] = "/replay/operations";

// Small chunks, so that a reader seeking a moment of a long run reads little.
inline constexpr uint64_t kRecordingChunkBytes = 64 << 10;
// The date at which a virtual-time recording begins: 2000-01-01 00:00:00 UTC, in ns since 1970.
inline constexpr uint64_t kVirtualTimeEpochNs = 946'684'800'000'000'000;

class Recorder final : public kernel::MessageSink, public view::ViewSink {
 public:
  // ledNames: the robot's LED locators, in LED index order; epochNs: the date of the run's
  // clock at 0, in ns since 1970.
  static Result<std::unique_ptr<Recorder>> Open(const std::string& path,
                                                const std::vector<std::string>& ledNames,
                                                uint64_t epochNs);

  void OnMessage(const kernel::TappedMessage& message) override;
  void OnReply(const kernel::TappedReply& reply) override;
  void OnOperation(const kernel::TappedOperation& operation) override;
  void OnObjectEnded(const kernel::TappedEnd& end) override;
  bool WantsRegions() const override { return true; }
  // The statistics for /stats (live_tap.h); REQUIRES: before the run.
  void WatchStatistics(const stats::RunStatistics* statistics) { tap_.WatchStatistics(statistics); }
  void OnEvent(const view::ViewEvent& event) override;
  void Flush() override;
  void Finish(uint64_t endTimeNs) override;
  // Ends the file (once); the first write error, if any.
  Status Close();

 private:
  explicit Recorder(std::unique_ptr<McapWriter> writer, const std::vector<std::string>& ledNames);
  void State(OID oid, std::string_view name, const std::string& state, uint64_t timeNs);
  // Closes the file, once what was held is written; its outcome stays in closed_.
  void End();
  // What the tap hands over, written in the order of instant_order.h.
  void WriteMessage(const kernel::TappedMessage& message);
  void WriteReply(const kernel::TappedReply& reply);
  void WriteOperation(const kernel::TappedOperation& operation);

  std::unique_ptr<McapWriter> writer_;
  ViewChannelWriter views_;
  view::LiveTap tap_;
  uint16_t states_, messages_, replies_, operations_;
  std::map<OID, std::string> lastState_;
  InstantOrder order_;
  Status closed_;
  bool done_ = false;
};

}  // namespace zemra::record
