// What the live views (the web dashboard, the Foxglove server, a recording's view channels)
// take beside the view events: every message between objects, decoded, the figures of every
// connection, both from the kernel's message tap (live_tap.h), and the run's statistics. Fed on the
// kernel's loop like the view events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/stats/run_statistics.h"
#include "host/view/view_event.h"

namespace zemra::view {

// One message or reply as the tap handed it over, without its bytes.
struct MessageSeen {
  uint64_t timeNs;  // when its handler began (a reply: when it was given)
  uint64_t seq;     // of the message (a reply: of the message answered)
  std::string sender;
  std::string receiver;
  std::string kind;  // the decoded name: "MsgNotify", "Start", "RegisterServiceEntry", ...
  int32_t selector;
  uint32_t size;  // bytes
  bool reply;
};

// One subject and one observer that the service manager ordered to join, and what went
// between them since.
struct ConnectionFigures {
  std::string subject;  // object names
  std::string observer;
  std::string name;       // the connection's name from the connect order
  bool joined = false;    // the subject accepted the observer (and has not let it go)
  uint64_t notifies = 0;  // subject to observer
  uint64_t readies = 0;   // observer to subject
  uint64_t bytes = 0;     // what the notifies carried: inline data and regions' sizes
};

class LiveSink : public ViewSink {
 public:
  virtual void OnMessageSeen(const MessageSeen& message) = 0;
  // The whole table, whenever it changed since the last call.
  virtual void OnConnections(uint64_t timeNs, const std::vector<ConnectionFigures>& table) = 0;
  // The run's statistics (host/stats/run_statistics.h) now and then, when the run counts them.
  virtual void OnStatistics(const stats::StatsSnapshot&) {}
};

// A live check's warning (host/stats/connection_checks.h) reaches the views as a console line
// of zemra's own that begins "warning: ".
inline bool IsWarningLine(const ConsoleLine& line) {
  return line.object == "zemra" && line.text.starts_with("warning: ");
}

}  // namespace zemra::view
