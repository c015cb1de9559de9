// What the live views (the web dashboard, the Foxglove server) take beside the view events:
// every message between objects, decoded, and the figures of every connection, both from the
// kernel's message tap (live_tap.h). Fed on the kernel's loop like the view events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

}  // namespace zemra::view
