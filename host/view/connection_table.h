// The connections between subjects and observers as the messages show them: the service
// manager's connect order makes one (not joined yet), the subject's answer to the observer's
// add-observer control message joins it, a remove unjoins it. Notifies, readies and the bytes
// the notifies carry are counted as --stats counts them (host/stats/connection_message.h).
// Everything is read from the message bytes, checked against their length first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/kernel/message_tap.h"
#include "host/view/live_feed.h"
#include "runtime/types.h"

namespace zemra::view {

class ConnectionTable {
 public:
  // Every object's name is learnt from the messages it sends or receives.
  // Called for every message: an object's name is stored when it is new or has changed.
  void NameObject(OID oid, std::string_view name) {
    auto [it, added] = names_.try_emplace(oid, name);
    if (!added && it->second != name) it->second = name;
  }
  // Returns whether the table changed.
  bool OnMessage(const kernel::TappedMessage& message);
  bool OnReply(const kernel::TappedReply& reply);

  std::vector<ConnectionFigures> Figures() const;

 private:
  struct Entry {
    std::string name;
    bool joined = false;
    uint64_t notifies = 0;
    uint64_t readies = 0;
    uint64_t bytes = 0;
  };
  // By subject, then observer.
  std::map<std::pair<OID, OID>, Entry> entries_;
  std::map<OID, std::string> names_;
};

}  // namespace zemra::view
