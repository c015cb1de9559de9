// The communication library's messages as the message tap sees them: which connection a
// notify or ready message belongs to and what it carries. A connection is one subject→observer
// pair, named by both ends' entries, which both kinds of message carry: a notify goes from the
// subject's object to the observer's notify entry and names the subject's ready entry; a ready
// message goes the other way and names the observer's notify entry.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

#include "host/kernel/message_tap.h"

namespace zemra::stats {

struct ConnectionKey {
  OID subject;
  int32_t subjectSelector;  // its ready entry
  OID observer;
  int32_t observerSelector;  // its notify entry
  auto operator<=>(const ConnectionKey&) const = default;
};

struct ConnectionMessage {
  enum class Kind { Notify, Ready, NotReady };
  Kind kind;
  ConnectionKey key;
  uint32_t regions = 0;  // notify: the regions it hands over
  uint64_t bytes = 0;    // notify: their sizes (region protocol) and the inline data
};

// The connection message this is, or none for any other message (and for one too short for
// what its type promises).
std::optional<ConnectionMessage> ReadConnectionMessage(const kernel::TappedMessage& message);

}  // namespace zemra::stats
