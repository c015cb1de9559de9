// Live checks of the connection graph, as a message sink, each said in one warning line when
// it happens and counted:
//   - a pair of the connection file that has not joined by the threshold's time after the run
//     began (or by the end of a shorter run): "not joined";
//   - an observer not ready for longer than the threshold since its last notify: "stalled",
//     once a wait, unless either end has ended (as the kernel tells the objects that watch
//     ends);
//   - a subject whose buffer for an observer dropped items: "dropping", once a connection.
// Each check is said at its moment: the kernel's loop wakes the checks then (DueNs, OnClock),
// in virtual time as in real time; what the tap hands out and Finish look at the clock too.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/kernel/message_tap.h"
#include "host/stats/connection_message.h"
#include "host/stats/run_statistics.h"

namespace zemra::stats {

inline constexpr uint64_t kDefaultStallNs = 5'000'000'000;

struct ServicePair {
  std::string subject;  // service names, as the connection file gives them
  std::string observer;
};

class ConnectionChecks final : public kernel::MessageSink {
 public:
  using Warn = std::function<void(uint64_t timeNs, const std::string& line)>;
  // counts: where each warning is counted (the run's statistics), or null.
  ConnectionChecks(std::vector<ServicePair> pairs, uint64_t thresholdNs, Warn warn,
                   CheckCounts* counts);

  void OnMessage(const kernel::TappedMessage& message) override;
  void OnReply(const kernel::TappedReply& reply) override;
  void OnDropped(const kernel::TappedDrop& drop) override;
  std::optional<uint64_t> DueNs() const override;
  void OnClock(uint64_t nowNs) override { Check(nowNs); }
  // The run is over at endNs: what is still due is said now.
  void Finish(uint64_t endNs);

 private:
  struct Waiting {
    std::string subjectName;
    std::string observerName;
    SentAt lastNotify{0, 0};
    SentAt lastReady{0, 0};
    bool notified = false;
    bool said = false;  // this wait was reported stalled
  };
  void Check(uint64_t nowNs, bool ending = false);
  void Say(uint64_t timeNs, const std::string& line, uint64_t CheckCounts::*count);

  std::vector<ServicePair> pairs_;
  std::vector<bool> joined_;
  bool unjoinedChecked_ = false;
  uint64_t thresholdNs_;
  Warn warn_;
  CheckCounts* counts_;
  std::map<ConnectionKey, Waiting> waits_;
  std::map<ConnectionKey, bool> dropping_;
};

}  // namespace zemra::stats
