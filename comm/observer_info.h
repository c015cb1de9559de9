// OObserverInfo: a subject's record of one registered observer: its notify entry, the flow
// settings it chose when it connected, its readiness, and its buffer of notify units. The
// subject owns the record and everything it holds: one reference per buffered item and one
// per region in sentRegions. Only OSubject creates, changes and destroys records.
#pragma once

#include <cstdint>
#include <list>
#include <memory>

#include "comm/protocol.h"
#include "runtime/entry_address.h"

class RCRegion;

// A region sent in an ORegionNotifyMessage and not yet given back, with the token that stood
// for it in the message's subjectRegion word.
struct OSentRegion {
  uint32_t token;
  RCRegion* region;
};

struct OObserverInfo {
  OEntryAddress observer;
  uint32_t skip = 0;
  uint32_t minUnits = 1;
  uint32_t maxUnits = 1;
  int32_t readyState = 0;  // 1 ready, 0 waiting for a ready message, -1 not ready
  uint32_t unitCount = 0;
  uint32_t entryCount = 0;
  uint32_t skipCounter = 0;
  // Items (one reference each) and unit end markers; entries[0 .. entryCount-1] are used.
  std::unique_ptr<RCRegion*[]> entries;
  uint32_t capacity = 0;
  ODataProtocol protocol = ProtocolRegion;
  std::list<OSentRegion> sentRegions;
};

// Closes every complete unit in an OObserverInfo's entries; never a region's address.
inline RCRegion* const unitEndMarker = reinterpret_cast<RCRegion*>(~uintptr_t{0});
