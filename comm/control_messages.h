// Wire layouts that set up and tear down a connection: the service manager's connect order,
// the observer's control message and the subject's answer to it. Little-endian words, copied
// in and out with memcpy (runtime/wire.h); the asserts pin every offset a peer relies on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/entry_address.h"
#include "runtime/status.h"

// OConnectOrder: type 6 | command | subject OID | subject selector | NUL-terminated name...
// Only the fixed head is a struct; the name follows it and nothing behind the name is read.
struct OConnectOrder {
  uint32_t type;
  uint32_t command;
  OEntryAddress subject;  // the subject's control entry
};
static_assert(sizeof(OConnectOrder) == 16);
static_assert(offsetof(OConnectOrder, type) == 0);
static_assert(offsetof(OConnectOrder, command) == 4);
static_assert(offsetof(OConnectOrder, subject) == 8);
inline constexpr uint32_t kConnectOrderNameOffset = 16;

inline constexpr uint32_t kConnectionNameSize = 128;

// ControlMessage, always sent with all 156 bytes: type 12 | command | observer notify entry
// (OID, selector) | skip | minUnits | maxUnits | connectionName[128] (NUL-terminated).
struct ControlMessage {
  uint32_t type;
  uint32_t command;
  OEntryAddress observer;
  uint32_t skip;
  uint32_t minUnits;
  uint32_t maxUnits;
  char connectionName[kConnectionNameSize];
};
static_assert(sizeof(ControlMessage) == 156);
static_assert(offsetof(ControlMessage, type) == 0);
static_assert(offsetof(ControlMessage, command) == 4);
static_assert(offsetof(ControlMessage, observer) == 8);
static_assert(offsetof(ControlMessage, skip) == 16);
static_assert(offsetof(ControlMessage, minUnits) == 20);
static_assert(offsetof(ControlMessage, maxUnits) == 24);
static_assert(offsetof(ControlMessage, connectionName) == 28);

// ControlReplyMessage, always 20 bytes: type 13 | status | subject ready entry (OID, selector)
// | protocolWord (4 from every subject of this library; -1 asks for a repeat with command 1).
struct ControlReplyMessage {
  uint32_t type;
  uint32_t status;
  OEntryAddress subject;
  int32_t protocolWord;
};
static_assert(sizeof(ControlReplyMessage) == 20);
static_assert(offsetof(ControlReplyMessage, type) == 0);
static_assert(offsetof(ControlReplyMessage, status) == 4);
static_assert(offsetof(ControlReplyMessage, subject) == 8);
static_assert(offsetof(ControlReplyMessage, protocolWord) == 16);

// What an observer's receive buffer holds before the answer arrives.
inline ControlReplyMessage PresetControlReply() {
  return ControlReplyMessage{13, StatusUndefined, OEntryAddress{}, 0};
}
