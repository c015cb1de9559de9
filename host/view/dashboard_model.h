// What the web dashboard shows, built up on the web view's thread from the live items: the
// picture of the moment as one JSON snapshot, and each item as the server-sent events that
// tell a page what changed. No I/O; web_view.h says what the JSON holds.
// REQUIRES: one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <tuple>
#include <vector>

#include "host/view/live_queue.h"
#include "host/view/view_state.h"
#include "host/view/web_json.h"

namespace zemra::view {

class DashboardModel {
 public:
  // historyLimit: LED changes kept; messageLimit: messages kept for the timeline.
  DashboardModel(std::vector<std::string> ledNames, size_t historyLimit, size_t messageLimit = 200);

  // Applies the item; the events it makes are added to out, each "event: NAME\ndata: JSON\n\n".
  void Apply(const LiveItem& item, std::string& out);
  // The messages since the last call, as one "messages" event (none when there were none).
  void TakeMessages(std::string& out);
  // The end of the run, as the "end" event.
  std::string End(uint64_t endTimeNs);

  std::string Snapshot() const;

 private:
  struct ObjectEntry {
    std::string name;
    std::string state;
  };
  Json InfoJson(uint64_t timeNs) const;

  ViewState state_;
  size_t historyLimit_;
  size_t messageLimit_;
  std::vector<bool> baseline_;
  std::deque<std::tuple<uint64_t, int, int>> changes_;
  std::vector<ObjectEntry> objects_;
  std::vector<ConnectionFigures> connections_;
  std::deque<MessageSeen> messages_;
  std::deque<std::string> warnings_;  // the live checks' last lines
  Json stats_;                        // the last statistics, null before any
  bool paused_ = false;
  size_t unsentMessages_ = 0;
  uint64_t messageCount_ = 0;
};

}  // namespace zemra::view
